// The intermediate results' owner lock and valid flag, the fetch on demand
// of Acquire (none from an INITiate until its first measurement), the
// sizing of the arrays from the size nodes, and the search progress record.
#include "Host/acquisition/sIntermediateResults.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Host/acquisition/CIntermediateResultsRetrieval.h"
#include "Host/acquisition/sSearchProgress.h"
#include "TestWatchdog.h"
#include "VocabularyTree.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/eError.h"

using NV3318::CIntermediateResultsRetrieval;
using NV3318::CIntermediateResultsSource;
using NV3318::sIntermediateResults;
using NV3318::sSearchProgress;

namespace {

// A fetch that fails with `result` (0: succeeds and validates).
class FakeSource : public CIntermediateResultsSource {
 public:
  // Keeps a reference, so the results must be declared before the source and outlive it.
  explicit FakeSource(sIntermediateResults& results) : m_results(results) {}
  uint32_t RetrieveIntermediateResults() override {
    ++calls;
    // Validation happens on success alone; after a failing fetch the results stay invalid, which
    // is what makes the next Acquire fetch again.
    if (result == 0) m_results.Validate();
    return result;
  }
  uint32_t result = 0;
  // Shows whether Acquire went to the source or was content with the valid flag.
  int calls = 0;

 private:
  sIntermediateResults& m_results;
};

// The lock does not count: two Lock calls are undone by one Unlock. Code that nests lock and
// unlock pairs would therefore lose ownership at the inner Unlock.
TEST(IntermediateResultsLock, OwnerLocksAgainWithoutEffectAndOneUnlockReleases) {
  // A broken lock would show up as a hang in Lock or join, not as a failed expectation, hence the
  // time limit.
  CWatchdog watchdog(std::chrono::seconds(20), "OwnerLocksAgain");
  sIntermediateResults results;
  results.Lock();
  results.Lock();
  EXPECT_EQ(plat::thread_self(), results.GetOwner());
  results.Unlock();
  EXPECT_EQ(0u, results.GetOwner());
  // Another thread can now take it at once.
  std::thread other([&] {
    results.Lock();
    results.Unlock();
  });
  other.join();
}

TEST(IntermediateResultsLock, UnlockFromAnotherThreadLeavesThemOwned) {
  CWatchdog watchdog(std::chrono::seconds(20), "UnlockFromAnotherThread");
  sIntermediateResults results;
  results.Lock();
  // Taken here because thread_self inside the lambda would name the other thread.
  const plat::thread_handle self = plat::thread_self();
  std::thread other([&] { results.Unlock(); });
  // Joining first makes sure the foreign Unlock has already run when the owner is checked.
  other.join();
  EXPECT_EQ(self, results.GetOwner());
  results.Unlock();
}

TEST(IntermediateResultsLock, SecondThreadWaitsForTheOwnersUnlock) {
  CWatchdog watchdog(std::chrono::seconds(20), "SecondThreadWaits");
  sIntermediateResults results;
  results.Lock();
  // Atomic because both threads use it while the other one is still running.
  std::atomic<bool> locked{false};
  std::thread other([&] {
    results.Lock();
    locked = true;
    results.Unlock();
  });
  // The other thread cannot own them while this one does.
  for (int i = 0; i < 100; ++i) {
    // The flag is set after the other thread's Lock returns, so true here would mean two owners at
    // once. The yields give that thread a chance to run; they do not guarantee that it has reached
    // Lock.
    EXPECT_FALSE(locked.load());
    std::this_thread::yield();
  }
  results.Unlock();
  other.join();
  EXPECT_TRUE(locked.load());
}

struct sAcquireCase {
  const char* name;
  bool validBefore;
  // What the fake source returns if it is asked; it need not equal the expected answer of Acquire.
  uint32_t fetchResult;
  uint32_t expected;
  int fetches;
  bool owned;
  bool validAfter;
};

class AcquireTable : public ::testing::TestWithParam<sAcquireCase> {};

TEST_P(AcquireTable, FetchesOnlyWhenInvalidAndLocksOnlyOnSuccess) {
  const sAcquireCase& c = GetParam();
  sIntermediateResults results;
  FakeSource source(results);
  source.result = c.fetchResult;
  if (c.validBefore) results.Validate();
  EXPECT_EQ(c.expected, results.Acquire(source));
  EXPECT_EQ(c.fetches, source.calls);
  // An owner of 0 means unowned: a failed Acquire must not leave the lock with the caller.
  EXPECT_EQ(c.owned ? plat::thread_self() : 0u, results.GetOwner());
  EXPECT_EQ(c.validAfter, results.IsValid());
  // In the rows where the fetch failed nothing is owned, and this Unlock has no effect.
  results.Unlock();
  // A failed fetch is tried again by the next reader.
  if (!c.validAfter) {
    source.result = 0;
    EXPECT_EQ(0u, results.Acquire(source));
    // For NotBooted this is 1 + 1 = 2 calls: the failure was not remembered.
    EXPECT_EQ(c.fetches + 1, source.calls);
    results.Unlock();
  }
}

// ValidNotFetched has a source that would fail with 43 and still expects 0, which proves that
// valid results are served without asking it.
INSTANTIATE_TEST_SUITE_P(
    Acquire, AcquireTable,
    ::testing::Values(sAcquireCase{"InvalidFetched", false, 0, 0, 1, true, true},
                      sAcquireCase{"ValidNotFetched", true, 43, 0, 0, true, true},
                      sAcquireCase{"NotBooted", false, 43, 43, 1, false, false},
                      sAcquireCase{"NoReply", false, 38, 38, 1, false, false}),
    [](const ::testing::TestParamInfo<sAcquireCase>& info) { return info.param.name; });

TEST(IntermediateResults, InvalidateMakesTheNextAcquireFetch) {
  sIntermediateResults results;
  FakeSource source(results);
  ASSERT_EQ(0u, results.Acquire(source));
  // Invalidated while still owned: dropping validity and dropping ownership are separate steps.
  results.Invalidate();
  results.Unlock();
  ASSERT_EQ(0u, results.Acquire(source));
  EXPECT_EQ(2, source.calls);
  results.Unlock();
}

// From an INITiate (Supersede) until a measurement of it has ended, the
// DSP's results are an earlier acquisition's: nothing is fetched, Acquire
// answers no data without the owner lock, also after the end of a program
// message; then the next reader fetches again.
TEST(IntermediateResults, SupersededAreNotFetchedUntilAMeasurementEnded) {
  sIntermediateResults results;
  FakeSource source(results);
  ASSERT_EQ(0u, results.Acquire(source));
  results.Unlock();
  results.Supersede();
  EXPECT_FALSE(results.IsValid());
  // Each pass ends as a program message does, with Invalidate and Unlock. The second pass shows
  // that Invalidate does not lift the block set by Supersede.
  for (int message = 0; message < 2; ++message) {
    EXPECT_EQ(uint32_t{NV3318::kErrorNoData}, results.Acquire(source));
    EXPECT_EQ(0u, results.GetOwner());
    results.Invalidate();
    results.Unlock();
  }
  // Still the one fetch made before Supersede.
  EXPECT_EQ(1, source.calls);
  // Lifts the block but supplies no data, so the following Acquire has to fetch, bringing the
  // calls to 2.
  results.MeasurementEnded();
  EXPECT_EQ(0u, results.Acquire(source));
  EXPECT_EQ(2, source.calls);
  EXPECT_EQ(plat::thread_self(), results.GetOwner());
  results.Unlock();
}

TEST(IntermediateResults, ResizeTakesTheSizeNodesMaximaOnce) {
  nvtest::ScopedVocabularyTree tree;
  ASSERT_EQ(0, BindParameterNodes());
  const struct {
    const char* path;
    int32_t maximum;
  } sizes[] = {{"intermediate_results/nmr_signal/size", 1024},
               {"intermediate_results/fft_buffer/size", 512},
               {"intermediate_results/peak_spectrum/size", 64},
               {"intermediate_results/fit_coeffs/size", 8}};
  for (const auto& size : sizes) {
    ASSERT_EQ(0, tree.Node(size.path)->SetAttribute(Maximum, size.maximum));
  }
  sIntermediateResults results;
  CIntermediateResultsRetrieval::ResizeIntermediateResults(results);
  EXPECT_EQ(1024u, results.nmrSignal.capacity);
  EXPECT_EQ(512u, results.fftBuffer.capacity);
  EXPECT_EQ(64u, results.peakSpectrum.capacity);
  EXPECT_EQ(8u, results.fitCoefficients.capacity);
  // Remembered to show that the second resize neither reallocates nor moves the array.
  const float* signal = results.nmrSignal.data.get();
  ASSERT_NE(nullptr, signal);
  ASSERT_EQ(0, tree.Node(sizes[0].path)->SetAttribute(Maximum, int32_t{4096}));
  CIntermediateResultsRetrieval::ResizeIntermediateResults(results);
  // The raised maximum of 4096 is ignored once the array has been sized, so pointers into it stay
  // good.
  EXPECT_EQ(1024u, results.nmrSignal.capacity);
  EXPECT_EQ(signal, results.nmrSignal.data.get());
}

TEST(SearchProgress, StartsWithoutAnEstimateAndReadsBothValuesTogether) {
  sSearchProgress progress;
  // Both outputs are preset to values other than the expected ones, so Get must write them.
  uint8_t percent = 99;
  float estimate = 0.0f;
  progress.Get(percent, estimate);
  EXPECT_EQ(0, percent);
  EXPECT_EQ(NV3318::kNoHallEstimate, estimate);
  progress.Set(40, 63.87e6f);
  // Changes the percentage from 40 to 100 and leaves the estimate from Set in place.
  progress.SetProgress(100);
  progress.Get(percent, estimate);
  EXPECT_EQ(100, percent);
  // Exact comparison is fine because the float is stored and returned without arithmetic.
  EXPECT_EQ(63.87e6f, estimate);
}

}  // namespace
