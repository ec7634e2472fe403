// bench_usb_idn.cpp - *IDN? round trips over USB in process: the USB host
// model drives the simulated controller (tokens, handshakes, packets), the
// firmware's USB stack (interrupt thread, device manager, USBTMC-USB488
// class) hands the message to the engine and the SCPI host object, and the
// answer comes back as a DEV_DEP_MSG_IN transfer.
//
// Each iteration is one DEV_DEP_MSG_OUT transfer and one
// REQUEST_DEV_DEP_MSG_IN / DEV_DEP_MSG_IN pair, as a USBTMC host's query.
// Reports round trips per second (items) and the median and 99th
// percentile in microseconds. Run a Release build, pinned, e.g.
//   taskset -c 2,3 build/bench/bench_usb_idn --benchmark_min_time=2
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "HostHarness.h"
#include "engine/usb/class/CUsbPlugin.h"
#include "platform/kernel.h"
#include "sim/Board.h"
#include "usb/UsbHostModel.h"
#include "usb/UsbtmcHost.h"

namespace {

void BM_UsbIdentification(benchmark::State& state) {
  plat::set_tick_microseconds(1000);
  auto board = std::make_unique<sim::Board>(sim::BoardOptions{});
  {
    NV3318::test::HostHarness harness;
    if (!harness.Ready()) {
      state.SkipWithError("the command processor did not come up");
      return;
    }
    MxDeviceInstallUsbPlugin();
    harness.AddUsb();
    usbhost::UsbHostModel usb(board->usb());
    usbhost::UsbtmcHost tmc(usb);
    std::string expected;
    if (tmc.open() != usbhost::UsbStatus::kOk ||
        tmc.query("*IDN?\n", expected) != usbhost::UsbStatus::kOk || expected.empty()) {
      state.SkipWithError("no answer over USB");
      return;
    }
    std::vector<double> micros;
    micros.reserve(1 << 20);
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      std::string answer;
      const usbhost::UsbStatus s = tmc.query("*IDN?\n", answer);
      const auto stop = std::chrono::steady_clock::now();
      if (s != usbhost::UsbStatus::kOk || answer != expected) {
        state.SkipWithError("a different answer");
        break;
      }
      micros.push_back(std::chrono::duration<double, std::micro>(stop - start).count());
    }
    if (!micros.empty()) {
      std::sort(micros.begin(), micros.end());
      state.counters["median_us"] = micros[micros.size() / 2];
      state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
      state.SetItemsProcessed(static_cast<int64_t>(micros.size()));
    }
  }
  board.reset();
  plat::set_tick_microseconds(plat::kDefaultTickMicroseconds);
}
BENCHMARK(BM_UsbIdentification)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
