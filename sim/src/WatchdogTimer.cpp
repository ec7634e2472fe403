// sim/src/WatchdogTimer.cpp - the watchdog's counter as a function of the
// tick count since it was last loaded.
//
// Context: called with the board's lock held.
//
// Limits: one tick of board time is the nominal tick (10 ms: PCLK / 100
// cycles); the counter is computed from whole ticks, so it changes in steps
// of one tick.

#include "sim/WatchdogTimer.h"

#include "sim/BoardMap.h"

namespace sim {
namespace {

// Reset values: S3C2410 watchdog register table.
const RegisterDef kWatchdogTimerRegisters[] = {
    {WatchdogTimer::kWtcon, "WTCON", 0x8021u, Access::kReadWrite, 0xFF3Du},
    {WatchdogTimer::kWtdat, "WTDAT", 0x8000u, Access::kReadWrite, 0xFFFFu},
    {WatchdogTimer::kWtcnt, "WTCNT", 0x8000u, Access::kReadWrite, 0xFFFFu},
};

constexpr uint32_t kEnable = 1u << 5;
constexpr uint32_t kInterruptEnable = 1u << 2;
constexpr uint32_t kResetEnable = 1u << 0;
// PCLK cycles in one nominal tick of board time.
constexpr uint64_t kPclkPerTick = uint64_t{map::kPclkHz} * plat::kDefaultTickMicroseconds / 1000000;

}  // namespace

WatchdogTimer::WatchdogTimer(InterruptController& interrupts, FaultReporter& faults, Clock clock)
    : RegisterModel("watchdog", 0x0C, kWatchdogTimerRegisters, faults),
      m_interrupts(interrupts),
      m_clock(std::move(clock)) {
  on_reset();
}

uint64_t WatchdogTimer::cycles_per_count() const {
  const uint32_t wtcon = stored(kWtcon);
  const uint64_t prescaler = (wtcon >> 8) & 0xFFu;
  const uint64_t division = 16u << ((wtcon >> 3) & 3u);
  return (prescaler + 1) * division;
}

uint32_t WatchdogTimer::count_at(plat::tick_t now) const {
  if ((stored(kWtcon) & kEnable) == 0 || now <= m_baseTick) return m_countAtBase;
  const uint64_t elapsed = (now - m_baseTick) * kPclkPerTick / cycles_per_count();
  return elapsed >= m_countAtBase ? 0 : static_cast<uint32_t>(m_countAtBase - elapsed);
}

void WatchdogTimer::rebase(uint32_t count, plat::tick_t now) {
  m_countAtBase = count;
  m_baseTick = now;
}

// Counter value now.
uint32_t WatchdogTimer::count() const { return count_at(m_clock()); }

// The tick at which the counter reaches 0.
std::optional<plat::tick_t> WatchdogTimer::expiry_tick() const {
  if ((stored(kWtcon) & kEnable) == 0) return std::nullopt;
  const uint64_t cycles = uint64_t{m_countAtBase} * cycles_per_count();
  return m_baseTick + (cycles + kPclkPerTick - 1) / kPclkPerTick;
}

// Catch up with the clock: each time the counter reached 0, request the
// interrupt and reset or reload.
bool WatchdogTimer::poll() {
  const plat::tick_t now = m_clock();
  bool reset = false;
  std::optional<plat::tick_t> at = expiry_tick();
  while (at && *at <= now) {
    ++m_expiries;
    const uint32_t wtcon = stored(kWtcon);
    if ((wtcon & kInterruptEnable) != 0) m_interrupts.pulse(map::kIntWdt);
    if ((wtcon & kResetEnable) != 0) {
      reset = true;
      stored(kWtcon) = wtcon & ~kEnable;  // stands still after the reset
      rebase(0, now);
      break;
    }
    const plat::tick_t previous = *at;
    rebase(stored(kWtdat), previous);
    at = expiry_tick();
    if (at && *at <= previous) {
      rebase(stored(kWtdat), previous + 1);  // a reload of 0 expires once per tick
      at = previous + 1;
    }
  }
  return reset;
}

uint32_t WatchdogTimer::on_read(const RegisterDef& reg, uint32_t value) {
  if (reg.offset == kWtcnt) return count();
  return value;
}

void WatchdogTimer::on_write(const RegisterDef& reg, uint32_t before, uint32_t written) {
  const plat::tick_t now = m_clock();
  if (reg.offset == kWtcnt) {
    if (m_reloadsLost) return;  // the counter runs on
    rebase(written & 0xFFFFu, now);
  } else if (reg.offset == kWtcon) {
    // The count so far is taken at the old setting, then runs at the new one.
    const uint32_t after = stored(kWtcon);
    stored(kWtcon) = before;
    const uint32_t current = count_at(now);
    stored(kWtcon) = after;
    rebase(current, now);
  }
  if (m_listener) m_listener();
}

void WatchdogTimer::on_reset() { rebase(stored(kWtcnt), m_clock()); }

void WatchdogTimer::refresh() {
  rebase(stored(kWtcnt), m_clock());
  if (m_listener) m_listener();
}

}  // namespace sim
