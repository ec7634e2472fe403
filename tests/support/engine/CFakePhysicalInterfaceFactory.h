// CFakePhysicalInterfaceFactory.h - the factory of fake physical interfaces
// and the fake plug-ins that register it as plug-in 1 (VXI-11) and 2 (USB).
//
// Tests install the fake plug-ins with InstallFakePlugins(); the engine's
// MxDeviceCreateVxi11Plugin / MxDeviceCreateUsbPlugin then bring them up.
// Destroying a fake plug-in tells every device on its interfaces that the
// plug-in is gone (bus event 52) and deletes the interfaces; the factory and
// an interface a controller's call still keeps end when that call lets go.
//
// Context: the engine's threads (create, release) and test threads
// (inspection, knobs). Depends on: CFakePhysicalInterface, engine/core
// MxDevice (plug-in registry).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "CFakePhysicalInterface.h"
#include "engine/core/CPhysicalInterfaceFactory.h"
#include "engine/core/MxDevicePlugin.h"

class CFakePhysicalInterfaceFactory : public CPhysicalInterfaceFactory {
 public:
  explicit CFakePhysicalInterfaceFactory(uint32_t pluginId) : m_pluginId(pluginId) {}
  ~CFakePhysicalInterfaceFactory() override;

  CPhysicalInterface* CreateInterface(const SMxPluginDescriptor* descriptor,
                                      uint32_t interfaceNumber, uint32_t* status) override;
  void ReleaseInterface(CPhysicalInterface* physicalInterface, uint32_t* status) override;

  // The newest live interface of the number, or null.
  CFakePhysicalInterface* Interface(uint32_t interfaceNumber);
  uint32_t LiveInterfaces();
  uint32_t Created();
  // Knobs applied to interfaces created from now on.
  void SetChunkSizes(uint32_t input, uint32_t output);
  // Tells every device on an interface that the plug-in is gone (52) and
  // deletes the interfaces (the plug-in has unregistered before).
  void AnnounceGone();
  // Posts a bus event to every live interface. Each is kept for the duration
  // of its event: one given back meanwhile is retired and deleted once the
  // event has left it.
  void PostToEvery(uint32_t code);
  // Keeps a live interface from deletion until the matching Unkeep (keeps
  // nest): one given back meanwhile is retired and deleted by the last
  // Unkeep. False, and nothing to undo, when the interface is not live.
  bool Keep(CFakePhysicalInterface* fake);
  void Unkeep(CFakePhysicalInterface* fake);

 private:
  uint32_t m_pluginId;
  std::mutex m_mutex;
  std::vector<CFakePhysicalInterface*> m_interfaces;
  // Kept by a running PostToEvery or a controller's call (once per keep),
  // and those of them given back meanwhile, deleted when the last keeper
  // lets go.
  std::vector<CFakePhysicalInterface*> m_kept;
  std::vector<CFakePhysicalInterface*> m_givenBackWhileKept;
  std::condition_variable m_keptReleased;  // a keep ended (the destructor waits)
  uint32_t m_created = 0;
  uint32_t m_inputChunk = 0;
  uint32_t m_outputChunk = 0;
};

// The fake plug-in object behind plug-in identifier 1 or 2.
class CFakePlugin : public CMxDevicePlugin {
 public:
  explicit CFakePlugin(uint32_t pluginId) : m_pluginId(pluginId) {}
  ~CFakePlugin() override;
  void Create(uint32_t* status) override;
  void Destroy() override;
  void BroadcastEvent(uint32_t code) override;

  // The live factory of a plug-in identifier (null while the plug-in is down).
  static CFakePhysicalInterfaceFactory* Factory(uint32_t pluginId);
  // The next Create of this identifier fails with OS status 8.
  static void FailNextCreate(uint32_t pluginId);

 private:
  uint32_t m_pluginId;
  CFakePhysicalInterfaceFactory* m_factory = nullptr;
};

// Installs the fake plug-in makers for identifiers 1 and 2.
void InstallFakePlugins();
