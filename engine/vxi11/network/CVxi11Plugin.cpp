// CVxi11Plugin.cpp - bring-up and teardown of the VXI-11 transport.
//
// Context: see the header. Depends on: see the header.
#include "engine/vxi11/network/CVxi11Plugin.h"

#include <atomic>
#include <new>

#include "engine/core/MxDevice.h"
#include "engine/os/OSStatus.h"
#include "engine/vxi11/device/CVxi11LinkManager.h"
#include "engine/vxi11/device/CVxi11PhysicalInterfaceManager.h"
#include "engine/vxi11/network/CInstrumentServerManager.h"

namespace {

// Builds the transport's three parts one after another, hands the interface manager to the engine,
// and takes everything down in reverse. The installer stores the port here, and each plug-in
// copies it when made, so a later install does not change plug-ins that exist. A failed Create
// leaves the parts it has built in their members, and Destroy, which the destructor also runs,
// clears them.
std::atomic<uint16_t> g_portMapperPort{kPmapPort};

}  // namespace

CVxi11Plugin::~CVxi11Plugin() { Destroy(); }

void CVxi11Plugin::Create(uint32_t* status) {
  // Parts left by a failed Create also count, so a retry needs Destroy first; otherwise the
  // assignments below would leak them.
  if (m_links != nullptr || m_interfaces != nullptr || m_servers != nullptr) {
    *status = kOSStatusFailed;
    return;
  }
  uint32_t partStatus = 0;
  m_links = new (std::nothrow) CVxi11LinkManager(&partStatus);
  if (m_links == nullptr) {
    *status = kOSStatusNoResources;
    return;
  }
  if (partStatus != 0) {
    *status = kOSStatusFailed;
    return;
  }
  m_interfaces = new (std::nothrow) CVxi11PhysicalInterfaceManager(&partStatus);
  if (m_interfaces == nullptr) {
    *status = kOSStatusNoResources;
    return;
  }
  if (partStatus != 0) {
    *status = kOSStatusFailed;
    return;
  }
  m_servers = new (std::nothrow)
      CInstrumentServerManager(&partStatus, m_portMapperPort, &CVxi11Plugin::OnListenerEvent, this);
  // The null test comes first because a failed nothrow allocation runs no constructor and leaves
  // partStatus at 0.
  if (m_servers == nullptr) {
    *status = kOSStatusNoResources;
    return;
  }
  if (partStatus != 0 || m_servers->InitializationFailed()) {
    *status = kOSStatusFailed;
    return;
  }
  MxDeviceRegisterPlugin(kMxPluginVxi11, kMxInternalVersion, m_interfaces, &partStatus);
  if (partStatus != 0) {
    *status = kOSStatusFailed;
    return;
  }
  m_registered = true;
  *status = kOSStatusSuccess;
}

void CVxi11Plugin::Destroy() {
  // The flag and the nulled pointers make a repeated Destroy harmless, such as the destructor's
  // after an explicit one.
  if (m_registered) MxDeviceUnregisterPlugin(kMxPluginVxi11);
  m_registered = false;
  delete m_servers;
  m_servers = nullptr;
  delete m_interfaces;
  m_interfaces = nullptr;
  delete m_links;
  m_links = nullptr;
}

void CVxi11Plugin::BroadcastEvent(uint32_t code) {
  if (m_interfaces != nullptr) m_interfaces->PostEventToAll(code);
}

void CVxi11Plugin::OnListenerEvent(void* context, uint32_t code) {
  static_cast<CVxi11Plugin*>(context)->BroadcastEvent(code);
}

CMxDevicePlugin* MxDeviceMakeVxi11Plugin() {
  return new (std::nothrow) CVxi11Plugin(g_portMapperPort.load());
}

void MxDeviceInstallVxi11Plugin(uint16_t portMapperPort) {
  // Stored before the maker is installed, so a plug-in made right afterwards already gets this
  // port.
  g_portMapperPort.store(portMapperPort);
  MxDeviceSetPluginMaker(kMxPluginVxi11, &MxDeviceMakeVxi11Plugin);
}
