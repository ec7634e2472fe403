// system_network.cpp - the network thread's interface set-up (static and
// already-configured addresses).
//
// Context and locks: see the header. Depends on: BoundParameterNodes,
// platform/netif.h, platform/kernel.h.
#include "system/system_network.h"

#include <cstdint>
#include <string>

#include "parameters/BoundParameterNodes.h"
#include "platform/kernel.h"
#include "platform/lock_hold.h"
#include "platform/netif.h"

namespace {

constexpr int kNetworkThreadPriority = 15;
constexpr size_t kNetworkThreadStack = 10000;
constexpr const char* kNetworkThreadName = "NV3318 network thread";

// Results of the interface set-up (the firmware's error numbers).
constexpr int kInterfaceUp = 0;
constexpr int kInterfaceFailed = 24;

// The loopback interface's address, used in loopback mode.
constexpr uint32_t kLoopbackAddress = 0x7F000001u;
constexpr uint32_t kLoopbackMask = 0xFF000000u;

plat::Mutex& ThreadMutex() {
  static plat::Mutex mutex;
  return mutex;
}
plat::thread_handle g_thread = 0;  // under ThreadMutex()
plat::Semaphore& RunEnded() {
  static plat::Semaphore ended{0};
  return ended;
}

bool ReadBoolean(CParameterNode* node) {
  bool value = false;
  return node != nullptr && node->GetAttribute(Value, value) == 0 && value;
}

bool ReadAddress(CParameterNode* node, uint32_t* out) {
  const std::string text = node != nullptr ? node->GetStringAttribute(Value) : std::string();
  return plat::netif::parse_dotted_quad(text.c_str(), text.size(), out);
}

void WriteAddress(CParameterNode* node, uint32_t address) {
  char text[plat::netif::kDottedQuadBytes];
  plat::netif::format_dotted_quad(address, text, sizeof text);
  if (node != nullptr) node->SetAttribute(Value, std::string(text));
}

int ConfigureStatic() {
  plat::netif::Ipv4Config config;
  if (!ReadAddress(CommParmsEthernetIpAddressNode, &config.address) ||
      !ReadAddress(CommParmsEthernetNetMaskNode, &config.mask) ||
      !ReadAddress(CommParmsEthernetBroadcastNode, &config.broadcast)) {
    return kInterfaceFailed;
  }
  return plat::netif::set_ipv4_config(config) == 0 ? kInterfaceUp : kInterfaceFailed;
}

int ConfigureAutomatic() {
  plat::netif::Ipv4Config config;
  if (plat::netif::ipv4_config(&config) != 0) return kInterfaceFailed;
  if (config.address == 0) {
    if (plat::netif::mode() != plat::netif::Mode::kLoopback) return kInterfaceFailed;
    config.address = kLoopbackAddress;
    config.mask = kLoopbackMask;
    config.broadcast = kLoopbackAddress | ~kLoopbackMask;
    if (plat::netif::set_ipv4_config(config) != 0) return kInterfaceFailed;
  }
  // What the interface now has, as a DHCP reply without a domain would say.
  WriteAddress(CommParmsEthernetIpAddressNode, config.address);
  WriteAddress(CommParmsEthernetNetMaskNode, config.mask);
  WriteAddress(CommParmsEthernetBroadcastNode, config.broadcast);
  WriteAddress(CommParmsEthernetGatewayNode, 0);
  WriteAddress(CommParmsEthernetDnsServerNode, 0);
  if (CommParmsEthernetDomainNode != nullptr) {
    CommParmsEthernetDomainNode->SetAttribute(Value, std::string("local"));
  }
  return kInterfaceUp;
}

void NetworkThreadMain(uintptr_t /*data*/) {
  HostIfCommunicationEthernetActiveNode->SetAttribute(Value, false);
  if (ReadBoolean(CommParmsEthernetEnabledNode)) {
    const int result =
        ReadBoolean(CommParmsEthernetAutoAddressNode) ? ConfigureAutomatic() : ConfigureStatic();
    HostIfCommunicationEthernetActiveNode->SetAttribute(Value, result == kInterfaceUp);
  }
  RunEnded().post();
}

// Waits for the running thread's end and deletes it.
void JoinLocked() {
  if (g_thread == 0) return;
  while (!RunEnded().wait()) {
  }
  plat::thread_delete(g_thread);
  g_thread = 0;
}

}  // namespace

void StartNetworkThread() {
  plat::ScopedHold<plat::Mutex> hold(ThreadMutex());
  JoinLocked();
  g_thread = plat::thread_create(kNetworkThreadPriority, &NetworkThreadMain, 0, kNetworkThreadName,
                                 kNetworkThreadStack);
  if (g_thread != 0) plat::thread_resume(g_thread);
}

void StopNetworkThread() {
  plat::ScopedHold<plat::Mutex> hold(ThreadMutex());
  JoinLocked();
}
