// C4882Device_test.cpp - the public device classes: settings records and
// their validation, buffer records, event kinds, and the behaviours the
// engine guarantees to an application (UNTERMINATED never leaves the device
// deaf, a busy observer holds the bus, a callback may disable its device).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "CEchoDevice.h"
#include "EngineTestSupport.h"
#include "engine/core/C4882DeviceBuffer.h"
#include "engine/core/CEventObserver.h"
#include "engine/core/CUsbDevice.h"

namespace {

// ------------------------------------------------------- settings records ---

struct sNameCase {
  // Becomes the last part of the test's name through the generator at the end of the
  // instantiation, so it must be unique and hold nothing but letters, digits and underscores.
  const char* name;
  const char* text;  // null: no name
  uint32_t status;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure
// message; without it the record would be shown as raw bytes.
void PrintTo(const sNameCase& c, std::ostream* os) { *os << c.name; }

class DeviceName : public ::testing::TestWithParam<sNameCase> {};

// Both sides of the upper bound are tried: "inst0123456789a" has 4 + 10 + 1 = 15 characters and is
// taken, one more is refused. An empty name and a null pointer are both refused, but with
// different statuses.
TEST_P(DeviceName, SetDeviceNameAcceptsOneToFifteenCharacters) {
  CTcpIpDevice::SDeviceSettings settings;
  uint32_t status = 0;
  settings.SetDeviceName(0, GetParam().text, &status);
  EXPECT_EQ(GetParam().status, status);
  if (status == 0) {
    EXPECT_STREQ(GetParam().text, settings.deviceName);
    EXPECT_EQ(1, settings.nameGiven);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, DeviceName,
    ::testing::Values(sNameCase{"Fifteen", "inst0123456789a", 0},
                      sNameCase{"Sixteen", "inst0123456789ab", kMxSettingsFieldRefused},
                      sNameCase{"Empty", "", kMxSettingsFieldRefused},
                      sNameCase{"Null", nullptr, kMxBufferInvalid}),
    [](const ::testing::TestParamInfo<sNameCase>& info) { return info.param.name; });

TEST(UsbSettings, RecordDefaultsAndFieldRanges) {
  CUsbDevice::SDeviceSettings settings;
  EXPECT_EQ(680u, settings.recordSize);
  EXPECT_EQ(0, settings.complete) << "the three identifiers start invalid";
  uint32_t status = 0;
  settings.SetId(0, 0x3923, &status);
  settings.SetId(1, 0x7166, &status);
  settings.SetId(2, 0x0100, &status);
  EXPECT_EQ(1, settings.complete);
  // Each row is tried on the same record. Field 1 stops at 250, field 0 takes 255 but not 0, field
  // 2 takes 255, and field 3 is refused even with the small value 1.
  const struct {
    uint32_t field, value, status;
  } bytes[] = {
      {1, 250, 0}, {1, 251, kMxSettingsFieldRefused}, {0, 0, kMxSettingsFieldRefused}, {0, 255, 0},
      {2, 255, 0}, {3, 1, kMxSettingsFieldRefused}};
  for (const auto& row : bytes) {
    // Cleared for each row because the status word is passed in by the caller: a refusal left by
    // the row before must not be read as this row's result.
    status = 0;
    settings.SetByte(row.field, row.value, &status);
    EXPECT_EQ(row.status, status) << row.field << " " << row.value;
  }
  status = 0;
  // 0x10000 is the first value that no longer fits in 16 bits.
  settings.SetId(0, 0x10000, &status);
  EXPECT_EQ(kMxSettingsFieldRefused, status);
  status = 0;
  // The temporary string lives until the end of the full expression, so the pointer is valid for
  // the whole call. 126 characters are the longest accepted here.
  settings.SetString(0, std::string(126, 'm').c_str(), &status);
  EXPECT_EQ(0u, status);
  settings.SetString(0, std::string(127, 'm').c_str(), &status);
  EXPECT_EQ(kMxSettingsFieldRefused, status);
}

struct sUsbStringCase {
  const char* name;
  std::string manufacturer;
  std::string interfaceString;
  const char* serial;  // null: missing
  uint8_t maxPower;
  uint32_t status;
};

void PrintTo(const sUsbStringCase& c, std::ostream* os) { *os << c.name; }

// EngineTest is already a fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second ::testing::Test base.
class UsbEnable : public EngineTest, public ::testing::WithParamInterface<sUsbStringCase> {};

class CUsbTestDevice : public CUsbDevice {
 public:
  // Disables while the overrides below can still be called. Once this destructor has ended, a
  // virtual call would no longer reach this class. The status is ignored, since a refused Enable
  // leaves nothing to disable.
  ~CUsbTestDevice() override { Disable(); }

 protected:
  void InputEvent(int32_t, C4882DeviceBuffer*) override {}
  void OutputEvent(int32_t, C4882DeviceBuffer*) override {}
  void DeviceClear(uint32_t) override {}
};

TEST_P(UsbEnable, DescriptorStringsFollowTheRules) {
  const sUsbStringCase& c = GetParam();
  CUsbTestDevice device;
  const uint32_t status =
      device.Enable(0x3923, 0x7166, 0x0100, c.manufacturer.c_str(), "NV3318", c.serial, nullptr,
                    c.interfaceString.c_str(), c.maxPower, true, 0, false);
  EXPECT_EQ(c.status, status);
  // A refused Enable must also leave the device disabled, not half set up.
  EXPECT_EQ(c.status == 0, device.IsEnabled());
  if (status == 0) {
    const std::string settings = CFakePlugin::Factory(kMxPluginUsb)->Interface(0)->Settings();
    // Asserted, not just expected: the memcpy below reads sizeof record bytes from this string and
    // must not run past its end.
    ASSERT_EQ(680u, settings.size());
    CUsbDevice::SDeviceSettings record;
    std::memcpy(&record, settings.data(), sizeof record);
    EXPECT_EQ(0x3923, record.vendorId);
    EXPECT_STREQ(c.manufacturer.c_str(), record.manufacturer);
    EXPECT_EQ(c.maxPower, record.maxPower);
  }
}

// Each row departs from a plain set of arguments in one respect, so a wrong result points at one
// rule. The manufacturer is tried on both sides of its limit, 63 and 64 characters, and so is the
// power, 250 and 251. A missing serial number is refused like a malformed string.
INSTANTIATE_TEST_SUITE_P(
    Strings, UsbEnable,
    ::testing::Values(
        sUsbStringCase{"Manufacturer63", std::string(63, 'M'), "", "SN1", 50, 0},
        sUsbStringCase{"Manufacturer64", std::string(64, 'M'), "", "SN1", 50, kMxSettingsInvalid},
        sUsbStringCase{"Interface100", "Maker", std::string(100, 'i'), "SN1", 50, 0},
        sUsbStringCase{"Interface127", "Maker", std::string(127, 'i'), "SN1", 50,
                       kMxSettingsInvalid},
        sUsbStringCase{"LeadingBlank", " Maker", "", "SN1", 50, kMxSettingsInvalid},
        sUsbStringCase{"TrailingBlank", "Maker ", "", "SN1", 50, kMxSettingsInvalid},
        sUsbStringCase{"Colon", "Ma:ker", "", "SN1", 50, kMxSettingsInvalid},
        sUsbStringCase{"Question", "Maker?", "", "SN1", 50, kMxSettingsInvalid},
        sUsbStringCase{"ControlCharacter", "Ma\tker", "", "SN1", 50, kMxSettingsInvalid},
        sUsbStringCase{"MissingSerial", "Maker", "", nullptr, 50, kMxSettingsInvalid},
        sUsbStringCase{"Power250", "Maker", "", "SN1", 250, 0},
        sUsbStringCase{"Power251", "Maker", "", "SN1", 251, 0x54312}),
    [](const ::testing::TestParamInfo<sUsbStringCase>& info) { return info.param.name; });

TEST(C4882DeviceBuffer, SizeAndAlignmentRules) {
  const struct {
    uint32_t size;
    bool valid;
    uint32_t status;
  } rows[] = {{1, true, 0},
              {8, true, 0},
              {6, false, kMxBufferSizeInvalid},
              {0, false, kMxBufferSizeInvalid}};
  for (const auto& row : rows) {
    // No memory is handed in, yet a valid record must still offer data on a 4-byte boundary, which
    // the mask with 3 tests below. Size 6 is refused although it is smaller than the accepted 8.
    C4882DeviceBuffer record(row.size, nullptr);
    EXPECT_EQ(row.valid, record.IsValid()) << row.size;
    EXPECT_EQ(row.status, record.GetStatus()) << row.size;
    if (row.valid) {
      EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(record.GetData()) & 3);
    }
  }
  // The array itself starts at a multiple of 4, so memory + 1 is certain to be misaligned. Size 8
  // is valid by the rows above, which leaves alignment as the reason for the refusal.
  alignas(4) unsigned char memory[16];
  C4882DeviceBuffer unaligned(8, memory + 1);
  EXPECT_FALSE(unaligned.IsValid());
  EXPECT_EQ(kMxBufferNotAligned, unaligned.GetStatus());
  C4882DeviceBuffer given(8, memory);
  EXPECT_TRUE(given.IsValid());
  // Aligned memory from the caller is used in place, not copied.
  EXPECT_EQ(memory, given.GetData());
}

// The map is indexed directly by the engine's code and gives -1 for codes without a kind. The
// order is not the same on both sides: code 2 gives kind 3 and code 3 gives kind 2. Index 127 is
// read too, so the table needs at least 128 entries.
TEST(MxDeviceEventKindMap, KindsOfTheEngineCodes) {
  const struct {
    uint32_t code;
    int32_t kind;
  } rows[] = {{0, 0},  {1, 1},  {3, 2},  {2, 3},   {8, 0},   {16, 1}, {9, 2},
              {10, 3}, {40, 0}, {41, 1}, {42, 2},  {43, 3},  {48, 0}, {49, 1},
              {50, 2}, {53, 2}, {4, -1}, {24, -1}, {127, -1}};
  for (const auto& row : rows) EXPECT_EQ(row.kind, MxDeviceEventKindMap[row.code]) << row.code;
}

// ------------------------------------------------------ device operations ---

using PublicDevice = EngineTest;

TEST_F(PublicDevice, OperationsCheckTheirRecordsBeforeTheEngine) {
  CEchoDevice echo;
  C4882DeviceBuffer record(8, nullptr);
  EXPECT_EQ(kMxDeviceNotEnabled, echo.SetInputBuffer(&record));
  EXPECT_EQ(kMxDeviceNotEnabled, echo.Disable());
  ASSERT_EQ(0u, echo.Start(0, false));
  // Start has already put an input buffer in place, so a second one is refused. Before Start the
  // same call failed for another reason, the device not being enabled.
  EXPECT_EQ(kMxInputAlreadyInstalled, echo.SetInputBuffer(&record));
  record.SetLength(9);
  EXPECT_EQ(kMxBufferInvalid, echo.QueueResponse(&record, true)) << "length above the size";
  record.SetLength(0);
  EXPECT_EQ(kMxBufferInvalid, echo.QueueResponse(&record, true));
  EXPECT_EQ(kMxDeviceAlreadyEnabled, echo.Start(0, false));
  EXPECT_EQ(kMxNewMessageNotReceived, echo.QueryDetected()) << "no message to report a query in";
}

TEST_F(PublicDevice, EchoAnswersAQueryEndToEndThroughTheObserver) {
  CEchoDevice echo;
  // With true an observer thread delivers the events, so the test has to wait for them. Tests that
  // pass false deliver them in their own thread with PumpEvents.
  ASSERT_EQ(0u, echo.Start(0, true));
  CFakePhysicalInterface* bus = Vxi11()->Interface(0);
  ASSERT_EQ(11u, bus->Write("MEAS:FIELD?", true));
  ASSERT_TRUE(echo.WaitForEvents(1, 10000));
  // The observer has queued the answer; a read collects it.
  EXPECT_EQ("MEAS:FIELD?", bus->Read(100).bytes);
  // The count includes the input event already waited for, so 2 means that the output event has
  // arrived as well. Both indexes used below then exist.
  ASSERT_TRUE(echo.WaitForEvents(2, 10000));
  const std::vector<CEchoDevice::SEvent> events = echo.Events();
  EXPECT_EQ("input", events[0].what);
  EXPECT_EQ("output", events[1].what);
  EXPECT_EQ(0, events[1].kind);
}

// Lockout is folded away before repeats are dropped: remote gives 1, remote with lockout is again
// 1 and is skipped, local with lockout gives 0. Three bus actions therefore leave the list {1, 0}.
TEST_F(PublicDevice, RemoteLocalWithoutLockoutReportingFoldsAndSkipsRepeats) {
  CEchoDevice echo;
  ASSERT_EQ(0u, echo.EnableRemoteLocalEvent(0));
  ASSERT_EQ(0u, echo.Start(0, false));
  CFakePhysicalInterface* bus = Vxi11()->Interface(0);
  EXPECT_TRUE(bus->IsRemoteLocalEnabled());
  bus->RemoteLocal(kMxRemote);
  bus->RemoteLocal(kMxRemoteWithLockout);  // remote again: not reported
  bus->RemoteLocal(kMxLocalWithLockout);   // local
  echo.PumpEvents();
  std::vector<int32_t> kinds;
  for (const auto& e : echo.Events()) {
    if (e.what == "remote-local") kinds.push_back(e.kind);
  }
  EXPECT_EQ((std::vector<int32_t>{1, 0}), kinds);
}

// ---------------------------------------------------------- UNTERMINATED ---

struct sUnterminatedCase {
  const char* name;
  // An empty string means that nothing is written at all before the read.
  const char* partial;  // bytes of a message not yet ended when the read comes
  bool applicationAborts;
};

void PrintTo(const sUnterminatedCase& c, std::ostream* os) { *os << c.name; }

class Unterminated : public EngineTest, public ::testing::WithParamInterface<sUnterminatedCase> {};

// A read that finds no complete query must not leave the device deaf: the next
// message is received whether or not the application drops its response itself.
TEST_P(Unterminated, NextMessageIsStillReceived) {
  const sUnterminatedCase& c = GetParam();
  CEchoDevice echo;
  echo.SetCallsAbortResponse(c.applicationAborts);
  ASSERT_EQ(0u, echo.Start(0, false));
  CFakePhysicalInterface* bus = Vxi11()->Interface(0);
  const std::string partial = c.partial;
  if (!partial.empty()) {
    ASSERT_EQ(partial.size(), bus->WritePartial(partial));
  }
  // No response is queued, so this read cannot complete; it is what raises the UNTERMINATED event.
  EXPECT_FALSE(bus->Read(100).complete);
  echo.PumpEvents();
  const std::vector<CEchoDevice::SEvent> events = echo.Events();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ("input", events[0].what);
  EXPECT_EQ(2, events[0].kind) << "UNTERMINATED";
  // The bytes received so far come with the event: "*ID" for a message cut short, an empty string
  // when nothing was written.
  EXPECT_EQ(partial, events[0].data);
  // The condition must be gone once the callback has run, also when the application did not abort
  // its response. If it stayed set, the write below could be refused.
  EXPECT_FALSE(bus->GetDevice()->GetProtocolSnapshot().IsUnterminatedDetected());
  bus->AbandonRead();

  ASSERT_EQ(6u, bus->Write("*IDN?\n", true)) << "the device refuses the next message";
  echo.PumpEvents();
  EXPECT_EQ("*IDN?\n", bus->Read(100).bytes);
}

// Two by two: the read comes before any byte or in mid-message, and the application either aborts
// its response or leaves that to the engine.
INSTANTIATE_TEST_SUITE_P(
    Ways, Unterminated,
    ::testing::Values(sUnterminatedCase{"ReadWithNothingReceived", "", false},
                      sUnterminatedCase{"ReadInTheMiddleOfAMessage", "*ID", false},
                      sUnterminatedCase{"ReadWithNothingApplicationAborts", "", true},
                      sUnterminatedCase{"ReadInTheMiddleApplicationAborts", "*ID", true}),
    [](const ::testing::TestParamInfo<sUnterminatedCase>& info) { return info.param.name; });

// ------------------------------------------------ observer and flow control ---

TEST_F(PublicDevice, BlockedObserverHoldsTheBusUntilItCatchesUp) {
  CRawDevice app;
  // The 5 returns below as the number of queued events when the bus is held and as the ceiling of
  // the high water mark.
  app.Register({5});
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  int seen = 0;
  // Runs in the observer thread. The first event announces itself and then blocks there; wait_for
  // gives up the mutex meanwhile, so the test can set release. The time limit keeps the observer
  // from blocking for ever.
  app.SetOnEvent([&](const SSeenEvent&) {
    std::unique_lock<std::mutex> lock(mutex);
    if (++seen == 1) {
      changed.notify_all();
      changed.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
    }
    changed.notify_all();
  });
  uint32_t status = 0;
  app.Object()->EnableAsynchronousEventDispatching(&status);
  ASSERT_EQ(0u, status);
  CFakePhysicalInterface* bus = app.Fake();
  // The actions need a thread of their own, because one of them will block until the test releases
  // the observer. The argument alternates 1, 2, 1, 2, so no action repeats the one before it and
  // all 12 are expected as events.
  std::thread controller([&] {
    for (uint32_t i = 0; i < 12; ++i) bus->RemoteLocal(1 + i % 2);
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return seen == 1; }));
  }
  // From here the controller is stuck in a bus action and the observer in its callback, so the
  // queue count and the held flag read below hold still.
  ASSERT_TRUE(bus->WaitForBlockedBusAction(10000)) << "the bus was not held";
  auto device = app.Device();
  EXPECT_EQ(5u, device->GetQueuedEventCount());
  EXPECT_TRUE(device->IsDispatchingHeld());
  {
    // Set under the mutex so that the observer cannot miss it between testing its condition and
    // going to sleep.
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  // After the join all 12 actions have been made, but events may still be queued; hence the
  // further wait for seen to reach 12.
  controller.join();
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return seen == 12; }));
  }
  EXPECT_LE(device->GetQueueHighWater(), 5u);
  // Every hold was ended: a transport that counts holds lets the bus go again.
  EXPECT_EQ(0u, bus->HoldCount());
  EXPECT_LE(bus->MaxHoldDepth(), 2u);
  // Together with the zero hold count this shows holds and releases paired: none left over, and no
  // release without a hold.
  EXPECT_EQ(0u, bus->UnbalancedEnables());
}

// A callback that disables its own device runs in the observer thread: the
// observer must not join itself, and the interface object must outlive the callback.
class CSelfDisablingDevice : public CEchoDevice {
 public:
  ~CSelfDisablingDevice() override { Disable(); }
  // Cannot be confused with 0, the status of a successful Disable.
  static constexpr uint32_t kNotYet = 0xFFFFFFFF;
  // Atomic because the observer thread stores it while the test thread polls it.
  std::atomic<uint32_t> disableStatus{kNotYet};

 protected:
  void DeviceClear(uint32_t word) override {
    CEchoDevice::DeviceClear(word);
    // The store comes after Disable has returned, so any value other than kNotYet also tells that
    // the call did not hang.
    disableStatus.store(Disable());
  }
};

TEST_F(PublicDevice, CallbackMayDisableItsOwnDevice) {
  CSelfDisablingDevice device;
  ASSERT_EQ(0u, device.Start(0, true));
  Vxi11()->Interface(0)->DeviceClear();
  // Bounded wait: the callback has disabled the device and the retired
  // interface object has been deleted once its observer ended.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The order of the conditions matters: || calls the reaper only once the callback has stored its
  // status. The loop then goes on until no retired interface is left. If the deadline passes
  // first, the expectations below fail, not the loop.
  while ((device.disableStatus.load() == CSelfDisablingDevice::kNotYet ||
          MxDeviceReapRetiredInterfaces() != 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(0u, device.disableStatus.load());
  EXPECT_EQ(0u, MxDeviceOrphanCount());
  EXPECT_FALSE(device.IsEnabled());
  EXPECT_EQ(0u, Vxi11()->LiveInterfaces()) << "the interface went back to its factory";
}

// The engine's service objects go away while an application thread is
// working with its device: every call either works or is refused, none uses a
// freed object (run under ASan and TSan).
TEST_F(PublicDevice, ShutdownWhileTheApplicationWorksIsSafe) {
  CEchoDevice echo;
  ASSERT_EQ(0u, echo.Start(0, true));
  std::atomic<bool> go{true};
  std::atomic<uint32_t> calls{0};
  std::thread worker([&] {
    // The results are dropped because they change when the engine shuts down. The counter rises
    // only after all three calls have returned, so a rising count means that none of them is
    // stuck.
    while (go.load()) {
      echo.QueryDetected();
      echo.SetStatusByte(0x01);
      echo.IsInterfaceAvailable();
      calls.fetch_add(1);
    }
  });
  // Gives up silently after ten seconds; a shortfall is reported by the expectation on the count
  // after the join.
  auto waitForCalls = [&](uint32_t target) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (calls.load() < target && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  };
  // Makes sure that the worker is in full swing before the shutdown starts.
  waitForCalls(100);
  ASSERT_EQ(0, MxDeviceShutdownEngine());
  // Read after the shutdown has returned, so the further rounds run against an engine that is
  // gone. With 140 rounds here the worker must reach 240.
  const uint32_t afterShutdown = calls.load();
  waitForCalls(afterShutdown + 100);
  go.store(false);
  worker.join();
  EXPECT_GE(calls.load(), afterShutdown + 100) << "the application thread got stuck";
  EXPECT_FALSE(echo.IsInterfaceAvailable());
  EXPECT_EQ(kMxDeviceNotEnabled, echo.QueryDetected());
  // The device object still counts as something to disable: this first Disable succeeds, although
  // QueryDetected is already refused as not enabled.
  EXPECT_EQ(0u, echo.Disable());
}

// Destroying an observer that nobody stopped first must not wait for ever.
TEST_F(PublicDevice, ObserverDestroyedWithoutStopEndsItsThread) {
  CRawDevice app;
  // Held by a plain pointer because the thread below takes over the deletion.
  auto* observer = new CEventObserver(static_cast<CFunctionCallInterface*>(app.Object()));
  uint32_t status = 0;
  observer->StartDispatching(&status);
  ASSERT_EQ(0u, status);
  // Deleted in a thread of its own so that a hang fails the test instead of
  // blocking the run.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> deleted = done->get_future();
  // The detached thread shares ownership of the promise: if the wait below times out and the test
  // returns, a late set_value still finds a living object.
  std::thread([observer, done] {
    delete observer;
    done->set_value();
  }).detach();
  ASSERT_EQ(std::future_status::ready, deleted.wait_for(std::chrono::seconds(10)))
      << "the destructor joined a thread that was never told to stop";
}

}  // namespace
