// platform/src/link.cpp - raw Ethernet frame endpoints: AF_PACKET sockets on
// the host interface of "eth0" (eth0 mode, platform/netif.h) or endpoints on the simulated segment
// in memory (loopback mode), with handles of our own.
//
// Context: any thread.
//
// The handle table holds shared pointers to endpoints: a call copies the
// pointer under the table's lock and works on its copy, so close only takes
// the endpoint out of the table and shuts it down; its host descriptors are
// closed when the last call that uses it returns.
//
// How calls wait: host sockets are non-blocking; a waiting receive or poll
// sleeps in the host's poll on the packet socket and on the endpoint's wake
// descriptor (an eventfd that shutdown makes readable for good), in slices
// of at most kSliceUs so that a change of the tick length is obeyed at once.
// Endpoints on the simulated segment sleep in a kernel wait on one wait
// queue of the segment, to the tick of their deadline, so that manual ticks
// (plat::test_clock) count them as settled and step their time-outs; a
// thread in a host poll declares an outside wait.
//
// The simulated segment: frames sent by the instrument's endpoints go to
// the attached stations' taps (on the sending thread, under the tap lock,
// which is recursive so that a tap may answer with segment_send); frames
// put on the segment by a station go to the instrument's endpoints of their
// EtherType and to the simulated interface, which answers an ARP request
// for its address with a reply to the requester (RFC 826), as Linux does for
// eth0's address, probes from 0.0.0.0 included (RFC 5227 §2.1.1).
//
// Depends on: platform/kernel.h (ticks), platform/netif.h (mode, the
// simulated interface); Linux packet sockets (packet(7)), poll and eventfd.
#include "platform/link.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "kernel_internal.h"
#include "netif_internal.h"
#include "platform/byte_order.h"
#include "platform/netif.h"

namespace plat::link {
namespace {

constexpr uint64_t kSliceUs = NV_PLAT_LINK_WAIT_SLICE_US;  // longest single sleep of a wait

// ------------------------------------------------------------ endpoint ----

struct Endpoint {
  int handle = 0;
  uint16_t ethertype = 0;
  bool simulated = false;
  int host = -1;  // the packet socket (eth0 mode)
  int wake = -1;  // readable once shut down (eth0 mode)
  std::atomic<bool> shut{false};
  std::deque<std::vector<uint8_t>> queue;  // simulated: guarded by the segment's lock

  ~Endpoint() {
    if (host >= 0) ::close(host);
    if (wake >= 0) ::close(wake);
  }
};

using EndpointPtr = std::shared_ptr<Endpoint>;

struct Table {
  std::mutex m;
  EndpointPtr slots[kMaxOpenLinks];
  int next = kFirstLink;
  size_t open = 0;
};

Table& table() {
  static Table* t = new Table;
  return *t;
}

static_assert((static_cast<int64_t>(INT_MAX) - kFirstLink + 1) % kMaxOpenLinks == 0);

size_t slot_of(int h) { return static_cast<size_t>(h - kFirstLink) % kMaxOpenLinks; }

EndpointPtr find(int h) {
  if (h < kFirstLink) {
    errno = EBADF;
    return nullptr;
  }
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.m);
  const EndpointPtr& e = t.slots[slot_of(h)];
  if (!e || e->handle != h) {
    errno = EBADF;
    return nullptr;
  }
  return e;
}

// Every open endpoint (a snapshot).
std::vector<EndpointPtr> all_endpoints() {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.m);
  std::vector<EndpointPtr> out;
  for (const EndpointPtr& e : t.slots) {
    if (e) out.push_back(e);
  }
  return out;
}

// ------------------------------------------------------------ segment -----

struct Segment {
  detail::WaitQueue q;  // its lock guards the endpoints' queues
  std::recursive_mutex taps_m;
  std::vector<std::pair<int, FrameTap>> taps;
  int next_station = 1;
};

Segment& segment() {
  static Segment* s = new Segment;
  return *s;
}

// The instrument's side puts a frame on the segment: every station sees it.
void to_stations(const uint8_t* frame, size_t length) {
  Segment& s = segment();
  std::lock_guard<std::recursive_mutex> lock(s.taps_m);
  // A copy: a tap may attach or detach other stations.
  const std::vector<std::pair<int, FrameTap>> taps = s.taps;
  for (const auto& [station, tap] : taps) tap(frame, length);
}

// The simulated interface's ARP: a request for its address is answered.
void simulated_arp(const uint8_t* frame, size_t length) {
  // Ethernet header, then the ARP packet of RFC 826 for Ethernet and IPv4.
  constexpr size_t kArpBytes = 28;
  if (length < kEthernetHeaderBytes + kArpBytes || load_be16(frame + 12) != kEtherTypeArp) return;
  const uint8_t* arp = frame + kEthernetHeaderBytes;
  if (load_be16(arp) != 1 || load_be16(arp + 2) != 0x0800 || arp[4] != 6 || arp[5] != 4 ||
      load_be16(arp + 6) != 1) {
    return;
  }
  const netif::detail::SimulatedInterface self = netif::detail::simulated_interface();
  const uint32_t target = load_be32(arp + 24);
  const uint32_t sender = load_be32(arp + 14);
  if (!self.up || self.address == 0 || target != self.address) return;
  // Not our own frames, and (as Linux) not a request with our address as
  // its source: that is another host announcing it, a martian source.
  if (std::memcmp(arp + 8, self.mac, 6) == 0 || sender == self.address) return;
  uint8_t reply[kEthernetHeaderBytes + kArpBytes];
  std::memcpy(reply, arp + 8, 6);  // to the requester
  std::memcpy(reply + 6, self.mac, 6);
  store_be16(reply + 12, kEtherTypeArp);
  uint8_t* out = reply + kEthernetHeaderBytes;
  store_be16(out, 1);
  store_be16(out + 2, 0x0800);
  out[4] = 6;
  out[5] = 4;
  store_be16(out + 6, 2);
  std::memcpy(out + 8, self.mac, 6);  // sender: this interface and its address
  std::memcpy(out + 14, arp + 24, 4);
  std::memcpy(out + 18, arp + 8, 10);  // target: the requester's addresses
  to_stations(reply, sizeof reply);
}

// ------------------------------------------------------------ waiting -----

// The time left until `deadline` in microseconds of the monotonic clock,
// bounded by one slice; 0 when it has come.
uint64_t slice_until(tick_t deadline) {
  if (deadline == kForever) return kSliceUs;
  const tick_t now = now_ticks();
  if (now >= deadline) return 0;
  const tick_t left = deadline - now;
  const uint64_t us = tick_microseconds();
  if (left >= kSliceUs / us + 1) return kSliceUs;
  return std::min<uint64_t>(kSliceUs, left * us);
}

int slice_ms(uint64_t us) { return static_cast<int>((us + 999) / 1000); }

// Whether a simulated endpoint has something to tell (a frame or its shutdown).
bool simulated_ready(const Endpoint& e) { return !e.queue.empty() || e.shut.load(); }

}  // namespace

// --------------------------------------------------------- open, close ----

// Opens an endpoint of the current mode.
int open(const char* interface, uint16_t ethertype) {
  if (interface == nullptr || std::strcmp(interface, netif::kInterfaceName) != 0) {
    errno = ENODEV;
    return -1;
  }
  auto e = std::make_shared<Endpoint>();
  e->ethertype = ethertype;
  e->simulated = netif::mode() == netif::Mode::kLoopback;
  if (!e->simulated) {
    char host[netif::kHostInterfaceBytes];
    netif::host_interface(host);  // the host interface that stands for "eth0"
    const unsigned index = ::if_nametoindex(host);
    if (index == 0) return -1;
    // Protocol 0 receives nothing until the bind names the EtherType, so no
    // frame of another interface slips in between.
    e->host = ::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (e->host < 0) return -1;
    const int on = 1;
    // Frames this host sends (ours, and the kernel's ARP replies) are not
    // received; on an older kernel without the option receive() drops them.
    (void)::setsockopt(e->host, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on);
    sockaddr_ll sll;
    std::memset(&sll, 0, sizeof sll);
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ethertype);
    sll.sll_ifindex = static_cast<int>(index);
    if (::bind(e->host, reinterpret_cast<const sockaddr*>(&sll), sizeof sll) != 0) return -1;
    e->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (e->wake < 0) return -1;
  }
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.m);
  if (t.open >= kMaxOpenLinks) {
    errno = EMFILE;
    return -1;
  }
  for (;;) {
    const int h = t.next;
    t.next = h == INT_MAX ? kFirstLink : h + 1;
    EndpointPtr& slot = t.slots[slot_of(h)];
    if (slot) continue;
    e->handle = h;
    slot = e;
    ++t.open;
    return h;
  }
}

// Marks the endpoint shut down and wakes its waiters.
int shutdown(int h) {
  EndpointPtr e = find(h);
  if (!e) return -1;
  if (e->simulated) {
    Segment& s = segment();
    std::unique_lock<std::mutex> lock(s.q.m);
    e->shut.store(true);
    detail::unlock_then_wake(s.q, lock, detail::Wake::kAll);
  } else {
    e->shut.store(true);
    const uint64_t one = 1;
    (void)!::write(e->wake, &one, sizeof one);
  }
  return 0;
}

// Takes the endpoint out of the table after shutting it down.
int close(int h) {
  if (shutdown(h) != 0) return -1;
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.m);
  EndpointPtr& slot = t.slots[slot_of(h)];
  if (slot && slot->handle == h) {
    slot.reset();
    --t.open;
  }
  return 0;
}

// ---------------------------------------------------- send, receive -------

// Sends one frame onto the link.
long send(int h, const void* frame, size_t length) {
  EndpointPtr e = find(h);
  if (!e) return -1;
  if (length < kEthernetHeaderBytes || length > kMaxFrameBytes) {
    errno = EMSGSIZE;
    return -1;
  }
  if (e->shut.load()) {
    errno = ESHUTDOWN;
    return -1;
  }
  if (e->simulated) {
    to_stations(static_cast<const uint8_t*>(frame), length);
    return static_cast<long>(length);
  }
  for (;;) {
    const ssize_t n = ::send(e->host, frame, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

// Receives one frame, waiting until the deadline.
long receive(int h, void* buffer, size_t length, tick_t deadline) {
  EndpointPtr e = find(h);
  if (!e) return -1;
  if (e->simulated) {
    Segment& s = segment();
    detail::ThreadRecord& self = detail::current_record();
    detail::WaitRegistration registration(self, s.q);
    std::unique_lock<std::mutex> lock(s.q.m);
    for (;;) {
      if (e->shut.load()) {
        errno = ESHUTDOWN;
        return -1;
      }
      if (!e->queue.empty()) {
        const std::vector<uint8_t> frame = std::move(e->queue.front());
        e->queue.pop_front();
        const size_t n = std::min(length, frame.size());
        if (n > 0) std::memcpy(buffer, frame.data(), n);
        return static_cast<long>(n);
      }
      if (!detail::sleep_once(s.q, lock, self, nullptr,
                              deadline == kForever ? nullptr : &deadline)) {
        errno = ETIMEDOUT;
        return -1;
      }
    }
  }
  for (;;) {
    if (e->shut.load()) {
      errno = ESHUTDOWN;
      return -1;
    }
    sockaddr_ll from;
    socklen_t from_length = sizeof from;
    std::memset(&from, 0, sizeof from);
    const ssize_t n = ::recvfrom(e->host, buffer, length, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n >= 0) {
      if (from.sll_pkttype == PACKET_OUTGOING) continue;
      return static_cast<long>(n);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    const uint64_t us = slice_until(deadline);
    if (us == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    pollfd fds[2] = {{e->host, POLLIN, 0}, {e->wake, POLLIN, 0}};
    int polled = 0;
    {
      OutsideWait outside;
      polled = ::poll(fds, 2, slice_ms(us));
    }
    if (polled < 0 && errno != EINTR) return -1;
  }
}

// --------------------------------------------------------------- poll -----

// Waits until a frame waits at one of the endpoints or the deadline passes.
int poll(PollEntry* entries, size_t count, tick_t deadline) {
  if ((entries == nullptr && count > 0) || count > static_cast<size_t>(kMaxOpenLinks)) {
    errno = EINVAL;
    return -1;
  }
  EndpointPtr endpoints[kMaxOpenLinks];
  bool simulated = true;
  for (size_t i = 0; i < count; ++i) {
    endpoints[i] = find(entries[i].handle);
    if (!endpoints[i]) return -1;
    entries[i].ready = false;
    simulated = endpoints[i]->simulated;
  }
  Segment& s = segment();
  if (simulated) {
    detail::ThreadRecord& self = detail::current_record();
    detail::WaitRegistration registration(self, s.q);
    std::unique_lock<std::mutex> lock(s.q.m);
    for (;;) {
      int ready = 0;
      for (size_t i = 0; i < count; ++i) {
        entries[i].ready = simulated_ready(*endpoints[i]);
        if (entries[i].ready) ++ready;
      }
      if (ready > 0) return ready;
      if (!detail::sleep_once(s.q, lock, self, nullptr,
                              deadline == kForever ? nullptr : &deadline)) {
        return 0;
      }
    }
  }
  for (;;) {
    int ready = 0;
    pollfd fds[2 * kMaxOpenLinks];
    for (size_t i = 0; i < count; ++i) {
      fds[2 * i] = pollfd{endpoints[i]->host, POLLIN, 0};
      fds[2 * i + 1] = pollfd{endpoints[i]->wake, POLLIN, 0};
    }
    const uint64_t us = slice_until(deadline);
    int n = 0;
    {
      OutsideWait outside;
      n = ::poll(fds, 2 * count, slice_ms(us));
    }
    if (n < 0 && errno != EINTR) return -1;
    for (size_t i = 0; i < count; ++i) {
      entries[i].ready = fds[2 * i].revents != 0 || fds[2 * i + 1].revents != 0;
      if (entries[i].ready) ++ready;
    }
    if (ready > 0) return ready;
    if (us == 0) return 0;
  }
}

// ------------------------------------------------------------- audit ------

// Handles open now.
size_t open_count() {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.m);
  return t.open;
}

// ------------------------------------------------ the simulated segment ---

// Attaches a station.
int segment_attach(FrameTap tap) {
  if (netif::mode() != netif::Mode::kLoopback) {
    errno = ENODEV;
    return -1;
  }
  Segment& s = segment();
  std::lock_guard<std::recursive_mutex> lock(s.taps_m);
  const int station = s.next_station++;
  s.taps.emplace_back(station, std::move(tap));
  return station;
}

// Detaches a station once no call into its tap is in progress.
void segment_detach(int station) {
  Segment& s = segment();
  std::lock_guard<std::recursive_mutex> lock(s.taps_m);
  std::erase_if(s.taps, [station](const auto& entry) { return entry.first == station; });
}

// A station's frame reaches the instrument's endpoints and interface.
long segment_send(const void* frame, size_t length) {
  if (length < kEthernetHeaderBytes || length > kMaxFrameBytes) {
    errno = EMSGSIZE;
    return -1;
  }
  if (netif::mode() != netif::Mode::kLoopback) {
    errno = ENODEV;
    return -1;
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(frame);
  const uint16_t ethertype = load_be16(bytes + 12);
  Segment& s = segment();
  const std::vector<EndpointPtr> endpoints = all_endpoints();
  {
    std::unique_lock<std::mutex> lock(s.q.m);
    for (const EndpointPtr& e : endpoints) {
      if (!e->simulated || e->ethertype != ethertype || e->shut.load()) continue;
      if (e->queue.size() >= kMaxQueuedFrames) continue;  // dropped
      e->queue.emplace_back(bytes, bytes + length);
    }
    detail::unlock_then_wake(s.q, lock, detail::Wake::kAll);
  }
  simulated_arp(bytes, length);
  return static_cast<long>(length);
}

}  // namespace plat::link
