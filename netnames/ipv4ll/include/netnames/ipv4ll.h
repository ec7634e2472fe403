// ipv4ll.h - IPv4 link-local addressing of the interface "eth0" (RFC 3927):
// the claim of an address in 169.254/16 with ARP probes and announcements,
// and the monitor that watches the link for another host using it.
//
// The network start-up calls ipv4ll_claim_address when DHCP has failed,
// configures eth0 with the address (mask 255.255.0.0), and starts the
// monitor, whose thread "IPv4LL Monitoring Thread" reports a conflict
// through a callback; it stops the monitor before it reconfigures eth0.
// One claim and one monitor at a time, never both at once: a claim stops a
// running monitor first, and a monitor does not start while a claim runs.
//
// The waits of the claim, in kernel ticks (platform/kernel.h):
//   kIpv4llStartTicks before the first probe; after each probe the wait of
//   the wait generator (the first two of every claim are 1 and 97 ticks),
//   after the third probe kIpv4llLastProbeTicks; kIpv4llAnnounceTicks after
//   each of kIpv4llAnnouncements announcements; kIpv4llConflictTicks after a
//   conflict; once kIpv4llMaxConflicts conflicts have occurred every probe
//   waits kIpv4llRateLimitTicks. A wait ends early only on a conflicting
//   frame; every frame that arrives within it is examined.
//
// Defence: the interface's ARP answers requests for the configured address
// (the host's kernel in eth0 mode, the simulated interface in loopback
// mode), so another host's probe for it finds it taken. A conflicting frame
// (another host with the address as its sender address) is not fought: the
// monitor ends and calls the callback, and the network start-up picks a new
// address (RFC 3927 §2.5 (a)).
//
// Threads: claim and stop from any thread (the network start-up's, the
// DHCP lease thread, the callback itself); the callback runs on the
// monitor thread.
// Depends on: platform/kernel.h, platform/link.h, platform/netif.h.
// Limits: the interface "eth0" only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netnames/ipv4ll_arp.h"
#include "platform/kernel.h"

constexpr plat::tick_t kIpv4llStartTicks = 100;       // before the first probe
constexpr plat::tick_t kIpv4llLastProbeTicks = 200;   // after the third probe
constexpr plat::tick_t kIpv4llAnnounceTicks = 200;    // after each announcement
constexpr plat::tick_t kIpv4llConflictTicks = 100;    // before probing a new candidate
constexpr plat::tick_t kIpv4llRateLimitTicks = 6000;  // each probe after too many conflicts
constexpr int kIpv4llProbes = 3;
constexpr int kIpv4llAnnouncements = 3;
constexpr int kIpv4llMaxConflicts = 10;

// The monitor thread.
constexpr const char* kIpv4llMonitorThreadName = "IPv4LL Monitoring Thread";
constexpr int kIpv4llMonitorPriority = 10;
constexpr size_t kIpv4llMonitorStackBytes = 8016;
// How often a stop looks whether the monitor thread has ended (it is woken
// at once when it does).
constexpr plat::tick_t kIpv4llStopPollTicks = 100;

// Called on the monitor thread with argument 0 when another host uses the
// claimed address; the monitor has ended by then. It may call
// ipv4ll_stop_monitor (which then returns at once), ipv4ll_claim_address
// and ipv4ll_start_monitor.
using ipv4ll_conflict_callback = void (*)(uintptr_t argument);

// Results of ipv4ll_start_monitor.
constexpr int kIpv4llStarted = 0;
constexpr int kIpv4llBusy = 1;         // a monitor watches already, or a claim runs
constexpr int kIpv4llNoAddress = 2;    // no address has been claimed
constexpr int kIpv4llNoInterface = 3;  // eth0 or its hardware address cannot be reached
constexpr int kIpv4llNoThread = 4;     // the monitor thread cannot be created

// Claim a link-local address for the interface whose MAC is `mac`: probe
// candidates until one is unopposed, announce it and return it in network
// byte order (platform/netif.h: from_network_order). Blocks until then;
// returns 0 only when eth0 cannot be reached at all or claims are cancelled
// (ipv4ll_cancel_claims).
uint32_t ipv4ll_claim_address(const uint8_t mac[kIpv4llMacBytes]);

// The address of the last claim, host byte order (0 before any).
uint32_t ipv4ll_claimed_address();

// Start the monitor of the claimed address (kIpv4llStarted or a reason).
int ipv4ll_start_monitor(ipv4ll_conflict_callback callback);

// Stop the monitor: it ends within a moment (a shut-down wakes it), and
// this returns once its thread has ended and been deleted. From the
// monitor's own callback it returns at once and the thread is deleted by a
// later start or stop. Without a monitor it does nothing.
void ipv4ll_stop_monitor();

// True while the monitor watches (not after a conflict or a stop).
bool ipv4ll_monitor_watching();

// Shut-down, from any thread: the claim in progress ends at once (every
// wait of it, the 60-s probe waits of a rate-limited claim included) and
// returns 0, and so does every later claim, until ipv4ll_allow_claims.
void ipv4ll_cancel_claims();
void ipv4ll_allow_claims();

// The debug log on the standard output: 0 (the default) prints nothing,
// 1 prints claims, conflicts and failures.
void ipv4ll_set_debug_level(int level);
