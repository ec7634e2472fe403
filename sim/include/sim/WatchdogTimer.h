// sim/WatchdogTimer.h - the S3C2410 watchdog timer (WTCON, WTDAT, WTCNT),
// counting kernel ticks.
//
// Behaviour modelled (S3C2410 user's manual, watchdog timer chapter): the
// counter runs while WTCON bit 5 is set, at PCLK / (prescaler + 1) /
// division (WTCON bits 15-8 and 4-3: 16, 32, 64, 128); a write of WTCNT
// loads it. When it reaches 0 the timer requests INT_WDT (WTCON bit 2) and,
// with bit 0 set, resets the board; without a reset it reloads WTDAT and
// goes on. Time is the kernel's tick count (10 ms of board time per tick),
// so a test that shortens the tick shortens the watchdog's period with it,
// or a test steps an injected clock.
//
// After an expiry that resets the board the counter stands still: on the
// board the boot loader would have stopped it after the restart.
//
// Fault knob: lost reloads. While set, writes of WTCNT are dropped (the
// counter runs on), as on a board whose keep-alive no longer reaches the
// timer; WTCON and WTDAT are written as usual.
//
// Context: the board's lock is held around every call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/kernel.h"
#include "sim/InterruptController.h"
#include "sim/RegisterModel.h"

namespace sim {

class WatchdogTimer : public RegisterModel {
 public:
  static constexpr uint32_t kWtcon = 0x0;
  static constexpr uint32_t kWtdat = 0x4;
  static constexpr uint32_t kWtcnt = 0x8;

  using Clock = std::function<plat::tick_t()>;

  WatchdogTimer(InterruptController& interrupts, FaultReporter& faults, Clock clock);

  // Let the counter catch up with the clock. True when it expired with its
  // reset enabled (the caller carries out the reset).
  bool poll();

  // The tick at which the counter reaches 0, or nothing while it is stopped.
  std::optional<plat::tick_t> expiry_tick() const;

  // Counter value now, and the number of expiries so far.
  uint32_t count() const;
  uint64_t expiries() const { return m_expiries; }

  // Drop (true) or obey (false) the writes of WTCNT from now on.
  void set_reloads_lost(bool lost) { m_reloadsLost = lost; }
  bool reloads_lost() const { return m_reloadsLost; }

  // Called after every write of a watchdog register (a timer waiting for
  // the expiry re-times itself).
  void set_change_listener(std::function<void()> listener) { m_listener = std::move(listener); }

 protected:
  uint32_t on_read(const RegisterDef& reg, uint32_t value) override;
  void on_write(const RegisterDef& reg, uint32_t before, uint32_t written) override;
  void on_reset() override;
  void refresh() override;

 private:
  uint64_t cycles_per_count() const;  // PCLK cycles per count, from WTCON
  uint32_t count_at(plat::tick_t now) const;
  void rebase(uint32_t count, plat::tick_t now);

  InterruptController& m_interrupts;
  Clock m_clock;
  std::function<void()> m_listener;
  uint32_t m_countAtBase = 0;
  plat::tick_t m_baseTick = 0;
  uint64_t m_expiries = 0;
  bool m_reloadsLost = false;
};

}  // namespace sim
