// bench_host_roundtrip.cpp - in-process round trip of a program message:
// the controller's write on the fake bus, the engine and the Ethernet host
// object, the parser thread, and the response read back on the fake bus.
//
// Each iteration is one write (device_write with END) and one read of the
// whole response, as a VXI-11 client's query; the engine's observer thread
// and the parser thread do the work in between. Reports the median and the
// 99th percentile of the iterations in microseconds (counters median_us and
// p99_us). Run a Release build, pinned, e.g.
//   taskset -c 2,3 build/bench/bench_host_roundtrip --benchmark_min_time=2
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "HostHarness.h"

namespace {

using namespace NV3318;
using namespace NV3318::test;

void RoundTrip(benchmark::State& state, const std::string& message) {
  HostHarness harness;
  if (!harness.Ready()) {
    state.SkipWithError("the command processor did not come up");
    return;
  }
  CFakePhysicalInterface& bus = harness.EthernetBus();
  bus.SetRecording(false);
  const std::string expected = harness.Exchange(bus, message);
  if (expected.empty() || expected.back() != '\n') {
    state.SkipWithError(("no answer to " + message).c_str());
    return;
  }
  std::vector<double> micros;
  micros.reserve(1 << 20);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::string response = harness.Exchange(bus, message);
    const auto stop = std::chrono::steady_clock::now();
    if (response != expected) {
      state.SkipWithError("a different answer");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(stop - start).count());
  }
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.SetItemsProcessed(static_cast<int64_t>(micros.size()));
}

void BM_Identification(benchmark::State& state) { RoundTrip(state, "*IDN?"); }
BENCHMARK(BM_Identification)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Ten units, five of them queries answered in one response.
void BM_TenUnitCompound(benchmark::State& state) {
  RoundTrip(state,
            "*CLS;*ESE 60;*ESE?;*SRE 48;*SRE?;:SYST:COMM:ETH:ADDR?;MASK?;AUTO OFF;AUTO?;"
            ":CONF:SEAR:FSTE 1000");
}
BENCHMARK(BM_TenUnitCompound)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
