// MxDevicePlugin.h - the plug-in descriptor record, the engine's version
// numbers, and the plug-in objects through which start-up brings the two
// transports up and down.
//
// The VXI-11 and USB transports live in their own libraries; the engine core
// reaches them only through a CMxDevicePlugin made by a maker function that
// the firmware's start-up (or a test) installs per plug-in identifier before
// MxDeviceCreateVxi11Plugin / MxDeviceCreateUsbPlugin are called.
//
// Context: start-up and module routines. Depends on: nothing.
#pragma once

#include <cstdint>

inline constexpr uint32_t kMxPluginVxi11 = 1;
inline constexpr uint32_t kMxPluginUsb = 2;

inline constexpr uint32_t kMxApplicationVersion = 0x01050000;  // public device classes
inline constexpr uint32_t kMxDescriptorVersion = 0x01040000;   // their plug-in descriptors
inline constexpr uint32_t kMxInternalVersion = 0x01060000;     // engine components and plug-ins

// Plug-in descriptor handed to the engine (32 bytes).
struct SMxPluginDescriptor {
  uint32_t size = 32;
  uint32_t version = kMxDescriptorVersion;
  uint32_t reserved = 0;  // not interpreted (1 for TCP/IP, 0 for USB)
  uint32_t pluginId = 0;
  char name[16] = {};
};
static_assert(sizeof(SMxPluginDescriptor) == 32, "the descriptor record is 32 bytes");

// A transport plug-in as start-up sees it: Create builds its objects and
// registers its factory; Destroy unregisters it, tells the devices on its
// interfaces that it is gone (bus event 52) and deletes its objects.
class CMxDevicePlugin {
 public:
  virtual ~CMxDevicePlugin() = default;
  // Builds and registers the plug-in; status in the OS layer's values (0, 5, 8).
  virtual void Create(uint32_t* status) = 0;
  virtual void Destroy() = 0;
  // Posts an engine bus event to every interface of the plug-in (VXI-11: 53
  // when its listener ends); nothing by default.
  virtual void BroadcastEvent(uint32_t code) { (void)code; }
};

// Makes the plug-in object of one identifier (null when it cannot).
using MxDevicePluginMaker = CMxDevicePlugin* (*)();

// Installs the maker of a plug-in identifier (1 VXI-11, 2 USB); null removes it.
void MxDeviceSetPluginMaker(uint32_t pluginId, MxDevicePluginMaker maker);
