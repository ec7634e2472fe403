// CPhysicalInterfaceFactory.h - the factory through which a transport plug-in
// offers its physical interfaces to the engine's plug-in registry.
//
// Context: called by the registry, under the registry mutex, in its callers'
// threads (device creation and destruction); never after the plug-in has
// unregistered. Depends on: nothing but CPhysicalInterface.
#pragma once

#include <cstdint>

class CPhysicalInterface;
struct SMxPluginDescriptor;

class CPhysicalInterfaceFactory {
 public:
  virtual ~CPhysicalInterfaceFactory() = default;
  // Creates the physical interface of the interface number (null with a status on failure).
  virtual CPhysicalInterface* CreateInterface(const SMxPluginDescriptor* descriptor,
                                              uint32_t interfaceNumber, uint32_t* status) = 0;
  // Takes an interface back (the factory destroys or keeps it). The factory
  // looks it up among its own before it touches it: the plug-in may have
  // removed it already (bus event 48 while its device was being destroyed).
  virtual void ReleaseInterface(CPhysicalInterface* physicalInterface, uint32_t* status) = 0;
};
