// CVxi11PhysicalInterfaceManager.cpp - creation, naming, release and
// teardown of the VXI-11 physical interfaces.
//
// Context: see the header. Depends on: CVxi11PhysicalInterface,
// CTernarySearchTree, CTcpIpDevice, COSMutex.
#include "engine/vxi11/device/CVxi11PhysicalInterfaceManager.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "engine/core/CTcpIpDevice.h"
#include "engine/core/MxDevicePlugin.h"
#include "engine/core/MxDeviceStatus.h"
#include "engine/vxi11/device/CVxi11PhysicalInterface.h"
#include "engine/vxi11/device/Vxi11DeviceStatus.h"

namespace {
std::atomic<CVxi11PhysicalInterfaceManager*> g_physicalInterfaceManager{nullptr};
}  // namespace

CVxi11PhysicalInterfaceManager* CVxi11PhysicalInterfaceManager::Instance() {
  return g_physicalInterfaceManager.load();
}

CVxi11PhysicalInterfaceManager::CVxi11PhysicalInterfaceManager(uint32_t* status) {
  m_mutex.Initialize();
  if (m_mutex.InitializationFailed()) {
    if (*status == 0) *status = kMxNoMemory;
    return;
  }
  m_ready = true;
  g_physicalInterfaceManager.store(this);
}

// The plug-in is going: each device learns it first (52: the device forgets
// its interface once no application operation runs on it), then the
// interface is closed, loses its links and is deleted.
CVxi11PhysicalInterfaceManager::~CVxi11PhysicalInterfaceManager() {
  CVxi11PhysicalInterfaceManager* self = this;
  g_physicalInterfaceManager.compare_exchange_strong(self, nullptr);
  std::vector<CVxi11PhysicalInterface*> interfaces;
  if (m_ready) TakeAll(&interfaces);
  for (CVxi11PhysicalInterface* pi : interfaces) {
    pi->PostBusEvent(kMxBusPluginGone);
    pi->Shutdown();
    delete pi;
  }
  m_names.Clear();
  m_mutex.Destroy();
}

void CVxi11PhysicalInterfaceManager::TakeAll(std::vector<CVxi11PhysicalInterface*>* interfaces) {
  COSMutexHold hold(m_mutex);
  DistinctLocked(interfaces);
  m_names.Clear();
  m_count = 0;
}

void CVxi11PhysicalInterfaceManager::DistinctLocked(
    std::vector<CVxi11PhysicalInterface*>* interfaces) const {
  m_names.CollectValues(interfaces);
  std::sort(interfaces->begin(), interfaces->end());
  interfaces->erase(std::unique(interfaces->begin(), interfaces->end()), interfaces->end());
  interfaces->erase(std::remove(interfaces->begin(), interfaces->end(), nullptr),
                    interfaces->end());
}

CPhysicalInterface* CVxi11PhysicalInterfaceManager::CreateInterface(
    const SMxPluginDescriptor* descriptor, uint32_t interfaceNumber, uint32_t* status) {
  if (*status != 0) return nullptr;
  if (descriptor == nullptr) {
    *status = kMxNullArgument;
    return nullptr;
  }
  if ((descriptor->version >> 8) != (kMxDescriptorVersion >> 8)) {
    *status = kMxPluginIncompatible;
    return nullptr;
  }
  COSMutexHold hold(m_mutex);
  CVxi11PhysicalInterface* pi =
      new (std::nothrow) CVxi11PhysicalInterface(this, interfaceNumber, status);
  if (pi == nullptr) {
    *status = kMxNoMemory;
    return nullptr;
  }
  if (*status != 0 || pi->GetSecondaryFlag() == 0) {
    if (*status == 0) *status = kMxInterfaceInitFault;
    delete pi;
    return nullptr;
  }
  if (m_names.Find(pi->GetName()) != nullptr) {
    *status = kMxDeviceAlreadyAttached;  // the name exists
    delete pi;
    return nullptr;
  }
  if (!m_names.Insert(pi->GetName(), pi)) {
    *status = kMxNoMemory;
    delete pi;
    return nullptr;
  }
  ++m_count;
  return pi;
}

void CVxi11PhysicalInterfaceManager::ReleaseInterface(CPhysicalInterface* physicalInterface,
                                                      uint32_t* status) {
  if (*status != 0 || physicalInterface == nullptr) return;
  if (physicalInterface->GetPluginId() != kMxPluginVxi11) {
    *status = kMxDriverFault;
    return;
  }
  CVxi11PhysicalInterface* pi = nullptr;
  {
    COSMutexHold hold(m_mutex);
    // Only an interface still in the directory is this call's to delete.
    std::vector<CVxi11PhysicalInterface*> interfaces;
    DistinctLocked(&interfaces);
    for (CVxi11PhysicalInterface* candidate : interfaces) {
      if (static_cast<CPhysicalInterface*>(candidate) == physicalInterface) pi = candidate;
    }
    if (pi == nullptr) return;
    m_names.RemoveValue(pi);
    --m_count;
  }
  pi->Shutdown();
  delete pi;
}

uint32_t CVxi11PhysicalInterfaceManager::GetInterfaceCount() {
  COSMutexHold hold(m_mutex);
  return m_count;
}

void CVxi11PhysicalInterfaceManager::Register(CVxi11PhysicalInterface* physicalInterface,
                                              const void* settings, uint32_t* status) {
  if (*status != 0) return;
  // The TCP/IP settings record, read field by field within its own size.
  CTcpIpDevice::SDeviceSettings record;
  bool named = false;
  if (settings != nullptr) {
    uint32_t size = 0;
    std::memcpy(&size, settings, sizeof size);
    if (size >= sizeof record) {
      std::memcpy(&record, settings, sizeof record);
      named = record.nameGiven != 0 && record.nameValid != 0;
    }
  }
  char name[sizeof record.deviceName] = {};
  if (named) {
    size_t length = 0;
    while (length + 1 < sizeof name && record.deviceName[length] != '\0') {
      name[length] = record.deviceName[length];
      ++length;
    }
    named = length != 0;
  }
  COSMutexHold hold(m_mutex);
  if (named) {
    // The interface's own "inst" name and a name of another interface are
    // refused; this interface's configured name from an earlier opening is
    // still its own.
    CVxi11PhysicalInterface* owner = m_names.Find(name);
    if (std::strcmp(name, physicalInterface->GetName()) == 0 ||
        (owner != nullptr && owner != physicalInterface)) {
      *status = kMxSettingsInvalid;
      return;
    }
    if (owner == nullptr && !m_names.Insert(name, physicalInterface)) {
      *status = kMxNoMemory;
      return;
    }
  }
  physicalInterface->SetOpenFlag(true);
}

bool CVxi11PhysicalInterfaceManager::MarkClosed(CVxi11PhysicalInterface* physicalInterface) {
  COSMutexHold hold(m_mutex);
  return physicalInterface->SetOpenFlag(false);
}

CVxi11PhysicalInterface* CVxi11PhysicalInterfaceManager::Find(const char* name) {
  COSMutexHold hold(m_mutex);
  return m_names.Find(name);
}

// Each interface is pinned while its event runs, so that the engine cannot
// release and delete it meanwhile.
void CVxi11PhysicalInterfaceManager::PostEventToAll(uint32_t code) {
  std::vector<CVxi11PhysicalInterface*> interfaces;
  {
    COSMutexHold hold(m_mutex);
    DistinctLocked(&interfaces);
    for (CVxi11PhysicalInterface* pi : interfaces) pi->BeginCall();
  }
  for (CVxi11PhysicalInterface* pi : interfaces) {
    pi->PostBusEvent(code);
    pi->EndCall();
  }
}
