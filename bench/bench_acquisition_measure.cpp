// bench_acquisition_measure.cpp - the acquisition thread's measurement
// cycle against the board's simulated DSP program, and the parser side's
// fetch of the last result from the result store.
//
// Measure: one iteration is a measurement at a known frequency as the flows
// run it (INITIATE_MEASUREMENT, then TRIGGER, the poll of the running
// measurement and GET_PW_MEASUREMENT), on a fresh simulated board whose DSP
// program answers at once (every DSP timing 0) with a short tick (500 us) that
// keeps the reply budgets above a loaded machine's scheduling delays. The
// counter measurements_per_s is the rate.
//
// Fetch: one iteration is the parser side's fetch of a completed result
// (take the ready record, read its count and first flux, hand it back)
// after the acquisition side completed it; the counter median_ns is the
// fetch's median.
//
// Run a Release build, pinned, e.g.
//   taskset -c 2,3 build/bench/bench_acquisition_measure --benchmark_min_time=2
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "CTestProbe.h"
#include "Host/CAcqException.h"
#include "Host/acquisition/AcquisitionFlows.h"
#include "Host/acquisition/AcquisitionStores.h"
#include "Host/acquisition/CEventRegister.h"
#include "VocabularyTree.h"
#include "board/board_devices.h"
#include "dsp/CNV3318DSP.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/Units.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "sim/Board.h"
#include "sim/SimulatedDsp.h"

namespace {

using namespace NV3318;

constexpr double kProtonRatio = 42.577478e6;
constexpr double kField = 1.5;
// The kernel tick: short, but long enough that a reply budget of 500 ms
// (50 ticks, 25 ms here) is not overrun by a loaded machine's scheduling.
constexpr uint32_t kTickMicroseconds = 500;

// A simulated board with the build's DSP program booted and a proton probe
// connected.
class BootedBoard {
 public:
  bool Up() const { return m_up; }

  BootedBoard() {
    plat::set_tick_microseconds(kTickMicroseconds);
    sim::BoardOptions options;
    options.watchdog_timer = false;
    m_board = std::make_unique<sim::Board>(options);
    if (!board_init()) return;
    char pattern[] = "/tmp/nv_bench_acq_XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    m_dir = pattern;
    if (!plat::fs::set_instance(m_dir) || plat::fs::mount("image", "/romfs", "romfs") != 0) return;
    {
      std::ifstream in(NV_DSP_PROGRAM_FILE, std::ios::binary);
      std::ofstream out(m_dir + "/romfs/Pulsed_Wave_Strip.out", std::ios::binary);
      out << in.rdbuf();
    }
    m_tree = std::make_unique<nvtest::ScopedVocabularyTree>();
    if (BindParameterNodes() != 0) return;
    UnitConversionNominalPGyroRatioNode->SetFloat64Attribute(Value, kProtonRatio);
    SystemAcquisitionShortDurationNode->SetFloat64Attribute(Value, 0.001);
    SystemVersionsHardwareNode->SetStringAttribute(Value, "HWB3");
    UnitsParmsSelectedNode->SetStringAttribute(Value, "T");
    MeasureParmsSearchModeNode->SetStringAttribute(Value, "AUTO");
    TriggerParmsTriggerInSourceNode->SetStringAttribute(Value, "IMMediate");
    m_probe.gyroRatio = kProtonRatio;
    m_probe.minFreq = 2e6;
    m_probe.maxFreq = 130e6;
    sPwPhysicalInformation& record = m_probe.AddRecord();
    record.MinFreq = 2e6;
    record.MaxFreq = 130e6;
    record.GyroRatio = kProtonRatio;
    record.TuningCurve = {100, 200, 300};
    record.NoiseLevelCurve = {7};
    if (PublishSelectedProbe(&m_probe) != 0) return;
    m_board->dsp().set_field(kField);
    m_board->dsp().set_gyro_ratio(kProtonRatio);
    m_board->dsp().set_noise(0.0);
    sim::DspTiming timing;
    timing.boot = 1;
    timing.heartbeat = 1;
    timing.search = 0;
    timing.measurement = 0;
    m_board->dsp().set_timing(timing);
    AcqEventSources();
    if (CNV3318DSP::LoadDSPCode() != 0) return;
    if (CEventRegister::WaitForEvent(kSourceDspInterrupt, 10000, 0) != kEventDspInterrupt) return;
    uint32_t status = 0;
    if (CNV3318DSP::Receive(SYSTEM_READY, status) != 0) return;
    try {
      DSPTransaction(PW_PROBE_CONNECT, PW_PROBE_CONNECT_ACK, kAcqReplyTimeoutMs);
      DSPTransaction(PW_MEASURE_PARMS, PW_MEASURE_PARMS_ACK, kAcqReplyTimeoutMs);
    } catch (const std::exception&) {
      return;
    }
    m_up = true;
  }

  ~BootedBoard() {
    CNV3318DSP::ReleaseLock();
    PublishSelectedProbe(nullptr);
    m_probe.ClearRecords();
    m_tree.reset();
    if (!m_dir.empty()) {
      plat::fs::umount("/romfs");
      std::filesystem::remove_all(m_dir);
    }
    m_board.reset();
    plat::set_tick_microseconds(plat::kDefaultTickMicroseconds);
  }

 private:
  std::unique_ptr<sim::Board> m_board;
  std::unique_ptr<nvtest::ScopedVocabularyTree> m_tree;
  dsptest::CTestProbe m_probe;
  std::string m_dir;
  bool m_up = false;
};

void Measure(benchmark::State& state) {
  BootedBoard board;
  if (!board.Up()) {
    state.SkipWithError("the simulated DSP did not come up");
    return;
  }
  sTriggerResult result;
  for (auto _ : state) {
    try {
      CNV3318DSP::SetMeasurementParameters(kField * kProtonRatio);
      DSPTransaction(INITIATE_MEASUREMENT, INITIATE_MEASUREMENT_ACK, kAcqReplyTimeoutMs);
      TriggerMeasurement(result);
    } catch (const CAcqError& e) {
      const std::string text = std::string(e.what()) + " (" + std::to_string(e.GetCode()) + ")";
      state.SkipWithError(text.c_str());
      return;
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    if (result.records.empty()) {
      state.SkipWithError("no measurement record");
      return;
    }
    benchmark::DoNotOptimize(result.records[0].flux);
  }
  state.counters["measurements_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(Measure)->UseRealTime()->Unit(benchmark::kMicrosecond);

void FetchLastResult(benchmark::State& state) {
  CAcqResultStore store(kAcqResultRecords);
  store.Resize(16);
  std::vector<double> nanos;
  nanos.reserve(1 << 20);
  double sum = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    sAcqResults* written = store.TryTake(kAcqWriter);
    if (written == nullptr) {
      state.SkipWithError("no free record");
      return;
    }
    written->count = 1;
    written->flux[0] = kField;
    store.ReleaseRecord(written);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    sAcqResults* read = store.TryTake(kAcqReader);
    if (read != nullptr) {
      sum += read->count != 0 ? read->flux[0] : 0.0;
      store.ReleaseRecord(read);
    }
    nanos.push_back(
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
  }
  benchmark::DoNotOptimize(sum);
  if (!nanos.empty()) {
    std::nth_element(nanos.begin(), nanos.begin() + nanos.size() / 2, nanos.end());
    state.counters["median_ns"] = nanos[nanos.size() / 2];
  }
}
BENCHMARK(FetchLastResult);

}  // namespace
