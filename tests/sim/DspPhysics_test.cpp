// tests/sim/DspPhysics_test.cpp - the instrument physics behind the
// simulated DSP program, through the message protocol: searches that find
// f = B x gamma inside their range or window (NaN outside), the search bit
// and progress, measurements with their trigger sources, records and
// averaging, the intermediate arrays in external memory, the external
// reference's condition bits, TRIGGER_OUT, and ABORT cancelling work.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "DspFixture.h"
#include "ParamNames.h"
#include "sim/NmrPhysics.h"

namespace {

using namespace simtest;

// Each case builds a request as 32-bit words indexed by byte offset / 4, sends it with ask() and
// checks the reply, the host's status and progress words, or the simulator object behind dsp().
// The field and ratio set in the fixture fix the resonance, which searches and measurements must
// then report. A measurement goes through parameters, initiation, an optional release, a wait for
// the measuring bit to clear, and a read of the results, so a read before that wait finds no
// records. The last test leaves the protocol out and samples the noise model directly.
constexpr double kProton = 42.577478e6;  // Hz/T
constexpr double kField = 1.5;           // T
// 1.5 T x 42.577478 MHz/T = 63.866217 MHz; the search ranges below are chosen around this value.
const double kResonance = kField * kProton;

// A zero average count leaves that kind of averaging switched off: flag and count are separate
// words, at 64 and 72 for the signals and at 76 and 84 for the measurements, and the flag is
// derived from the count so that the two cannot disagree.
std::vector<uint32_t> measure_parms(uint32_t source, uint32_t signal_averages = 0,
                                    uint32_t measurement_averages = 0) {
  std::vector<uint32_t> m = request(msg::kPwMeasureParms, 124);
  m[16 / 4] = source;
  m[24 / 4] = 1;  // automatic matching and tuning
  m[64 / 4] = signal_averages > 0 ? 1 : 0;
  m[72 / 4] = signal_averages;
  m[76 / 4] = measurement_averages > 0 ? 1 : 0;
  m[84 / 4] = measurement_averages;
  return m;
}

// The limits, centre and step travel as 32-bit floats, which near 64 MHz are 4 Hz apart, so a
// limit may arrive a few hertz off. In the cases below, kind 0 searches a range, kind 1 a range
// with a given centre, and kind 2 confirms a resonance near the centre.
std::vector<uint32_t> search(float low, float high, float centre, uint32_t kind, float step) {
  std::vector<uint32_t> m = request(msg::kInitiateSearch, 48);
  put_f32(m, 16, low);
  put_f32(m, 20, high);
  put_f32(m, 24, centre);
  m[28 / 4] = kind;
  m[32 / 4] = 1;
  put_f32(m, 36, step);
  return m;
}

// The DSP returns frequency x factor + offset as the flux: 1 / kProton and 0 give tesla, 1 and 0
// leave the value in hertz. The conversion belongs to the read, so one measurement can be read in
// several units.
std::vector<uint32_t> get_measurement(double factor, double offset) {
  std::vector<uint32_t> m = request(msg::kGetPwMeasurement, 32);
  put_f64(m, 16, factor);
  put_f64(m, 24, offset);
  return m;
}

// INITIATE_MEASUREMENT at the frequency the probe is set to.
std::vector<uint32_t> initiate_measurement(double hz = kResonance) {
  std::vector<uint32_t> m = request(msg::kInitiateMeasurement, 24);
  put_f64(m, 16, hz);
  return m;
}

// Unlike initiate_measurement() this is a 48-byte message, of which just the frequency at 16 is
// filled in here.
std::vector<uint32_t> fixed_measurement(double hz) {
  std::vector<uint32_t> m = request(msg::kInitiateFixedMeasurement, 48);
  put_f64(m, 16, hz);
  return m;
}

class DspPhysicsTest : public DspTest {
 protected:
  // The short timings, 5 ticks for a search and 3 for a measurement, keep the waits brief. Tests
  // that must observe work in progress replace them with set_timing() after the boot.
  void SetUp() override {
    DspTest::SetUp();
    dsp().set_field(kField);
    dsp().set_gyro_ratio(kProton);
    sim::DspTiming timing;
    timing.search = 5;
    timing.measurement = 3;
    dsp().set_timing(timing);
    boot_ready();
  }

  // A measurement with `source` that starts at once (source 0) and its
  // reply to GET_PW_MEASUREMENT in tesla.
  DspReply measure_once(uint32_t signal_averages = 0, uint32_t measurement_averages = 0) {
    ask(measure_parms(0, signal_averages, measurement_averages));
    ask(initiate_measurement());
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this method has
    // one to return. After a timeout the failure is recorded and the results are still read.
    EXPECT_TRUE(wait_status_clear(msg::kStatusMeasuring));
    return ask(get_measurement(1.0 / kProton, 0.0));
  }
};

// ---------------------------------------------------------------- search --

struct SearchCase {
  const char* what;
  double low, high, centre;
  uint32_t kind;
  double step;
  bool found;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case through it in
// place of a dump of its bytes.
void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.what; }

// WithParamInterface adds the parameter alone; TestWithParam would bring in a second testing::Test
// base beside the one from the fixture.
class Search : public DspPhysicsTest, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(Search, FindsTheResonanceOnlyInsideItsRangeOrWindow) {
  const SearchCase& c = GetParam();
  const DspReply ack =
      ask(search(static_cast<float>(c.low), static_cast<float>(c.high),
                 static_cast<float>(c.centre), c.kind, static_cast<float>(c.step)));
  // The bit is checked in the acknowledgement itself, since a later status read could come after
  // the 5-tick search has ended.
  EXPECT_NE(0u, ack.word(12) & msg::kStatusSearching) << "bit 4 from the acknowledgement on";
  ASSERT_TRUE(wait_status_clear(msg::kStatusSearching));
  // Progress reaches 100 for a search that finds nothing too; the NaN result alone tells the two
  // outcomes apart.
  EXPECT_EQ(100u, host.progress());

  const DspReply result = ask(request(msg::kGetSearchResult, 16));
  ASSERT_EQ(32u, result.word(8));
  const double f = result.f64(24);
  if (c.found) {
    // Half a step is the largest distance from a grid point: 500 Hz for 1 kHz steps, 50 Hz for 100
    // Hz steps. The confirmation cases pass a step of 0, and the 8 Hz floor then covers the
    // rounding of the centre to a float.
    EXPECT_NEAR(kResonance, f, std::max(c.step / 2, 8.0)) << "within the search resolution";
  } else {
    EXPECT_TRUE(std::isnan(f)) << f;
  }
}

// With f at 63.866 MHz, the range below ends almost 4 MHz short of it and the range above starts
// about 134 kHz past it. The confirmation pair puts the edge of the window somewhere between 10
// kHz and 1 MHz from its centre.
INSTANTIATE_TEST_SUITE_P(
    Ranges, Search,
    ::testing::Values(SearchCase{"range around f in 1 kHz steps", 60e6, 70e6, 60e6, 0, 1e3, true},
                      SearchCase{"range with a centre in 100 Hz steps", 63e6, 65e6, 64e6, 1, 100,
                                 true},
                      SearchCase{"range given high end first", 70e6, 60e6, 70e6, 0, 1e3, true},
                      SearchCase{"range below f", 40e6, 60e6, 40e6, 0, 1e3, false},
                      SearchCase{"range above f", 64e6, 70e6, 64e6, 0, 1e3, false},
                      SearchCase{"confirmation 10 kHz off", kResonance + 10e3, kResonance + 10e3,
                                 kResonance + 10e3, 2, 0, true},
                      SearchCase{"confirmation 1 MHz off", kResonance + 1e6, kResonance + 1e6,
                                 kResonance + 1e6, 2, 0, false}),
    nvtest::ByPrintout{});

TEST_F(DspPhysicsTest, SearchHoldsItsBitWhileItsProgressRises) {
  // Starting from the current timing changes the search alone and keeps the fixture's measurement
  // time.
  sim::DspTiming timing = dsp().timing();
  timing.search = 300;  // 300 ms at 1 ms ticks
  dsp().set_timing(timing);
  ask(search(60e6f, 70e6f, 60e6f, 0, 1e3f));

  const DspReply early = ask(request(msg::kGetSearchResult, 16));
  // On a slow machine the search may be over before this reply, so the NaN is demanded only if the
  // same reply still shows the searching bit.
  if ((early.word(12) & msg::kStatusSearching) != 0) {
    EXPECT_TRUE(std::isnan(early.f64(24))) << "no result while the search runs";
  }
  uint32_t last = 0;
  bool between = false;
  ASSERT_TRUE(wait_for([&] {
    // Status is read before progress. A search that ends between the two reads gives a set bit
    // with progress 100, which the test for a value strictly between 0 and 100 leaves out.
    const uint32_t status = host.status();
    const uint32_t progress = host.progress();
    EXPECT_GE(progress, last) << "progress never falls";
    last = progress;
    if ((status & msg::kStatusSearching) == 0) return true;
    between = between || (progress > 0 && progress < 100);
    return false;
  }));
  EXPECT_TRUE(between) << "progress seen between 0 and 100";
  EXPECT_EQ(100u, host.progress());
}

// ---------------------------------------------------------- measurement --

TEST_F(DspPhysicsTest, MeasurementAtOnePointFiveTeslaGivesItBackWithinTheNoise) {
  const double noise = 20.0;  // Hz
  dsp().set_noise(noise);
  const DspReply r = measure_once();
  ASSERT_EQ(0x10090u, r.id_word);
  // The records start at byte 56, take 48 bytes each and are followed by one 4-byte word, hence 60
  // + 48 per record.
  ASSERT_EQ(60u + 48u, r.word(8));
  EXPECT_EQ(0u, r.xor_all());
  EXPECT_EQ(0u, r.word(24)) << "result kind: one result per trigger";
  EXPECT_EQ(1u, r.word(48)) << "record count";
  EXPECT_EQ(0u, r.word(52)) << "record offset";

  // 20 Hz / 42.577478 MHz/T is about 4.7e-7 T. The limits of five sigma leave a random value
  // practically no chance of failing the test.
  const double sigma_t = noise / kProton;
  EXPECT_NEAR(kField, r.f64(56 + 8), 5 * sigma_t) << "flux in tesla";
  EXPECT_NEAR(kResonance, r.f64(56 + 16), 5 * noise) << "frequency";
  EXPECT_FLOAT_EQ(static_cast<float>(sigma_t), r.f32(56 + 24)) << "sigma in the unit";
  EXPECT_EQ(1u, r.word(56 + 28)) << "valid-measurement count";
  EXPECT_EQ(1u, r.word(56 + 40) & 0xFF) << "channel";
  const uint64_t stamp = r.u64(56);
  EXPECT_GT(stamp, 0u);
  EXPECT_LE(stamp, plat::now_ticks() * 10000) << "microseconds of board time, low word first";

  // The same record in another unit: flux = frequency x factor + offset.
  const DspReply ppm = ask(get_measurement(2.0, -5.0));
  // The expected value uses the frequency from the first reply. With noise switched on, a new
  // measurement would give another frequency, so the equality also shows that the same record was
  // converted again.
  EXPECT_DOUBLE_EQ(2.0 * r.f64(56 + 16) - 5.0, ppm.f64(56 + 8));
  EXPECT_EQ(stamp, ppm.u64(56)) << "the results stay until the next measurement";
}

TEST_F(DspPhysicsTest, AveragingLowersTheNoiseAndSetsTheCount) {
  dsp().set_noise(80.0);
  const DspReply r = measure_once(16, 8);
  // Signal averaging alone lowers the sigma: 80 Hz / 4 = 20 Hz, or about 4.7e-7 T. The 8
  // measurement averages show up in the count below and not in the sigma.
  EXPECT_FLOAT_EQ(static_cast<float>(80.0 / 4 / kProton), r.f32(56 + 24)) << "noise / sqrt(16)";
  EXPECT_EQ(8u, r.word(56 + 28));
}

TEST_F(DspPhysicsTest, CameraGivesOneRecordPerChannelEntry) {
  ask(probe_connect(3, 1, {0, 0, 2, 0, 0}, kProton));
  const DspReply r = measure_once();
  ASSERT_EQ(60u + 3 * 48u, r.word(8));
  EXPECT_EQ(1u, r.word(24)) << "result kind: every record is a result";
  EXPECT_EQ(3u, r.word(48));
  for (uint32_t i = 0; i < 3; ++i) {
    // Record i starts at 56 + 48 * i, that is at 56, 104 and 152, and channels count from 1 in the
    // low byte of the word at +40.
    EXPECT_EQ(i + 1, r.word(56 + 48 * i + 40) & 0xFF);
    // No noise is configured here, so the limit can be as tight as 1e-9 T, about 0.04 Hz.
    EXPECT_NEAR(kField, r.f64(56 + 48 * i + 8), 1e-9);
  }
  EXPECT_EQ(0u, r.xor_all());
}

// The measuring bit means started or armed, not sampling: an external source sets it at INITIATE
// though it still waits for its pulse, while source 1 leaves it clear until TRIGGER arrives.
struct TriggerCase {
  const char* what;
  uint32_t source;
  bool runs_at_initiate;  // bit 5 in the INITIATE acknowledgement
  bool external;
};

void PrintTo(const TriggerCase& c, std::ostream* os) { *os << c.what; }

class TriggerSource : public DspPhysicsTest, public ::testing::WithParamInterface<TriggerCase> {};

TEST_P(TriggerSource, ReleasesTheMeasurement) {
  const TriggerCase& c = GetParam();
  ask(measure_parms(c.source));
  const DspReply initiated = ask(initiate_measurement());
  EXPECT_EQ(c.runs_at_initiate, (initiated.word(12) & msg::kStatusMeasuring) != 0);
  if (c.source != 0) {
    EXPECT_EQ(0u, ask(get_measurement(1.0, 0.0)).word(48)) << "nothing measured before the release";
  }
  // TRIGGER is sent to the external source as well, to show that it has no effect there; the pulse
  // further down is what releases it.
  if (c.source != 0) ask(request(msg::kTrigger, 16));
  if (c.external) {
    EXPECT_EQ(0u, ask(get_measurement(1.0, 0.0)).word(48)) << "TRIGGER does not release it";
    EXPECT_NE(0u, host.status() & msg::kStatusMeasuring) << "waiting for the pulse";
    dsp().external_trigger();
  }
  ASSERT_TRUE(wait_status_clear(msg::kStatusMeasuring));
  const DspReply r = ask(get_measurement(1.0, 0.0));
  // The count guards the wait above: a measuring bit that was never set would also read as clear,
  // but would leave no record.
  ASSERT_EQ(1u, r.word(48));
  EXPECT_DOUBLE_EQ(kResonance, r.f64(56 + 8));
  // The pulse arrived while a measurement was waiting for it, so it must not be counted as missed.
  EXPECT_EQ(0u, dsp().external_triggers_missed());
}

INSTANTIATE_TEST_SUITE_P(SourceCodes, TriggerSource,
                         ::testing::Values(TriggerCase{"immediate", 0, true, false},
                                           TriggerCase{"timer or bus: TRIGGER", 1, false, false},
                                           TriggerCase{"external: a pulse", 2, true, true}),
                         nvtest::ByPrintout{});

TEST_F(DspPhysicsTest, FixedMeasurementSeesTheResonanceOnlyInItsWindow) {
  ask(measure_parms(0));
  ask(fixed_measurement(kResonance + 1e3));
  ASSERT_TRUE(wait_status_clear(msg::kStatusMeasuring));
  DspReply r = ask(get_measurement(1.0 / kProton, 0.0));
  // The result is the resonance and not the excitation frequency: reporting the latter would be 1
  // kHz off, about 2.3e-5 T, far beyond this limit.
  EXPECT_NEAR(kField, r.f64(56 + 8), 1e-9);
  EXPECT_EQ(1u, r.word(56 + 28));

  ask(fixed_measurement(kResonance + 1e6));
  ASSERT_TRUE(wait_status_clear(msg::kStatusMeasuring));
  r = ask(get_measurement(1.0 / kProton, 0.0));
  EXPECT_TRUE(std::isnan(r.f64(56 + 8)));
  EXPECT_EQ(0u, r.word(56 + 28)) << "no valid measurement";
}

// The probe is excited at the frequency INITIATE_MEASUREMENT names: a
// resonance outside the window around it gives no signal, as for a fixed
// measurement.
TEST_F(DspPhysicsTest, MeasurementSeesTheResonanceOnlyNearItsFrequency) {
  // The window reaches at least 200 kHz below the named frequency and less than 1 MHz above it.
  // The last two cases are the resonance of a 5 T field, about 213 MHz, and a frequency of zero.
  struct {
    double hz;
    bool found;
  } const cases[] = {{kResonance, true},
                     {kResonance - 2e5, true},
                     {kResonance + 1e6, false},
                     {5.0 * kProton, false},
                     {0.0, false}};
  // The parameters are sent once and hold for every INITIATE in the loop.
  ask(measure_parms(0));
  for (const auto& c : cases) {
    ask(initiate_measurement(c.hz));
    ASSERT_TRUE(wait_status_clear(msg::kStatusMeasuring));
    const DspReply r = ask(get_measurement(1.0 / kProton, 0.0));
    // A measurement without a signal still delivers its record, with a NaN flux and a valid count
    // of 0. A record count of 0 would mean that nothing was measured.
    ASSERT_EQ(1u, r.word(48)) << c.hz;
    EXPECT_EQ(c.found, !std::isnan(r.f64(56 + 8))) << c.hz;
    EXPECT_EQ(c.found ? 1u : 0u, r.word(56 + 28)) << c.hz;
  }
}

// ------------------------------------------------- intermediate results --

TEST_F(DspPhysicsTest, SignalArraysLieInExternalMemoryUntilReleased) {
  DspReply none = ask(request(msg::kRequestSignal, 16));
  EXPECT_EQ(0u, none.word(52)) << "nothing measured yet";
  EXPECT_TRUE(std::isnan(none.f64(32)));
  ask(request(msg::kReleaseSignal, 16));

  const DspReply measured = measure_once();
  const DspReply s = ask(request(msg::kRequestSignal, 16));
  ASSERT_EQ(112u, s.word(8));
  EXPECT_EQ(0u, s.xor_all());
  // The array descriptors are 16 bytes apart, each with its count 4 bytes after its address: the
  // first has its address at 48 and its count at 52, the last at 96 and 100.
  const uint32_t counts[4] = {s.word(52), s.word(68), s.word(84), s.word(100)};
  EXPECT_EQ(2048u, counts[0]);
  EXPECT_EQ(1024u, counts[1]);
  EXPECT_EQ(256u, counts[2]);
  EXPECT_EQ(4u, counts[3]);
  const uint32_t nmr = s.word(48);
  const uint32_t fit = s.word(96);
  EXPECT_EQ(0x90000000u, nmr & 0xF0000000u) << "external memory (CE1)";
  EXPECT_DOUBLE_EQ(measured.f64(56 + 16), s.f64(32)) << "RF frequency";
  EXPECT_DOUBLE_EQ(100e3, s.f64(24)) << "IF frequency";
  EXPECT_FLOAT_EQ(1e6f, s.f32(56)) << "sample rate";

  // The arrays are read through the host port before RELEASE_SIGNAL, while the reply's addresses
  // are still held for the host.
  EXPECT_FLOAT_EQ(1.0f, std::bit_cast<float>(host.read_word(nmr))) << "the signal starts at 1";
  const std::vector<uint32_t> coefficients = host.read_block(fit, 4);
  EXPECT_FLOAT_EQ(1.0f, std::bit_cast<float>(coefficients[0]));
  // The second coefficient is the IF frequency that the reply itself carries at 24.
  EXPECT_FLOAT_EQ(100e3f, std::bit_cast<float>(coefficients[1]));
  EXPECT_FLOAT_EQ(5e-3f, std::bit_cast<float>(coefficients[2]));

  EXPECT_EQ(0u, ask(request(msg::kReleaseSignal, 16)).word(12) & msg::kStatusError);
}

// The last measurement's signal stays while the next one waits for its
// trigger or runs (the host reads it during a continuous acquisition); an
// ABORT ends it.
TEST_F(DspPhysicsTest, SignalOfTheLastMeasurementStaysWhileTheNextWaitsOrRuns) {
  const DspReply first = measure_once();
  ask(measure_parms(1));
  ask(initiate_measurement());
  // INITIATE empties the result records at once, whereas the signal arrays of the finished
  // measurement stay, so the two have different lifetimes.
  EXPECT_EQ(0u, ask(get_measurement(1.0, 0.0)).word(48)) << "the next one waits for TRIGGER";
  DspReply s = ask(request(msg::kRequestSignal, 16));
  EXPECT_EQ(2048u, s.word(52)) << "waiting";
  // The unchanged RF frequency shows that these are still the first measurement's arrays.
  EXPECT_DOUBLE_EQ(first.f64(56 + 16), s.f64(32));
  ask(request(msg::kReleaseSignal, 16));

  // A million ticks cannot elapse during the test, so the measurement is certain to be running at
  // the next request. The timing is set before TRIGGER, which starts the work.
  sim::DspTiming slow;
  slow.measurement = 1000000;
  dsp().set_timing(slow);
  ask(request(msg::kTrigger, 16));
  EXPECT_NE(0u, host.status() & msg::kStatusMeasuring);
  s = ask(request(msg::kRequestSignal, 16));
  EXPECT_EQ(2048u, s.word(52)) << "running";
  ask(request(msg::kReleaseSignal, 16));

  ask(request(msg::kAbort, 16));
  s = ask(request(msg::kRequestSignal, 16));
  EXPECT_EQ(0u, s.word(52)) << "after ABORT";
  EXPECT_TRUE(std::isnan(s.f64(32)));
  ask(request(msg::kReleaseSignal, 16));
}

// ------------------------------------------------------- system requests --

TEST_F(DspPhysicsTest, ExternalReferenceSelectsTheConfiguredConditionBits) {
  // Bits 0, 19 and 21 belong to the external reference and bit 1 to the internal one. The sets do
  // not overlap, so a bit left over from the other selection breaks the comparisons below.
  dsp().set_conditions(true, (1u << 0) | (1u << 19) | (1u << 21));
  dsp().set_conditions(false, 1u << 1);
  std::vector<uint32_t> m = request(msg::kExternalReference, 20);
  m[4] = 1;
  DspReply r = ask(m);
  EXPECT_EQ((1u << 0) | (1u << 19) | (1u << 21), r.word(12) & msg::kConditionMask);
  EXPECT_EQ((1u << 0) | (1u << 19) | (1u << 21), host.status() & msg::kConditionMask);
  EXPECT_TRUE(dsp().reference_external());

  m[4] = 0;
  // Switching back must replace the condition bits, not add to them: the masked status has to be
  // exactly 2.
  r = ask(m);
  EXPECT_EQ(1u << 1, r.word(12) & msg::kConditionMask);
  EXPECT_EQ(1u << 1, host.status() & msg::kConditionMask);
}

TEST_F(DspPhysicsTest, TriggerOutEchoesItsState) {
  // On comes before off, so the second pass shows that a state of 0 really clears what the first
  // pass set.
  for (const uint32_t state : {1u, 0u}) {
    std::vector<uint32_t> m = request(msg::kTriggerOut, 56);
    put_f64(m, 16, kResonance);
    m[24 / 4] = state;
    m[48 / 4] = 1;
    const DspReply r = ask(m);
    ASSERT_EQ(28u, r.word(8));
    EXPECT_EQ(state, r.word(24));
    EXPECT_EQ(state != 0, dsp().trigger_out().state);
    EXPECT_DOUBLE_EQ(kResonance, dsp().trigger_out().level_hz);
  }
}

// ----------------------------------------------------------------- ABORT --

TEST_F(DspPhysicsTest, AbortCancelsARunningSearch) {
  sim::DspTiming timing = dsp().timing();
  // Long enough that the search cannot finish by itself, so the cleared bit must come from ABORT.
  timing.search = 100000;
  dsp().set_timing(timing);
  ask(search(60e6f, 70e6f, 60e6f, 0, 1e3f));
  const DspReply ack = ask(request(msg::kAbort, 16));
  EXPECT_EQ(0x100A0u, ack.id_word);
  EXPECT_EQ(0u, ack.word(12) & msg::kStatusSearching);
  EXPECT_EQ(0u, host.status() & msg::kStatusSearching);
  // ABORT sets progress back to 0, which tells a cancelled search from a completed one, whose
  // progress stays at 100.
  EXPECT_EQ(0u, host.progress());
  EXPECT_TRUE(std::isnan(ask(request(msg::kGetSearchResult, 16)).f64(24)));
}

TEST_F(DspPhysicsTest, AbortCancelsAMeasurementWaitingForItsTrigger) {
  // A completed measurement comes first, so that the empty result at the end also shows that the
  // old record does not return after ABORT.
  measure_once();
  ask(measure_parms(2));
  ask(initiate_measurement());
  EXPECT_NE(0u, host.status() & msg::kStatusMeasuring);
  const DspReply ack = ask(request(msg::kAbort, 16));
  EXPECT_EQ(0u, ack.word(12) & msg::kStatusMeasuring);
  dsp().external_trigger();
  EXPECT_EQ(1u, dsp().external_triggers_missed()) << "nothing waits for the pulse";
  EXPECT_EQ(0u, ask(get_measurement(1.0, 0.0)).word(48)) << "no results";
}

// --------------------------------------------------------- the physics ----

TEST(NmrPhysics, NoiseHasTheConfiguredSpreadAndAveragingLowersIt) {
  sim::DspPhysics config;
  config.field_tesla = 1.0;
  config.noise_hz = 100.0;
  sim::NmrPhysics physics(config);
  for (const uint32_t averages : {1u, 16u}) {
    double sum = 0;
    double squares = 0;
    const int n = 4000;
    for (int i = 0; i < n; ++i) {
      // Taking the difference from the true resonance first keeps the squares small, so the
      // variance is not the difference of two huge numbers.
      const double d = physics.measure(averages) - physics.resonance_hz();
      sum += d;
      squares += d * d;
    }
    const double mean = sum / n;
    const double spread = std::sqrt(squares / n - mean * mean);
    // 100 Hz for a single signal and 25 Hz for 16 averages.
    const double expected = 100.0 / std::sqrt(static_cast<double>(averages));
    // With 4000 samples the spread itself scatters by about 1.1 % and the mean by about 1.6 % of
    // the expected spread, so the limits of 5 % and 10 % lie more than four deviations out.
    EXPECT_NEAR(expected, spread, 0.05 * expected) << averages << " averages";
    EXPECT_NEAR(0.0, mean, 0.1 * expected);
  }
}

}  // namespace
