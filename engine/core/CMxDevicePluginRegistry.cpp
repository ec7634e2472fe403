// CMxDevicePluginRegistry.cpp - plug-in identifier to factory.
//
// Context: see the header. Depends on: CPhysicalInterfaceFactory, CPhysicalInterface.
#include "engine/core/CMxDevicePluginRegistry.h"

#include <new>

#include "engine/core/CPhysicalInterface.h"
#include "engine/core/CPhysicalInterfaceFactory.h"
#include "engine/core/MxDeviceStatus.h"

CMxDevicePluginRegistry::CMxDevicePluginRegistry() {
  m_mutex.Initialize();
  if (!m_mutex.InitializationFailed()) m_initFailed = 0;
}

CMxDevicePluginRegistry::~CMxDevicePluginRegistry() { m_mutex.Destroy(); }

CPhysicalInterfaceFactory* CMxDevicePluginRegistry::FindLocked(uint32_t pluginId) const {
  for (const SNode& node : m_nodes) {
    if (node.pluginId == pluginId) return node.factory;
  }
  return nullptr;
}

void CMxDevicePluginRegistry::Register(uint32_t pluginId, uint32_t version,
                                       CPhysicalInterfaceFactory* factory, uint32_t* status) {
  if (*status != 0) return;
  COSMutexGuard guard(m_mutex);
  if (!guard.Locked()) {
    *status = kMxDriverFault;
  } else if (factory == nullptr) {
    *status = kMxNullArgument;
  } else if (FindLocked(pluginId) != nullptr) {
    *status = kMxPluginAlreadyRegistered;
  } else if ((version >> 8) != (kMxInternalVersion >> 8)) {
    *status = kMxEngineIncompatible;
  } else {
    try {
      m_nodes.insert(m_nodes.begin(), SNode{pluginId, factory});
    } catch (const std::bad_alloc&) {
      *status = kMxNoMemory;
    }
  }
}

void CMxDevicePluginRegistry::Unregister(uint32_t pluginId) {
  COSMutexGuard guard(m_mutex);
  if (!guard.Locked()) return;
  for (auto it = m_nodes.begin(); it != m_nodes.end(); ++it) {
    if (it->pluginId == pluginId) {
      m_nodes.erase(it);
      return;
    }
  }
}

CPhysicalInterface* CMxDevicePluginRegistry::CreateInterface(
    const SMxPluginDescriptor* descriptor, uint32_t interfaceNumber, uint32_t* status) {
  if (*status != 0) return nullptr;
  COSMutexGuard guard(m_mutex);
  if (!guard.Locked()) {
    *status = kMxDriverFault;
    return nullptr;
  }
  CPhysicalInterfaceFactory* factory = FindLocked(descriptor->pluginId);
  if (factory == nullptr) {
    *status = kMxPluginNotRegistered;
    return nullptr;
  }
  return factory->CreateInterface(descriptor, interfaceNumber, status);
}

void CMxDevicePluginRegistry::ReleaseInterface(CPhysicalInterface* physicalInterface,
                                               uint32_t* status) {
  if (*status != 0) return;
  COSMutexGuard guard(m_mutex);
  if (!guard.Locked()) {
    *status = kMxDriverFault;
    return;
  }
  CPhysicalInterfaceFactory* factory = FindLocked(physicalInterface->GetPluginId());
  if (factory == nullptr) {
    *status = kMxPluginNotRegistered;
    return;
  }
  factory->ReleaseInterface(physicalInterface, status);
}
