// CFakePhysicalInterfaceFactory.cpp - fake interfaces' factory and plug-ins.
//
// Context: engine and test threads. Depends on: CFakePhysicalInterface, MxDevice.
#include "CFakePhysicalInterfaceFactory.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "engine/core/MxDevice.h"
#include "engine/core/MxDeviceStatus.h"
#include "engine/os/OSStatus.h"

namespace {
std::atomic<CFakePhysicalInterfaceFactory*> g_factories[3];
std::atomic<bool> g_failNextCreate[3];
constexpr auto kKeepLimit = std::chrono::seconds(10);
}  // namespace

// A controller's call may still keep an interface of the factory (the plug-in
// ends right after the application gave the interface back): the factory,
// and the interface with it, end once the call has let go.
CFakePhysicalInterfaceFactory::~CFakePhysicalInterfaceFactory() {
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_keptReleased.wait_for(lock, kKeepLimit, [&] { return m_kept.empty(); })) {
      std::fprintf(stderr, "fake factory: an interface stayed kept for 10 s\n");
      std::abort();
    }
  }
  for (CFakePhysicalInterface* fake : m_interfaces) delete fake;
  for (CFakePhysicalInterface* fake : m_givenBackWhileKept) delete fake;
}

CPhysicalInterface* CFakePhysicalInterfaceFactory::CreateInterface(const SMxPluginDescriptor*,
                                                                   uint32_t interfaceNumber,
                                                                   uint32_t* status) {
  if (*status != 0) return nullptr;
  std::lock_guard<std::mutex> lock(m_mutex);
  CFakePhysicalInterface* fake =
      new (std::nothrow) CFakePhysicalInterface(interfaceNumber, m_pluginId, status);
  if (fake == nullptr) {
    *status = kMxNoMemory;
    return nullptr;
  }
  if (*status != 0) {
    delete fake;
    return nullptr;
  }
  fake->SetChunkSizes(m_inputChunk, m_outputChunk);
  m_interfaces.push_back(fake);
  ++m_created;
  return fake;
}

void CFakePhysicalInterfaceFactory::ReleaseInterface(CPhysicalInterface* physicalInterface,
                                                     uint32_t* status) {
  if (*status != 0) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto it = m_interfaces.begin(); it != m_interfaces.end(); ++it) {
    if (*it == physicalInterface) {
      CFakePhysicalInterface* fake = *it;
      m_interfaces.erase(it);
      if (std::find(m_kept.begin(), m_kept.end(), fake) != m_kept.end()) {
        // A plug-in thread is posting to it: it goes when that event has left.
        fake->Retire();
        m_givenBackWhileKept.push_back(fake);
      } else {
        delete fake;
      }
      return;
    }
  }
  *status = kMxNoDevice;
}

CFakePhysicalInterface* CFakePhysicalInterfaceFactory::Interface(uint32_t interfaceNumber) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto it = m_interfaces.rbegin(); it != m_interfaces.rend(); ++it) {
    if ((*it)->GetInterfaceNumber() == interfaceNumber) return *it;
  }
  return nullptr;
}

uint32_t CFakePhysicalInterfaceFactory::LiveInterfaces() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return static_cast<uint32_t>(m_interfaces.size());
}

uint32_t CFakePhysicalInterfaceFactory::Created() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_created;
}

void CFakePhysicalInterfaceFactory::SetChunkSizes(uint32_t input, uint32_t output) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_inputChunk = input;
  m_outputChunk = output;
}

// Takes every interface out of the factory first, so that whatever still
// reaches ReleaseInterface cannot delete one while its event runs; then tells
// each device and deletes the interface, as a plug-in does after 52 (one a
// controller's call keeps is retired, and goes when the call lets go).
void CFakePhysicalInterfaceFactory::AnnounceGone() {
  std::vector<CFakePhysicalInterface*> interfaces;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    interfaces.swap(m_interfaces);
  }
  for (CFakePhysicalInterface* fake : interfaces) {
    fake->PostBusEvent(kMxBusPluginGone);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (std::find(m_kept.begin(), m_kept.end(), fake) != m_kept.end()) {
      fake->Retire();
      m_givenBackWhileKept.push_back(fake);
    } else {
      delete fake;
    }
  }
}

// Keeps every live interface (under the factory mutex) before it posts to
// them, so that an application that gives one back meanwhile cannot delete it
// while its event runs; those given back are deleted afterwards.
void CFakePhysicalInterfaceFactory::PostToEvery(uint32_t code) {
  std::vector<CFakePhysicalInterface*> targets;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    targets = m_interfaces;
    m_kept.insert(m_kept.end(), targets.begin(), targets.end());
  }
  for (CFakePhysicalInterface* fake : targets) fake->PostBusEvent(code);
  for (CFakePhysicalInterface* fake : targets) Unkeep(fake);
}

bool CFakePhysicalInterfaceFactory::Keep(CFakePhysicalInterface* fake) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (std::find(m_interfaces.begin(), m_interfaces.end(), fake) == m_interfaces.end()) {
    return false;
  }
  m_kept.push_back(fake);
  return true;
}

void CFakePhysicalInterfaceFactory::Unkeep(CFakePhysicalInterface* fake) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_kept.erase(std::find(m_kept.begin(), m_kept.end(), fake));
    // Under the lock: the factory's destructor may be waiting for this.
    m_keptReleased.notify_all();
    if (std::find(m_kept.begin(), m_kept.end(), fake) != m_kept.end()) return;
    auto it = std::find(m_givenBackWhileKept.begin(), m_givenBackWhileKept.end(), fake);
    if (it == m_givenBackWhileKept.end()) return;
    m_givenBackWhileKept.erase(it);
  }
  delete fake;
}

// ------------------------------------------------------------- plug-in ----

CFakePlugin::~CFakePlugin() { Destroy(); }

void CFakePlugin::Create(uint32_t* status) {
  if (m_factory != nullptr || g_failNextCreate[m_pluginId].exchange(false)) {
    *status = kOSStatusFailed;
    return;
  }
  m_factory = new (std::nothrow) CFakePhysicalInterfaceFactory(m_pluginId);
  if (m_factory == nullptr) {
    *status = kOSStatusNoResources;
    return;
  }
  uint32_t registerStatus = 0;
  MxDeviceRegisterPlugin(m_pluginId, kMxInternalVersion, m_factory, &registerStatus);
  if (registerStatus != 0) {
    delete m_factory;
    m_factory = nullptr;
    *status = kOSStatusFailed;
    return;
  }
  g_factories[m_pluginId].store(m_factory);
  *status = kOSStatusSuccess;
}

void CFakePlugin::Destroy() {
  if (m_factory == nullptr) return;
  MxDeviceUnregisterPlugin(m_pluginId);
  g_factories[m_pluginId].store(nullptr);
  m_factory->AnnounceGone();
  delete m_factory;
  m_factory = nullptr;
}

// The factory keeps each interface while its event runs (an application may
// give one back meanwhile).
void CFakePlugin::BroadcastEvent(uint32_t code) {
  if (m_factory != nullptr) m_factory->PostToEvery(code);
}

CFakePhysicalInterfaceFactory* CFakePlugin::Factory(uint32_t pluginId) {
  return pluginId < 3 ? g_factories[pluginId].load() : nullptr;
}

void CFakePlugin::FailNextCreate(uint32_t pluginId) {
  if (pluginId < 3) g_failNextCreate[pluginId].store(true);
}

namespace {
CMxDevicePlugin* MakeFakeVxi11() { return new (std::nothrow) CFakePlugin(kMxPluginVxi11); }
CMxDevicePlugin* MakeFakeUsb() { return new (std::nothrow) CFakePlugin(kMxPluginUsb); }
}  // namespace

void InstallFakePlugins() {
  MxDeviceSetPluginMaker(kMxPluginVxi11, &MakeFakeVxi11);
  MxDeviceSetPluginMaker(kMxPluginUsb, &MakeFakeUsb);
}
