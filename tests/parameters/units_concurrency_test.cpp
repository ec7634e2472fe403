// The selected probe replaced and deleted by one thread while another
// converts with it: no conversion may use a probe after its deletion
// (ThreadSanitizer and ASan report the use; the poisoned ratio shows it in
// a plain build).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "VocabularyTree.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/Units.h"

namespace {

constexpr double kRatio = 42577478.0;

class PoisonedOnDeletion : public NV3318::CProbeRatioSource {
 public:
  PoisonedOnDeletion() : m_ratio(kRatio) {}
  ~PoisonedOnDeletion() override { m_ratio = std::numeric_limits<double>::quiet_NaN(); }
  double GetGyroRatio() const override { return m_ratio; }

 private:
  double m_ratio;  // fixed for the object's life; the destructor poisons it
};

TEST(SelectedProbeConcurrency, ReplacingAndDeletingProbesNeverBreaksAConversion) {
  nvtest::ScopedVocabularyTree tree;
  ASSERT_EQ(0, BindParameterNodes());
  auto* current = new PoisonedOnDeletion();
  ASSERT_EQ(0, PublishSelectedProbe(current));

  std::atomic<bool> stop{false};
  std::atomic<int> conversions{0};
  std::atomic<int> bad{0};
  std::thread converter([&] {
    while (!stop.load() || conversions.load() < 1000) {
      double value = kRatio;  // hertz of the probe's nucleus
      const int status = ConvertUnits(&value, kUnitHertz, kUnitTesla, 0.0);
      if (status == 46) {
        // A moment without a probe is allowed; nothing was converted.
      } else if (status != 0 || !(std::fabs(value - 1.0) < 1e-12)) {
        bad.fetch_add(1);
      }
      double scale = 0.0;
      double offset = 0.0;
      if (ConvertUnitsWithProbe(kUnitTesla, &scale, &offset) == 0 &&
          !(std::fabs(scale * kRatio - 1.0) < 1e-12)) {
        bad.fetch_add(1);
      }
      conversions.fetch_add(1);
    }
  });

  for (int round = 0; round < 3000; ++round) {
    auto* next = new PoisonedOnDeletion();
    ASSERT_EQ(0, PublishSelectedProbe(next));  // unpublishes the current one
    delete current;
    current = next;
    if (round % 10 == 0) {
      ASSERT_EQ(0, PublishSelectedProbe(nullptr));
      ASSERT_EQ(0, PublishSelectedProbe(current));
    }
  }
  stop = true;
  converter.join();
  ASSERT_EQ(0, PublishSelectedProbe(nullptr));
  delete current;

  EXPECT_EQ(0, bad.load());
  EXPECT_GE(conversions.load(), 1000);
}

}  // namespace
