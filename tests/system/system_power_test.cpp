// system_power_test.cpp - power on the simulated board with the factory
// settings as the tree: the shut-down request word (the later of two
// wins), the power-down monitor (short and long push, a release alone,
// over-temperature powering off without a request and winning over the
// button, the temperature polled into its node, the limit and the interval
// kept to their factory bounds, a limit of 0 left unwritten, a long
// interval taken as it is), the keep-alive holding the watchdog off
// until it stops, the boot conditions, the power actions and the panic
// routine's DebugLog.
#include "system/system_power.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "ParamNames.h"
#include "PowerTestSupport.h"
#include "ScopedFactoryTree.h"
#include "board/board_bootloader.h"
#include "board/board_devices.h"
#include "board/board_event.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/CLogger.h"
#include "platform/bootloader.h"
#include "platform/devices.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "sim/Board.h"
#include "sim/TemperatureSensor.h"
#include "system/system_files.h"
#include "system/system_shutdown.h"

namespace {

using powertest::SuspendedCall;
using powertest::WaitUntil;
using powertest::WithinSeconds;

// Take every request a test left behind.
void DrainRequests() {
  uint32_t reason = 0;
  while (WaitForShutdownRequestUntil(plat::now_ticks(), reason)) {
  }
}

// ------------------------------------------------------ request word -----

TEST(ShutdownRequest, TheLaterOfTwoRequestsIsCarriedOut) {
  DrainRequests();
  RequestShutdown(1);
  RequestShutdown(4);
  uint32_t reason = 0;
  ASSERT_TRUE(WaitForShutdownRequestUntil(WithinSeconds(10), reason));
  EXPECT_EQ(4u, reason);
  // The second post left a count behind; it carries the same reason.
  ASSERT_TRUE(WaitForShutdownRequestUntil(plat::now_ticks(), reason));
  EXPECT_EQ(4u, reason);
  EXPECT_FALSE(WaitForShutdownRequestUntil(plat::now_ticks(), reason));
}

TEST(ShutdownRequest, AWaitingMainWakesWithTheReasonPostedFromAnotherThread) {
  DrainRequests();
  uint32_t reason = 99;
  bool woken = false;
  SuspendedCall waiter([&] { woken = WaitForShutdownRequestUntil(WithinSeconds(20), reason); });
  RequestShutdown(2);
  ASSERT_TRUE(WaitUntil([&] { return !waiter.Running(); }));
  ASSERT_TRUE(waiter.Finish([] { return true; }));
  EXPECT_TRUE(woken);
  EXPECT_EQ(2u, reason);
}

// ------------------------------------------------------ board fixture ----

// A fresh simulated board with its drivers, the boot loader's service entry
// taken, the factory settings as the tree and the flash mounted; power
// actions are recorded instead of ending the process.
class PowerBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::set_tick_microseconds(TickMicroseconds());
    plat::set_power_action_handler([this](plat::PowerAction action) {
      {
        std::lock_guard<std::mutex> lock(m_lock);
        m_actions.push_back(action);
      }
      m_actionPosted.post();
    });
    sim::BoardOptions options;
    options.default_peripherals = false;
    m_board = std::make_unique<sim::Board>(options);
    m_board->set_fault_handler([](const std::string& message) { ADD_FAILURE() << message; });
    ASSERT_TRUE(board_init());
    TakeStaleEvents();
    plat::bootloader_install();
    bootloader_service_init();
    // The watchdog that the service entry started runs only where a test
    // looks at it.
    if (!WatchdogRuns()) board().poke(kWtcon, 0);
    m_tree = std::make_unique<NV3318::test::ScopedFactoryTree>();
    ASSERT_TRUE(m_tree->Loaded());
    ASSERT_EQ(0, plat::fs::mount("onboard/0", "/yaffs", "yaffs"));
    DrainRequests();
    Logger.Printf("%s", powertest::kTestMark);
    m_openBefore = plat::dev_open_count();
  }

  void TearDown() override {
    EXPECT_EQ(m_openBefore, plat::dev_open_count()) << "a descriptor leaked";
    if (plat::fs::is_mounted("/yaffs")) plat::fs::umount("/yaffs");
    m_tree.reset();
    m_board.reset();
    // The boot loader's at-exit hook asks for the upgrade mode when the test
    // process ends: that request is recorded nowhere.
    plat::set_power_action_handler([](plat::PowerAction) {});
    plat::set_tick_microseconds(plat::kDefaultTickMicroseconds);
  }

  static constexpr uint32_t kWtcon = 0x53000000;

  virtual uint32_t TickMicroseconds() const { return 1000; }
  virtual bool WatchdogRuns() const { return false; }

  // Events an earlier board left counted on the event devices.
  static void TakeStaleEvents() {
    for (const char* name : {kEventDeviceTemperatureAlarm, kEventDevicePowerButton}) {
      const int fd = plat::dev_open(name, plat::kDevRead);
      ASSERT_GE(fd, 0) << name;
      plat::SelectEntry entry{fd, plat::kSelectRead, 0};
      for (int i = 0; i < 4 && plat::select(&entry, 1, 0) > 0; ++i) {
      }
      plat::dev_close(fd);
    }
    plat::interrupt_drain();
  }

  sim::Board& board() { return *m_board; }

  void SetNode(CParameterNode* node, int32_t value) {
    ASSERT_EQ(0, node->SetAttribute(Value, value));
  }
  int32_t NodeValue(CParameterNode* node) {
    int32_t value = 0;
    node->GetAttribute(Value, value);
    return value;
  }

  std::vector<plat::PowerAction> Actions() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_actions;
  }
  bool WaitForAction(uint64_t seconds = 20) {
    return m_actionPosted.timed_wait(WithinSeconds(seconds));
  }

  // The sensor's alarm limit register in whole degrees Celsius.
  int SensorLimit() {
    auto hold = board().lock();
    return static_cast<int16_t>(board().temperature_sensor().register_value(
               sim::TemperatureSensor::kOverTemperature)) /
           256;
  }

  std::unique_ptr<sim::Board> m_board;
  std::unique_ptr<NV3318::test::ScopedFactoryTree> m_tree;
  std::mutex m_lock;
  std::vector<plat::PowerAction> m_actions;
  plat::Semaphore m_actionPosted;
  size_t m_openBefore = 0;
};

// --------------------------------------------------- the button ----------

struct sPushCase {
  const char* name;
  plat::tick_t holdTicks;  // at 1 ms per tick; a long push is 5 s = 500 ticks
  uint32_t reason;
  const char* line;
};

void PrintTo(const sPushCase& c, std::ostream* os) { *os << c.name; }

class ButtonPush : public PowerBoard, public ::testing::WithParamInterface<sPushCase> {};

TEST_P(ButtonPush, PostsItsReasonAndEndsTheMonitor) {
  const sPushCase& c = GetParam();
  NV3318::CNV3318Power monitor;
  const size_t openBefore = plat::dev_open_count();
  ASSERT_TRUE(monitor.Start());
  // The monitor sees the edges of a button it has opened (with the alarm):
  // a short push while its thread has not yet run would be over unseen.
  ASSERT_TRUE(WaitUntil([&] { return plat::dev_open_count() >= openBefore + 2; }));
  board().press_button_for(c.holdTicks);
  uint32_t reason = 99;
  ASSERT_TRUE(WaitForShutdownRequestUntil(WithinSeconds(30), reason));
  EXPECT_EQ(c.reason, reason);
  EXPECT_TRUE(powertest::LogHolds("PowerDownMonitorThreadMain: Power-down\n"));
  EXPECT_TRUE(powertest::LogHolds(c.line));
  EXPECT_TRUE(WaitUntil([&] { return plat::thread_finished(monitor.GetHandle()); }))
      << "the monitor ends after its request";
  EXPECT_TRUE(board().power_latched()) << "main powers off, not the monitor";
  board().release_button();
}

INSTANTIATE_TEST_SUITE_P(
    Holds, ButtonPush,
    ::testing::Values(
        sPushCase{"standard", 100, 0, "PowerDownMonitorThreadMain: Standard shut-down\n"},
        sPushCase{"long", 700, 1, "PowerDownMonitorThreadMain: Long Push shut-down\n"}),
    [](const ::testing::TestParamInfo<sPushCase>& info) { return std::string(info.param.name); });

// An edge while the button reads released (a release, a bounce) is no
// request: the monitor goes on polling the temperature.
TEST_F(PowerBoard, AButtonEventWithTheButtonUpIsIgnored) {
  SetNode(SystemTemperatureUpdateIntervalNode, 1);
  board().press_button();
  board().release_button();  // both edges before the monitor looks
  board().set_temperature(33.0);
  NV3318::CNV3318Power monitor;
  ASSERT_TRUE(monitor.Start());
  EXPECT_TRUE(WaitUntil([&] { return NodeValue(SystemTemperatureCurrentValueNode) == 33; }));
  uint32_t reason = 0;
  EXPECT_FALSE(WaitForShutdownRequestUntil(plat::now_ticks(), reason));
  EXPECT_FALSE(plat::thread_finished(monitor.GetHandle()));
  monitor.Stop();
}

// ------------------------------------------------- over-temperature ------

struct sAlarmCase {
  const char* name;
  bool buttonHeld;  // pressed before the monitor's first wait as well
};

void PrintTo(const sAlarmCase& c, std::ostream* os) { *os << c.name; }

class OverTemperature : public PowerBoard, public ::testing::WithParamInterface<sAlarmCase> {};

TEST_P(OverTemperature, PowersOffAtOnceWithoutARequest) {
  if (GetParam().buttonHeld) board().press_button();
  board().set_temperature(90.0);  // above the factory limit of 70
  plat::interrupt_drain();
  NV3318::CNV3318Power monitor;
  ASSERT_TRUE(monitor.Start());
  ASSERT_TRUE(WaitForAction());
  ASSERT_EQ(1u, Actions().size());
  EXPECT_EQ(plat::PowerAction::kPowerOff, Actions()[0]);
  EXPECT_FALSE(board().power_latched());
  EXPECT_TRUE(powertest::LogHolds("PowerDownMonitorThreadMain: Over-temperature shut-down!!!\n"));
  uint32_t reason = 0;
  EXPECT_FALSE(WaitForShutdownRequestUntil(plat::now_ticks(), reason)) << "nothing is saved";
  EXPECT_FALSE(powertest::LogHolds("PowerDownMonitorThreadMain: Power-down\n"));
  monitor.Stop();  // ends its suspension
  board().release_button();
}

INSTANTIATE_TEST_SUITE_P(Alarms, OverTemperature,
                         ::testing::Values(sAlarmCase{"alarm_alone", false},
                                           sAlarmCase{"alarm_and_button", true}),
                         [](const ::testing::TestParamInfo<sAlarmCase>& info) {
                           return std::string(info.param.name);
                         });

// ------------------------------------------------- temperature polling ---

struct sReadingCase {
  double celsius;
  int32_t node;  // whole degrees, toward zero
};

void PrintTo(const sReadingCase& c, std::ostream* os) { *os << c.celsius << " C"; }

class TemperatureReading : public PowerBoard, public ::testing::WithParamInterface<sReadingCase> {};

TEST_P(TemperatureReading, ReachesTheNodeInWholeDegrees) {
  SetNode(SystemTemperatureUpdateIntervalNode, 1);
  board().set_temperature(GetParam().celsius);
  NV3318::CNV3318Power monitor;
  ASSERT_TRUE(monitor.Start());
  EXPECT_TRUE(
      WaitUntil([&] { return NodeValue(SystemTemperatureCurrentValueNode) == GetParam().node; }));
  monitor.Stop();
}

INSTANTIATE_TEST_SUITE_P(Readings, TemperatureReading,
                         ::testing::Values(sReadingCase{33.5, 33}, sReadingCase{-10.5, -10},
                                           sReadingCase{0.5, 0}),
                         nvtest::ByPrintout{});

// The factory file's bounds are the ones the monitor keeps to.
TEST_F(PowerBoard, ClampLimitsAreTheFactoryLimits) {
  using NV3318::CNV3318Power;
  int32_t low = 0;
  int32_t high = 0;
  ASSERT_EQ(0, SystemTemperatureUpdateIntervalNode->GetAttribute(Minimum, low));
  EXPECT_EQ(CNV3318Power::kUpdateIntervalMinimum, low);
  ASSERT_EQ(0, SystemTemperatureShutdownLimitNode->GetAttribute(Minimum, low));
  ASSERT_EQ(0, SystemTemperatureShutdownLimitNode->GetAttribute(Maximum, high));
  EXPECT_EQ(CNV3318Power::kShutdownLimitMinimum, low);
  EXPECT_EQ(CNV3318Power::kShutdownLimitMaximum, high);
}

struct sLimitCase {
  int32_t node;
  int sensor;  // degrees in the sensor's alarm register
};

void PrintTo(const sLimitCase& c, std::ostream* os) { *os << "limit " << c.node; }

class ShutdownLimit : public PowerBoard, public ::testing::WithParamInterface<sLimitCase> {};

// A limit above 127 must not reach the sensor as a negative temperature
// (128 would be -128 degrees: an alarm at every start).
TEST_P(ShutdownLimit, ReachesTheSensorWithinTheFactoryLimits) {
  SetNode(SystemTemperatureShutdownLimitNode, GetParam().node);
  NV3318::CNV3318Power monitor;
  ASSERT_TRUE(monitor.Start());
  EXPECT_TRUE(WaitUntil([&] { return SensorLimit() == GetParam().sensor; }))
      << "sensor limit " << SensorLimit();
  board().convert_temperature(6);  // 25 degrees
  plat::interrupt_drain();
  monitor.Stop();
  EXPECT_TRUE(Actions().empty()) << "no power off at 25 degrees";
}

// A limit of 0 is never written: after the monitor's first pass the sensor
// still holds its power-on limit.
TEST_F(PowerBoard, ALimitOfZeroLeavesTheSensorsOwnLimit) {
  const int powerOn = SensorLimit();
  SetNode(SystemTemperatureShutdownLimitNode, 0);
  SetNode(SystemTemperatureUpdateIntervalNode, 1);
  SetNode(SystemTemperatureCurrentValueNode, -55);
  board().set_temperature(33.0);
  NV3318::CNV3318Power monitor;
  ASSERT_TRUE(monitor.Start());
  // The reading comes after the pass's limit step.
  ASSERT_TRUE(WaitUntil([&] { return NodeValue(SystemTemperatureCurrentValueNode) == 33; }));
  EXPECT_EQ(powerOn, SensorLimit());
  // A limit set later is written at the next pass.
  SetNode(SystemTemperatureShutdownLimitNode, 75);
  EXPECT_TRUE(WaitUntil([&] { return SensorLimit() == 75; })) << "sensor limit " << SensorLimit();
  monitor.Stop();
}

INSTANTIATE_TEST_SUITE_P(Limits, ShutdownLimit,
                         ::testing::Values(sLimitCase{70, 70}, sLimitCase{128, 100},
                                           sLimitCase{300, 100}, sLimitCase{20, 40},
                                           sLimitCase{-5, 40}),
                         nvtest::ByPrintout{});

class UpdateInterval : public PowerBoard, public ::testing::WithParamInterface<int32_t> {};

// The ticks of the monitor's temperature writes, taken in the monitor's
// thread as they happen.
struct sWriteLog {
  std::mutex lock;
  std::vector<plat::tick_t> ticks;
};

void RecordWrite(CParameterNode* node, int32_t event, void* context) {
  int32_t value = 0;
  node->GetAttribute(Value, value);
  if (event != Value || value == -55) return;  // the test's own resets
  auto* log = static_cast<sWriteLog*>(context);
  std::lock_guard<std::mutex> hold(log->lock);
  log->ticks.push_back(plat::now_ticks());
}

// An interval of 0 or less is a wait of at least a second (100 ticks), not
// a monitor that polls without pause.
TEST_P(UpdateInterval, WaitsAtLeastTheShortestFactoryInterval) {
  SetNode(SystemTemperatureUpdateIntervalNode, GetParam());
  SetNode(SystemTemperatureCurrentValueNode, -55);  // the first reading changes it
  sWriteLog log;
  ASSERT_EQ(0, SystemTemperatureCurrentValueNode->Subscribe(&RecordWrite, &log));
  NV3318::CNV3318Power monitor;
  ASSERT_TRUE(monitor.Start());
  for (size_t writes = 1; writes <= 3; ++writes) {
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> hold(log.lock);
      return log.ticks.size() >= writes;
    }));
    SetNode(SystemTemperatureCurrentValueNode, -55);  // so that the next write notifies
  }
  monitor.Stop();
  std::lock_guard<std::mutex> hold(log.lock);
  for (size_t i = 1; i < log.ticks.size(); ++i) {
    EXPECT_GE(log.ticks[i] - log.ticks[i - 1], plat::ms_to_ticks(1000)) << "write " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Intervals, UpdateInterval, ::testing::Values(0, -7), nvtest::ByPrintout{});

// 5 us per tick: two hours of the monitor's time pass in 3.6 s.
class LongInterval : public PowerBoard {
 protected:
  uint32_t TickMicroseconds() const override { return 5; }
};

// A long interval is taken as it is: the first reading comes after two
// hours, not after one.
TEST_F(LongInterval, IsWaitedInFull) {
  constexpr int32_t kSeconds = 7200;
  SetNode(SystemTemperatureUpdateIntervalNode, kSeconds);
  SetNode(SystemTemperatureCurrentValueNode, -55);
  sWriteLog log;
  ASSERT_EQ(0, SystemTemperatureCurrentValueNode->Subscribe(&RecordWrite, &log));
  NV3318::CNV3318Power monitor;
  const plat::tick_t started = plat::now_ticks();
  ASSERT_TRUE(monitor.Start());
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> hold(log.lock);
    return !log.ticks.empty();
  }));
  monitor.Stop();
  std::lock_guard<std::mutex> hold(log.lock);
  EXPECT_GE(log.ticks[0] - started, plat::ms_to_ticks(uint64_t{kSeconds} * 1000));
}

// ------------------------------------------------------- keep-alive ------

// The watchdog runs; 500 us per tick: its period (3933 ticks) is about 2 s
// and a keep-alive comes every 1.5 s.
class KeepAlive : public PowerBoard {
 protected:
  uint32_t TickMicroseconds() const override { return 500; }
  bool WatchdogRuns() const override { return true; }
};

TEST_F(KeepAlive, HoldsTheWatchdogOffUntilItStops) {
  const uint64_t before = plat::bootloader_keep_alive_count();
  NV3318::CKeepAliveThread keepAlive;
  ASSERT_TRUE(keepAlive.Start());
  // Three keep-alives span two periods: longer than the watchdog's own.
  ASSERT_TRUE(WaitUntil([&] { return plat::bootloader_keep_alive_count() >= before + 3; }, 30));
  EXPECT_TRUE(Actions().empty()) << "the watchdog ran out while kept alive";
  keepAlive.Stop();
  ASSERT_TRUE(WaitForAction(30));
  ASSERT_EQ(1u, Actions().size());
  EXPECT_EQ(plat::PowerAction::kWatchdogReset, Actions()[0]);
}

// -------------------------------------------------- boot conditions ------

class BootConditions : public PowerBoard, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(BootConditions, AreTheBootLoadersWord) {
  plat::BootLoaderSetup setup;
  setup.boot_conditions = GetParam();
  plat::bootloader_install(setup);
  bootloader_service_init();
  board().poke(kWtcon, 0);
  EXPECT_EQ(GetParam(), GetBootConditions());
}

INSTANTIATE_TEST_SUITE_P(Words, BootConditions, ::testing::Values(0u, 1u, 2u, 3u),
                         nvtest::ByPrintout{});

TEST_F(PowerBoard, WithoutAServiceEntryTheBootIsAPowerOn) {
  plat::BootLoaderSetup setup;
  setup.service_entry = false;
  setup.boot_conditions = 3;
  plat::bootloader_install(setup);
  bootloader_service_init();
  board().poke(kWtcon, 0);
  EXPECT_EQ(0u, GetBootConditions());
}

// ---------------------------------------------------- power actions ------

struct sActionCase {
  uint32_t action;
  plat::PowerAction effect;
  const char* line;
};

void PrintTo(const sActionCase& c, std::ostream* os) { *os << "action " << c.action; }

class PowerAction : public PowerBoard, public ::testing::WithParamInterface<sActionCase> {};

TEST_P(PowerAction, TakesEffectAndSuspendsTheCaller) {
  const sActionCase& c = GetParam();
  SuspendedCall call([&c] { PerformPowerAction(c.action); });
  ASSERT_TRUE(WaitForAction());
  EXPECT_TRUE(call.Running()) << "the caller is suspended";
  ASSERT_TRUE(call.Finish([] { return true; }));
  ASSERT_EQ(1u, Actions().size());
  EXPECT_EQ(c.effect, Actions()[0]);
  EXPECT_TRUE(powertest::LogHolds(c.line));
}

INSTANTIATE_TEST_SUITE_P(
    Actions, PowerAction,
    ::testing::Values(sActionCase{0, plat::PowerAction::kPowerOff, "Switching Power Off...\n"},
                      sActionCase{1, plat::PowerAction::kReset, "Resetting...\n"},
                      sActionCase{2, plat::PowerAction::kUpgradeMode, "Entering DFU mode...\n"},
                      sActionCase{7, plat::PowerAction::kUpgradeMode, "CNV3318Power::Panic !!!\n"}),
    nvtest::ByPrintout{});

// -------------------------------------------------------------- panic ----

std::string HostFile(const std::string& firmwarePath) {
  std::ifstream in(plat::fs::instance() + firmwarePath);
  std::ostringstream text;
  text << in.rdbuf();
  return in ? text.str() : "<missing>";
}

struct sPanicCase {
  const char* name;
  bool userDirectory;  // "/yaffs/user" exists (with an older, longer log)
};

void PrintTo(const sPanicCase& c, std::ostream* os) { *os << c.name; }

class Panic : public PowerBoard, public ::testing::WithParamInterface<sPanicCase> {};

TEST_P(Panic, ReplacesTheDebugLogUnmountsAndAsksForTheUpgradeMode) {
  if (GetParam().userDirectory) {
    ASSERT_EQ(0, plat::fs::mkdir("/yaffs/user"));
    const std::string old(8000, 'o');
    ASSERT_EQ(0, WriteTextToFile("/yaffs/user/DebugLog.txt", old.c_str()));
  }
  Logger.Printf("a line before the panic\n");
  SuspendedCall call([] { NV3318::CNV3318Power::Panic(); });
  ASSERT_TRUE(WaitForAction());
  EXPECT_TRUE(call.Running()) << "the panicking thread is suspended";
  ASSERT_TRUE(call.Finish([] { return true; }));
  ASSERT_EQ(1u, Actions().size());
  EXPECT_EQ(plat::PowerAction::kUpgradeMode, Actions()[0]);
  EXPECT_FALSE(plat::fs::is_mounted("/yaffs"));
  EXPECT_FALSE(plat::fs::is_mounted("/romfs"));

  const std::string written = HostFile("/yaffs/user/DebugLog.txt");
  EXPECT_NE(std::string::npos, written.find("a line before the panic\n"));
  EXPECT_NE(std::string::npos, written.find("CNV3318Power::Panic !!!\n"));
  EXPECT_EQ(std::string::npos, written.find(std::string(100, 'o'))) << "replaced, not appended";
}

INSTANTIATE_TEST_SUITE_P(Flash, Panic,
                         ::testing::Values(sPanicCase{"older_log", true},
                                           sPanicCase{"rebuilt_flash", false}),
                         [](const ::testing::TestParamInfo<sPanicCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
