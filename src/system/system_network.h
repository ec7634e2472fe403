// system_network.h - the network thread, which brings the Ethernet
// interface "eth0" up from the settings in "comm_parms/ethernet", and the
// DHCP lease thread, which keeps a lease alive.
//
// A run of "NV3318 network thread" (NetworkThreadMain):
//   1. "host_if/communication/ethernet_active" false (the TCP/IP SCPI
//      module and the NetBIOS service stop);
//   2. the link-local monitor stopped when the address was link-local, the
//      interface taken down (dhcp_halt);
//   3. with "comm_parms/ethernet/enabled" false the run ends here: the
//      interface stays down, "ethernet_active" false;
//   4. the interface configured (ConfigureEthernetInterface) with the MAC of
//      "system/esa" and the host name of "comm_parms/ethernet/id": static
//      ("auto_address" false: the address nodes as they are), or automatic:
//      DHCP, and a link-local address (169.254/16, RFC 3927) when no server
//      answers; after automatic addressing the six address nodes are
//      published from the interface's record (PublishNetworkConfiguration);
//      a static set-up that cannot work (an address or mask that is no
//      usable address, or a pair the interface refuses) is logged with the
//      node and its text and leaves the interface down until the next run
//      ("ethernet_active" false, no automatic addressing, nothing
//      published); the next run tries the static set-up again. A
//      broadcast address or gateway outside the subnet, or a broadcast,
//      gateway or DNS server text that is no address, is logged and left
//      out (the broadcast address is then the subnet's, no default route,
//      no DNS server);
//   5. "ethernet_active" true when the interface is up (the modules start).
//
// Restarts: StartNetworkThread starts a run in a new thread when none is in
// progress; a restart asked while a run is in progress is kept as one
// pending restart, which the running thread carries out as a complete new
// run once the current one ends (any number of restarts meanwhile merge into
// that one). A link-local conflict (reported on the monitor's thread) and a
// lost DHCP lease (noticed by the lease thread) are restarts handed to the
// network thread in the same way, so that the monitor is always stopped
// from another thread, the nodes show the new address and the modules are
// started again on it.
//
// "NV3318 DHCP lease mgt" is made after the first DHCP configuration and
// lives until StopNetworkThread: it waits on the lease timers' semaphore and
// attends to the lease (dhcp_bind).
//
// Context: StartNetworkThread from main, the subscriber of
// "comm_parms/ethernet/enabled", the system services (between program
// messages), the link-local monitor's thread and the lease thread.
// Locks: the control lock (thread handles, running and pending flags) is
// held only for short sections; the interface lock serialises the interface
// set-up between runs and StopNetworkThread; node writes (and the
// subscribers they call) happen outside both.
// Depends on: the parameter tree (bound handles), system_netstack,
// netnames/ipv4ll.h, platform/kernel.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kernel.h"

// How the current address was obtained (0 none yet).
constexpr int kAddressModeStatic = 1;
constexpr int kAddressModeDhcp = 2;
constexpr int kAddressModeLinkLocal = 3;

// Results of ConfigureEthernetInterface.
constexpr int kConfigureOk = 0;
constexpr int kConfigureHardwareAddressFailed = 23;
constexpr int kConfigureInterfaceFailed = 24;

// Starts "NV3318 network thread", or marks one pending restart when a run is
// in progress.
void StartNetworkThread();

constexpr plat::tick_t kNetworkStopForever = ~plat::tick_t{0};

// Shut-down begins, from any thread: no restart is started from now on (a
// pending one is dropped), and every wait of the network thread and of the
// lease thread ends at once: a DHCP exchange, the link-local claim (its
// probe waits included) and the lease thread's wait for its timers. A run
// that is cut short publishes nothing and leaves "ethernet_active" false.
void BeginNetworkStop();

// Shut-down: BeginNetworkStop, then waits at most `bound` ticks for the
// network and lease threads to end. When both ended: deletes them, stops
// the link-local monitor and the lease timers, and returns true; the
// interface keeps its configuration, and a later StartNetworkThread starts
// anew. Otherwise false, with the threads left running (the process is
// about to end: they are not deleted under themselves).
bool StopNetworkThread(plat::tick_t bound = kNetworkStopForever);

// Waits until no run is in progress and none is pending.
void WaitForNetworkThreadIdle();

// The thread body (exported for tests; argument unused).
void NetworkThreadMain(uintptr_t data);

// Configure "eth0" (see the header comment); `address` null means automatic
// addressing. A static address or mask that is not a dotted quad gives
// kConfigureInterfaceFailed before the interface is touched. Called with
// the interface lock held by the network thread.
int ConfigureEthernetInterface(const uint8_t mac[6], const char* hostName, const char* address,
                               const char* mask, const char* broadcast, const char* gateway,
                               const char* dnsServer);

// The interface's configuration as texts: address, mask, broadcast,
// gateway and DNS server (16 bytes each) from the record's address, option
// 1 (its class mask without one), option 28 (or the address with the host
// part set), options 3 and 6 (0.0.0.0 without them), and the domain
// (256 bytes) from option 15, "local" without it.
void ReadInterfaceConfiguration(char address[16], char mask[16], char broadcast[16],
                                char gateway[16], char dnsServer[16], char domain[256]);

// Writes ReadInterfaceConfiguration's texts into "comm_parms/ethernet/
// ip_address", "net_mask", "broadcast", "gateway", "dns_server", "domain".
void PublishNetworkConfiguration();

// The address VXI-11 clients reach the instrument on, dotted: 127.0.0.1 in
// the loopback mode, else the configured interface's address.
void ServingAddress(char address[16]);

// The current address mode (kAddressMode*, 0 before the first run).
int EthernetAddressMode();

// The interface's record in BOOTP layout while it is up (for the NetBIOS
// name server): its length, 0 while the interface is down.
size_t CopyInterfaceRecord(uint8_t* out, size_t size);
