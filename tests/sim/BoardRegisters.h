// tests/sim/BoardRegisters.h - board addresses of the registers that more
// than one file of the board-level tests reaches (the tests themselves and
// their host-side helpers), made from the simulated board's own map
// (sim/BoardMap.h) and the models' register offsets, so each is named once.
//
// A suite's files are compiled together in batches: a register named at file
// scope in two of them would be defined twice in one translation unit. A
// register only one file reaches stays in that file.
//
// Context: constants only.
#pragma once

#include <cstdint>

#include "sim/BoardMap.h"
#include "sim/GpioPorts.h"
#include "sim/HostPortInterface.h"
#include "sim/InterruptController.h"

namespace simtest {

// The data registers of the ports that carry the board's lines: GPE the DSP
// reset, the host port's bus-control pair, the I2C branch select and the USB
// pull-up; GPF the DSP's /HINT, the temperature alarm and the button.
inline constexpr uint32_t kGpedat =
    sim::map::kGpioBase + sim::GpioPorts::dat_offset(sim::map::kPortE);
inline constexpr uint32_t kGpfdat =
    sim::map::kGpioBase + sim::GpioPorts::dat_offset(sim::map::kPortF);

// The USB D+ pull-up's bit in GPEDAT (1 = attached).
inline constexpr uint32_t kUsbPullup = 1u << sim::map::kLineUsbPullup;

// The DSP host port's window: the host writes a register at one address and
// reads it at another.
inline constexpr uint32_t kHpicW = sim::map::kHostPortBase + sim::HostPortInterface::kWriteHpic;
inline constexpr uint32_t kHpiaW = sim::map::kHostPortBase + sim::HostPortInterface::kWriteHpia;
inline constexpr uint32_t kHpidIncW =
    sim::map::kHostPortBase + sim::HostPortInterface::kWriteHpidIncrement;
inline constexpr uint32_t kHpidW = sim::map::kHostPortBase + sim::HostPortInterface::kWriteHpid;
inline constexpr uint32_t kHpicR = sim::map::kHostPortBase + sim::HostPortInterface::kReadHpic;
inline constexpr uint32_t kHpiaR = sim::map::kHostPortBase + sim::HostPortInterface::kReadHpia;
inline constexpr uint32_t kHpidIncR =
    sim::map::kHostPortBase + sim::HostPortInterface::kReadHpidIncrement;
inline constexpr uint32_t kHpidR = sim::map::kHostPortBase + sim::HostPortInterface::kReadHpid;

// The interrupt controller's source pending register.
inline constexpr uint32_t kSrcpnd =
    sim::map::kInterruptControllerBase + sim::InterruptController::kSrcpnd;

}  // namespace simtest
