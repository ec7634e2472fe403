// platform/link.h - raw Ethernet frames of one EtherType on the interface
// "eth0", beside the TCP/IP stack (the link-local address claim sends and
// watches ARP this way).
//
// A link endpoint receives every frame of its EtherType that arrives on the
// interface from the link, and sends whole frames (Ethernet header
// included) onto it. Frames that this side sent itself (through any
// endpoint or the interface's own stack) are never received.
//
//   * eth0 mode (platform/netif.h): an AF_PACKET socket bound to "eth0" and
//     the EtherType.
//   * loopback mode: an endpoint on the simulated segment, a link in memory
//     that tests script: stations attach to it, see every frame the
//     instrument's side sends, and put frames on it for the instrument. The
//     simulated interface is on the segment too and answers ARP requests
//     for its IPv4 address (platform/netif.h) as the host's kernel answers
//     for eth0's address.
//
// Handles are numbers of our own from kFirstLink up, distinct from every
// other handle of the platform. Time-outs are absolute kernel ticks (the
// tick scale of platform/kernel.h applies), kForever for none.
// shutdown(h) from any thread makes every call waiting on h return -1 with
// ESHUTDOWN, and so do later receives on h. close(h) shuts h down first; the
// host socket goes when the last call that uses it has returned.
//
// Every call returns 0 (or a count / a handle) on success, -1 with errno.
// Threads: any thread; one handle may be used by several threads at once.
// Depends on: platform/kernel.h (ticks); the host's packet sockets.
// Limits: kMaxOpenLinks handles; kMaxQueuedFrames frames wait per endpoint
// on the simulated segment (more are dropped, as a socket buffer drops
// them); frames of at most kMaxFrameBytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/PlatformOptions.h"
#include "platform/kernel.h"

namespace plat::link {

constexpr int kFirstLink = 0x30000000;
constexpr int kMaxOpenLinks = NV_PLAT_LINK_MAX_OPEN;                 // platform/PlatformOptions.h
constexpr size_t kMaxQueuedFrames = NV_PLAT_LINK_MAX_QUEUED_FRAMES;  // platform/PlatformOptions.h
constexpr size_t kMaxFrameBytes = 1518;
constexpr size_t kEthernetHeaderBytes = 14;
constexpr uint16_t kEtherTypeArp = 0x0806;
constexpr tick_t kForever = ~tick_t{0};

// Open an endpoint for frames of `ethertype` on `interface` (only "eth0",
// in eth0 mode the host interface of netif::host_interface: ENODEV for any
// other name). EMFILE when kMaxOpenLinks are open; EPERM
// without the privilege for packet sockets (eth0 mode).
int open(const char* interface, uint16_t ethertype);
// Send one whole frame (at least kEthernetHeaderBytes, at most
// kMaxFrameBytes: EMSGSIZE otherwise); returns its length. EAGAIN or
// ENOBUFS when the interface has no room now (try again later).
long send(int h, const void* frame, size_t length);
// Receive one frame into the buffer, waiting until the absolute tick
// `deadline`; returns the bytes stored (the rest of a longer frame is lost).
// ETIMEDOUT when the deadline passes, ESHUTDOWN after shutdown.
long receive(int h, void* buffer, size_t length, tick_t deadline);
int shutdown(int h);
int close(int h);

// One endpoint of a poll: `ready` is set when a frame waits (or the
// endpoint is shut down, so that the next receive tells why).
struct PollEntry {
  int handle = -1;
  bool ready = false;
};
// Wait until a frame waits at one of the entries or the deadline passes:
// the number of ready entries, 0 at the deadline. EBADF, EINVAL (null list
// with a count, more than kMaxOpenLinks entries).
int poll(PollEntry* entries, size_t count, tick_t deadline);

// Handles open now (tests check that nothing leaked).
size_t open_count();

// ------------------------------------------------ the simulated segment ---
// Loopback mode only: in eth0 mode these do nothing (attach gives -1 with
// ENODEV).

// A station's view of what the instrument's side puts on the segment: the
// whole frame, called on the sending thread.
using FrameTap = std::function<void(const uint8_t* frame, size_t length)>;

// Attach a station; returns its number (1 or more).
int segment_attach(FrameTap tap);
// Detach it; returns once no call into its tap is in progress. A tap must
// not detach itself.
void segment_detach(int station);
// Put a frame on the segment from a station (from a tap as well): it
// reaches the instrument's endpoints of its EtherType and the simulated
// interface's ARP. Returns its length; EMSGSIZE as send.
long segment_send(const void* frame, size_t length);

}  // namespace plat::link
