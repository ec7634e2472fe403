// CMxDevicePluginRegistry.cpp - plug-in identifier to factory.
//
// Context: see the header. Depends on: CPhysicalInterfaceFactory, CPhysicalInterface.
#include "engine/core/CMxDevicePluginRegistry.h"

#include <new>

#include "engine/core/CPhysicalInterfaceFactory.h"
#include "engine/core/MxDeviceStatus.h"

// Maps plug-in identifiers to factories and creates or releases physical interfaces through them,
// all under one mutex. Register adds a factory after its checks; CreateInterface and
// ReleaseInterface look it up again by identifier on each call. The mutex stays held across the
// factory calls, so an Unregister on another thread waits until they return. Operations with a
// status do nothing when it is already non-zero on entry.
CMxDevicePluginRegistry::CMxDevicePluginRegistry() {
  m_mutex.Initialize();
  if (!m_mutex.InitializationFailed()) m_initFailed = 0;
}

CMxDevicePluginRegistry::~CMxDevicePluginRegistry() { m_mutex.Destroy(); }

// The caller must hold the mutex, and the result is only sure to stay registered while it does.
CPhysicalInterfaceFactory* CMxDevicePluginRegistry::FindLocked(uint32_t pluginId) const {
  for (const SNode& node : m_nodes) {
    if (node.pluginId == pluginId) return node.factory;
  }
  return nullptr;
}

void CMxDevicePluginRegistry::Register(uint32_t pluginId, uint32_t version,
                                       CPhysicalInterfaceFactory* factory, uint32_t* status) {
  if (*status != 0) return;
  COSMutexBreakableHold guard(m_mutex);
  // The first failed check decides the status. The version test drops the low byte, so 0x0312 and
  // 0x03FF would match each other, but 0x0412 would not.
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
  COSMutexHold hold(m_mutex);
  for (auto it = m_nodes.begin(); it != m_nodes.end(); ++it) {
    if (it->pluginId == pluginId) {
      // Only the node goes; the factory itself is not deleted. An unknown identifier changes
      // nothing.
      m_nodes.erase(it);
      return;
    }
  }
}

// Creates an interface and hands it over while the plug-in stays registered.
void CMxDevicePluginRegistry::CreateInterface(const SMxPluginDescriptor* descriptor,
                                              uint32_t interfaceNumber, const Adopter& adopt,
                                              uint32_t* status) {
  if (*status != 0) return;
  COSMutexBreakableHold guard(m_mutex);
  if (!guard.Locked()) {
    *status = kMxDriverFault;
    return;
  }
  CPhysicalInterfaceFactory* factory = FindLocked(descriptor->pluginId);
  if (factory == nullptr) {
    *status = kMxPluginNotRegistered;
    return;
  }
  CPhysicalInterface* physicalInterface =
      factory->CreateInterface(descriptor, interfaceNumber, status);
  // A status set by the factory ends the call before the pointer is looked at, so nothing is
  // adopted or released.
  if (*status != 0) return;
  if (physicalInterface == nullptr) {
    *status = kMxDriverFault;
    return;
  }
  adopt(physicalInterface, status);
  if (*status != 0) {
    // The refused interface goes back to its factory; a separate status keeps the adopter's error
    // for the caller.
    uint32_t releaseStatus = 0;
    factory->ReleaseInterface(physicalInterface, &releaseStatus);
  }
}

void CMxDevicePluginRegistry::ReleaseInterface(uint32_t pluginId,
                                               CPhysicalInterface* physicalInterface,
                                               uint32_t* status) {
  if (*status != 0) return;
  COSMutexBreakableHold guard(m_mutex);
  if (!guard.Locked()) {
    *status = kMxDriverFault;
    return;
  }
  CPhysicalInterfaceFactory* factory = FindLocked(pluginId);
  if (factory == nullptr) {
    *status = kMxPluginNotRegistered;
    return;
  }
  factory->ReleaseInterface(physicalInterface, status);
}
