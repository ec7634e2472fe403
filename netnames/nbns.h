// netnames/nbns.h - the NetBIOS name server of the NV3318: it registers the
// instrument's name and defends it, answers name and node-status queries,
// keeps the names other nodes refresh with it, finds its workgroup's master
// browser and announces the instrument to it (RFC 1001/1002 B-node
// behaviour on UDP ports 137 and 138, with the browser protocol's host
// announcement).
//
// The start-up services call nbns_start when the interface has an address
// and the service is enabled, and nbns_stop before the address changes or
// at shut-down. One server exists at a time: its thread "nbns" (priority
// 10) owns the sockets and the name table.
//
// Time comes from one clock hook (nbns_clock): the server's seconds (the
// 600 s refresh, the 10 s browse step, record lifetimes) and milliseconds
// (the 250 ms pauses, the 90 ms reads and 250 ms / 5 s periods of its
// queries, the main loop's 10 s wait) are its milliseconds, and every wait
// of the server goes through it, so tests run the schedules in virtual
// time. The waits of nbns_start and nbns_stop are kernel ticks.
//
// Network mode: the sockets bind to the network mode's address
// (plat::net::bind_address(): 127.0.0.1 in loopback mode, every address in
// eth0 mode). Where a port cannot be bound (ports below 1024 need
// privileges on a developer's desktop) the server logs "bind failed on port
// 137", then a line of its own that names the name service, the cause (the
// port in use, e.g. by a second instrument in the same network namespace, or
// missing privileges) and what to do, and stays off; nbns_start still
// returns 0.
//
// Context: nbns_start and nbns_stop from any thread, one call at a time
// (they serialise each other); nbns_configure while no server runs;
// nbns_skip_start_wait from any thread at any time.
// Depends on: platform/net.h, platform/kernel.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "netnames/NbnsOptions.h"
#include "platform/net.h"

// The server's clock and its way of waiting.
class nbns_clock {
 public:
  virtual ~nbns_clock() = default;
  // Milliseconds of this clock (its seconds are these divided by 1000).
  virtual uint64_t now_ms() = 0;
  // Wait until one of the sockets is readable (plat::net::poll over the
  // entries) or `timeout_ms` of this clock have passed (a negative time-out:
  // no limit). With no entries it is a sleep. Returns poll's result.
  virtual int wait(plat::net::PollEntry* entries, size_t count, int64_t timeout_ms) = 0;
};

struct nbns_config {
  uint16_t name_port = kNbnsNamePort;  // name service: bound and sent to
  // Datagram service: bound first, sent to, named as SOURCE_PORT.
  uint16_t datagram_port = kNbnsDatagramPort;
  // Ports tried in turn when datagram_port cannot be bound.
  uint16_t datagram_fallback_first = kNbnsDatagramFallbackFirst;
  uint16_t datagram_fallback_last = kNbnsDatagramFallbackLast;
  // The sockets' local address; unset: the network mode's (plat::net::bind_address()).
  bool bind_address_set = false;
  uint32_t bind_address = 0;
  // Null: the monotonic clock with plat::net::poll. Must outlive the server.
  nbns_clock* clock = nullptr;
  // The interface's configuration record in BOOTP layout (RFC 951: the
  // address at byte 16; RFC 2132 options after the magic cookie at byte
  // 236, of which the subnet mask is used): fills `record` and returns its
  // length, 0 while the interface is not up. Unset: the loopback interface
  // (the bind address, mask 255.0.0.0) unless the sockets bind to every
  // address, when the server has no address and stays off.
  std::function<size_t(uint8_t* record, size_t size)> read_interface_record;
  // Receives each log line; unset: the diagnostic console (standard error).
  std::function<void(const char* line)> log_sink;
  int debug_level = 0;  // lines of this level and below are written
};

// Use this configuration from the next nbns_start on.
void nbns_configure(const nbns_config& config);

// Start the server for `host` (the NetBIOS name; empty: the first number of
// the address), `workgroup` and `comment` (names are cut to 99 characters,
// the comment to 1023; null is empty). A server already running is stopped
// first (its release is sent). Waits 500 ticks and returns 1 when a node
// answered one of the server's registration requests with a negative
// response meanwhile (the name is taken; the server keeps running), else 0.
uint8_t nbns_start(const char* host, const char* workgroup, const char* comment);

// Shut-down, from any thread: while `skip` is set, nbns_start does not
// wait for objections: a wait in progress ends at once and later calls
// return at once, each with what it has seen (the server keeps running and
// is stopped by nbns_stop as ever).
void nbns_skip_start_wait(bool skip);

// Stop the server: it ends its waits, broadcasts the release of its name
// and closes its sockets; returns when its thread has ended and been
// deleted. 0, or 11 when shutting down a socket failed (the stop completes
// all the same). Without a server: 0.
uint8_t nbns_stop();
