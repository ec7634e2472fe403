// platform/netif.h - the instrument's Ethernet interface "eth0": the network
// mode, its hardware address, its IPv4 address, and the dotted-quad texts.
//
// Two network modes:
//   * kLoopback (the default, a developer's desktop): no host interface is
//     touched. "eth0" is a simulated interface in memory with a hardware
//     address and an IPv4 address of its own; its ARP side lives on the
//     simulated segment of platform/link.h, where it answers ARP requests
//     for its address as a kernel would.
//   * kEth0: a host interface is configured for real: the one named with
//     set_host_interface (default "eth0"; the firmware still calls it
//     "eth0", this layer maps the name). The mode runs in any network
//     namespace but the host's own (eth0_refusal says why not), so that the
//     instrument can be put on a lab network from a container, a namespace
//     of `ip netns add` or `unshare -n`, while the host's own network is
//     never changed.
//
// The eth0 mode is refused when
//   1. the process is in the kernel's initial network namespace (its nsfs
//      inode is the kernel's fixed PROC_NET_INIT_INO), or
//   2. the process is in the initial PID namespace and shares the network
//      namespace of PID 1 (the host's init; inside a container with a PID
//      namespace of its own, PID 1 is the container's and does not count), or
//   3. the host interface does not exist in the namespace.
//
// Addresses are IPv4 in host byte order unless a name says otherwise.
// Every call returns 0 on success, -1 with errno set on failure.
//
// Threads: any thread. Depends on: platform/net.h (the bind address that
// follows the mode); the host's interface ioctls in eth0 mode.
// Limits: one interface, "eth0", with one IPv4 address; of the routes only
// the default one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat::netif {

// The firmware's name of its interface.
constexpr const char* kInterfaceName = "eth0";
// Room for a host interface name with its terminating NUL (IFNAMSIZ).
constexpr size_t kHostInterfaceBytes = 16;

// ------------------------------------------------------- network mode -----

enum class Mode { kLoopback, kEth0 };

// Why the eth0 mode may not run in this process, or nullptr when it may
// (the text stays valid until the calling thread asks again).
const char* eth0_refusal();

// Name the host interface that stands for "eth0" in the eth0 mode (default
// "eth0"). EINVAL for an empty name, one of kHostInterfaceBytes or more, or
// one with '/', ':' or white space; EBUSY once the eth0 mode runs.
int set_host_interface(const char* name);
// The host interface's name, NUL-terminated, into `out`.
void host_interface(char out[kHostInterfaceBytes]);

// Switch the network mode. kEth0 fails with EPERM when eth0_refusal() gives
// a reason; a switch while link endpoints (platform/link.h) are open fails
// with EBUSY. The sockets' bind address follows (127.0.0.1 in loopback
// mode, the wildcard address in eth0 mode).
int set_mode(Mode mode);
Mode mode();

// ------------------------------------------------------ the interface -----

constexpr size_t kHardwareAddressBytes = 6;

// The interface's hardware (MAC) address.
int hardware_address(uint8_t out[kHardwareAddressBytes]);
// Give the interface a hardware address (the instrument's MAC from its
// identity record). EINVAL for a group address (bit 0 of the first byte).
int set_hardware_address(const uint8_t mac[kHardwareAddressBytes]);

// Bring the interface's link up or down; `up` says whether it is up now.
int set_link_up(bool up);
int link_up(bool* up);

// The interface's IPv4 address, its mask and broadcast address: all 0 when
// it has none.
struct Ipv4Config {
  uint32_t address = 0;
  uint32_t mask = 0;
  uint32_t broadcast = 0;
};
int ipv4_config(Ipv4Config* out);
// Give the interface this address, mask and broadcast address (replacing
// the one it had). EINVAL for address 0 or a mask that is not a prefix.
int set_ipv4_config(const Ipv4Config& config);
// Take the interface's IPv4 address away (nothing to do when it has none).
int clear_ipv4_config();

// The default route: through `gateway` on the interface (replacing the one
// there was), or none for 0. EINVAL for a gateway outside the interface's
// subnet (or while it has no address). Taking the link down or the address
// away removes it as well.
int set_default_gateway(uint32_t gateway);
// The gateway of the default route through the interface, 0 for none.
int default_gateway(uint32_t* out);

// ------------------------------------------------- loopback mode only -----

// The simulated interface's state back to its start: the default hardware
// address kSimulatedDefaultMac, link up, no IPv4 address. Tests call it
// between cases; the eth0 mode ignores it.
void reset_simulated_interface();
constexpr uint8_t kSimulatedDefaultMac[kHardwareAddressBytes] = {0x02, 0x4E, 0x56,
                                                                 0x33, 0x31, 0x38};

// ------------------------------------------------------- byte orders ------

// The one pair for IPv4 addresses kept in network byte order inside a
// 32-bit word (the bytes in memory are the address's bytes in order).
uint32_t to_network_order(uint32_t address);
uint32_t from_network_order(uint32_t network_order);

// ----------------------------------------------------- dotted quads -------

constexpr size_t kDottedQuadBytes = 16;  // "255.255.255.255" and its terminator

// Write the address as dotted decimal text with its terminator (at most
// kDottedQuadBytes). Returns the text's length, or 0 when `size` is too small
// (out then holds "" when size is at least 1).
size_t format_dotted_quad(uint32_t address, char* out, size_t size);

// Read dotted decimal text of exactly four decimal parts of 0 to 255 (at
// most three digits each) from the first `length` bytes of `text`; only NUL
// bytes may follow it there (a terminator or padding, not a NUL with more
// text behind it). True with *out set; false for anything else, an empty
// text included, with *out set to 0 (0.0.0.0).
bool parse_dotted_quad(const char* text, size_t length, uint32_t* out);

}  // namespace plat::netif
