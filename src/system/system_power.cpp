// system_power.cpp - the power-down monitor, the keep-alive thread, the
// power actions and the panic routine (see system_power.h).
//
// Context: see the header. Depends on: CThread, CLogger, the bound nodes,
// board_bootloader, board_event, board_gpio, board_registers,
// board_temp_sensor, platform/devices.h, system_files, system_shutdown,
// system_log.
#include "system/system_power.h"

#include <atomic>
#include <cerrno>
#include <new>

#include "board/board_bootloader.h"
#include "board/board_event.h"
#include "board/board_gpio.h"
#include "board/board_i2c.h"
#include "board/board_registers.h"
#include "board/board_temp_sensor.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/CLogger.h"
#include "parameters/eError.h"
#include "platform/devices.h"
#include "system/system_files.h"
#include "system/system_log.h"
#include "system/system_shutdown.h"

namespace {

constexpr const char* kDebugLogDirectory = "/yaffs/user";
constexpr const char* kDebugLogPath = "/yaffs/user/DebugLog.txt";
constexpr uint32_t kDirectoryMode = 0777;

// Polling interval when its node cannot be read (the factory default).
constexpr int32_t kUpdateIntervalDefault = 10;

// Temperature sensor registers and the configuration the monitor uses:
// comparator mode, output active low, one fault, converting.
constexpr uint8_t kSensorTemperature = 0;
constexpr uint8_t kSensorHysteresis = 2;
constexpr uint8_t kSensorOverTemperature = 3;
constexpr TempSensorConfig kSensorConfig{1, 0, 0, 0};

int32_t Clamp(int32_t value, int32_t low, int32_t high) {
  return value < low ? low : (value > high ? high : value);
}

bool ReadInt32(CParameterNode* node, int32_t& value) {
  return node != nullptr && node->GetAttribute(Value, value) == 0;
}

plat::tick_t SecondsToTicks(int64_t seconds) {
  return plat::ms_to_ticks(static_cast<uint64_t>(seconds) * 1000);
}

// GPF7 reads 0 while the button is held.
bool ButtonHeld() { return !gpio_test(board_reg::GPFDAT, board_reg::kGpfPowerButton); }

// Clearing GPG0 releases the power latch: the board switches off.
void ReleasePowerLatch() { gpio_modify(board_reg::GPGDAT, board_reg::kGpgPowerLatch, 0); }

std::atomic<bool> g_panicking{false};

}  // namespace

namespace NV3318 {

// ------------------------------------------------------------ keep-alive --

CKeepAliveThread::CKeepAliveThread() : CThread(kPriority, "KeepAlive Thread", kStackBytes) {}

CKeepAliveThread::~CKeepAliveThread() { Stop(); }

bool CKeepAliveThread::Start() {
  if (m_started.exchange(true)) return false;
  if (CThread::Start()) return true;
  // A thread that was resumed runs its loop (and ends it) even when the wait
  // for its start was broken.
  if (GetHandle() == 0) m_started.store(false);
  return false;
}

void CKeepAliveThread::Stop() {
  m_stopping.store(true);
  if (!m_started.exchange(false)) return;
  plat::thread_release(GetHandle());
  while (!m_exited.wait()) {
  }
}

// Kick, then sleep one period; a stop breaks the sleep.
void CKeepAliveThread::ThreadMain() {
  while (!m_stopping.load()) {
    KickWatchdog();
    plat::delay(kPeriodTicks);
  }
  m_exited.post();
}

// ---------------------------------------------------- power-down monitor --

CNV3318Power::CNV3318Power() : CThread(kPriority, "Power Down Monitor Thread", kStackBytes) {}

CNV3318Power::~CNV3318Power() { Stop(); }

bool CNV3318Power::Start() {
  if (m_started.exchange(true)) return false;
  if (CThread::Start()) return true;
  if (GetHandle() == 0) m_started.store(false);
  return false;
}

void CNV3318Power::Stop() {
  m_stopping.store(true);
  if (!m_started.exchange(false)) return;
  plat::thread_release(GetHandle());
  while (!m_exited.wait()) {
  }
}

void CNV3318Power::ThreadMain() {
  const int alarm = OpenTemperatureSensor();
  const int button = plat::dev_open(kEventDevicePowerButton, plat::kDevRead);
  if (alarm < 0 || button < 0) {
    SystemLog("PowerDownMonitorThreadMain: the alarm or button device cannot be opened\n");
  } else {
    int32_t writtenLimit = 0;  // a limit of 0 is never written
    while (!m_stopping.load() && WatchOnce(alarm, button, writtenLimit)) {
    }
  }
  if (alarm >= 0) plat::dev_close(alarm);
  if (button >= 0) plat::dev_close(button);
  m_exited.post();
}

bool CNV3318Power::WatchOnce(int alarm, int button, int32_t& writtenLimit) {
  int32_t limit = 0;
  // A limit of 0 is never written: the sensor keeps its own power-on limit.
  if (ReadInt32(SystemTemperatureShutdownLimitNode, limit) && limit != 0) {
    limit = Clamp(limit, kShutdownLimitMinimum, kShutdownLimitMaximum);
    if (limit != writtenLimit) {
      WriteTemperatureSensor(static_cast<int16_t>(limit));  // retried only when it changes
      writtenLimit = limit;
    }
  }
  int32_t interval = kUpdateIntervalDefault;
  ReadInt32(SystemTemperatureUpdateIntervalNode, interval);
  // An interval below a second would make the monitor poll without pause.
  if (interval < kUpdateIntervalMinimum) interval = kUpdateIntervalMinimum;

  plat::SelectEntry entries[2] = {{alarm, plat::kSelectRead, 0}, {button, plat::kSelectRead, 0}};
  const int ready = plat::select(entries, 2, static_cast<int64_t>(SecondsToTicks(interval)));
  if (ready < 0) {
    // Retried with the limits read again; a wait that keeps failing for
    // another reason than a release must not spin.
    if (errno != EINTR) plat::delay(1);
    return true;
  }
  if (ready == 0) {
    int16_t celsius = 0;
    if (ReadTemperatureSensor(celsius) == 0 && SystemTemperatureCurrentValueNode != nullptr) {
      SystemTemperatureCurrentValueNode->SetAttribute(Value, static_cast<int32_t>(celsius));
    }
    return true;
  }
  if (entries[0].ready != 0) {
    SystemLog("PowerDownMonitorThreadMain: Over-temperature shut-down!!!\n");
    SystemLog("Switching Power Off...\n");
    ReleasePowerLatch();
    SuspendCallingThread();
    return false;
  }
  if (entries[1].ready != 0 && ButtonHeld()) {
    OnButton(button);
    return false;
  }
  return true;  // a release or a bounce
}

// A press: held for 5 s is a long push, anything else a standard one.
void CNV3318Power::OnButton(int button) {
  SystemLog("PowerDownMonitorThreadMain: Power-down\n");
  plat::SelectEntry entry{button, plat::kSelectRead, 0};
  const int ready = plat::select(&entry, 1, static_cast<int64_t>(SecondsToTicks(kLongPushSeconds)));
  if (m_stopping.load()) return;  // the wait was broken by a stop, not by the button
  uint32_t reason = NV3318::kShutdownPowerOff;
  if (ready == 0 && ButtonHeld()) {
    SystemLog("PowerDownMonitorThreadMain: Long Push shut-down\n");
    reason = NV3318::kShutdownPowerOffRemove;
  } else {
    SystemLog("PowerDownMonitorThreadMain: Standard shut-down\n");
  }
  RequestShutdown(reason);
}

// ----------------------------------------------------------------- panic --

void CNV3318Power::Panic() {
  if (g_panicking.exchange(true)) {  // another thread carries it out
    SuspendCallingThread();
    return;
  }
  SystemLog("CNV3318Power::Panic !!!\n");
  char* copy = nullptr;
  try {
    copy = Logger.CopyBuffer();
  } catch (const std::bad_alloc&) {
    copy = nullptr;
  }
  if (copy != nullptr) {
    // The directory is gone when the flash was rebuilt at start-up.
    MakeDirectoryPath(kDebugLogDirectory, kDirectoryMode);
    WriteTextToFile(kDebugLogPath, copy);
    delete[] copy;
  }
  UnmountFileSystems();
  SystemLog("Entering DFU mode...\n");
  bootloader_enter_dfu();
  SuspendCallingThread();
  g_panicking.store(false);
}

}  // namespace NV3318

// ------------------------------------------------------ the power unit ----

NV3318::CKeepAliveThread& KeepAliveThread() {
  static NV3318::CKeepAliveThread thread;
  return thread;
}

NV3318::CNV3318Power& PowerDownMonitor() {
  static NV3318::CNV3318Power monitor;
  return monitor;
}

namespace {
std::atomic<bool> g_powerUnitInitialized{false};
}  // namespace

void InitializePowerUnit() {
  PowerDownMonitor();
  KeepAliveThread();
  bootloader_service_init();
  g_powerUnitInitialized.store(true);
}

bool PowerUnitInitialized() { return g_powerUnitInitialized.load(); }

void _StartPowerDownMonitor() {
  SystemLog("Entering _StartPowerDownMonitor\n");
  PowerDownMonitor().Start();
}

uint32_t GetBootConditions() {
  uint32_t word = plat::kBootPowerOn;
  bootloader_get_boot_conditions(&word);
  return word;
}

void KickWatchdog() { bootloader_keep_alive(); }

void PerformPowerAction(uint32_t action) {
  switch (action) {
    case kPowerActionOff:
      SystemLog("Switching Power Off...\n");
      ReleasePowerLatch();
      break;
    case kPowerActionReset:
      SystemLog("Resetting...\n");
      bootloader_reset();
      break;
    case kPowerActionUpgradeMode:
      SystemLog("Entering DFU mode...\n");
      bootloader_enter_dfu();
      break;
    default:
      NV3318::CNV3318Power::Panic();
      return;
  }
  SuspendCallingThread();
}

void SuspendCallingThread() {
  constexpr plat::tick_t kNap = 100000;
  while (plat::delay(kNap)) {
  }
}

// ------------------------------------------------- temperature sensor -----

int OpenTemperatureSensor() { return plat::dev_open(kEventDeviceTemperatureAlarm, plat::kDevRead); }

int ReadTemperatureSensor(int16_t& value) {
  int16_t raw = 0;
  if (temp_sensor_read_register(&i2c_board_bus(), kSensorTemperature, &raw, sizeof raw) != 0) {
    return NV3318::kErrorTemperatureSensor;
  }
  value = static_cast<int16_t>(raw / 256);  // whole degrees, toward zero
  return 0;
}

int WriteTemperatureSensor(int16_t limit) {
  // The limit's low 8 bits as whole degrees in the high byte.
  const auto degrees = static_cast<uint8_t>(limit);
  const auto raw = static_cast<int16_t>(static_cast<uint16_t>(degrees << 8));
  I2cBus* bus = &i2c_board_bus();
  if (temp_sensor_write_register(bus, kSensorOverTemperature, &raw, sizeof raw) != 0 ||
      temp_sensor_write_register(bus, kSensorHysteresis, &raw, sizeof raw) != 0 ||
      temp_sensor_configure(bus, kSensorConfig) != 0) {
    return NV3318::kErrorTemperatureSensor;
  }
  return 0;
}
