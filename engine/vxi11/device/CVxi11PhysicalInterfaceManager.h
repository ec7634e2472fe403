// CVxi11PhysicalInterfaceManager.h - the engine's factory of VXI-11 physical
// interfaces (plug-in 1) and the directory that maps VXI-11 device names to
// them.
//
// Each interface is named "inst" followed by its interface number (VXI-11
// standard, B.1.2: the device name a client gives create_link; the
// Ethernet host's device is inst0) and, while it is open, by the device name
// of its settings record when one is configured. Names are exact and
// case-sensitive.
//
// Whoever takes an interface out of the directory deletes it: the engine
// through ReleaseInterface, or the plug-in's teardown (the destructor), which
// first tells each interface's device that the plug-in is gone (bus event
// 52), then closes the interface, removes its links and waits for the link
// calls still running on it. An interface that is no longer in the directory
// is left alone by ReleaseInterface (the engine may give back one that the
// teardown took already).
//
// One manager exists while the VXI-11 plug-in is up, reached through
// Instance(). The plug-in creates it after the link table and deletes it
// after the instrument servers (no connection calls create_link any more)
// and before the link table.
//
// Context: the engine's threads (CreateInterface and ReleaseInterface under
// the plug-in registry's mutex; Register and MarkClosed from an interface's
// Open and Close), connection threads (Find, from create_link), the plug-in's
// threads (PostEventToAll, teardown).
// Locks: the manager's mutex guards the directory and is never held while an
// interface or the link table is called (the link table's mutex may be held
// while Find runs).
// Depends on: CVxi11PhysicalInterface, CTernarySearchTree, CTcpIpDevice
// (settings record), CVxi11LinkManager, COSMutex.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/core/CPhysicalInterfaceFactory.h"
#include "engine/os/COSMutex.h"
#include "engine/vxi11/device/CTernarySearchTree.h"

class CVxi11PhysicalInterface;

class CVxi11PhysicalInterfaceManager : public CPhysicalInterfaceFactory {
 public:
  // The manager of the running plug-in, or null.
  static CVxi11PhysicalInterfaceManager* Instance();

  // Sets the process-wide pointer; *status kMxNoMemory when the mutex could not
  // be created (the pointer is then not set).
  explicit CVxi11PhysicalInterfaceManager(uint32_t* status);
  // Plug-in teardown: bus event 52 to every interface's device, then every
  // interface closed, its links removed, and deleted.
  ~CVxi11PhysicalInterfaceManager() override;
  CVxi11PhysicalInterfaceManager(const CVxi11PhysicalInterfaceManager&) = delete;
  CVxi11PhysicalInterfaceManager& operator=(const CVxi11PhysicalInterfaceManager&) = delete;

  // The interface "inst<number>": kMxPluginIncompatible for a descriptor of another
  // version, kMxDeviceAlreadyAttached when the name exists, kMxInterfaceInitFault when the
  // interface could not build its queues and gate, kMxNoMemory without memory.
  CPhysicalInterface* CreateInterface(const SMxPluginDescriptor* descriptor,
                                      uint32_t interfaceNumber, uint32_t* status) override;
  // Takes the interface out of the directory, shuts it down and deletes it
  // (kMxDriverFault for an interface of another plug-in; nothing for one that is
  // not in the directory any more).
  void ReleaseInterface(CPhysicalInterface* physicalInterface, uint32_t* status) override;
  uint32_t GetInterfaceCount();

  // From the interface's Open: adds the configured device name of the TCP/IP
  // settings record (kMxSettingsInvalid when it equals an "inst" name or names another
  // interface; kMxNoMemory) and marks the interface open.
  void Register(CVxi11PhysicalInterface* physicalInterface, const void* settings, uint32_t* status);
  // From the interface's Close: marks it closed; false when it was not open.
  bool MarkClosed(CVxi11PhysicalInterface* physicalInterface);
  // The interface of a device name, or null (open or not).
  CVxi11PhysicalInterface* Find(const char* name);
  // Posts an engine bus event to every interface's device (53 when the
  // VXI-11 listener ended): 48 and 52 as they are, 49 and 53 as a bus action
  // through each interface's gate.
  void PostEventToAll(uint32_t code);

 private:
  // Takes every interface out of the directory (teardown).
  void TakeAll(std::vector<CVxi11PhysicalInterface*>* interfaces);
  // The distinct interfaces of the directory (the caller holds the mutex).
  void DistinctLocked(std::vector<CVxi11PhysicalInterface*>* interfaces) const;

  COSMutex m_mutex;
  bool m_ready = false;
  CTernarySearchTree<CVxi11PhysicalInterface> m_names;
  uint32_t m_count = 0;
};
