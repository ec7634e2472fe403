// The fetch of the intermediate results from a scripted DSP on the simulated
// board: the exchange, the copies clamped to the capacities, the published
// nodes, the failures and the return to a ready interface after a reply
// that never came.
//
// The ticks are manual: each fetch runs on a kernel thread of its own while
// the test steps the ticks, so a reply time-out runs out only when the test
// steps to it, and the ticks a fetch took are checked (none when the DSP
// answers; the reply time-outs when it does not).
#include "Host/acquisition/CIntermediateResultsRetrieval.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "DspLinkTest.h"
#include "LogCapture.h"
#include "SteppedCall.h"
#include "VocabularyTree.h"
#include "dsp/CNV3318DSP.h"
#include "dsp/DSPMessage.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/eError.h"

namespace {

using dsptest::ScriptedDsp;
using dsptest::sDspReply;
using dsptest::sDspRequest;
using NV3318::CIntermediateResultsRetrieval;
using NV3318::sIntermediateArray;
using NV3318::sIntermediateResults;

// Where the scripted DSP keeps its four arrays (internal RAM).
constexpr uint32_t kArrayAddress[4] = {0x00020000, 0x00024000, 0x00028000, 0x0002C000};
// Capacities from the size nodes.
constexpr int32_t kCapacity[4] = {32, 16, 8, 4};
// One reply time-out of the fetch.
constexpr plat::tick_t kReplyTimeout = plat::ms_to_ticks(NV3318::kParserDspReplyTimeoutMs);
// What a fetch returns when it has not returned.
constexpr uint32_t kNotReturned = 0xFFFFFFFFu;

// The DSP's side of the fetch: the counts it states for the four arrays.
struct sSignalReply {
  uint32_t counts[4];
  float sampleRate = 2.0e6f;
  double ifFrequency = 123456.5;
  double rfFrequency = 63.87e6;
  float relaxation = 0.0125f;
};

std::vector<uint32_t> ReturnSignalPayload(const sSignalReply& r) {
  // Payload words 4.. of RETURN_SIGNAL (word 4 is the checksum's).
  std::vector<uint32_t> words(24, 0);
  NV3318::DSPPutDouble(&words[6 - 4], r.ifFrequency);
  NV3318::DSPPutDouble(&words[8 - 4], r.rfFrequency);
  words[10 - 4] = NV3318::DSPFloatWord(r.relaxation);
  const uint32_t addressWord[4] = {12, 16, 20, 24};
  for (int a = 0; a < 4; ++a) {
    words[addressWord[a] - 4] = kArrayAddress[a];
    words[addressWord[a] + 1 - 4] = r.counts[a];
  }
  words[14 - 4] = NV3318::DSPFloatWord(r.sampleRate);
  words[18 - 4] = NV3318::DSPFloatWord(0.5f);     // FFT resolution
  words[19 - 4] = NV3318::DSPFloatWord(-90.0f);   // noise floor
  words[22 - 4] = NV3318::DSPFloatWord(0.25f);    // peak resolution
  words[23 - 4] = NV3318::DSPFloatWord(1000.0f);  // peak centre
  words[26 - 4] = NV3318::DSPFloatWord(0.001f);   // fit residue
  return words;
}

// The test's side of the acquisition: the DSP interrupt on "/dev/dsp-int",
// and the status words handed over.
class TestReplyEvents : public NV3318::CDspReplyEvents {
 public:
  explicit TestReplyEvents(int fd) : m_fd(fd) {}
  bool WaitForDspInterrupt(uint32_t timeoutMs) override {
    plat::SelectEntry entry{m_fd, plat::kSelectRead, 0};
    const int64_t ticks = static_cast<int64_t>(plat::ms_to_ticks(timeoutMs));
    if (plat::select(&entry, 1, ticks) != 1) return false;
    NV3318::CNV3318DSP::AckInterrupt();
    return true;
  }
  void ProcessDSPStatus(uint32_t status) override { statuses.push_back(status); }
  std::vector<uint32_t> statuses;

 private:
  int m_fd;
};

int g_subscriberCalls = 0;
void CountCall(CParameterNode*, int32_t, void*) { ++g_subscriberCalls; }
void ThrowOnValue(CParameterNode*, int32_t event, void*) {
  if (event == Value) throw std::runtime_error("subscriber");
}

class Retrieval : public dsptest::DspLinkTest {
 protected:
  void SetUp() override {
    dsptest::DspLinkTest::SetUp();
    m_tree = std::make_unique<nvtest::ScopedVocabularyTree>();
    ASSERT_EQ(0, BindParameterNodes());
    const char* sizePaths[4] = {
        "intermediate_results/nmr_signal/size", "intermediate_results/fft_buffer/size",
        "intermediate_results/peak_spectrum/size", "intermediate_results/fit_coeffs/size"};
    for (int a = 0; a < 4; ++a) {
      ASSERT_EQ(0, m_tree->Node(sizePaths[a])->SetAttribute(Maximum, kCapacity[a]));
    }
    CIntermediateResultsRetrieval::ResizeIntermediateResults(m_results);
    m_events = std::make_unique<TestReplyEvents>(m_interruptFd);
    m_retrieval = std::make_unique<CIntermediateResultsRetrieval>(m_results, *m_events);
    // Array a, word i holds a * 1000 + i.
    auto hold = board().lock();
    for (int a = 0; a < 4; ++a) {
      for (uint32_t i = 0; i < 64; ++i) {
        board().dsp_memory().write(kArrayAddress[a] + 4 * i,
                                   NV3318::DSPFloatWord(static_cast<float>(a * 1000 + i)));
      }
    }
  }

  void TearDown() override {
    m_retrieval.reset();
    m_tree.reset();
    dsptest::DspLinkTest::TearDown();
  }

  // Runs `body` on a kernel thread of its own and steps the ticks until it
  // has returned; fails the test unless it took exactly `ticks` ticks.
  void Stepped(std::function<void()> body, plat::tick_t ticks = 0) {
    const plat::tick_t start = plat::now_ticks();
    plat::tick_t end = start;
    EXPECT_TRUE(nvtest::RunStepped(
        [&] {
          body();
          end = plat::now_ticks();
        },
        ticks, "fetch"))
        << "it did not return within " << ticks << " ticks";
    EXPECT_EQ(ticks, end - start) << "ticks it took";
  }

  // One fetch (stepped as above).
  uint32_t Retrieve(plat::tick_t ticks = 0) {
    uint32_t result = kNotReturned;
    Stepped([&] { result = m_retrieval->RetrieveIntermediateResults(); }, ticks);
    return result;
  }

  // The scripted DSP answers REQUEST_SIGNAL with `reply`, every other
  // request with its acknowledgement.
  void AnswerSignal(const sSignalReply& reply, uint32_t status = 0) {
    const std::vector<uint32_t> payload = ReturnSignalPayload(reply);
    dsp().SetResponder([payload, status](const sDspRequest& request) -> std::optional<sDspReply> {
      if (request.idWord == NV3318::REQUEST_SIGNAL) {
        return ScriptedDsp::Reply(NV3318::RETURN_SIGNAL, payload, status);
      }
      return ScriptedDsp::Reply(request.idWord + NV3318::kDSPReplyIdOffset);
    });
  }

  std::vector<uint32_t> RequestIds() {
    std::vector<uint32_t> ids;
    for (const sDspRequest& request : dsp().Requests()) ids.push_back(request.idWord);
    return ids;
  }

  int32_t IntValue(const char* path) {
    int32_t value = -1;
    EXPECT_EQ(0, m_tree->Node(path)->GetAttribute(Value, value)) << path;
    return value;
  }
  double DoubleValue(const char* path) {
    double value = -1.0;
    EXPECT_EQ(0, m_tree->Node(path)->GetAttribute(Value, value)) << path;
    return value;
  }

  plat::test_clock::ManualTicks m_ticks;
  std::unique_ptr<nvtest::ScopedVocabularyTree> m_tree;
  sIntermediateResults m_results;
  std::unique_ptr<TestReplyEvents> m_events;
  std::unique_ptr<CIntermediateResultsRetrieval> m_retrieval;
};

// ------------------------------------------------------- clamped copies --

struct sCountCase {
  const char* name;
  uint32_t counts[4];
  uint32_t lengths[4];
};

class RetrievalCounts : public Retrieval, public ::testing::WithParamInterface<sCountCase> {};

TEST_P(RetrievalCounts, CopiesAndPublishesTheClampedLengths) {
  const sCountCase& c = GetParam();
  sSignalReply reply{};
  for (int a = 0; a < 4; ++a) reply.counts[a] = c.counts[a];
  AnswerSignal(reply, 0x5);
  nvtest::LogCapture log;
  // Marks the entries the copy must leave alone.
  for (sIntermediateArray* array : {&m_results.nmrSignal, &m_results.fftBuffer,
                                    &m_results.peakSpectrum, &m_results.fitCoefficients}) {
    for (uint32_t i = 0; i < array->capacity; ++i) array->data[i] = -1.0f;
  }

  ASSERT_EQ(0u, Retrieve());

  EXPECT_EQ((std::vector<uint32_t>{NV3318::REQUEST_SIGNAL, NV3318::RELEASE_SIGNAL}), RequestIds());
  EXPECT_EQ((std::vector<uint32_t>{0x5, 0}), m_events->statuses);
  EXPECT_TRUE(m_results.IsValid());
  EXPECT_EQ(0u, m_results.GetOwner());
  EXPECT_FALSE(NV3318::CNV3318DSP::OwnsLock());
  EXPECT_EQ(NV3318::kDSPIfReady, NV3318::CNV3318DSP::GetInterfaceState());
  EXPECT_EQ(0u, log.Text().find("CNV3318HostAcquisition::RetrieveIntermediateResults()\n"));
  EXPECT_FALSE(log.Contains("Unforeseen"));

  const sIntermediateArray* arrays[4] = {&m_results.nmrSignal, &m_results.fftBuffer,
                                         &m_results.peakSpectrum, &m_results.fitCoefficients};
  const char* lengthPaths[4] = {
      "intermediate_results/nmr_signal/length", "intermediate_results/fft_buffer/length",
      "intermediate_results/peak_spectrum/length", "intermediate_results/fit_coeffs/length"};
  for (int a = 0; a < 4; ++a) {
    EXPECT_EQ(c.lengths[a], arrays[a]->length) << a;
    EXPECT_EQ(static_cast<int32_t>(c.lengths[a]), IntValue(lengthPaths[a])) << a;
    for (uint32_t i = 0; i < arrays[a]->capacity; ++i) {
      const float expected = i < c.lengths[a] ? static_cast<float>(a * 1000 + i) : -1.0f;
      ASSERT_EQ(expected, arrays[a]->data[i]) << "array " << a << " entry " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Counts, RetrievalCounts,
    ::testing::Values(sCountCase{"WithinCapacity", {10, 5, 3, 2}, {10, 5, 3, 2}},
                      sCountCase{"EmptySignalIsNotRead", {0, 16, 8, 4}, {0, 16, 8, 4}},
                      sCountCase{
                          "BeyondCapacityIsClamped", {1000, 17, 9, 0xFFFFFFFF}, {32, 16, 8, 4}},
                      sCountCase{"NothingAtAll", {0, 0, 0, 0}, {0, 0, 0, 0}}),
    [](const ::testing::TestParamInfo<sCountCase>& info) { return info.param.name; });

TEST_F(Retrieval, PublishesTheScalarsWidenedToDouble) {
  sSignalReply reply{{4, 4, 4, 4}};
  AnswerSignal(reply);
  ASSERT_EQ(0u, Retrieve());
  EXPECT_EQ(static_cast<double>(1.0f / 2.0e6f),
            DoubleValue("intermediate_results/nmr_signal/sample_period"));
  EXPECT_EQ(0.5, DoubleValue("intermediate_results/fft_buffer/resolution"));
  EXPECT_EQ(-90.0, DoubleValue("intermediate_results/fft_buffer/noise_floor"));
  EXPECT_EQ(0.25, DoubleValue("intermediate_results/peak_spectrum/resolution"));
  EXPECT_EQ(1000.0, DoubleValue("intermediate_results/peak_spectrum/center_frequency"));
  EXPECT_EQ(static_cast<double>(0.001f), DoubleValue("intermediate_results/fit_coeffs/residue"));
  EXPECT_EQ(123456.5, DoubleValue("intermediate_results/if_frequency"));
  EXPECT_EQ(static_cast<double>(0.0125f), DoubleValue("intermediate_results/relaxation_time"));
  EXPECT_EQ(63.87e6, DoubleValue("intermediate_results/rf_frequency"));
  EXPECT_EQ(63.87e6, m_results.rfFrequency);
  EXPECT_EQ(0.0125f, m_results.relaxationTime);
}

// A second fetch of unchanged results writes no node, so no subscriber runs.
TEST_F(Retrieval, UnchangedValuesCallNoSubscriber) {
  AnswerSignal(sSignalReply{{4, 4, 4, 4}});
  ASSERT_EQ(0u, Retrieve());
  g_subscriberCalls = 0;
  for (const char* path :
       {"intermediate_results/nmr_signal/length", "intermediate_results/rf_frequency",
        "intermediate_results/fft_buffer/noise_floor"}) {
    ASSERT_EQ(0, m_tree->Node(path)->Subscribe(CountCall, nullptr));
  }
  m_results.Invalidate();
  ASSERT_EQ(0u, Retrieve());
  EXPECT_EQ(0, g_subscriberCalls);
  AnswerSignal(sSignalReply{{5, 4, 4, 4}});
  ASSERT_EQ(0u, Retrieve());
  EXPECT_EQ(1, g_subscriberCalls);
}

// ------------------------------------------------------------- failures --

TEST_F(Retrieval, NotBootedDspLeavesTheResultsInvalid) {
  // A reloaded program that has not reported ready: the interface is back
  // in its not-booted state.
  dsp().AnswerBoot(ScriptedDsp::SystemReady());
  ASSERT_EQ(0, NV3318::CNV3318DSP::LoadDSPCode());
  ASSERT_EQ(NV3318::kDSPIfNotBooted, NV3318::CNV3318DSP::GetInterfaceState());
  EXPECT_EQ(NV3318::kErrorNotRunning, Retrieve());
  EXPECT_FALSE(m_results.IsValid());
  EXPECT_EQ(0u, m_results.GetOwner());
  EXPECT_FALSE(NV3318::CNV3318DSP::OwnsLock());
}

TEST_F(Retrieval, ErrorReplyIsReturned) {
  dsp().SetResponder([](const sDspRequest& request) -> std::optional<sDspReply> {
    if (request.idWord == NV3318::REQUEST_SIGNAL) {
      return ScriptedDsp::Reply(NV3318::RELEASE_SIGNAL_ACK);  // the wrong reply
    }
    return ScriptedDsp::Reply(request.idWord + NV3318::kDSPReplyIdOffset);
  });
  EXPECT_EQ(NV3318::kErrorDspReplyId, Retrieve());
  EXPECT_FALSE(m_results.IsValid());
  EXPECT_FALSE(NV3318::CNV3318DSP::OwnsLock());
}

// A DSP that does not answer REQUEST_SIGNAL: 38, and the interface is
// brought back to ready (ABORT), so the next fetch is not refused.
TEST_F(Retrieval, MissingReplyGivesADspTimeoutAndTheNextFetchWorks) {
  const std::vector<uint32_t> payload = ReturnSignalPayload(sSignalReply{{3, 3, 3, 3}});
  bool silent = true;
  dsp().SetResponder([&](const sDspRequest& request) -> std::optional<sDspReply> {
    if (request.idWord == NV3318::REQUEST_SIGNAL) {
      if (silent) return std::nullopt;
      return ScriptedDsp::Reply(NV3318::RETURN_SIGNAL, payload);
    }
    return ScriptedDsp::Reply(request.idWord + NV3318::kDSPReplyIdOffset);
  });
  EXPECT_EQ(NV3318::kErrorDspTimeout, Retrieve(kReplyTimeout));
  EXPECT_FALSE(m_results.IsValid());
  EXPECT_FALSE(NV3318::CNV3318DSP::OwnsLock());
  EXPECT_EQ(NV3318::kDSPIfReady, NV3318::CNV3318DSP::GetInterfaceState());
  {
    auto hold = board().lock();
    silent = false;
  }
  EXPECT_EQ(0u, Retrieve());
  EXPECT_EQ(3u, m_results.nmrSignal.length);
  EXPECT_EQ((std::vector<uint32_t>{NV3318::REQUEST_SIGNAL, NV3318::ABORT, NV3318::REQUEST_SIGNAL,
                                   NV3318::RELEASE_SIGNAL}),
            RequestIds());
}

// A silent DSP that also leaves ABORT unanswered: the next fetch first
// tries to bring the interface back, and the fetch goes through once the DSP
// answers again.
TEST_F(Retrieval, InterfaceLeftAwaitingAReplyIsResynchronisedFirst) {
  const std::vector<uint32_t> payload = ReturnSignalPayload(sSignalReply{{2, 2, 2, 2}});
  bool silent = true;
  dsp().SetResponder([&](const sDspRequest& request) -> std::optional<sDspReply> {
    if (silent) return std::nullopt;
    if (request.idWord == NV3318::REQUEST_SIGNAL) {
      return ScriptedDsp::Reply(NV3318::RETURN_SIGNAL, payload);
    }
    return ScriptedDsp::Reply(request.idWord + NV3318::kDSPReplyIdOffset);
  });
  // The request's time-out, then two ABORTs' that are not answered either.
  EXPECT_EQ(NV3318::kErrorDspTimeout, Retrieve(3 * kReplyTimeout));
  EXPECT_EQ(NV3318::kDSPIfAwaitingReply, NV3318::CNV3318DSP::GetInterfaceState());
  {
    auto hold = board().lock();
    silent = false;
  }
  EXPECT_EQ(0u, Retrieve());
  EXPECT_TRUE(m_results.IsValid());
  const std::vector<uint32_t> ids = RequestIds();
  ASSERT_GE(ids.size(), 4u);
  EXPECT_EQ(NV3318::ABORT, ids[ids.size() - 3]);
  EXPECT_EQ(NV3318::REQUEST_SIGNAL, ids[ids.size() - 2]);
  EXPECT_EQ(NV3318::RELEASE_SIGNAL, ids[ids.size() - 1]);
}

TEST_F(Retrieval, MissingReleaseAcknowledgementGivesADspTimeoutAfterTheResultsAreValid) {
  const std::vector<uint32_t> payload = ReturnSignalPayload(sSignalReply{{3, 3, 3, 3}});
  dsp().SetResponder([payload](const sDspRequest& request) -> std::optional<sDspReply> {
    if (request.idWord == NV3318::REQUEST_SIGNAL) {
      return ScriptedDsp::Reply(NV3318::RETURN_SIGNAL, payload);
    }
    if (request.idWord == NV3318::RELEASE_SIGNAL) return std::nullopt;
    return ScriptedDsp::Reply(request.idWord + NV3318::kDSPReplyIdOffset);
  });
  EXPECT_EQ(NV3318::kErrorDspTimeout, Retrieve(kReplyTimeout));
  EXPECT_TRUE(m_results.IsValid());
  EXPECT_EQ(0u, m_results.GetOwner());
  EXPECT_FALSE(NV3318::CNV3318DSP::OwnsLock());
  EXPECT_EQ(NV3318::kDSPIfReady, NV3318::CNV3318DSP::GetInterfaceState());
}

TEST_F(Retrieval, UnforeseenExceptionGivesNotAllowedAndIsLogged) {
  AnswerSignal(sSignalReply{{4, 4, 4, 4}});
  ASSERT_EQ(
      0, m_tree->Node("intermediate_results/fft_buffer/length")->Subscribe(ThrowOnValue, nullptr));
  nvtest::LogCapture log;
  Stepped([&] {
    EXPECT_EQ(NV3318::kErrorNotAllowed, m_retrieval->RetrieveIntermediateResults());
    const std::string text = log.Text();
    EXPECT_EQ(0u, text.find("CNV3318HostAcquisition::RetrieveIntermediateResults()\n"));
    const std::string unforeseen = "Unforeseen exception at: src/Host/CNV3318HostAcquisition:745\n";
    ASSERT_GE(text.size(), unforeseen.size());
    EXPECT_EQ(unforeseen, text.substr(text.size() - unforeseen.size()));
    EXPECT_FALSE(NV3318::CNV3318DSP::OwnsLock());
    EXPECT_FALSE(m_results.IsValid());
    // The owner lock stays with the caller until the end of its message.
    EXPECT_EQ(plat::thread_self(), m_results.GetOwner());
    m_results.Unlock();
  });
}

// Acquire through the fetch: the first reader fetches, the next finds them
// valid and only locks.
TEST_F(Retrieval, AcquireFetchesOnceUntilInvalidated) {
  AnswerSignal(sSignalReply{{4, 4, 4, 4}});
  Stepped([&] {
    ASSERT_EQ(0u, m_results.Acquire(*m_retrieval));
    EXPECT_EQ(plat::thread_self(), m_results.GetOwner());
    ASSERT_EQ(0u, m_results.Acquire(*m_retrieval));
    EXPECT_EQ(2u, RequestIds().size());
    m_results.Invalidate();
    m_results.Unlock();
    ASSERT_EQ(0u, m_results.Acquire(*m_retrieval));
    EXPECT_EQ(4u, RequestIds().size());
    m_results.Unlock();
  });
}

}  // namespace
