// platform/netif.h - the instrument's Ethernet interface "eth0": the network
// mode, its hardware address, its IPv4 address, and the dotted-quad texts.
//
// Two network modes:
//   * kLoopback (the default, a developer's desktop): no host interface is
//     touched. "eth0" is a simulated interface in memory with a hardware
//     address and an IPv4 address of its own; its ARP side lives on the
//     simulated segment of platform/link.h, where it answers ARP requests
//     for its address as a kernel would.
//   * kEth0: the host interface named "eth0" is configured for real. This
//     mode refuses to run anywhere but inside a network namespace that a
//     test made (eth0_refusal says why), so that no test ever changes the
//     host's own network.
//
// The eth0 mode is allowed when all of these hold:
//   1. the process's network namespace is not the one of PID 1 (when PID
//      1's namespace cannot be read, not the kernel's initial namespace);
//   2. the namespace is one that `ip netns add` bound under /run/netns
//      with a name that begins with kTestNamespacePrefix (the test harness
//      names its namespaces so);
//   3. an interface "eth0" exists there and its driver is "veth".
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

constexpr const char* kInterfaceName = "eth0";
// Names of the network namespaces that the test harness makes begin so.
constexpr const char* kTestNamespacePrefix = "nv-";

// ------------------------------------------------------- network mode -----

enum class Mode { kLoopback, kEth0 };

// Why the eth0 mode may not run in this process, or nullptr when it may.
const char* eth0_refusal();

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
constexpr uint8_t kSimulatedDefaultMac[kHardwareAddressBytes] = {0x02, 0x4E, 0x56, 0x33, 0x31, 0x38};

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
// most three digits each) from the first `length` bytes of `text` (or up to
// a NUL before them). True with *out set; false for anything else, an empty
// text included, with *out set to 0 (0.0.0.0).
bool parse_dotted_quad(const char* text, size_t length, uint32_t* out);

}  // namespace plat::netif
