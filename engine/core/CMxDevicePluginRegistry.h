// CMxDevicePluginRegistry.h - the engine's registry of transport plug-ins:
// plug-in identifier to physical-interface factory.
//
// A plug-in unregisters before it tells its devices that it is gone (bus
// event 52) and deletes its interfaces. Every call into a factory runs under
// the registry mutex, so once Unregister has returned no creation or release
// is under way in that factory and none will start: an interface is created
// and handed to its device in one step under the mutex (CreateInterface), and
// an interface given back after the plug-in left is not touched.
//
// Context: start-up and module routines (Register, Unregister), application
// threads creating and destroying devices. Every operation takes the registry
// mutex; Register, CreateInterface and ReleaseInterface report kMxDriverFault when
// a thread release breaks that wait, Unregister always completes (the
// plug-in deletes its factory after it). Depends on:
// CPhysicalInterfaceFactory, COSMutex, MxDeviceStatus.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/core/MxDevicePlugin.h"
#include "engine/os/COSMutex.h"

class CPhysicalInterface;
class CPhysicalInterfaceFactory;

class CMxDevicePluginRegistry {
 public:
  CMxDevicePluginRegistry();
  ~CMxDevicePluginRegistry();
  CMxDevicePluginRegistry(const CMxDevicePluginRegistry&) = delete;
  CMxDevicePluginRegistry& operator=(const CMxDevicePluginRegistry&) = delete;

  bool InitializationFailed() const { return m_initFailed != 0; }

  // Adds the factory of a plug-in: null factory kMxNullArgument, identifier present
  // kMxPluginAlreadyRegistered, version other than 0x106xx kMxEngineIncompatible.
  void Register(uint32_t pluginId, uint32_t version, CPhysicalInterfaceFactory* factory,
                uint32_t* status);
  // Removes the plug-in's factory (nothing when absent).
  void Unregister(uint32_t pluginId);
  // Receives a new interface; a status other than 0 refuses it.
  using Adopter = std::function<void(CPhysicalInterface* physicalInterface, uint32_t* status)>;
  // Asks the factory of the descriptor's plug-in for an interface and hands
  // it to `adopt` before the plug-in can unregister; an interface that adopt
  // refuses goes back to the same factory. kMxPluginNotRegistered without a factory.
  void CreateInterface(const SMxPluginDescriptor* descriptor, uint32_t interfaceNumber,
                       const Adopter& adopt, uint32_t* status);
  // Gives an interface back to the factory of its plug-in, named by the
  // caller (the interface may be gone with a plug-in that left, so it is not
  // asked); kMxPluginNotRegistered without a factory.
  void ReleaseInterface(uint32_t pluginId, CPhysicalInterface* physicalInterface, uint32_t* status);

 private:
  struct SNode {
    uint32_t pluginId;
    CPhysicalInterfaceFactory* factory;
  };
  CPhysicalInterfaceFactory* FindLocked(uint32_t pluginId) const;

  mutable COSMutex m_mutex;
  std::vector<SNode> m_nodes;  // newest first
  uint8_t m_initFailed = 1;
};
