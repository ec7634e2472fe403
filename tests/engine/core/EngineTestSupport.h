// EngineTestSupport.h - fixture and a handle-level test application for the
// engine scenarios: the engine brought up with the fake plug-ins 1 and 2, a
// device whose callbacks record every event and run in the test's thread,
// and a watchdog for the concurrency runs.
//
// Context: the test thread. Depends on: engine/core, tests/support/engine fakes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CFakePhysicalInterfaceFactory.h"
#include "TestWatchdog.h"
#include "engine/core/CFunctionCallInterface.h"
#include "engine/core/CMxDevice.h"
#include "engine/core/CMxDeviceInterface.h"
#include "engine/core/CMxDeviceTable.h"
#include "engine/core/CTcpIpDevice.h"
#include "engine/core/MxDevice.h"
#include "engine/core/MxDeviceStatus.h"
#include "platform/kernel.h"

// One event as the recording callbacks saw it.
struct SSeenEvent {
  uint32_t code;
  uint32_t count;
  void* buffer;
};

// Engine up with both fake plug-ins; audits threads and interface objects.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::thread_self();
    m_threads = plat::thread_count();
    InstallFakePlugins();
    ASSERT_EQ(0, MxDeviceInitializeEngine());
    ASSERT_EQ(0, MxDeviceCreateVxi11Plugin());
    ASSERT_EQ(0, MxDeviceCreateUsbPlugin());
  }
  void TearDown() override {
    MxDeviceShutdownEngine();
    EXPECT_EQ(0u, MxDeviceOrphanCount()) << "interface objects left behind";
    EXPECT_EQ(m_threads, plat::thread_count()) << "engine threads left running";
  }
  static CFakePhysicalInterfaceFactory* Vxi11() { return CFakePlugin::Factory(kMxPluginVxi11); }

 private:
  size_t m_threads = 0;
};

// A device at handle level: interface object, recording callbacks, TCP/IP
// settings; events run when the test pumps them.
class CRawDevice {
 public:
  static constexpr uint32_t kAllCategories[] = {0, 1, 2, 3, 4, 5, 6, 7};

  explicit CRawDevice(uint32_t interfaceNumber = 0, bool open = true) {
    SMxPluginDescriptor descriptor;
    descriptor.pluginId = kMxPluginVxi11;
    uint32_t status = 0;
    m_object =
        MxDeviceCreateInterface(kMxApplicationVersion, &descriptor, interfaceNumber, &status);
    m_status = status;
    if (m_object == nullptr) return;
    m_fake = CFakePlugin::Factory(kMxPluginVxi11)->Interface(interfaceNumber);
    if (open) Open();
  }
  ~CRawDevice() {
    if (m_object != nullptr) {
      uint32_t status = 0;
      m_object->Close(&status);
      status = 0;
      MxDeviceReleaseInterface(m_object, &status);
    }
  }
  CRawDevice(const CRawDevice&) = delete;
  CRawDevice& operator=(const CRawDevice&) = delete;

  uint32_t Open() {
    CTcpIpDevice::SDeviceSettings settings;
    uint32_t status = 0;
    m_object->Open(&settings, &status);
    return status;
  }
  // Registers the recording callback for the categories.
  uint32_t Register(std::initializer_list<uint32_t> categories) {
    uint32_t status = 0;
    for (uint32_t category : categories) {
      m_object->RegisterEventCallback(category, &CRawDevice::Callback, this, &status);
    }
    return status;
  }
  // Runs every queued event here; returns what ran.
  std::vector<SSeenEvent> Pump() {
    std::vector<SSeenEvent> before = Seen();
    for (;;) {
      SMxDeviceEvent record;
      uint32_t status = 0;
      m_object->WaitForEvent(false, &record, &status);
      if (status != 0) break;
      m_object->DispatchEvent(&record, &status);
    }
    std::vector<SSeenEvent> all = Seen();
    return std::vector<SSeenEvent>(all.begin() + static_cast<long>(before.size()), all.end());
  }
  // Codes of the events a pump ran.
  std::vector<uint32_t> PumpCodes() {
    std::vector<uint32_t> codes;
    for (const SSeenEvent& e : Pump()) codes.push_back(e.code);
    return codes;
  }
  std::vector<SSeenEvent> Seen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seen;
  }
  // Operations by name, each returning the internal status.
  uint32_t SetInput(void* data, uint32_t size) {
    uint32_t status = 0;
    m_object->SetInputBuffer(data, size, &status);
    return status;
  }
  uint32_t Queue(const void* data, uint32_t length, bool end = true) {
    uint32_t status = 0;
    m_object->QueueResponse(data, length, end, &status);
    return status;
  }
  template <typename Op>
  uint32_t Call(Op op) {
    uint32_t status = 0;
    (m_object->*op)(&status);
    return status;
  }
  CMessageExchangeProtocol Mep() {
    uint32_t status = 0;
    auto device = MxDeviceFind(Handle(), &status);
    return device ? device->GetProtocolSnapshot() : CMessageExchangeProtocol();
  }
  std::shared_ptr<CMxDevice> Device() {
    uint32_t status = 0;
    return MxDeviceFind(Handle(), &status);
  }
  int32_t Handle() const { return static_cast<CFunctionCallInterface*>(m_object)->GetHandle(); }
  CMxDeviceInterface* Object() const { return m_object; }
  CFakePhysicalInterface* Fake() const { return m_fake; }
  uint32_t CreationStatus() const { return m_status; }
  // Runs after each recorded event, inside the callback.
  void SetOnEvent(std::function<void(const SSeenEvent&)> hook) { m_hook = std::move(hook); }

 private:
  static uint32_t Callback(uint32_t code, uint32_t count, void* context, void* buffer) {
    CRawDevice* self = static_cast<CRawDevice*>(context);
    SSeenEvent seen{code, count, buffer};
    {
      std::lock_guard<std::mutex> lock(self->m_mutex);
      self->m_seen.push_back(seen);
    }
    if (self->m_hook) self->m_hook(seen);
    return 0;
  }

  CMxDeviceInterface* m_object = nullptr;
  CFakePhysicalInterface* m_fake = nullptr;
  uint32_t m_status = 0;
  std::mutex m_mutex;
  std::vector<SSeenEvent> m_seen;
  std::function<void(const SSeenEvent&)> m_hook;
};
