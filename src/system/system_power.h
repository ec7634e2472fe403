// system_power.h - everything that ends the instrument's run: the power-down
// monitor (power button, over-temperature alarm, board temperature), the
// keep-alive thread that reloads the watchdog, the boot conditions, the
// power actions and the panic routine.
//
// Power-down monitor (CNV3318Power, "Power Down Monitor Thread", priority
// 10): waits on the alarm device "/dev/temp-al" and the button device
// "/dev/on-off_rd" at once, with the update interval of
// "system/temperature/update_interval" (seconds) as time-out; a time-out
// reads the board temperature into "system/temperature/current_value"; a
// changed "system/temperature/shutdown_limit" is written to the sensor's
// alarm limit before the wait. The alarm powers off at once without saving
// anything and wins over a button event of the same wait. A button press
// released within 5 s posts shut-down reason 0 (settings saved, power off),
// one held for 5 s reason 1 (last-power-off settings removed, power off);
// the monitor then ends. The interval and the limit are clamped to the
// factory limits of their nodes (1 to 3600 s, 40 to 100 degrees Celsius): an
// interval of 0 or less would make the wait return at once forever, and a
// limit above 127 would reach the sensor as a negative temperature.
//
// Keep-alive (CKeepAliveThread, "KeepAlive Thread", priority 5): kicks the
// watchdog every 3000 kernel ticks (30 s) through the boot loader.
//
// Panic: replaces "/yaffs/user/DebugLog.txt" with the in-memory log
// (creating "/yaffs/user" when the flash was rebuilt without it), unmounts
// the file systems, asks the boot loader for its firmware-upgrade mode and
// suspends the calling thread.
//
// Suspending the calling thread (after a power action and at the end of
// Panic) blocks it until it is released (plat::thread_release), which
// nothing in the firmware does: on the board the power or the boot loader
// takes over; a test releases the thread to end it.
//
// Context: the threads above, main (start-up, shut-down) and whichever
// thread panics. The request word they post is system_shutdown's.
// Depends on: CThread, CLogger, the bound nodes, board_bootloader,
// board_event, board_gpio, board_temp_sensor, system_files,
// system_shutdown, system_log.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "parameters/CThread.h"
#include "platform/kernel.h"

namespace NV3318 {

// The keep-alive thread: reloads the watchdog until stopped.
class CKeepAliveThread : public CThread {
 public:
  static constexpr int kPriority = 5;
  static constexpr size_t kStackBytes = 8192;
  static constexpr plat::tick_t kPeriodTicks = 3000;

  CKeepAliveThread();
  // Stops the loop and waits for it when it was started.
  ~CKeepAliveThread() override;

  // CThread::Start, remembering that the loop runs.
  bool Start();
  // End the loop now (the watchdog is no longer reloaded) and wait for it.
  void Stop();

 protected:
  void ThreadMain() override;

 private:
  std::atomic<bool> m_stopping{false};
  std::atomic<bool> m_started{false};
  plat::Semaphore m_exited{0};
};

// The power-down monitor thread and the panic routine.
class CNV3318Power : public CThread {
 public:
  static constexpr int kPriority = 10;
  static constexpr size_t kStackBytes = 8192;
  // How long a press must be held to be a long push, in seconds.
  static constexpr int64_t kLongPushSeconds = 5;
  // The factory minimum of the interval and the factory limits of the
  // shut-down limit node.
  static constexpr int32_t kUpdateIntervalMinimum = 1;
  static constexpr int32_t kShutdownLimitMinimum = 40;
  static constexpr int32_t kShutdownLimitMaximum = 100;

  CNV3318Power();
  // Stops the monitor and waits for it when it was started.
  ~CNV3318Power() override;

  // CThread::Start, remembering that the monitor runs.
  bool Start();
  // End the monitor (also one suspended after an over-temperature power
  // off) and wait for it.
  void Stop();

  // The last resort: the log to the flash, file systems unmounted, the boot
  // loader's firmware-upgrade mode. Returns only when its thread is released.
  static void Panic();

 protected:
  void ThreadMain() override;

 private:
  // One pass over the watched devices; false once the monitor is done.
  bool WatchOnce(int alarm, int button, int32_t& writtenLimit);
  void OnButton(int button);

  std::atomic<bool> m_stopping{false};
  std::atomic<bool> m_started{false};
  plat::Semaphore m_exited{0};
};

}  // namespace NV3318

// The firmware's one keep-alive thread and one power-down monitor, built on
// first use and suspended until main starts them.
NV3318::CKeepAliveThread& KeepAliveThread();
NV3318::CNV3318Power& PowerDownMonitor();

// What the power unit's start-up does before main: the boot loader's service
// entry is taken and the watchdog started (board_bootloader.h).
void InitializePowerUnit();
// True once InitializePowerUnit has run (the instrument, not a unit test).
bool PowerUnitInitialized();

// Start the power-down monitor (and wait until it runs).
void _StartPowerDownMonitor();

// The boot loader's boot-conditions word (platform/bootloader.h); 0, a
// power-on start, when the boot loader offers no service entry.
uint32_t GetBootConditions();

// Reload the watchdog and tell the boot loader the firmware lives.
void KickWatchdog();

// Power actions: power off (the power latch released), reset,
// firmware-upgrade mode, each followed by the suspension of the calling
// thread; any other value panics.
enum ePowerAction : uint32_t {
  kPowerActionOff = 0,
  kPowerActionReset = 1,
  kPowerActionUpgradeMode = 2,
};
void PerformPowerAction(uint32_t action);

// Suspend the calling thread until it is released (see the file comment).
void SuspendCallingThread();

// The temperature sensor: the alarm device opened read-only (a descriptor,
// or -1); the board temperature in whole degrees Celsius (truncated toward
// zero); the alarm limit (and its hysteresis) in whole degrees, the sensor
// set to comparator mode, active-low output, one fault. 0 or 26.
int OpenTemperatureSensor();
int ReadTemperatureSensor(int16_t& value);
int WriteTemperatureSensor(int16_t limit);
