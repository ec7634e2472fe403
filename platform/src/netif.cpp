// platform/src/netif.cpp - the interface "eth0": the network mode with its
// refusal in the host's own network namespace, the host interface that
// stands for "eth0", and the interface's hardware address, link state and
// IPv4 address, for real (eth0 mode) or in memory (loopback mode).
//
// Context: any thread.
// Depends on: platform/net.h (bind address), platform/link.h (open
// endpoints block a mode switch); the host's interface ioctls (SIOCGIFHWADDR
// and its siblings, SIOCETHTOOL, SIOCADDRT and SIOCDELRT for the default
// route, read back from /proc/net/route) on an IPv4 datagram socket.
// Limits: the legacy interface ioctls set one IPv4 address per interface
// (setting 0.0.0.0 removes it, as with ifconfig).
#include "platform/netif.h"

#include <arpa/inet.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "netif_internal.h"
#include "platform/byte_order.h"
#include "platform/link.h"
#include "platform/net.h"

namespace plat::netif {
namespace {

// The inode numbers of the kernel's initial network and PID namespaces
// (fixed by the kernel: PROC_NET_INIT_INO, PROC_PID_INIT_INO).
constexpr ino_t kInitialNetNamespaceInode = 0xEFFFFFF9u;
constexpr ino_t kInitialPidNamespaceInode = 0xEFFFFFFCu;

std::atomic<Mode> g_mode{Mode::kLoopback};

// The host interface that stands for "eth0" (set before the eth0 mode runs,
// read by every thread that touches the interface).
struct HostInterface {
  std::mutex m;
  char name[kHostInterfaceBytes] = "eth0";
};

HostInterface& host_name() {
  static HostInterface* h = new HostInterface;
  return *h;
}

struct Simulated {
  std::mutex m;
  detail::SimulatedInterface state;
  uint32_t mask = 0;
  uint32_t broadcast = 0;
  uint32_t gateway = 0;
};

Simulated& simulated() {
  static Simulated* s = [] {
    Simulated* made = new Simulated;
    std::memcpy(made->state.mac, kSimulatedDefaultMac, kHardwareAddressBytes);
    made->state.up = true;
    return made;
  }();
  return *s;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// An IPv4 datagram socket for interface requests (closed by its owner).
class RequestSocket {
 public:
  RequestSocket() : m_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~RequestSocket() {
    if (m_fd >= 0) {
      const int saved = errno;
      ::close(m_fd);
      errno = saved;
    }
  }
  RequestSocket(const RequestSocket&) = delete;
  RequestSocket& operator=(const RequestSocket&) = delete;

  // One interface request on the host interface of "eth0": 0, or -1 with
  // the host's errno.
  int request(unsigned long code, ifreq* req) const {
    if (m_fd < 0) return -1;
    static_assert(kHostInterfaceBytes <= IFNAMSIZ);
    host_interface(req->ifr_name);
    return ::ioctl(m_fd, code, req);
  }

 private:
  int m_fd;
};

sockaddr_in to_sockaddr(uint32_t address) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(address);
  return sa;
}

// Read one address-valued request; EADDRNOTAVAIL (no address) gives 0.
int read_address(const RequestSocket& socket, unsigned long code, uint32_t* out) {
  ifreq req;
  std::memset(&req, 0, sizeof req);
  if (socket.request(code, &req) != 0) {
    if (errno != EADDRNOTAVAIL) return -1;
    *out = 0;
    return 0;
  }
  sockaddr_in sa;
  std::memcpy(&sa, &req.ifr_addr, sizeof sa);
  *out = ntohl(sa.sin_addr.s_addr);
  return 0;
}

int write_address(const RequestSocket& socket, unsigned long code, uint32_t address) {
  ifreq req;
  std::memset(&req, 0, sizeof req);
  const sockaddr_in sa = to_sockaddr(address);
  std::memcpy(&req.ifr_addr, &sa, sizeof sa);
  return socket.request(code, &req);
}

bool is_prefix_mask(uint32_t mask) { return (~mask & (~mask + 1)) == 0; }

}  // namespace

namespace detail {

// A copy of the simulated interface's state.
SimulatedInterface simulated_interface() {
  Simulated& s = simulated();
  std::lock_guard<std::mutex> lock(s.m);
  return s.state;
}

}  // namespace detail

// ------------------------------------------------------- network mode -----

// Why the eth0 mode may not run here, or nullptr.
const char* eth0_refusal() {
  struct stat self;
  if (::stat("/proc/self/ns/net", &self) != 0) return "the network namespace cannot be identified";
  if (self.st_ino == kInitialNetNamespaceInode) {
    return "the process is in the host's own (initial) network namespace";
  }
  // In the initial PID namespace PID 1 is the host's init, and its network
  // namespace is the host's even where the inode numbers differ. In a PID
  // namespace of its own (a container) PID 1 is the container's.
  struct stat pid;
  struct stat first;
  if (::stat("/proc/self/ns/pid", &pid) == 0 && pid.st_ino == kInitialPidNamespaceInode &&
      ::stat("/proc/1/ns/net", &first) == 0 && same_file(first, self)) {
    return "the process shares the network namespace of the host's init (PID 1)";
  }
  char name[kHostInterfaceBytes];
  host_interface(name);
  if (::if_nametoindex(name) == 0) {
    thread_local char why[64 + kHostInterfaceBytes];
    std::snprintf(why, sizeof why, "the network namespace has no interface %s", name);
    return why;
  }
  return nullptr;
}

int set_host_interface(const char* name) {
  const size_t length = name != nullptr ? std::strlen(name) : 0;
  if (length == 0 || length >= kHostInterfaceBytes ||
      std::strpbrk(name, "/: \t\n\r\v\f") != nullptr) {
    errno = EINVAL;
    return -1;
  }
  HostInterface& h = host_name();
  std::lock_guard<std::mutex> lock(h.m);
  if (g_mode.load() == Mode::kEth0) {
    errno = EBUSY;
    return -1;
  }
  std::memcpy(h.name, name, length + 1);
  return 0;
}

void host_interface(char out[kHostInterfaceBytes]) {
  HostInterface& h = host_name();
  std::lock_guard<std::mutex> lock(h.m);
  std::memcpy(out, h.name, kHostInterfaceBytes);
}

// Switches the mode when it may run and no link endpoint is open.
int set_mode(Mode mode) {
  if (mode == g_mode.load()) return 0;
  if (link::open_count() != 0) {
    errno = EBUSY;
    return -1;
  }
  if (mode == Mode::kEth0 && eth0_refusal() != nullptr) {
    errno = EPERM;
    return -1;
  }
  std::lock_guard<std::mutex> lock(host_name().m);
  g_mode.store(mode);
  net::set_bind_address(mode == Mode::kEth0 ? net::kAnyAddress : net::kLoopbackAddress);
  return 0;
}

// The network mode.
Mode mode() { return g_mode.load(); }

// ------------------------------------------------------ the interface -----

// Reads the hardware address.
int hardware_address(uint8_t out[kHardwareAddressBytes]) {
  if (mode() == Mode::kLoopback) {
    const detail::SimulatedInterface state = detail::simulated_interface();
    std::memcpy(out, state.mac, kHardwareAddressBytes);
    return 0;
  }
  RequestSocket socket;
  ifreq req;
  std::memset(&req, 0, sizeof req);
  if (socket.request(SIOCGIFHWADDR, &req) != 0) return -1;
  if (req.ifr_hwaddr.sa_family != ARPHRD_ETHER) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  std::memcpy(out, req.ifr_hwaddr.sa_data, kHardwareAddressBytes);
  return 0;
}

// Sets the hardware address.
int set_hardware_address(const uint8_t mac[kHardwareAddressBytes]) {
  if ((mac[0] & 1) != 0) {
    errno = EINVAL;
    return -1;
  }
  if (mode() == Mode::kLoopback) {
    Simulated& s = simulated();
    std::lock_guard<std::mutex> lock(s.m);
    std::memcpy(s.state.mac, mac, kHardwareAddressBytes);
    return 0;
  }
  RequestSocket socket;
  ifreq req;
  std::memset(&req, 0, sizeof req);
  req.ifr_hwaddr.sa_family = ARPHRD_ETHER;
  std::memcpy(req.ifr_hwaddr.sa_data, mac, kHardwareAddressBytes);
  return socket.request(SIOCSIFHWADDR, &req);
}

// Brings the link up or down.
int set_link_up(bool up) {
  if (mode() == Mode::kLoopback) {
    Simulated& s = simulated();
    std::lock_guard<std::mutex> lock(s.m);
    s.state.up = up;
    if (!up) s.gateway = 0;
    return 0;
  }
  RequestSocket socket;
  ifreq req;
  std::memset(&req, 0, sizeof req);
  if (socket.request(SIOCGIFFLAGS, &req) != 0) return -1;
  if (up) {
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  } else {
    req.ifr_flags = static_cast<short>(req.ifr_flags & ~IFF_UP);
  }
  return socket.request(SIOCSIFFLAGS, &req);
}

// Whether the link is up.
int link_up(bool* up) {
  if (mode() == Mode::kLoopback) {
    *up = detail::simulated_interface().up;
    return 0;
  }
  RequestSocket socket;
  ifreq req;
  std::memset(&req, 0, sizeof req);
  if (socket.request(SIOCGIFFLAGS, &req) != 0) return -1;
  *up = (req.ifr_flags & IFF_UP) != 0;
  return 0;
}

// Reads the IPv4 address, mask and broadcast address.
int ipv4_config(Ipv4Config* out) {
  if (mode() == Mode::kLoopback) {
    Simulated& s = simulated();
    std::lock_guard<std::mutex> lock(s.m);
    out->address = s.state.address;
    out->mask = s.mask;
    out->broadcast = s.broadcast;
    return 0;
  }
  RequestSocket socket;
  Ipv4Config config;
  if (read_address(socket, SIOCGIFADDR, &config.address) != 0) return -1;
  if (config.address != 0) {
    if (read_address(socket, SIOCGIFNETMASK, &config.mask) != 0) return -1;
    if (read_address(socket, SIOCGIFBRDADDR, &config.broadcast) != 0) return -1;
  }
  *out = config;
  return 0;
}

// Sets the IPv4 address, mask and broadcast address.
int set_ipv4_config(const Ipv4Config& config) {
  if (config.address == 0 || !is_prefix_mask(config.mask)) {
    errno = EINVAL;
    return -1;
  }
  if (mode() == Mode::kLoopback) {
    Simulated& s = simulated();
    std::lock_guard<std::mutex> lock(s.m);
    if (s.state.address != config.address || s.mask != config.mask) s.gateway = 0;
    s.state.address = config.address;
    s.mask = config.mask;
    s.broadcast = config.broadcast;
    return 0;
  }
  RequestSocket socket;
  if (write_address(socket, SIOCSIFADDR, config.address) != 0) return -1;
  if (write_address(socket, SIOCSIFNETMASK, config.mask) != 0) return -1;
  return write_address(socket, SIOCSIFBRDADDR, config.broadcast);
}

// Removes the IPv4 address.
int clear_ipv4_config() {
  if (mode() == Mode::kLoopback) {
    Simulated& s = simulated();
    std::lock_guard<std::mutex> lock(s.m);
    s.state.address = 0;
    s.mask = 0;
    s.broadcast = 0;
    s.gateway = 0;
    return 0;
  }
  RequestSocket socket;
  uint32_t address = 0;
  if (read_address(socket, SIOCGIFADDR, &address) != 0) return -1;
  if (address == 0) return 0;
  // Linux removes the address that 0.0.0.0 replaces.
  return write_address(socket, SIOCSIFADDR, 0);
}

// The default route through the host interface (SIOCADDRT and SIOCDELRT).
namespace {

int route_request(unsigned long code, uint32_t gateway) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  rtentry route;
  std::memset(&route, 0, sizeof route);
  const sockaddr_in any = to_sockaddr(0);
  const sockaddr_in via = to_sockaddr(gateway);
  std::memcpy(&route.rt_dst, &any, sizeof any);
  std::memcpy(&route.rt_genmask, &any, sizeof any);
  std::memcpy(&route.rt_gateway, &via, sizeof via);
  route.rt_flags = static_cast<unsigned short>(RTF_UP | (gateway != 0 ? RTF_GATEWAY : 0));
  char device[kHostInterfaceBytes];
  host_interface(device);
  route.rt_dev = device;
  const int result = ::ioctl(fd, code, &route);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return result;
}

// The gateway of the default route through the host interface in
// /proc/net/route, 0 for none.
int read_default_gateway(uint32_t* out) {
  *out = 0;
  char name[kHostInterfaceBytes];
  host_interface(name);
  FILE* table = std::fopen("/proc/net/route", "re");
  if (table == nullptr) return -1;
  char line[256];
  while (std::fgets(line, sizeof line, table) != nullptr) {
    char device[IFNAMSIZ + 1] = {};
    unsigned int destination = 0;
    unsigned int via = 0;
    unsigned int flags = 0;
    unsigned int mask = 0;
    if (std::sscanf(line, "%16s %x %x %x %*d %*d %*d %x", device, &destination, &via, &flags,
                    &mask) != 5) {
      continue;
    }
    if (std::strcmp(device, name) == 0 && destination == 0 && mask == 0 &&
        (flags & RTF_GATEWAY) != 0) {
      *out = ntohl(via);  // the table shows the address in network order
      break;
    }
  }
  std::fclose(table);
  return 0;
}

}  // namespace

// Sets or removes the default route.
int set_default_gateway(uint32_t gateway) {
  Ipv4Config config;
  if (ipv4_config(&config) != 0) return -1;
  if (gateway != 0 &&
      (config.address == 0 || (gateway & config.mask) != (config.address & config.mask))) {
    errno = EINVAL;
    return -1;
  }
  if (mode() == Mode::kLoopback) {
    Simulated& s = simulated();
    std::lock_guard<std::mutex> lock(s.m);
    s.gateway = gateway;
    return 0;
  }
  uint32_t current = 0;
  if (read_default_gateway(&current) != 0) return -1;
  if (current != 0 && route_request(SIOCDELRT, current) != 0 && errno != ESRCH) return -1;
  if (gateway == 0) return 0;
  return route_request(SIOCADDRT, gateway);
}

// Reads the default route's gateway.
int default_gateway(uint32_t* out) {
  if (mode() == Mode::kLoopback) {
    Simulated& s = simulated();
    std::lock_guard<std::mutex> lock(s.m);
    *out = s.gateway;
    return 0;
  }
  return read_default_gateway(out);
}

// ------------------------------------------------- loopback mode only -----

// The simulated interface back to its start.
void reset_simulated_interface() {
  Simulated& s = simulated();
  std::lock_guard<std::mutex> lock(s.m);
  std::memcpy(s.state.mac, kSimulatedDefaultMac, kHardwareAddressBytes);
  s.state.up = true;
  s.state.address = 0;
  s.mask = 0;
  s.broadcast = 0;
  s.gateway = 0;
}

// ------------------------------------------------------- byte orders ------

// Host order to the word whose memory holds the address's bytes in order.
uint32_t to_network_order(uint32_t address) {
  uint8_t bytes[4];
  store_be32(bytes, address);
  uint32_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// The word whose memory holds the address's bytes in order to host order.
uint32_t from_network_order(uint32_t network_order) {
  uint8_t bytes[4];
  std::memcpy(bytes, &network_order, sizeof bytes);
  return load_be32(bytes);
}

// ----------------------------------------------------- dotted quads -------

// Writes "a.b.c.d".
size_t format_dotted_quad(uint32_t address, char* out, size_t size) {
  char text[kDottedQuadBytes];
  const int n = std::snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24,
                              (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    if (size > 0) out[0] = '\0';
    return 0;
  }
  std::memcpy(out, text, static_cast<size_t>(n) + 1);
  return static_cast<size_t>(n);
}

// Reads "a.b.c.d" within `length` bytes; only NUL bytes may follow it.
bool parse_dotted_quad(const char* text, size_t length, uint32_t* out) {
  *out = 0;
  if (text == nullptr) return false;
  uint32_t address = 0;
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= length || text[i] != '.') return false;
      ++i;
    }
    uint32_t value = 0;
    size_t digits = 0;
    while (i < length && digits < 4) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c < '0' || c > '9') break;
      value = value * 10 + (c - '0');
      ++digits;
      ++i;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    address = (address << 8) | value;
  }
  // Only NUL bytes may follow (a terminator, or a fixed field's padding):
  // "1.2.3.4\0junk" is no address.
  for (; i < length; ++i) {
    if (text[i] != '\0') return false;
  }
  *out = address;
  return true;
}

}  // namespace plat::netif
