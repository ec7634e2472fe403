// CNV3318HostParser_fetch_test.cpp - the measurement response formatter and
// the FETCh queries, driven as whole program messages through the command
// processor in process (parser thread, Ethernet host on the fake bus): the
// response bytes of every result kind in the ASCii and INTeger formats, and
// the error queue left behind.
//
// The acquisition fake holds a record of three measurements (the third
// stored in gauss), intermediate results and a search progress.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "HostHarness.h"
#include "TestWatchdog.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/Units.h"
#include "parameters/eError.h"

namespace NV3318::test {
namespace {

using namespace std::string_literals;
using Errors = std::vector<int16_t>;

// What the acquisition holds when the messages run.
enum eState {
  kRecord,          // the record, intermediate results, progress 40 % at 42.577478 MHz
  kProbe,           // as kRecord, with a proton probe selected
  kNoProgress,      // as kRecord, nothing tried yet (0 %, -1)
  kNoRecord,        // no completed record
  kNoIntermediate,  // the intermediate results cannot be had
  kNotRunning,      // the acquisition thread does not run
  kNotMeasured,     // as kRecord, with NaN where the DSP measured nothing
  kRecordLost,      // as kRecord, its reads failing from the second measurement on
};

std::vector<sFakeResult> Record() {
  std::vector<sFakeResult> record(3);
  record[0] = {1000, 1.0, 0.25f, 0.5f, 10, MakeChannel("1!2"), 1, 0};
  record[1] = {2000, 1.5, 0.125f, 0.75f, 9, MakeChannel("1!3"), 1, 5};
  record[2] = {std::numeric_limits<uint64_t>::max(),
               20000.0,
               1.0f,
               1.5f,
               8,
               MakeChannel("2"),
               5 /* GAUSs */,
               1};
  return record;
}

class MeasurementResults : public ::testing::Test {
 protected:
  ~MeasurementResults() override { PublishSelectedProbe(nullptr); }

  void Prepare(eState state) {
    CFakeAcquisitionServices& a = h.acquisition;
    a.running = state != kNotRunning;
    if (state != kNoRecord) a.results = Record();
    if (state == kNoIntermediate) a.intermediateResult = kErrorNoData;
    a.nmrSignal = {1.0f, 2.0f, 0.25f, 1e6f};
    a.nmrSignalScalar = 0.5f;
    a.fftBuffer = {3.0f, 4.0f};
    a.fftBufferScalar = 1.5f;
    a.spectrum = {1.0f, 2.0f};
    a.spectrumScalar1 = 1e6f;
    a.spectrumScalar2 = 0.5f;
    a.fit = {1.0f};
    a.fitScalar = 0.125f;
    a.ifFrequency = 1000.5;
    a.rfFrequency = 2.0;
    a.relaxation = 0.5f;
    a.progressPercent = state == kNoProgress ? 0 : 40;
    a.progressFrequency = state == kNoProgress ? -1.0f : 42577478.0f;
    if (state == kProbe) PublishSelectedProbe(&m_probe);
    if (state == kRecordLost) a.readableResults = 1;
    if (state == kNotMeasured) {
      const double nan = std::numeric_limits<double>::quiet_NaN();
      const float nanf = std::numeric_limits<float>::quiet_NaN();
      a.results[1].flux = nan;
      a.results[1].sigma = nanf;
      a.ifFrequency = nan;
      a.rfFrequency = nan;
      a.relaxation = nanf;
      a.progressFrequency = nanf;
      a.fftBufferScalar = nanf;
      a.spectrumScalar2 = nanf;
      a.fit = {nanf};
    }
  }

  // Result getters the messages called (the end-of-message calls aside).
  size_t ResultReads() {
    size_t reads = 0;
    for (const std::string& call : h.acquisition.log.Calls()) {
      if (call != "InvalidateIntermediateResults" && call != "UnlockIntermediateResults" &&
          call != "ReleaseResults") {
        ++reads;
      }
    }
    return reads;
  }

  CFakePeripheralDevice m_probe;  // protons, 42577478 Hz/T
  CWatchdog m_watchdog{std::chrono::seconds(120), "measurement results test"};
  HostHarness h;
};

struct sExchange {
  const char* message;
  std::string response;  // the whole response, new line included
};

struct sResultCase {
  const char* name;
  eState state;
  std::vector<sExchange> exchanges;
  Errors errors;      // left in the queue, oldest first
  bool reads = true;  // whether any result was read
};

void PrintTo(const sResultCase& c, std::ostream* os) { *os << c.name; }

class ResultTable : public MeasurementResults, public ::testing::WithParamInterface<sResultCase> {};

TEST_P(ResultTable, ResponseBytesAndErrors) {
  ASSERT_TRUE(h.Ready());
  Prepare(GetParam().state);
  for (const sExchange& exchange : GetParam().exchanges) {
    EXPECT_EQ(h.Exchange(h.EthernetBus(), exchange.message), exchange.response) << exchange.message;
  }
  EXPECT_EQ(h.TakeErrors(h.Ethernet()), GetParam().errors);
  EXPECT_EQ(ResultReads() != 0, GetParam().reads) << "results read or not";
}

std::string FetchCaseName(const ::testing::TestParamInfo<sResultCase>& info) {
  return info.param.name;
}

// Every result kind in both data formats, with the formatter's failures.
INSTANTIATE_TEST_SUITE_P(
    Formats, ResultTable,
    ::testing::Values(
        // ---- ASCii: every measurement of the record, "," between values ----
        sResultCase{"Flux", kRecord, {{"FETC?", "1.000000 T,1.500000 T,2.000000 T\n"}}, {}},
        sResultCase{"FluxDecimals", kRecord, {{"FETC? 2", "1.00 T,1.50 T,2.00 T\n"}}, {}},
        // Each value converted from its own stored unit to the selected one.
        sResultCase{"FluxInGauss",
                    kRecord,
                    {{"UNIT GAUS;:FETC? 1", "10000.0 GAUSs,15000.0 GAUSs,20000.0 GAUSs\n"}},
                    {}},
        sResultCase{"FluxAsFrequency",
                    kProbe,
                    {{"UNIT MAHZ;:FETC? 3", "42.577 MAHZ,63.866 MAHZ,85.155 MAHZ\n"}},
                    {}},
        // No probe to take the ratio from: no value is reported in a unit it
        // is not in.
        sResultCase{"FluxAsFrequencyWithoutProbe", kRecord, {{"UNIT HZ;:FETC?", "\n"}}, {202}},
        // A text keeps 19 characters: 1 T is 1e10 uG.
        sResultCase{"FixedPointCutTo19",
                    kRecord,
                    {{"UNIT UGAU;:FETC:ARR? 1,12",
                      "10000000000.0000000 UGAUss,15000000000.0000000 UGAUss,"
                      "20000000000.0000000 UGAUss\n"}},
                    {}},
        sResultCase{"Sigma", kRecord, {{"FETC:SIGM?", "0.250,0.125,1.000\n"}}, {}},
        sResultCase{"Uniformity", kRecord, {{"FETC:UNIF? 1", "0.5,0.8,1.5\n"}}, {}},
        sResultCase{"Channel", kRecord, {{"FETC:CHAN?", "(@1!2,1!3,2)\n"}}, {}},
        sResultCase{"Timestamp", kRecord, {{"FETC:TIM?", "1000,2000,18446744073709551615\n"}}, {}},
        sResultCase{"Status", kRecord, {{"FETC:STAT?", "00,01,01\n"}}, {}},
        sResultCase{"ValidMeasurements", kRecord, {{"FETC:VLM?", "10,9,8\n"}}, {}},
        sResultCase{"IFFrequency", kRecord, {{"FETC:IFR?", "1000.500 HZ\n"}}, {}},
        sResultCase{"RFFrequency", kRecord, {{"FETC:RFFR? 0", "2 HZ\n"}}, {}},
        sResultCase{"Relaxation", kRecord, {{"FETC:REL? 2", "0.50 S\n"}}, {}},
        sResultCase{"ProgressNothingTried", kNoProgress, {{"FETC:SPR?", "0 %,-1 T\n"}}, {}},
        sResultCase{"ProgressInSelectedUnit", kProbe, {{"FETC:SPR?", "40 %,1 T\n"}}, {}},
        sResultCase{"ProgressWithoutProbe", kRecord, {{"FETC:SPR?", "\n"}}, {202}},
        sResultCase{"NMRSignal", kRecord, {{"FETC:ARR:NMRS? 4", "0.5,1,2,0.25,1e+06\n"}}, {}},
        sResultCase{"FFTBuffer", kRecord, {{"FETC:ARR:FFTB? 2", "1.5 HZ,3,4\n"}}, {}},
        sResultCase{"Spectrum", kRecord, {{"FETC:ARR:SPEC? 2", "1e+06 HZ,0.5 HZ,1,2\n"}}, {}},
        sResultCase{"Fit", kRecord, {{"FETC:ARR:FIT? 1", "0.125,1\n"}}, {}},
        // The second answer starts after ";" without ",".
        sResultCase{"TwoQueries", kRecord, {{"FETC:VLM?;:FETC:STAT?", "10,9,8;00,01,01\n"}}, {}},

        // ---- INTeger: "#6", six length digits, the instrument's layout ----
        sResultCase{"FluxBlock",
                    kRecord,
                    {{"FORM INT;:FETC?",
                      "#6000024"
                      "\x00\x00\xF0\x3F\x00\x00\x00\x00"
                      "\x00\x00\xF8\x3F\x00\x00\x00\x00"
                      "\x00\x00\x00\x40\x00\x00\x00\x00\n"s}},
                    {}},
        sResultCase{"SigmaBlock",
                    kRecord,
                    {{"FORM INT;:FETC:SIGM?",
                      "#6000012\x00\x00\x80\x3E\x00\x00\x00\x3E\x00\x00\x80\x3F\n"s}},
                    {}},
        sResultCase{"TimestampBlock",
                    kRecord,
                    {{"FORM INT;:FETC:TIM?",
                      "#6000024"
                      "\xE8\x03\x00\x00\x00\x00\x00\x00"
                      "\xD0\x07\x00\x00\x00\x00\x00\x00"
                      "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\n"s}},
                    {}},
        sResultCase{"ValidMeasurementsAndStatusBlocks",
                    kRecord,
                    {{"FORM INT;:FETC:VLM?;:FETC:STAT?",
                      "#6000012\x0A\x00\x00\x00\x09\x00\x00\x00\x08\x00\x00\x00;"
                      "#6000003\x00\x01\x01\n"s}},
                    {}},
        sResultCase{"ChannelBlock",
                    kRecord,
                    {{"FORM INT;:FETC:CHAN?", "#6000007\x01\x02\x00\x01\x03\x00\x02\n"s}},
                    {}},
        sResultCase{"IFFrequencyBlock",
                    kRecord,
                    {{"FORM INT;:FETC:IFR?", "#6000008\x00\x44\x8F\x40\x00\x00\x00\x00\n"s}},
                    {}},
        sResultCase{"RelaxationBlock",
                    kRecord,
                    {{"FORM INT;:FETC:REL?", "#6000004\x00\x00\x00\x3F\n"s}},
                    {}},
        sResultCase{"ProgressBlock",
                    kNoProgress,
                    {{"FORM INT;:FETC:SPR?", "#6000009\x00\x00\x00\xF0\xBF\x00\x00\x00\x00\n"s}},
                    {}},
        sResultCase{"NMRSignalBlock",
                    kRecord,
                    {{"FORM INT;:FETC:ARR:NMRS? 2",
                      "#6000012\x00\x00\x00\x3F\x00\x00\x80\x3F\x00\x00\x00\x40\n"s}},
                    {}},
        sResultCase{"SpectrumBlock",
                    kRecord,
                    {{"FORM INT;:FETC:ARR:SPEC? 1",
                      "#6000012\x00\x24\x74\x49\x00\x00\x00\x3F\x00\x00\x80\x3F\n"s}},
                    {}},

        // ---- failures ----
        sResultCase{
            "NotRunning", kNotRunning, {{"FETC?", "\n"}, {"FETC:SPR?", "\n"}}, {-240, -240}, false},
        sResultCase{
            "NoRecord", kNoRecord, {{"FETC?", "\n"}, {"FORM INT;:FETC:TIM?", "\n"}}, {204, 204}},
        // Every measurement is reported; fewer than the count adds 204.
        sResultCase{"MoreThanTheCount", kRecord, {{"FETC:ARR:VLM? 2", "10,9,8\n"}}, {}},
        sResultCase{"FewerThanTheCount", kRecord, {{"FETC:ARR:VLM? 5", "10,9,8\n"}}, {204}},
        sResultCase{"FewerThanTheCountInABlock",
                    kRecord,
                    {{"FORM INT;:FETC:ARR:STAT? 4", "#6000003\x00\x01\x01\n"s}},
                    {204}},
        // A failed read ends the answer with one 204, whatever the count:
        // the values before it stay, the channel list goes whole.
        sResultCase{"ReadFailsInTheLoop", kRecordLost, {{"FETC:ARR:VLM? 5", "10\n"}}, {204}},
        sResultCase{"ChannelReadFails",
                    kRecordLost,
                    {{"FETC:ARR:CHAN? 5", "\n"}, {"FORM INT;:FETC:CHAN?", "\n"}},
                    {204, 204}},
        sResultCase{"ArrayBeyondItsLength", kRecord, {{"FETC:ARR:NMRS? 5", "\n"}}, {204}},
        sResultCase{"IntermediateUnavailable",
                    kNoIntermediate,
                    {{"FETC:ARR:FIT? 1", "\n"}, {"FETC:IFR?", "\n"}},
                    {204, 204}}),
    FetchCaseName);

// A value the DSP holds as NaN was not measured: it is reported as missing
// data (204) and never as "nan" text or NaN bytes, in both formats. The
// values of a record before a NaN measurement stay in the answer. The
// elements of an intermediate array are samples: they go as they are.
INSTANTIATE_TEST_SUITE_P(
    NotMeasured, ResultTable,
    ::testing::Values(
        sResultCase{"IFFrequency", kNotMeasured, {{"FETC:IFR?", "\n"}}, {204}},
        sResultCase{"RFFrequency", kNotMeasured, {{"FETC:RFFR? 0", "\n"}}, {204}},
        sResultCase{"Relaxation", kNotMeasured, {{"FETC:REL?", "\n"}}, {204}},
        sResultCase{"FrequencyBlocks",
                    kNotMeasured,
                    {{"FORM INT;:FETC:IFR?;:FETC:RFFR?;:FETC:REL?", ";;\n"}},
                    {204, 204, 204}},
        sResultCase{"ProgressFrequency", kNotMeasured, {{"FETC:SPR?", "\n"}}, {204}},
        sResultCase{
            "IntermediateScalar",
            kNotMeasured,
            {{"FETC:ARR:FFTB? 1;:FETC:ARR:SPEC? 1", ";\n"}, {"FORM INT;:FETC:ARR:FFTB? 1", "\n"}},
            {204, 204, 204}},
        sResultCase{"IntermediateElement",
                    kNotMeasured,
                    {{"FETC:ARR:FIT? 1", "0.125,nan\n"},
                     {"FORM INT;:FETC:ARR:FIT? 1", "#6000008\x00\x00\x00\x3E\x00\x00\xC0\x7F\n"s}},
                    {}},
        sResultCase{"FluxOfARecord", kNotMeasured, {{"FETC?", "1.000000 T\n"}}, {204}},
        sResultCase{"SigmaOfARecord", kNotMeasured, {{"FETC:SIGM?", "0.250\n"}}, {204}},
        // The measurements' other values are reported as they are.
        sResultCase{"ValidCountOfARecord", kNotMeasured, {{"FETC:VLM?", "10,9,8\n"}}, {}}),
    FetchCaseName);

// The FETCh arguments: decimals and counts against their nodes. A refused
// argument is reported (-222); the scalar forms then report nothing else,
// the ARRay forms report with the value as read: refused decimals print as
// many as they ask for (the text cut to 19 characters; fewer than none
// print none), and a count beyond the results (or below 0) adds 204.
INSTANTIATE_TEST_SUITE_P(
    Arguments, ResultTable,
    ::testing::Values(
        sResultCase{"DecimalsMaximum",
                    kRecord,
                    {{"FETC? MAX", "1.000000000000 T,1.500000000000 T,2.000000000000 T\n"}},
                    {}},
        sResultCase{"DecimalsOfUniformityNode", kRecord, {{"FETC:IFR? DEF", "1000.500 HZ\n"}}, {}},
        sResultCase{"CountMinimum", kRecord, {{"FETC:ARR:NMRS? MIN", "0.5,1\n"}}, {}},
        // The default count (10) is more than the record holds.
        sResultCase{"CountDefault", kRecord, {{"FETC:ARR:VLM? DEF", "10,9,8\n"}}, {204}},
        sResultCase{"DecimalsAboveMaximum", kRecord, {{"FETC? 13", "\n"}}, {-222}, false},
        sResultCase{"NegativeDecimals", kRecord, {{"FETC:SIGM? -3", "\n"}}, {-222}, false},
        sResultCase{
            "DecimalsOfFrequencyAboveMaximum", kRecord, {{"FETC:RFFR? 10", "\n"}}, {-222}, false},
        sResultCase{"ArrayDecimalsAboveMaximum",
                    kRecord,
                    {{"FETC:ARR? 2,13", "1.0000000000000 T,1.5000000000000 T,2.0000000000000 T\n"}},
                    {-222}},
        sResultCase{"ArrayDecimalsBeyondTheText",
                    kRecord,
                    {{"FETC:ARR? 1,20",
                      "1.00000000000000000 T,1.50000000000000000 T,2.00000000000000000 T\n"}},
                    {-222}},
        sResultCase{"ArrayDecimalsOf2To30",
                    kRecord,
                    {{"FETC:ARR:UNIF? 3,1073741824",
                      "0.50000000000000000,0.75000000000000000,1.50000000000000000\n"}},
                    {-222}},
        sResultCase{"ArrayNegativeDecimals", kRecord, {{"FETC:ARR:SIGM? 3,-3", "0,0,1\n"}}, {-222}},
        sResultCase{"CountZero",
                    kRecord,
                    {{"FETC:ARR:TIM? 0", "1000,2000,18446744073709551615\n"}},
                    {-222}},
        // A negative count asks for more than there is.
        sResultCase{"NegativeCount", kRecord, {{"FETC:ARR:VLM? -4", "10,9,8\n"}}, {204, -222}},
        sResultCase{
            "NegativeArrayCount", kRecord, {{"FETC:ARR:NMRS? -1", "\n"}}, {204, -222}, false},
        // Fewer results than the count: 204 after the values, then the
        // refusal at the end of the unit.
        sResultCase{"CountAboveStore",
                    kRecord,
                    {{"FETC:ARR? 2000", "1.000000 T,1.500000 T,2.000000 T\n"}},
                    {204, -222}},
        sResultCase{"CountAboveStoreInABlock",
                    kRecord,
                    {{"FORM INT;:FETC:ARR:STAT? 1001", "#6000003\x00\x01\x01\n"s}},
                    {204, -222}},
        // An intermediate array shorter than the count reports nothing:
        // beyond 16 bits, beyond what a 32-bit block size can hold, beyond
        // the array's size.
        sResultCase{
            "CountBeyond16Bits", kRecord, {{"FETC:ARR:NMRS? 65537", "\n"}}, {204, -222}, false},
        sResultCase{"CountOf2To30",
                    kRecord,
                    {{"FORM INT;:FETC:ARR:SPEC? 1073741824", "\n"}},
                    {204, -222},
                    false},
        sResultCase{"CountAboveArraySize", kRecord, {{"FETC:ARR:FIT? 17", "\n"}}, {204, -222}},
        sResultCase{"IntermediateCountZero", kRecord, {{"FETC:ARR:FIT? 0", "0.125\n"}}, {-222}}),
    FetchCaseName);

// "#6%06u" cannot announce a block of a million bytes: 125,000 time stamps
// take a seven-digit length, and every byte of the block arrives.
TEST_F(MeasurementResults, BlockBeyondSixDigitsTakesTheDigitsItNeeds) {
  ASSERT_TRUE(h.Ready());
  Prepare(kRecord);
  h.acquisition.results.resize(125000);
  h.acquisition.results.back().timestamp = 0x0102030405060708ull;
  const std::string response = h.Exchange(h.EthernetBus(), "FORM INT;:FETC:ARR:TIM? 1");
  ASSERT_EQ(response.size(), 9u + 1000000u + 1u);
  EXPECT_EQ(response.substr(0, 9), "#71000000");
  EXPECT_EQ(response.substr(9, 8), "\xE8\x03\x00\x00\x00\x00\x00\x00"s);
  EXPECT_EQ(response.substr(response.size() - 9), "\x08\x07\x06\x05\x04\x03\x02\x01\n"s);
  EXPECT_EQ(h.TakeErrors(h.Ethernet()), Errors{});
}

}  // namespace
}  // namespace NV3318::test
