// Integration of the DSP link with the simulated DSP program: the firmware's
// loader, interface, request builders and reply accessors (src/dsp) against
// the board's own DSP program (sim::SimulatedDsp), through the real host
// port and the real "/dev/dsp-int", with the program file that the build
// made (mkdspcoff) in a temporary instance's "/romfs".
//
// Covered: the boot through the loader and SYSTEM_READY with the image's
// versions; a damaged image (a flipped data byte loads but the DSP stays
// silent, a flipped header byte fails the parse with its message); the
// external memory that answers only after the EMIF set-up; the exchanges
// that the acquisition runs, with the physics seen through them (searches,
// measurements at 1.5 T with each trigger source, fixed-frequency
// measurements, the intermediate arrays); every fault knob of the program
// as the link reports it, and the exchange after it; a probe description
// longer than the 32 KiB between the request and reply areas.
//
// Threads: the test's thread, the kernel's interrupt delivery thread and
// the DSP program's thread (counted in the steps), and each wait for the
// DSP's interrupt on a kernel thread of its own. The ticks are manual: a
// wait steps them from deadline to deadline (the program's boot, its
// search and measurement, a late reply), bounded by ten seconds of ticks,
// and a wait that the firmware itself bounds (the system flow's 1000 ms
// for SYSTEM_READY, the acquisition's 500 ms per reply), the outcome under
// test where a reply must not come, is checked to run out exactly at its
// bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "CTestProbe.h"
#include "DspBoardTest.h"
#include "LogCapture.h"
#include "ParamNames.h"
#include "SteppedCall.h"
#include "VocabularyTree.h"
#include "board_test_support.h"
#include "dsp/CCOFFParserException.h"
#include "dsp/CNV3318DSP.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/Units.h"
#include "platform/devices.h"
#include "sim/SimulatedDsp.h"

namespace {

using namespace NV3318;
using dsptest::CTestProbe;
using nvtest::LogCapture;

constexpr double kProtonRatio = 42.577478e6;  // Hz/T
constexpr double kField = 1.5;                // T
constexpr double kResonance = kField * kProtonRatio;
constexpr double kNoiseHz = 40.0;
constexpr double kSearchStep = 10e3;  // "measure_parms/search/fstep"

// The system flow's wait for SYSTEM_READY after a load.
constexpr plat::tick_t kBootWaitTicks = plat::ms_to_ticks(1000);
// Exchange() result when the reply's interrupt did not come in time.
constexpr uint32_t kTimedOut = 0xFFFFFFFFu;
// How far a wait without a bound of its own steps the ticks.
constexpr plat::tick_t kStepLimit = plat::ms_to_ticks(10000);

// The program file's layout, read as TI COFF (file header 22 bytes,
// optional header 28, section headers of 48 bytes from offset 50).
constexpr size_t kSectionHeaders = 50;
constexpr size_t kSectionHeaderBytes = 48;

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b.at(at)) | (static_cast<uint32_t>(b.at(at + 1)) << 8) |
         (static_cast<uint32_t>(b.at(at + 2)) << 16) | (static_cast<uint32_t>(b.at(at + 3)) << 24);
}

struct sSectionData {
  size_t position = 0;  // file offset of the raw data
  uint32_t size = 0;
};

// The raw data of the loaded section at DSP address `address` (copy
// sections and sections without data are passed over).
sSectionData SectionAt(const std::vector<uint8_t>& image, uint32_t address) {
  const uint32_t count = image.at(2) | (image.at(3) << 8);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t h = kSectionHeaders + kSectionHeaderBytes * i;
    const uint32_t flags = Le32(image, h + 40);
    const uint32_t size = Le32(image, h + 16);
    if (Le32(image, h + 8) == address && (flags & 0x60) != 0 && (flags & 0x10) == 0 && size > 0) {
      return {Le32(image, h + 20), size};
    }
  }
  ADD_FAILURE() << "no loaded section at 0x" << std::hex << address;
  return {};
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ------------------------------------------------------------- fixture --

// A fresh board running its simulated DSP program (1 ms ticks), the build's
// program file in "/romfs", the parameter vocabulary, a proton probe as the
// current probe, and the field at 1.5 T.
class DspIntegration : public dsptest::DspBoardTest {
 protected:
  void SetUp() override {
    dsptest::DspBoardTest::SetUp();
    m_image = ReadFile(NV_DSP_PROGRAM_FILE);
    ASSERT_GT(m_image.size(), kSectionHeaders) << "the build's DSP program file";
    WriteProgram(m_image);

    m_tree = std::make_unique<nvtest::ScopedVocabularyTree>();
    ASSERT_EQ(0, BindParameterNodes());
    UnitConversionNominalPGyroRatioNode->SetFloat64Attribute(Value, kProtonRatio);
    SystemAcquisitionShortDurationNode->SetFloat64Attribute(Value, 0.001);
    SystemVersionsHardwareNode->SetStringAttribute(Value, "HWB3");
    UnitsParmsSelectedNode->SetStringAttribute(Value, "T");
    MeasureParmsSearchFstepNode->SetFloat64Attribute(Value, kSearchStep);
    TriggerParmsTriggerInSourceNode->SetStringAttribute(Value, "BUS");

    m_probe.gyroRatio = kProtonRatio;
    m_probe.minFreq = 2e6;
    m_probe.maxFreq = 130e6;
    sPwPhysicalInformation& record = m_probe.AddRecord();
    record.MinFreq = 2e6;
    record.MaxFreq = 130e6;
    record.GyroRatio = kProtonRatio;
    record.TuningCurve = {100, 200, 300};
    record.NoiseLevelCurve = {7};
    ASSERT_EQ(0, PublishSelectedProbe(&m_probe));

    dsp().set_field(kField);
    dsp().set_gyro_ratio(kProtonRatio);
    dsp().set_noise(kNoiseHz);

    m_interruptFd = plat::dev_open(CNV3318DSP::GetInterruptDeviceName(), plat::kDevRead);
    ASSERT_GE(m_interruptFd, 0);
  }

  void TearDown() override {
    CNV3318DSP::ReleaseLock();
    if (m_interruptFd >= 0) plat::dev_close(m_interruptFd);
    PublishSelectedProbe(nullptr);
    m_probe.ClearRecords();
    m_tree.reset();
    dsptest::DspBoardTest::TearDown();
  }

  sim::SimulatedDsp& dsp() { return board().dsp(); }

  // Load the program file; the reader's message, or "" when it loaded.
  std::string Load() {
    try {
      EXPECT_EQ(0, CNV3318DSP::LoadDSPCode());
    } catch (const CCOFFParserException& e) {
      return e.what();
    }
    return "";
  }

  // Wait for the DSP's interrupt on "/dev/dsp-int" for `ticks`, or up to
  // kStepLimit; acknowledged as the acquisition's event register does. The
  // wait runs on a kernel thread of its own while the ticks are stepped
  // from deadline to deadline; one that runs out must have lasted exactly
  // `ticks`. False when the wait ran out.
  bool WaitForInterrupt(int64_t ticks = -1) {
    const plat::tick_t limit = ticks < 0 ? kStepLimit : static_cast<plat::tick_t>(ticks);
    const plat::tick_t start = plat::now_ticks();
    plat::tick_t end = start;
    bool taken = false;
    const bool returned = nvtest::RunStepped(
        [&] {
          plat::SelectEntry entry{m_interruptFd, plat::kSelectRead, 0};
          taken = plat::select(&entry, 1, static_cast<int64_t>(limit)) == 1;
          end = plat::now_ticks();
        },
        limit, "interrupt wait");
    EXPECT_TRUE(returned) << "the wait did not end within " << limit << " ticks";
    if (!taken) {
      EXPECT_EQ(limit, end - start) << "ticks the wait took to run out";
      return false;
    }
    CNV3318DSP::AckInterrupt();
    return true;
  }

  bool InterruptPending() {
    plat::interrupt_drain();
    plat::SelectEntry entry{m_interruptFd, plat::kSelectRead, 0};
    return plat::select(&entry, 1, 0) == 1;
  }

  // The system flow's start: load, wait for the DSP, receive SYSTEM_READY.
  uint32_t Boot() {
    const std::string loaded = Load();
    if (!loaded.empty()) {
      ADD_FAILURE() << loaded;
      return kTimedOut;
    }
    if (!WaitForInterrupt()) return kTimedOut;
    uint32_t status = 0;
    return CNV3318DSP::Receive(SYSTEM_READY, status);
  }

  // One exchange as the acquisition runs it: send, wait for the reply's
  // interrupt (`ticks`, default the test watchdog), receive the request's
  // reply, run `accessors` while still the owner, release the lock. A reply
  // that does not come leaves the lock released and the reply awaited.
  uint32_t Exchange(uint32_t request, const std::function<void()>& accessors = {},
                    uint32_t* status = nullptr, int64_t ticks = -1) {
    uint32_t result = CNV3318DSP::Send(request);
    if (result == kDSPOk) {
      if (!WaitForInterrupt(ticks)) {
        result = kTimedOut;
      } else {
        uint32_t word = 0;
        result = CNV3318DSP::Receive(request + kDSPReplyIdOffset, word);
        if (status != nullptr) *status = word;
        if (result == kDSPOk && accessors) accessors();
      }
    }
    CNV3318DSP::ReleaseLock();
    return result;
  }

  // Boot and describe the probe to the DSP, as the system flow and the
  // channel selection do before any acquisition.
  void BootAndConnect() {
    ASSERT_EQ(0u, Boot());
    ASSERT_EQ(0u, Exchange(PW_PROBE_CONNECT));
  }

  // Read the status block every tick, as the acquisition follows a search
  // or a measurement, stepping the ticks one at a time until `done` holds
  // (bounded by kStepLimit; the heartbeat has no deadline of its own).
  bool PollStatus(const std::function<bool(const sDSPStatusBlock&)>& done) {
    sDSPStatusBlock block;
    for (plat::tick_t tick = 0; tick <= kStepLimit; ++tick) {
      if (tick > 0 && !plat::test_clock::step(1)) return false;
      if (done(CNV3318DSP::ReadStatusBlock(block))) return true;
    }
    return false;
  }

  // A search of `kind` over [low, high] (centre `centre`) to its end; the
  // result of GET_SEARCH_RESULT.
  double Search(float low, float high, float centre, uint32_t kind) {
    CNV3318DSP::SetSearchParameters(low, high, centre, kind);
    uint32_t status = 0;
    EXPECT_EQ(0u, Exchange(INITIATE_SEARCH, {}, &status));
    EXPECT_NE(0u, status & kDSPStatusSearchRunning) << "the search runs from its acknowledgement";
    EXPECT_TRUE(PollStatus([](const sDSPStatusBlock& b) {
      return (b.status & kDSPStatusSearchRunning) == 0 && b.SearchProgress() == 100;
    }));
    double result = 0;
    EXPECT_EQ(0u, Exchange(GET_SEARCH_RESULT, [&] { CNV3318DSP::GetReplyResult(result); }));
    return result;
  }

  // A measurement armed by `initiate` and released by TRIGGER (source
  // BUS), to its end.
  void Measure(uint32_t initiate = INITIATE_MEASUREMENT) {
    ASSERT_EQ(0u, Exchange(PW_MEASURE_PARMS));
    CNV3318DSP::SetMeasurementParameters(kResonance);
    ASSERT_EQ(0u, Exchange(initiate));
    uint32_t status = 0;
    ASSERT_EQ(0u, Exchange(TRIGGER, {}, &status));
    EXPECT_NE(0u, status & kDSPStatusMeasurementRunning) << "TRIGGER released the measurement";
    ASSERT_TRUE(PollStatus(
        [](const sDSPStatusBlock& b) { return (b.status & kDSPStatusMeasurementRunning) == 0; }));
  }

  struct sMeasurement {
    uint32_t result = 0;  // of GetMeasurementResults
    std::vector<sDspResultRecord> records;
    uint32_t unit = 0, kind = 0, value32 = 0, value36 = 0;
    float matching = 0, tuning = 0;
  };
  sMeasurement GetMeasurement() {
    sMeasurement m;
    EXPECT_EQ(0u, Exchange(GET_PW_MEASUREMENT, [&] {
                m.result = CNV3318DSP::GetMeasurementResults(m.records, m.unit, m.kind, m.matching,
                                                             m.tuning, m.value32, m.value36);
              }));
    return m;
  }

  plat::test_clock::ManualTicks m_ticks;
  std::vector<uint8_t> m_image;
  std::unique_ptr<nvtest::ScopedVocabularyTree> m_tree;
  CTestProbe m_probe;
  int m_interruptFd = -1;
};

// ---------------------------------------------------------------- boot --

TEST_F(DspIntegration, BootsThroughTheLoaderAndReportsTheImagesVersions) {
  LogCapture log;
  ASSERT_EQ(0u, Boot());
  EXPECT_EQ(kDSPIfReady, CNV3318DSP::GetInterfaceState());
  EXPECT_EQ(sim::DspState::kRunning, dsp().state());

  uint16_t dspMajor = 0, dspMinor = 0, cpldMajor = 0, cpldMinor = 0;
  CNV3318DSP::GetVersions(dspMajor, dspMinor, cpldMajor, cpldMinor);
  EXPECT_EQ(2, dspMajor);
  EXPECT_EQ(8, dspMinor);
  EXPECT_EQ(1, cpldMajor);
  EXPECT_EQ(9, cpldMinor);

  const std::string text = log.Text();
  EXPECT_NE(std::string::npos, text.find("Loading code at 0x80000000 , size 4096 bytes\n")) << text;
  EXPECT_NE(std::string::npos, text.find("Loading code at 0x0000F000 , size 44 bytes\n")) << text;
  EXPECT_NE(std::string::npos,
            text.find("DSP code loaded!\nReceived SYSTEM_READY message from DSP\n"))
      << text;
}

struct sFlippedDataCase {
  const char* section;
  uint32_t address;
};
void PrintTo(const sFlippedDataCase& c, std::ostream* os) { *os << c.section; }

class FlippedSectionByte : public DspIntegration,
                           public ::testing::WithParamInterface<sFlippedDataCase> {};

// The loader checks that what it wrote reads back, not that the file is
// intact: a damaged section loads, and the program's own check keeps the
// DSP silent.
TEST_P(FlippedSectionByte, LoadsButTheDspStaysSilent) {
  const sSectionData section = SectionAt(m_image, GetParam().address);
  ASSERT_GT(section.size, 0u);
  m_image.at(section.position + section.size / 2) ^= 0x10;
  WriteProgram(m_image);

  ASSERT_EQ("", Load()) << "every word read back as written";
  EXPECT_FALSE(WaitForInterrupt(kBootWaitTicks)) << "no SYSTEM_READY within the boot wait";
  ASSERT_TRUE(board_test::spin_until([&] { return dsp().state() != sim::DspState::kBooting; }));
  EXPECT_EQ(sim::DspState::kHalted, dsp().state());
  EXPECT_FALSE(InterruptPending());
}

INSTANTIATE_TEST_SUITE_P(Sections, FlippedSectionByte,
                         ::testing::Values(sFlippedDataCase{"text", 0x00000000u},
                                           sFlippedDataCase{"external_tables", 0x80000000u},
                                           sFlippedDataCase{"manifest", 0x0000F000u}),
                         nvtest::ByPrintout{});

struct sHeaderCase {
  const char* field;
  size_t offset;  // of the byte flipped
  uint8_t mask;
  const char* message;
};
void PrintTo(const sHeaderCase& c, std::ostream* os) { *os << c.field; }

class FlippedHeaderByte : public DspIntegration,
                          public ::testing::WithParamInterface<sHeaderCase> {};

TEST_P(FlippedHeaderByte, FailsTheParseWithItsMessageAndTheDspIsNotStarted) {
  const sHeaderCase& c = GetParam();
  m_image.at(c.offset) ^= c.mask;
  WriteProgram(m_image);
  const uint64_t interrupts = DspInterrupts();
  EXPECT_EQ(c.message, Load());
  EXPECT_EQ(interrupts, DspInterrupts());
  EXPECT_EQ(sim::DspState::kBootWait, dsp().state());
  EXPECT_EQ(kDSPIfNotBooted, CNV3318DSP::GetInterfaceState());
}

INSTANTIATE_TEST_SUITE_P(
    Fields, FlippedHeaderByte,
    ::testing::Values(
        sHeaderCase{"target_id", 20, 0x01, "COFF file isn't compiled for our DSP target."},
        sHeaderCase{"optional_magic", 22, 0x01, "Invalid COFF Magic Number."},
        sHeaderCase{"virtual_address", kSectionHeaders + 12, 0x04,
                    "Current implementation of the COFF reader doesn't handle virtual addresses."},
        sHeaderCase{"raw_data_position", kSectionHeaders + 23, 0x40,
                    "Cannot read the specified length from file."}),
    nvtest::ByPrintout{});

struct sEmifCase {
  const char* reg;
  uint32_t address;
};
void PrintTo(const sEmifCase& c, std::ostream* os) { *os << c.reg; }

class BrokenEmifSetUp : public DspIntegration, public ::testing::WithParamInterface<sEmifCase> {};

// The external memory's buffers answer only with the board's EMIF set-up:
// one register written wrong loses the section at 0x80000000, and the
// read-back finds it.
TEST_P(BrokenEmifSetUp, LosesTheExternalSection) {
  dsp().flip_host_writes(GetParam().address, 0x00000010u, 1);
  LogCapture log;
  EXPECT_EQ("Could not load section.", Load());
  const std::string text = log.Text();
  EXPECT_NE(std::string::npos, text.find("Loading code at 0x00002000 , size 1808 bytes\n"
                                         "Loading code at 0x80000000 , size 4096 bytes\n"))
      << text;
  EXPECT_EQ(std::string::npos, text.find("DSP code loaded!")) << text;
  EXPECT_EQ(sim::DspState::kBootWait, dsp().state());

  EXPECT_EQ(0u, Boot()) << "the next load sets the EMIF up again";
}

INSTANTIATE_TEST_SUITE_P(Registers, BrokenEmifSetUp,
                         ::testing::Values(sEmifCase{"GBLCTL", 0x01800000u},
                                           sEmifCase{"CECTL0", 0x01800008u},
                                           sEmifCase{"SDEXT", 0x01800020u}),
                         nvtest::ByPrintout{});

// A word of .text's second chunk is stored with a bit flipped: the load
// stops there and the DSP is not started; the next load is intact.
TEST_F(DspIntegration, ReadBackBitFlipFailsTheLoadAndTheNextLoadWorks) {
  dsp().flip_host_writes(0x00001230u, 0x00000100u, 1);
  LogCapture log;
  EXPECT_EQ("Could not load section.", Load());
  EXPECT_TRUE(log.Text().ends_with("Loading code at 0x00001000 , size 4096 bytes\n")) << log.Text();
  EXPECT_EQ(sim::DspState::kBootWait, dsp().state()) << "the DSP is not started";
  EXPECT_EQ(0u, Boot());
}

// The link reports whatever versions SYSTEM_READY carries; accepting them
// is the system flow's decision.
TEST_F(DspIntegration, OtherVersionsAreReportedAsTheyCome) {
  dsp().set_versions(sim::DspVersions{2, 7, 1, 8});
  ASSERT_EQ(0u, Boot());
  uint16_t dspMajor = 0, dspMinor = 0, cpldMajor = 0, cpldMinor = 0;
  CNV3318DSP::GetVersions(dspMajor, dspMinor, cpldMajor, cpldMinor);
  EXPECT_EQ(2, dspMajor);
  EXPECT_EQ(7, dspMinor);
  EXPECT_EQ(1, cpldMajor);
  EXPECT_EQ(8, cpldMinor);

  dsp().reset_versions();
  ASSERT_EQ(0u, Boot());
  CNV3318DSP::GetVersions(dspMajor, dspMinor, cpldMajor, cpldMinor);
  EXPECT_EQ(8, dspMinor);
  EXPECT_EQ(9, cpldMinor);
}

// ----------------------------------------------------------- exchanges --

TEST_F(DspIntegration, ProbeConnectAndConfigurationReachTheDsp) {
  BootAndConnect();
  const sim::DspProbeInfo probe = dsp().probe();
  EXPECT_TRUE(probe.connected);
  EXPECT_EQ(0u, probe.device_kind);
  EXPECT_EQ(kProtonRatio, probe.gyro_ratio);
  EXPECT_EQ(2e6f, probe.min_freq);
  EXPECT_EQ(130e6f, probe.max_freq);
  EXPECT_EQ(std::vector<uint16_t>{1}, probe.channels);
  EXPECT_EQ(1u, probe.records);
  EXPECT_EQ(4u, probe.curve_values);

  EXPECT_EQ(0u, Exchange(PW_DEFAULT_CONFIGURATION));
  EXPECT_EQ(0u, Exchange(PW_MEASURE_PARMS));
}

// The reply area lies 32 KiB behind the request area: a longer request is
// read whole before the reply is written over its tail.
TEST_F(DspIntegration, ProbeDescriptionBeyond32KiBIsAnsweredWhole) {
  m_probe.ClearRecords();
  for (int i = 0; i < 30; ++i) {
    sPwPhysicalInformation& r = m_probe.AddRecord();
    for (auto* curve : {&r.NoiseLevelCurve, &r.TuningCurve, &r.MatchingCurve, &r.PulseWidthCurve,
                        &r.FreqStepCurve}) {
      for (int v = 0; v < 128; ++v) curve->push_back(static_cast<uint16_t>(i * 1000 + v));
    }
  }
  m_probe.deviceType = CNV3318Peripheral::kPulsedCamera;
  m_probe.channels = {{1, 0, 0}, {2, 1, 0}, {5, 2, 0}};
  ASSERT_EQ(0u, Boot());
  uint32_t status = 0;
  ASSERT_EQ(0u, Exchange(PW_PROBE_CONNECT, {}, &status));
  EXPECT_EQ(0u, status & kDSPStatusErrorFlag);
  const sim::DspProbeInfo probe = dsp().probe();
  EXPECT_EQ(1u, probe.device_kind) << "a camera";
  EXPECT_EQ(30u, probe.records);
  EXPECT_EQ(30u * 5 * 128, probe.curve_values);
  EXPECT_EQ((std::vector<uint16_t>{1, 2, 5}), probe.channels);

  // One record per head, each at its place in the longer reply.
  Measure();
  const sMeasurement m = GetMeasurement();
  EXPECT_EQ(0u, m.result);
  EXPECT_EQ(1u, m.kind) << "every record is a result";
  ASSERT_EQ(3u, m.records.size());
  const uint8_t channels[] = {1, 2, 5};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(channels[i], m.records[i].channel);
    EXPECT_NEAR(kField, m.records[i].flux, 5 * kNoiseHz / kProtonRatio);
  }
}

TEST_F(DspIntegration, ExternalReferenceAndTriggerOut) {
  BootAndConnect();
  dsp().set_conditions(true, 0x00180001u);
  RefClockParmsModeNode->SetStringAttribute(Value, "EXTernal");
  uint32_t status = 0;
  ASSERT_EQ(0u, Exchange(EXTERNAL_REFERENCE, {}, &status));
  EXPECT_TRUE(dsp().reference_external());
  EXPECT_EQ(0x00180001u, status) << "the external reference's condition bits";

  RefClockParmsModeNode->SetStringAttribute(Value, "INTernal");
  ASSERT_EQ(0u, Exchange(EXTERNAL_REFERENCE, {}, &status));
  EXPECT_FALSE(dsp().reference_external());
  EXPECT_EQ(0u, status);

  TriggerParmsTriggerOutLevelNode->SetFloat64Attribute(Value, kField);
  TriggerParmsTriggerOutStateNode->SetAttribute(Value, true);
  TriggerParmsTriggerOutShapeNode->SetStringAttribute(Value, "PULSe");
  TriggerParmsTriggerOutWidthNode->SetFloat64Attribute(Value, 0.002);
  CNV3318DSP::SetTriggerOutParameter(1);
  bool result = false;
  ASSERT_EQ(0u, Exchange(TRIGGER_OUT, [&] { CNV3318DSP::GetTriggerOutResult(result); }));
  EXPECT_TRUE(result);
  const sim::DspTriggerOut out = dsp().trigger_out();
  EXPECT_NEAR(kResonance, out.level_hz, 1e-6 * kResonance) << "the level in Hz";
  EXPECT_TRUE(out.state);
  EXPECT_EQ(1u, out.shape);
  EXPECT_EQ(0.002f, out.width);
  EXPECT_EQ(1u, out.output);

  TriggerParmsTriggerOutStateNode->SetAttribute(Value, false);
  CNV3318DSP::SetTriggerOutParameter(0);
  ASSERT_EQ(0u, Exchange(TRIGGER_OUT, [&] { CNV3318DSP::GetTriggerOutResult(result); }));
  EXPECT_FALSE(result);
}

struct sSearchCase {
  const char* name;
  float low;
  float high;
  float centre;
  uint32_t kind;
  double tolerance;  // of the result around f; negative: NaN expected
};
void PrintTo(const sSearchCase& c, std::ostream* os) { *os << c.name; }

class SearchThroughTheLink : public DspIntegration,
                             public ::testing::WithParamInterface<sSearchCase> {};

// f = 1.5 T x 42.577478 MHz/T = 63.866217 MHz.
TEST_P(SearchThroughTheLink, FindsTheResonanceOnlyWhereItLies) {
  const sSearchCase& c = GetParam();
  BootAndConnect();
  const double result = Search(c.low, c.high, c.centre, c.kind);
  if (c.tolerance < 0) {
    EXPECT_TRUE(std::isnan(result)) << result;
  } else {
    EXPECT_NEAR(kResonance, result, c.tolerance);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, SearchThroughTheLink,
    ::testing::Values(sSearchCase{"range_holding_f", 60e6f, 70e6f, 60e6f, 0, kSearchStep / 2},
                      sSearchCase{"range_with_centre", 50e6f, 80e6f, 64e6f, 1, kSearchStep / 2},
                      sSearchCase{"range_below_f", 40e6f, 60e6f, 40e6f, 0, -1},
                      sSearchCase{"range_above_f", 64e6f, 90e6f, 64e6f, 0, -1},
                      sSearchCase{"confirmation_near_f", 63.9e6f, 63.9e6f, 63.9e6f, 2, 0},
                      sSearchCase{"confirmation_far_from_f", 65e6f, 65e6f, 65e6f, 2, -1}),
    nvtest::ByCaseName{});

TEST_F(DspIntegration, MeasurementAtOnePointFiveTeslaThroughTheLink) {
  BootAndConnect();
  Measure();
  const sMeasurement m = GetMeasurement();
  ASSERT_EQ(0u, m.result);
  EXPECT_EQ(1u, m.unit) << "T";
  EXPECT_EQ(0u, m.kind) << "one result per trigger";
  ASSERT_EQ(1u, m.records.size());
  const sDspResultRecord& r = m.records[0];
  const double sigmaTesla = kNoiseHz / kProtonRatio;
  EXPECT_NEAR(sigmaTesla, r.sigma, 1e-3 * sigmaTesla) << "the noise, in the measurement unit";
  EXPECT_NEAR(kField, r.flux, 5 * sigmaTesla);
  EXPECT_NEAR(kResonance, r.frequency, 5 * kNoiseHz);
  EXPECT_NEAR(r.frequency / kProtonRatio, r.flux, 1e-12);
  EXPECT_EQ(1u, r.validCount);
  EXPECT_EQ(1u, r.channel);
  EXPECT_GT(r.timeStamp, 0u);
}

// The measurement settings reach the DSP at the places it reads them:
// averaging lowers the noise and sets the count, the manual matching and
// tuning come back, and the unit's conversion is applied.
TEST_F(DspIntegration, MeasurementSettingsTakeEffect) {
  MeasureParmsAveragingSignalActiveNode->SetAttribute(Value, true);
  MeasureParmsAveragingSignalCountNode->SetAttribute(Value, int32_t{16});
  MeasureParmsAveragingMeasurementActiveNode->SetAttribute(Value, true);
  MeasureParmsAveragingMeasurementCountNode->SetAttribute(Value, int32_t{3});
  MeasureParmsProbeMatchingTuningModeNode->SetStringAttribute(Value, "MANual");
  MeasureParmsProbeMatchingNode->SetFloat64Attribute(Value, 0.25);
  MeasureParmsProbeTuningNode->SetFloat64Attribute(Value, 0.75);
  UnitsParmsSelectedNode->SetStringAttribute(Value, "MAHZ");
  BootAndConnect();
  Measure();
  const sMeasurement m = GetMeasurement();
  EXPECT_EQ(16u, m.unit) << "MAHZ";
  EXPECT_EQ(0.25f, m.matching);
  EXPECT_EQ(0.75f, m.tuning);
  ASSERT_EQ(1u, m.records.size());
  const sDspResultRecord& r = m.records[0];
  EXPECT_NEAR(kNoiseHz / 4 * 1e-6, r.sigma, 1e-9) << "noise / sqrt(16), in MHz";
  EXPECT_NEAR(kResonance * 1e-6, r.flux, 5 * kNoiseHz / 4 * 1e-6);
  EXPECT_EQ(3u, r.validCount);
}

struct sFixedCase {
  const char* name;
  double tesla;    // "measure_parms/search/value"
  bool resonance;  // f lies within the DSP's window around it
};
void PrintTo(const sFixedCase& c, std::ostream* os) { *os << c.name; }

class FixedMeasurement : public DspIntegration, public ::testing::WithParamInterface<sFixedCase> {};

TEST_P(FixedMeasurement, SeesTheResonanceOnlyAroundItsFrequency) {
  const sFixedCase& c = GetParam();
  MeasureParmsSearchValueNode->SetFloat64Attribute(Value, c.tesla);
  BootAndConnect();
  Measure(INITIATE_FIXED_MEASUREMENT);
  const sMeasurement m = GetMeasurement();
  ASSERT_EQ(1u, m.records.size());
  if (c.resonance) {
    EXPECT_NEAR(kField, m.records[0].flux, 5 * kNoiseHz / kProtonRatio);
    EXPECT_EQ(1u, m.records[0].validCount);
  } else {
    EXPECT_TRUE(std::isnan(m.records[0].flux));
    EXPECT_EQ(0u, m.records[0].validCount);
  }
}

// The window is 250 kHz wide on either side: 1.5 T +/- 5.9 mT.
INSTANTIATE_TEST_SUITE_P(Values, FixedMeasurement,
                         ::testing::Values(sFixedCase{"at_the_field", 1.5, true},
                                           sFixedCase{"within_the_window", 1.504, true},
                                           sFixedCase{"outside_the_window", 1.51, false}),
                         nvtest::ByCaseName{});

enum class eRelease { kInitiate, kTrigger, kExternalPulse };

struct sSourceCase {
  const char* keyword;  // "trigger_parms/trigger_in/source"
  eRelease release;     // what starts the measurement
};
void PrintTo(const sSourceCase& c, std::ostream* os) { *os << c.keyword; }

class TriggerSource : public DspIntegration, public ::testing::WithParamInterface<sSourceCase> {};

// The trigger source's keyword code, as the firmware sends it, decides what
// the DSP waits for; nothing is measured before that.
TEST_P(TriggerSource, ReleasesTheMeasurement) {
  const sSourceCase& c = GetParam();
  TriggerParmsTriggerInSourceNode->SetStringAttribute(Value, c.keyword);
  BootAndConnect();
  ASSERT_EQ(0u, Exchange(PW_MEASURE_PARMS));
  CNV3318DSP::SetMeasurementParameters(kResonance);
  uint32_t status = 0;
  ASSERT_EQ(0u, Exchange(INITIATE_MEASUREMENT, {}, &status));
  EXPECT_EQ(c.release != eRelease::kTrigger, (status & kDSPStatusMeasurementRunning) != 0)
      << "running, or waiting for the external pulse";
  if (c.release != eRelease::kInitiate) {
    EXPECT_TRUE(GetMeasurement().records.empty()) << "nothing before the release";
  }
  if (c.release == eRelease::kTrigger) {
    ASSERT_EQ(0u, Exchange(TRIGGER, {}, &status));
    EXPECT_NE(0u, status & kDSPStatusMeasurementRunning);
  }
  if (c.release == eRelease::kExternalPulse) dsp().external_trigger();
  ASSERT_TRUE(PollStatus(
      [](const sDSPStatusBlock& b) { return (b.status & kDSPStatusMeasurementRunning) == 0; }));
  const sMeasurement m = GetMeasurement();
  ASSERT_EQ(1u, m.records.size());
  EXPECT_NEAR(kField, m.records[0].flux, 5 * kNoiseHz / kProtonRatio);
  EXPECT_EQ(0u, dsp().external_triggers_missed());
}

INSTANTIATE_TEST_SUITE_P(SourceKeywords, TriggerSource,
                         ::testing::Values(sSourceCase{"IMMediate", eRelease::kInitiate},
                                           sSourceCase{"BUS", eRelease::kTrigger},
                                           sSourceCase{"TIMer", eRelease::kTrigger},
                                           sSourceCase{"EXTernal", eRelease::kExternalPulse}),
                         nvtest::ByPrintout{});

TEST_F(DspIntegration, SignalArraysAreReadFromTheDspAndReleased) {
  BootAndConnect();
  Measure();
  std::vector<float> nmr(4096, -1.0f), fft(1024, -1.0f), peak(256, -1.0f), fit(8, -1.0f);
  uint32_t lengths[kDspSignalArrayCount] = {};
  const sDspSignalBuffer buffers[kDspSignalArrayCount] = {{nmr.data(), 4096, &lengths[0]},
                                                          {fft.data(), 1024, &lengths[1]},
                                                          {peak.data(), 256, &lengths[2]},
                                                          {fit.data(), 8, &lengths[3]}};
  sDspSignalScalars scalars;
  ASSERT_EQ(0u, Exchange(REQUEST_SIGNAL, [&] { CNV3318DSP::ReadSignalData(buffers, scalars); }));
  EXPECT_EQ(2048u, lengths[0]);
  EXPECT_EQ(1024u, lengths[1]);
  EXPECT_EQ(256u, lengths[2]);
  EXPECT_EQ(4u, lengths[3]);
  EXPECT_EQ(-1.0f, nmr[2048]) << "nothing beyond the DSP's count";
  EXPECT_EQ(1.0f, fit[0]) << "the fit's amplitude";
  EXPECT_NEAR(scalars.ifFrequency, fit[1], 1.0) << "the fit's frequency";
  EXPECT_EQ(5e-3f, fit[2]) << "T2";
  EXPECT_NEAR(kResonance, scalars.rfFrequency, 5 * kNoiseHz);
  EXPECT_NEAR(100e3 + (scalars.rfFrequency - kResonance), scalars.ifFrequency, 1e-6);
  EXPECT_EQ(5e-3f, scalars.relaxationTime);
  EXPECT_EQ(1.0f / 1e6f, scalars.samplePeriod);
  EXPECT_EQ(1e6f / 2048, scalars.fftResolution);
  ASSERT_EQ(0u, Exchange(RELEASE_SIGNAL));
}

TEST_F(DspIntegration, AbortStopsARunningSearch) {
  BootAndConnect();
  sim::DspTiming timing = dsp().timing();
  timing.search = 100000;  // runs until aborted
  dsp().set_timing(timing);
  CNV3318DSP::SetSearchParameters(60e6f, 70e6f, 60e6f, 0);
  ASSERT_EQ(0u, Exchange(INITIATE_SEARCH));
  uint32_t status = 0;
  ASSERT_EQ(0u, Exchange(ABORT, {}, &status));
  EXPECT_EQ(0u, status & kDSPStatusSearchRunning);
  sDSPStatusBlock block;
  CNV3318DSP::ReadStatusBlock(block);
  EXPECT_EQ(0u, block.SearchProgress());
  double result = 0;
  ASSERT_EQ(0u, Exchange(GET_SEARCH_RESULT, [&] { CNV3318DSP::GetReplyResult(result); }));
  EXPECT_TRUE(std::isnan(result));
}

// ---------------------------------------------------------- fault knobs --

struct sKnobCase {
  const char* name;
  sim::DspFault kind;
  uint32_t value;
  uint32_t result;  // of the exchange; kTimedOut: the reply wait runs out
  const char* logLine;
};
void PrintTo(const sKnobCase& c, std::ostream* os) { *os << c.name; }

class FaultKnob : public DspIntegration, public ::testing::WithParamInterface<sKnobCase> {};

// Each knob spoils the reply to one TRIGGER; the link reports it as the
// protocol says, and the exchange after it (after an ABORT where the reply
// never came, as the acquisition does) works again.
TEST_P(FaultKnob, GivesTheLinksOutcomeAndTheNextExchangeWorks) {
  const sKnobCase& c = GetParam();
  BootAndConnect();
  dsp().inject(sim::DspFaultSetting{c.kind, 1, TRIGGER, c.value});
  LogCapture log;
  EXPECT_EQ(c.result, Exchange(TRIGGER, {}, nullptr, kDSPReplyTimeoutTicks));
  if (c.logLine != nullptr) {
    EXPECT_TRUE(log.Contains(c.logLine)) << log.Text();
  }

  if (c.result == kTimedOut) {
    const plat::tick_t held =
        dsp().last_request_tick() + (c.value != 0 ? c.value : dsp().timing().late_reply);
    EXPECT_EQ(kDSPIfAwaitingReply, CNV3318DSP::GetInterfaceState());
    ASSERT_EQ(0u, Exchange(ABORT)) << "ABORT while the reply is awaited";
    ASSERT_EQ(0u, Exchange(TRIGGER));
    // A reply held back is dropped by the ABORT: nothing lands later.
    const uint64_t replies = dsp().replies_written();
    ASSERT_TRUE(plat::test_clock::advance_to(std::max(held + 1, plat::now_ticks())));
    dsp().step_now();
    EXPECT_EQ(replies, dsp().replies_written());
    EXPECT_FALSE(InterruptPending());
  } else {
    EXPECT_EQ(kDSPIfReady, CNV3318DSP::GetInterfaceState()) << "a failed receive ends the exchange";
    ASSERT_EQ(0u, Exchange(TRIGGER));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Knobs, FaultKnob,
    ::testing::Values(
        sKnobCase{"wrong_id", sim::DspFault::kWrongReplyId, 0, kDSPWrongReply,
                  "CNV3318DSP::DSPRead:Invalid Message ID, Expected 0x10080 Read 0x10090\n"},
        sKnobCase{"bad_xor", sim::DspFault::kBadChecksum, 0, kDSPBadReply,
                  "CNV3318DSP::DSPRead:Invalid CRC\n"},
        sKnobCase{"error_flag", sim::DspFault::kErrorFlag, 0, kDSPErrorFlagSet,
                  "CNV3318DSP::DSPRead:Message error flag set\n"},
        sKnobCase{"oversized_length", sim::DspFault::kOversizedLength, 0, kDSPBadReply,
                  "CNV3318DSP::DSPRead:Invalid message length 262148\n"},
        sKnobCase{"silence", sim::DspFault::kSilence, 0, kTimedOut, nullptr},
        // Eight reply waits late: far enough that a stalled test thread still
        // sees its wait run out first.
        sKnobCase{"late", sim::DspFault::kLateReply, 8 * kDSPReplyTimeoutTicks, kTimedOut,
                  nullptr}),
    nvtest::ByCaseName{});

TEST_F(DspIntegration, RecordsBeyondTheReplyAreNotCopied) {
  BootAndConnect();
  Measure();
  dsp().inject(sim::DspFaultSetting{sim::DspFault::kRecordsBeyondLength, 1, GET_PW_MEASUREMENT, 2});
  LogCapture log;
  const sMeasurement m = GetMeasurement();
  EXPECT_EQ(kDSPBadReply, m.result);
  ASSERT_EQ(1u, m.records.size()) << "the record that the reply holds";
  EXPECT_NEAR(kField, m.records[0].flux, 1e-5);
  EXPECT_TRUE(
      log.Contains("CNV3318DSP::GetMeasurementResults:2 of 3 records lie outside the reply\n"))
      << log.Text();
  EXPECT_EQ(0u, GetMeasurement().result) << "the next reply is whole";
}

class BootKnob : public DspIntegration, public ::testing::WithParamInterface<sKnobCase> {};

// The knobs on SYSTEM_READY: the interface stays not booted, and the system
// flow's restart (a new load) boots it.
TEST_P(BootKnob, LeavesTheInterfaceNotBootedUntilTheNextLoad) {
  const sKnobCase& c = GetParam();
  dsp().inject(sim::DspFaultSetting{c.kind, 1, SYSTEM_READY, c.value});
  ASSERT_EQ("", Load());
  if (c.result == kTimedOut) {
    EXPECT_FALSE(WaitForInterrupt(kBootWaitTicks)) << "no SYSTEM_READY within the boot wait";
    EXPECT_EQ(sim::DspState::kRunning, dsp().state()) << "running, but not announced";
  } else {
    ASSERT_TRUE(WaitForInterrupt());
    uint32_t status = 0;
    EXPECT_EQ(c.result, CNV3318DSP::Receive(SYSTEM_READY, status));
  }
  EXPECT_EQ(kDSPIfNotBooted, CNV3318DSP::GetInterfaceState());
  EXPECT_EQ(kDSPNotBooted, CNV3318DSP::Send(TRIGGER));
  CNV3318DSP::ReleaseLock();

  ASSERT_EQ(0u, Boot());
  EXPECT_EQ(0u, Exchange(TRIGGER));
}

INSTANTIATE_TEST_SUITE_P(
    Knobs, BootKnob,
    ::testing::Values(
        sKnobCase{"wrong_id", sim::DspFault::kWrongReplyId, 0, kDSPWrongReply, nullptr},
        sKnobCase{"bad_xor", sim::DspFault::kBadChecksum, 0, kDSPBadReply, nullptr},
        sKnobCase{"error_flag", sim::DspFault::kErrorFlag, 0, kDSPErrorFlagSet, nullptr},
        sKnobCase{"silence", sim::DspFault::kSilence, 0, kTimedOut, nullptr}),
    nvtest::ByCaseName{});

TEST_F(DspIntegration, FrozenHeartbeatStandsStillWhileTheDspAnswers) {
  BootAndConnect();
  dsp().freeze_heartbeat(true);
  sDSPStatusBlock first;
  CNV3318DSP::ReadStatusBlock(first);
  ASSERT_TRUE(plat::test_clock::step(6));
  sDSPStatusBlock second;
  CNV3318DSP::ReadStatusBlock(second);
  EXPECT_EQ(first.heartbeat, second.heartbeat);
  EXPECT_EQ(0u, Exchange(TRIGGER));

  dsp().freeze_heartbeat(false);
  EXPECT_TRUE(PollStatus([&](const sDSPStatusBlock& b) { return b.heartbeat != first.heartbeat; }));
}

}  // namespace
