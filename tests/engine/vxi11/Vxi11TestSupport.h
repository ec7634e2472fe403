// Vxi11TestSupport.h - the device side of the VXI-11 transport under test
// with the real engine core: a plug-in object that brings up the link table
// and the interface manager as plug-in 1, a double of a core-channel
// connection, a client of one link, and a fixture with an echo device on
// inst0.
//
// Context: the test thread and the threads a test starts. Depends on:
// engine/vxi11, engine/core, tests/support/engine (CEchoDevice).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "CEchoDevice.h"
#include "TestWatchdog.h"
#include "engine/core/MxDevice.h"
#include "engine/core/MxDevicePlugin.h"
#include "engine/core/MxDeviceStatus.h"
#include "engine/os/OSStatus.h"
#include "engine/vxi11/device/CVxi11Connection.h"
#include "engine/vxi11/device/CVxi11LinkManager.h"
#include "engine/vxi11/device/CVxi11PhysicalInterface.h"
#include "engine/vxi11/device/CVxi11PhysicalInterfaceManager.h"
#include "engine/vxi11/device/Vxi11DeviceStatus.h"
#include "platform/kernel.h"

namespace vxi11test {

using namespace std::chrono_literals;

constexpr uint32_t kLong = 10000;  // ms: an I/O or lock time-out that must not run out

// The VXI-11 plug-in as the tests need it: the link table and the interface
// manager, the manager registered as the factory of plug-in 1.
class CVxi11TestPlugin : public CMxDevicePlugin {
 public:
  ~CVxi11TestPlugin() override { Destroy(); }
  void Create(uint32_t* status) override {
    uint32_t createStatus = 0;
    m_links = new (std::nothrow) CVxi11LinkManager(&createStatus);
    m_interfaces = new (std::nothrow) CVxi11PhysicalInterfaceManager(&createStatus);
    if (m_links == nullptr || m_interfaces == nullptr || createStatus != 0) {
      Destroy();
      *status = kOSStatusNoResources;
      return;
    }
    MxDeviceRegisterPlugin(kMxPluginVxi11, kMxInternalVersion, m_interfaces, &createStatus);
    if (createStatus != 0) {
      Destroy();
      *status = kOSStatusFailed;
      return;
    }
    m_registered = true;
    *status = kOSStatusSuccess;
  }
  // As the plug-in's teardown: unregistered first, then the interfaces (the
  // devices learn the plug-in is gone), then the link table.
  void Destroy() override {
    if (m_registered) MxDeviceUnregisterPlugin(kMxPluginVxi11);
    m_registered = false;
    delete m_interfaces;
    m_interfaces = nullptr;
    delete m_links;
    m_links = nullptr;
  }
  void BroadcastEvent(uint32_t code) override {
    if (m_interfaces != nullptr) m_interfaces->PostEventToAll(code);
  }

  static void Install() {
    MxDeviceSetPluginMaker(kMxPluginVxi11, [] {
      return static_cast<CMxDevicePlugin*>(new (std::nothrow) CVxi11TestPlugin);
    });
  }

 private:
  CVxi11LinkManager* m_links = nullptr;
  CVxi11PhysicalInterfaceManager* m_interfaces = nullptr;
  bool m_registered = false;
};

// A core-channel connection as the device side sees it: records the
// service requests and device_readstb replies sent to it; its service
// request send can be made to stall until the test lets it go.
class CConnectionDouble : public CVxi11Connection {
 public:
  struct SReadStbReply {
    std::array<uint8_t, 4> xid{};
    uint8_t statusByte = 0;
    uint32_t status = 0;
  };

  explicit CConnectionDouble(std::atomic<int>* sequence = nullptr) : m_sequence(sequence) {}

  void SendServiceRequest(uint32_t handleLength, const uint8_t* handle, uint32_t* status) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_serviceRequests.emplace_back(reinterpret_cast<const char*>(handle), handleLength);
    ++m_sendsStarted;
    m_changed.notify_all();
    // A client that does not take the call stalls the send in its socket.
    plat::OutsideWait inSocket;
    m_changed.wait(lock, [&] { return !m_stall; });
    if (m_sequence != nullptr) m_sendEndedAt = ++*m_sequence;
    (void)status;
  }
  void SendReadStbReply(const uint8_t xid[4], uint8_t statusByte, uint32_t engineStatus,
                        uint32_t* status) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    SReadStbReply reply;
    for (int i = 0; i < 4; ++i) reply.xid[static_cast<size_t>(i)] = xid[i];
    reply.statusByte = statusByte;
    reply.status = engineStatus;
    m_replies.push_back(reply);
    m_changed.notify_all();
    (void)status;
  }

  void Stall(bool stall) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stall = stall;
    m_changed.notify_all();
  }
  bool WaitForSendsStarted(uint32_t count, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return m_sendsStarted >= count; });
  }
  std::vector<std::string> ServiceRequests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_serviceRequests;
  }
  std::vector<SReadStbReply> Replies() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_replies;
  }
  int SendEndedAt() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sendEndedAt;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_stall = false;
  uint32_t m_sendsStarted = 0;
  std::vector<std::string> m_serviceRequests;
  std::vector<SReadStbReply> m_replies;
  std::atomic<int>* m_sequence;
  int m_sendEndedAt = 0;
};

// One link of a connection, its calls returning their status.
class CTestLink {
 public:
  struct SWrite {
    uint32_t status = 0;
    uint32_t accepted = 0;
  };
  struct SRead {
    uint32_t status = 0;
    std::string data;
    uint32_t reason = 0;
  };

  CTestLink() = default;
  CTestLink(CVxi11Connection* connection, uint32_t lid) : m_connection(connection), m_lid(lid) {}

  // create_link on `connection`; lid() is 0 and `*status` tells why when it fails.
  static CTestLink Create(CVxi11Connection* connection, const char* name = "inst0",
                          uint32_t* status = nullptr, bool lockDevice = false,
                          uint32_t lockTimeout = 0) {
    uint32_t own = 0;
    uint32_t* st = status != nullptr ? status : &own;
    *st = 0;
    const uint32_t lid = Links()->CreateLink(connection, lockDevice, lockTimeout, name, st);
    return CTestLink(connection, lid);
  }
  static CVxi11LinkManager* Links() { return CVxi11LinkManager::Instance(); }

  uint32_t lid() const { return m_lid; }
  CVxi11Connection* connection() const { return m_connection; }

  SWrite Write(const std::string& data, bool end = true, uint32_t ioTimeout = kLong,
               bool waitlock = false, uint32_t lockTimeout = 0) const {
    SWrite result;
    result.accepted =
        Links()->DeviceWrite(m_connection, m_lid, waitlock, lockTimeout, end, ioTimeout,
                             static_cast<uint32_t>(data.size()),
                             reinterpret_cast<const uint8_t*>(data.data()), &result.status);
    return result;
  }
  SRead Read(uint32_t request, uint32_t ioTimeout = kLong, bool termChrSet = false,
             uint8_t termChar = '\n', bool waitlock = false, uint32_t lockTimeout = 0) const {
    SRead result;
    std::string buffer(request, '\0');
    const uint32_t count = Links()->DeviceRead(
        m_connection, m_lid, waitlock, lockTimeout, termChrSet, termChar, ioTimeout, request,
        reinterpret_cast<uint8_t*>(buffer.data()), &result.reason, &result.status);
    result.data = buffer.substr(0, count);
    return result;
  }
  uint32_t ReadStb(uint32_t ioTimeout, uint8_t xidByte = 1) const {
    const uint8_t xid[4] = {0, 0, 0, xidByte};
    uint32_t status = 0;
    Links()->DeviceReadStb(m_connection, xid, m_lid, false, 0, ioTimeout, &status);
    return status;
  }
  uint32_t Trigger(uint32_t ioTimeout = kLong, bool waitlock = false,
                   uint32_t lockTimeout = 0) const {
    uint32_t status = 0;
    Links()->DeviceTrigger(m_connection, m_lid, waitlock, lockTimeout, ioTimeout, &status);
    return status;
  }
  uint32_t Clear(uint32_t ioTimeout = kLong) const {
    uint32_t status = 0;
    Links()->DeviceClear(m_connection, m_lid, false, 0, ioTimeout, &status);
    return status;
  }
  uint32_t Remote(uint32_t ioTimeout = kLong) const {
    uint32_t status = 0;
    Links()->DeviceRemote(m_connection, m_lid, false, 0, ioTimeout, &status);
    return status;
  }
  uint32_t Local(uint32_t ioTimeout = kLong) const {
    uint32_t status = 0;
    Links()->DeviceLocal(m_connection, m_lid, false, 0, ioTimeout, &status);
    return status;
  }
  uint32_t Lock(bool waitlock = false, uint32_t lockTimeout = 0) const {
    uint32_t status = 0;
    Links()->DeviceLock(m_connection, m_lid, waitlock, lockTimeout, &status);
    return status;
  }
  uint32_t Unlock() const {
    uint32_t status = 0;
    Links()->DeviceUnlock(m_connection, m_lid, &status);
    return status;
  }
  uint32_t Abort() const {
    uint32_t status = 0;
    Links()->DeviceAbort(m_connection, m_lid, &status);
    return status;
  }
  uint32_t EnableSrq(bool enable, const std::string& handle) const {
    uint32_t status = 0;
    Links()->DeviceEnableSrq(m_connection, m_lid, enable, static_cast<uint32_t>(handle.size()),
                             reinterpret_cast<const uint8_t*>(handle.data()), &status);
    return status;
  }
  uint32_t Destroy() const {
    uint32_t status = 0;
    Links()->DestroyLink(m_connection, m_lid, &status);
    return status;
  }

 private:
  CVxi11Connection* m_connection = nullptr;
  uint32_t m_lid = 0;
};

// The engine with the VXI-11 plug-in up and an echo device enabled on inst0
// (asynchronous: its callbacks run in the engine's observer thread). Audits
// that no engine thread is left behind.
class Vxi11DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::thread_self();
    m_threads = plat::thread_count();
    CVxi11TestPlugin::Install();
    ASSERT_EQ(0, MxDeviceInitializeEngine());
    ASSERT_EQ(0, MxDeviceCreateVxi11Plugin());
    m_echo = std::make_unique<CEchoDevice>(16384);
    ASSERT_EQ(0u, m_echo->Start(0, true));
  }
  void TearDown() override {
    m_echo.reset();
    MxDeviceShutdownEngine();
    CVxi11LinkManager::SetRandomSource(nullptr);
    EXPECT_EQ(m_threads, plat::thread_count()) << "engine threads left running";
  }

  static CVxi11PhysicalInterface* Interface(const char* name = "inst0") {
    CVxi11PhysicalInterfaceManager* manager = CVxi11PhysicalInterfaceManager::Instance();
    return manager != nullptr ? manager->Find(name) : nullptr;
  }
  static CVxi11LinkManager* Links() { return CVxi11LinkManager::Instance(); }
  // The echo device has run its callbacks for `count` events.
  bool EchoSaw(size_t count) { return m_echo->WaitForEvents(count, 5000); }

  std::unique_ptr<CEchoDevice> m_echo;
  CWatchdog m_watchdog{std::chrono::seconds(120), "vxi11 device test"};

 private:
  size_t m_threads = 0;
};

}  // namespace vxi11test
