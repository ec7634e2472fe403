// CMxDevicePluginRegistry.h - the engine's registry of transport plug-ins:
// plug-in identifier to physical-interface factory.
//
// Context: start-up and module routines (Register, Unregister), application
// threads creating and destroying devices. Every operation takes the registry
// mutex. Depends on: CPhysicalInterfaceFactory, COSMutex, MxDeviceStatus.
#pragma once

#include <cstdint>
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

  // Adds the factory of a plug-in: null factory 0x54341, identifier present
  // 0x54360, version other than 0x106xx 0x54363.
  void Register(uint32_t pluginId, uint32_t version, CPhysicalInterfaceFactory* factory,
                uint32_t* status);
  // Removes the plug-in's factory (nothing when absent).
  void Unregister(uint32_t pluginId);
  // Asks the factory of the descriptor's plug-in for an interface; 0x54361 without one.
  CPhysicalInterface* CreateInterface(const SMxPluginDescriptor* descriptor,
                                      uint32_t interfaceNumber, uint32_t* status);
  // Gives an interface back to the factory of its plug-in; 0x54361 without one.
  void ReleaseInterface(CPhysicalInterface* physicalInterface, uint32_t* status);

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
