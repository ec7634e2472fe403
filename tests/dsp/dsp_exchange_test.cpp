// Tests of whole exchanges with payloads on the simulated board: a probe
// description longer than 32 KiB reaches the DSP intact and one beyond
// 64 KiB is refused; the start-up TRIGGER_OUT without a probe; the reply
// accessors for search results, measurement records (only those within the
// reply) and the intermediate-result arrays (clamped to the caller's
// capacity); an unbound node during a build.
#include <gtest/gtest.h>

#include <bit>
#include <vector>

#include "CTestProbe.h"
#include "DspLinkTest.h"
#include "LogCapture.h"
#include "ParamNames.h"
#include "VocabularyTree.h"
#include "dsp/CNV3318DSP.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/Units.h"
#include "parameters/eError.h"

namespace {

using namespace NV3318;
using dsptest::CTestProbe;
using dsptest::ScriptedDsp;
using dsptest::sDspReply;
using dsptest::sDspRequest;
using nvtest::LogCapture;

constexpr uint32_t kDspSdram = 0x90000000u;

class DspExchange : public dsptest::DspLinkTest {
 protected:
  void SetUp() override {
    dsptest::DspLinkTest::SetUp();
    m_tree = std::make_unique<nvtest::ScopedVocabularyTree>();
    ASSERT_EQ(0, BindParameterNodes());
    UnitConversionNominalPGyroRatioNode->SetFloat64Attribute(Value, 42577478.0);
    SystemAcquisitionShortDurationNode->SetFloat64Attribute(Value, 0.001);
  }
  void TearDown() override {
    PublishSelectedProbe(nullptr);
    m_tree.reset();
    dsptest::DspLinkTest::TearDown();
  }

  // A probe with `records` records whose five curves hold 128 values each.
  void FillProbe(CTestProbe& probe, int records) {
    for (int i = 0; i < records; ++i) {
      sPwPhysicalInformation& r = probe.AddRecord();
      for (auto* curve : {&r.NoiseLevelCurve, &r.TuningCurve, &r.MatchingCurve, &r.PulseWidthCurve,
                          &r.FreqStepCurve}) {
        for (int v = 0; v < 128; ++v) curve->push_back(static_cast<uint16_t>(i * 1000 + v));
      }
    }
  }

  std::unique_ptr<nvtest::ScopedVocabularyTree> m_tree;
};

// The reply area begins 32 KiB after the request area: a request longer than
// that still reaches the DSP whole.
TEST_F(DspExchange, ProbeDescriptionBeyond32KiBIsWrittenWhole) {
  CTestProbe probe;
  FillProbe(probe, 30);
  ASSERT_EQ(0, PublishSelectedProbe(&probe));
  ASSERT_EQ(0u, Exchange(PW_PROBE_CONNECT));
  const auto requests = dsp().Requests();
  ASSERT_EQ(1u, requests.size());
  const sDspRequest& r = requests[0];
  const uint32_t length = 60 + 8 + 88 * 30 + 30 * 5 * 64 * 4;
  ASSERT_GT(length, 32768u);
  EXPECT_EQ(length, r.words[2]);
  ASSERT_EQ(length / 4, r.words.size());
  EXPECT_TRUE(r.checksumOk);
  // The last record's noise curve is the last array: its last two values.
  EXPECT_EQ(29126u | (29127u << 16), r.words[length / 4 - 2]);
}

TEST_F(DspExchange, ProbeDescriptionBeyond64KiBIsRefused) {
  CTestProbe probe;
  FillProbe(probe, 64);
  ASSERT_EQ(0, PublishSelectedProbe(&probe));
  const uint32_t counter = CNV3318DSP::GetMessageCounter();
  EXPECT_EQ(kErrorNotAllowed, CNV3318DSP::Send(PW_PROBE_CONNECT));
  CNV3318DSP::ReleaseLock();
  EXPECT_EQ(counter, CNV3318DSP::GetMessageCounter());
  EXPECT_TRUE(dsp().Requests().empty());
  EXPECT_EQ(kDSPIfAwaitingReply, CNV3318DSP::GetInterfaceState());
}

// At start-up no probe is selected: TRIGGER_OUT goes out with the level as
// the failed conversion left it (in tesla) and the exchange succeeds.
TEST_F(DspExchange, StartUpTriggerOutWithoutAProbe) {
  TriggerParmsTriggerOutLevelNode->SetFloat64Attribute(Value, 1.0);
  dsp().SetResponder([](const sDspRequest&) {
    return ScriptedDsp::Reply(RETURN_TRIGGER_OUT, {0, 0, 1});
  });
  CNV3318DSP::SetTriggerOutParameter(0);
  LogCapture log;
  ASSERT_EQ(0u, Exchange(TRIGGER_OUT));
  const sDspRequest r = dsp().Requests().at(0);
  EXPECT_EQ(56u, r.words[2]);
  EXPECT_EQ(1.0, DSPGetDouble(&r.words[4]));
  EXPECT_EQ(0u, r.words[12]);
  EXPECT_FALSE(log.Contains("ConvertUnits")) << log.Text();
}

TEST_F(DspExchange, TriggerOutAndSearchResultAccessors) {
  dsp().SetResponder([](const sDspRequest& r) {
    if (r.idWord == TRIGGER_OUT) return ScriptedDsp::Reply(RETURN_TRIGGER_OUT, {0, 0, 1});
    uint32_t result[2];
    DSPPutDouble(result, 63.5e6);
    return ScriptedDsp::Reply(RETURN_SEARCH_RESULT, {0, 0, result[0], result[1]});
  });
  CNV3318DSP::SetTriggerOutParameter(1);
  ASSERT_EQ(0u, CNV3318DSP::Send(TRIGGER_OUT));
  ASSERT_TRUE(WaitForInterrupt());
  uint32_t status = 0;
  ASSERT_EQ(0u, CNV3318DSP::Receive(RETURN_TRIGGER_OUT, status));
  bool flag = false;
  CNV3318DSP::GetTriggerOutResult(flag);
  EXPECT_TRUE(flag);
  CNV3318DSP::ReleaseLock();
  EXPECT_EQ(1u, dsp().Requests().at(0).words[12]) << "the flag set for this exchange";

  ASSERT_EQ(0u, CNV3318DSP::Send(GET_SEARCH_RESULT));
  ASSERT_TRUE(WaitForInterrupt());
  ASSERT_EQ(0u, CNV3318DSP::Receive(RETURN_SEARCH_RESULT, status));
  double result = 0;
  CNV3318DSP::GetReplyResult(result);
  EXPECT_EQ(63.5e6, result);
  CNV3318DSP::ReleaseLock();
}

// ------------------------------------------------- measurement records --

// A RETURN_PW_MEASUREMENT payload: `count` records stated, `present` of them
// in the reply, the first at `offset` behind byte 56.
std::vector<uint32_t> MeasurementPayload(uint32_t count, uint32_t present, uint32_t offset) {
  // Words from word 4 on: the fixed fields, then the records that are present.
  std::vector<uint32_t> payload(11 + (present > 0 ? offset / 4 + 12 * present : 0), 0);
  payload[2] = 1;                    // byte 24: every record a result
  payload[4] = 0x32;                 // byte 32
  payload[5] = 0x36;                 // byte 36
  payload[6] = DSPFloatWord(0.25f);  // byte 40 matching
  payload[7] = DSPFloatWord(0.75f);  // byte 44 tuning
  payload[8] = count;                // byte 48
  payload[9] = offset;               // byte 52
  for (uint32_t i = 0; i < present; ++i) {
    uint32_t* w = &payload[(56 + offset + 48 * i) / 4 - 4];
    DSPPutUint64(w, 0x100000000ull * (i + 1) + 7);
    DSPPutDouble(w + 2, 1.5 + i);
    DSPPutDouble(w + 4, 63.0e6 + i);
    w[6] = DSPFloatWord(1e-7f);
    w[7] = 10 + i;
    w[8] = 0xE0 + i;
    w[9] = DSPFloatWord(0.5f);
    w[10] = 0xABCD0000u | (3 + i);  // only the low byte is the channel
    w[11] = 0xFFFFFFFFu;
  }
  return payload;
}

struct sRecordsCase {
  uint32_t count;
  uint32_t present;
  uint32_t offset;
  uint32_t copied;
  uint32_t result;
};
void PrintTo(const sRecordsCase& c, std::ostream* os) {
  *os << c.count << " stated, " << c.present << " present, offset " << c.offset;
}

class MeasurementRecords : public DspExchange,
                           public ::testing::WithParamInterface<sRecordsCase> {};

TEST_P(MeasurementRecords, OnlyRecordsWithinTheReplyAreCopied) {
  const sRecordsCase& c = GetParam();
  CTestProbe probe;
  ASSERT_EQ(0, PublishSelectedProbe(&probe));
  UnitsParmsSelectedNode->SetStringAttribute(Value, "MT");
  dsp().SetResponder([&](const sDspRequest&) {
    return ScriptedDsp::Reply(RETURN_PW_MEASUREMENT,
                              MeasurementPayload(c.count, c.present, c.offset));
  });
  ASSERT_EQ(0u, CNV3318DSP::Send(GET_PW_MEASUREMENT));
  ASSERT_TRUE(WaitForInterrupt());
  uint32_t status = 0;
  ASSERT_EQ(0u, CNV3318DSP::Receive(RETURN_PW_MEASUREMENT, status));
  std::vector<sDspResultRecord> records(5);  // emptied first
  uint32_t unit = 0, kind = 0, v32 = 0, v36 = 0;
  float matching = 0, tuning = 0;
  EXPECT_EQ(c.result,
            CNV3318DSP::GetMeasurementResults(records, unit, kind, matching, tuning, v32, v36));
  CNV3318DSP::ReleaseLock();

  EXPECT_EQ(2u, unit) << "MT, chosen by the GET_PW_MEASUREMENT";
  EXPECT_EQ(1u, kind);
  EXPECT_EQ(0.25f, matching);
  EXPECT_EQ(0.75f, tuning);
  EXPECT_EQ(0x32u, v32);
  EXPECT_EQ(0x36u, v36);
  ASSERT_EQ(c.copied, records.size());
  for (uint32_t i = 0; i < c.copied; ++i) {
    EXPECT_EQ(0x100000000ull * (i + 1) + 7, records[i].timeStamp);
    EXPECT_EQ(1.5 + i, records[i].flux);
    EXPECT_EQ(63.0e6 + i, records[i].frequency);
    EXPECT_EQ(1e-7f, records[i].sigma);
    EXPECT_EQ(10 + i, records[i].validCount);
    EXPECT_EQ(0xE0 + i, records[i].extra);
    EXPECT_EQ(0.5f, records[i].uniformity);
    EXPECT_EQ(3 + i, records[i].channel);
  }
}

INSTANTIATE_TEST_SUITE_P(Replies, MeasurementRecords,
                         ::testing::Values(sRecordsCase{3, 3, 0, 3, 0}, sRecordsCase{2, 2, 8, 2, 0},
                                           sRecordsCase{0, 0, 0, 0, 0},
                                           sRecordsCase{5, 3, 0, 3, 40},
                                           sRecordsCase{0xFFFFFFFFu, 1, 0, 1, 40},
                                           sRecordsCase{1, 0, 0xFFFFFFF0u, 0, 40},
                                           sRecordsCase{1, 0, 2, 0, 40}),
                         nvtest::ByPrintout{});

// --------------------------------------------------- intermediate results --

TEST_F(DspExchange, SignalArraysAreClampedToTheCallersCapacity) {
  // The NMR signal holds 5000 values, the caller takes 4096; the FFT buffer
  // is empty and its address is nowhere (reading it would be a fault).
  for (uint32_t i = 0; i < 5000; ++i)
    board().dsp_write(kDspSdram + 0x100000 + 4 * i, std::bit_cast<uint32_t>(float(i)));
  for (uint32_t i = 0; i < 3; ++i)
    board().dsp_write(kDspSdram + 0x200000 + 4 * i, std::bit_cast<uint32_t>(float(100 + i)));
  board().dsp_write(kDspSdram + 0x300000, std::bit_cast<uint32_t>(-2.5f));
  std::vector<uint32_t> payload(24, 0);  // words 4..27
  auto at = [&](uint32_t byte) -> uint32_t& { return payload[byte / 4 - 4]; };
  DSPPutDouble(&at(24), 12.5e3);
  DSPPutDouble(&at(32), 64.0e6);
  at(40) = DSPFloatWord(0.03f);
  at(48) = kDspSdram + 0x100000;
  at(52) = 5000;
  at(56) = DSPFloatWord(4.0f);
  at(64) = 0x02000000u;  // nothing mapped there
  at(68) = 0;
  at(72) = DSPFloatWord(1.5f);
  at(76) = DSPFloatWord(-90.0f);
  at(80) = kDspSdram + 0x200000;
  at(84) = 3;
  at(88) = DSPFloatWord(2.5f);
  at(92) = DSPFloatWord(1000.0f);
  at(96) = kDspSdram + 0x300000;
  at(100) = 1;
  at(104) = DSPFloatWord(0.125f);
  dsp().SetResponder(
      [&](const sDspRequest&) { return ScriptedDsp::Reply(RETURN_SIGNAL, payload); });

  ASSERT_EQ(0u, CNV3318DSP::Send(REQUEST_SIGNAL));
  ASSERT_TRUE(WaitForInterrupt());
  uint32_t status = 0;
  ASSERT_EQ(0u, CNV3318DSP::Receive(RETURN_SIGNAL, status));

  std::vector<float> nmr(4096, -1.0f), fft(16, -1.0f), peak(2, -1.0f), fit(8, -1.0f);
  uint32_t lengths[4] = {9, 9, 9, 9};
  const sDspSignalBuffer buffers[kDspSignalArrayCount] = {{nmr.data(), 4096, &lengths[0]},
                                                          {fft.data(), 16, &lengths[1]},
                                                          {peak.data(), 2, &lengths[2]},
                                                          {fit.data(), 8, &lengths[3]}};
  sDspSignalScalars scalars;
  CNV3318DSP::ReadSignalData(buffers, scalars);
  CNV3318DSP::ReleaseLock();

  EXPECT_EQ(4096u, lengths[0]);
  EXPECT_EQ(0.0f, nmr[0]);
  EXPECT_EQ(4095.0f, nmr[4095]);
  EXPECT_EQ(0u, lengths[1]);
  EXPECT_EQ(-1.0f, fft[0]) << "nothing read for an empty array";
  EXPECT_EQ(2u, lengths[2]);
  EXPECT_EQ(101.0f, peak[1]);
  EXPECT_EQ(1u, lengths[3]);
  EXPECT_EQ(-2.5f, fit[0]);
  EXPECT_EQ(-1.0f, fit[1]);
  EXPECT_EQ(12.5e3, scalars.ifFrequency);
  EXPECT_EQ(64.0e6, scalars.rfFrequency);
  EXPECT_EQ(0.03f, scalars.relaxationTime);
  EXPECT_EQ(0.25f, scalars.samplePeriod);
  EXPECT_EQ(1.5f, scalars.fftResolution);
  EXPECT_EQ(-90.0f, scalars.fftNoiseFloor);
  EXPECT_EQ(2.5f, scalars.peakResolution);
  EXPECT_EQ(1000.0f, scalars.peakCenterFrequency);
  EXPECT_EQ(0.125f, scalars.fitResidue);
}

// ------------------------------------------------------ unbound nodes ----

TEST_F(DspExchange, UnforeseenExceptionDuringABuildIsRefused) {
  nvtest::ResetBoundHandles();
  LogCapture log;
  EXPECT_EQ(kErrorNotAllowed, CNV3318DSP::Send(PW_MEASURE_PARMS));
  CNV3318DSP::ReleaseLock();
  EXPECT_EQ(kDSPIfReady, CNV3318DSP::GetInterfaceState());
  EXPECT_EQ(
      "CNV3318DSP::BuildAndWriteMessage:Message PW_MEASURE_PARMS\n"
      "CNV3318DSP::FSMDspIf: Unforeseen exception\n",
      log.Text());
  EXPECT_TRUE(dsp().Requests().empty());
}

}  // namespace
