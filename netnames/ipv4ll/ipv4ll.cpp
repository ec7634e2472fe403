// ipv4ll.cpp - the IPv4 link-local address claim and monitor (RFC 3927).
//
// Context: the claim runs in its caller's thread (the network start-up);
// each monitor runs in its own thread "IPv4LL Monitoring Thread"; stops
// come from any thread, the monitor's callback included.
//
// Module state: one lock guards the claim flag, the claim's link endpoint,
// the current monitor run and the list of detached runs; a second lock lets
// one claim run at a time. A cancel (shut-down) shuts the claim's endpoint
// down and posts the semaphore its pauses wait on. A monitor run is a
// record of its own (thread, link endpoint, callback, address, own MAC,
// stop flag and a "done" semaphore the thread posts as its last act), so a
// stop deletes exactly the run it stopped.
//
// Stopping: the stop flag is set and the run's link endpoint shut down,
// which wakes the thread at once (it waits for frames without a time-out
// otherwise). A stop from another thread waits for "done" and deletes the
// thread. A stop from the run's own thread (its callback) only detaches
// the run: the thread ends when the callback returns, and a later start,
// stop or claim deletes it. Monitor threads never wait for a detached run
// (two callbacks could wait for each other); other threads do.
//
// Depends on: platform/kernel.h (ticks, threads, mutexes, semaphores),
// platform/link.h (ARP endpoint), platform/netif.h (link state, MAC),
// ipv4ll_arp.h (frames, candidates, waits, the conflict rule).
#include "netnames/ipv4ll.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/link.h"
#include "platform/lock_hold.h"
#include "platform/netif.h"

namespace {

using plat::tick_t;

// One monitor from its start to the deletion of its thread.
struct sMonitorRun {
  plat::thread_handle thread = 0;
  int link = -1;
  ipv4ll_conflict_callback callback = nullptr;
  uint32_t address = 0;
  uint8_t mac[kIpv4llMacBytes] = {};
  std::atomic<bool> stop{false};
  plat::Semaphore done;
};

struct sIpv4llState {
  plat::Mutex lock;        // guards the fields below it
  plat::Mutex claim_lock;  // one claim at a time
  bool claiming = false;
  sMonitorRun* monitor = nullptr;       // watching, or ended and not deleted
  std::vector<sMonitorRun*> detached;   // stopped from their own thread
  std::atomic<bool> watching{false};    // the monitor watches
  std::atomic<uint32_t> claimed_ip{0};  // host byte order
  std::atomic<int> debug_level{0};
  // Claims are cancelled (shut-down): the claim's link endpoint is shut
  // down and its pauses end on `wake`.
  std::atomic<bool> cancelled{false};
  int claim_link = -1;  // the link endpoint of the claim in progress
  plat::Semaphore wake{0};
};

// Built on first use and never destroyed.
sIpv4llState& state() {
  static sIpv4llState* s = new sIpv4llState;
  return *s;
}

thread_local bool t_monitor_thread = false;

using Hold = plat::ScopedHold<plat::Mutex>;

void debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void debug(const char* format, ...) {
  if (state().debug_level.load() < 1) return;
  char line[160];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::printf("IPv4LL: %s\n", line);
  std::fflush(stdout);
}

const char* dotted(uint32_t address, char (&text)[plat::netif::kDottedQuadBytes]) {
  plat::netif::format_dotted_quad(address, text, sizeof text);
  return text;
}

// ------------------------------------------------------------ monitor -----

// Wait for the run's thread to end, delete it and the run.
void finish(sMonitorRun* run) {
  while (!run->done.timed_wait(plat::now_ticks() + kIpv4llStopPollTicks)) {
  }
  plat::thread_delete(run->thread);
  plat::link::close(run->link);
  delete run;
}

// Take the detached runs that the caller may delete now: all of them for a
// thread that is no monitor, those whose thread has ended for a monitor
// thread. The caller finishes them without the lock. Lock held.
void take_detached(std::vector<sMonitorRun*>* out) {
  sIpv4llState& s = state();
  const plat::thread_handle self = plat::thread_self();
  for (auto it = s.detached.begin(); it != s.detached.end();) {
    sMonitorRun* run = *it;
    const bool may =
        run->thread != self && (!t_monitor_thread || plat::thread_finished(run->thread));
    if (may) {
      out->push_back(run);
      it = s.detached.erase(it);
    } else {
      ++it;
    }
  }
}

// Stop the current run (when there is one) and take what may be deleted.
// Lock held.
void stop_locked(std::vector<sMonitorRun*>* out) {
  sIpv4llState& s = state();
  take_detached(out);
  sMonitorRun* run = s.monitor;
  s.monitor = nullptr;
  s.watching.store(false);
  if (run == nullptr) return;
  run->stop.store(true);
  plat::link::shutdown(run->link);
  if (run->thread == plat::thread_self()) {
    s.detached.push_back(run);
  } else {
    out->push_back(run);
  }
}

// The monitor thread: watch for another host with the address as sender.
void ipv4ll_monitor_thread(uintptr_t data) {
  t_monitor_thread = true;
  sMonitorRun* run = reinterpret_cast<sMonitorRun*>(data);
  sIpv4llState& s = state();
  uint8_t frame[plat::link::kMaxFrameBytes];
  bool conflict = false;
  while (!run->stop.load() && !conflict) {
    const long n = plat::link::receive(run->link, frame, sizeof frame, plat::link::kForever);
    if (n < 0) {
      if (errno == ESHUTDOWN || errno == EBADF) break;
      plat::delay(1);  // a passing failure of the link: look again
      continue;
    }
    sIpv4llArpFrame arp;
    if (!ipv4ll_decode_arp_frame(frame, static_cast<size_t>(n), &arp)) continue;
    conflict = ipv4ll_is_conflict(arp, eIpv4llPhase::kMonitoring, run->address, run->mac);
  }
  if (conflict) {
    bool report = false;
    {
      Hold hold(s.lock);
      report = !run->stop.load();
      if (s.monitor == run) s.watching.store(false);
    }
    if (report) {
      char text[plat::netif::kDottedQuadBytes];
      debug("another host uses %s", dotted(run->address, text));
      if (run->callback != nullptr) run->callback(0);
    }
  }
  run->done.post();
}

// -------------------------------------------------------------- claim -----

bool cancelled() { return state().cancelled.load(); }

// Sleep `ticks`; false when claims were cancelled (at once).
bool pause(tick_t ticks) {
  sIpv4llState& s = state();
  const tick_t deadline = plat::now_ticks() + ticks;
  while (!s.cancelled.load() && plat::now_ticks() < deadline) s.wake.timed_wait(deadline);
  return !s.cancelled.load();
}

// Send a frame, trying again every tick while the link has no room.
void transmit(int link, const uint8_t* frame) {
  bool told = false;
  while (plat::link::send(link, frame, kIpv4llFrameBytes) < 0) {
    if (errno == EBADF || errno == ESHUTDOWN) return;
    if (!told) {
      debug("cannot send on eth0 (%s), trying again", std::strerror(errno));
      told = true;
    }
    if (!pause(1)) return;
  }
}

// Wait until the deadline for a frame that conflicts with `candidate`,
// examining every frame that arrives. True on a conflict.
bool conflict_seen(int link, tick_t deadline, eIpv4llPhase phase, uint32_t candidate,
                   const uint8_t mac[kIpv4llMacBytes]) {
  uint8_t frame[plat::link::kMaxFrameBytes];
  for (;;) {
    const long n = plat::link::receive(link, frame, sizeof frame, deadline);
    if (n < 0) {
      if (errno == ETIMEDOUT || errno == ESHUTDOWN || errno == EBADF) return false;
      if (plat::now_ticks() >= deadline) return false;
      if (!pause(1)) return false;
      continue;
    }
    sIpv4llArpFrame arp;
    if (!ipv4ll_decode_arp_frame(frame, static_cast<size_t>(n), &arp)) continue;
    if (ipv4ll_is_conflict(arp, phase, candidate, mac)) return true;
  }
}

// The claim's steps: 0-2 probe, 3-5 announce, 6 done, 7 conflict. 0 when
// claims are cancelled.
uint32_t claim_on(int link, const uint8_t mac[kIpv4llMacBytes]) {
  constexpr int kDone = kIpv4llProbes + kIpv4llAnnouncements;
  constexpr int kConflict = kDone + 1;
  uint32_t wait_seed = kIpv4llWaitSeed;
  int probe_state = 0;
  int conflicts = 0;
  bool rate_limited = false;
  sIpv4llRandom random = ipv4ll_seed_random(mac);
  uint32_t candidate = ipv4ll_next_candidate(&random);
  char text[plat::netif::kDottedQuadBytes];
  if (!pause(kIpv4llStartTicks)) return 0;
  for (;;) {
    if (cancelled()) return 0;
    uint8_t frame[kIpv4llFrameBytes];
    tick_t wait = 0;
    eIpv4llPhase phase = eIpv4llPhase::kProbing;
    if (probe_state < kIpv4llProbes) {
      if (conflicts >= kIpv4llMaxConflicts) rate_limited = true;
      if (rate_limited) {
        wait = kIpv4llRateLimitTicks;
      } else if (probe_state == kIpv4llProbes - 1) {
        wait = kIpv4llLastProbeTicks;
      } else {
        wait = ipv4ll_next_wait(&wait_seed);
      }
      ipv4ll_build_probe(mac, candidate, frame);
    } else if (probe_state < kDone) {
      wait = kIpv4llAnnounceTicks;
      phase = eIpv4llPhase::kAnnouncing;
      ipv4ll_build_announcement(mac, candidate, frame);
    } else if (probe_state == kDone) {
      debug("claimed %s after %d conflicts", dotted(candidate, text), conflicts);
      return candidate;
    } else {
      debug("%s is taken", dotted(candidate, text));
      probe_state = 0;
      candidate = ipv4ll_next_candidate(&random);
      if (!pause(kIpv4llConflictTicks)) return 0;
      ++conflicts;
      continue;
    }
    transmit(link, frame);
    const tick_t deadline = plat::now_ticks() + wait;
    probe_state =
        conflict_seen(link, deadline, phase, candidate, mac) ? kConflict : probe_state + 1;
  }
}

}  // namespace

// Claims an address: probe, announce, return it.
uint32_t ipv4ll_claim_address(const uint8_t mac[kIpv4llMacBytes]) {
  sIpv4llState& s = state();
  Hold claim_hold(s.claim_lock);
  std::vector<sMonitorRun*> to_finish;
  {
    Hold hold(s.lock);
    s.claiming = true;
    stop_locked(&to_finish);  // never claim and monitor at once
  }
  for (sMonitorRun* run : to_finish) finish(run);
  bool up = true;
  if (plat::netif::link_up(&up) == 0 && !up) plat::netif::set_link_up(true);
  uint32_t claimed = 0;
  const int link = plat::link::open(plat::netif::kInterfaceName, kIpv4llEtherTypeArp);
  if (link < 0) {
    debug("cannot open eth0 for ARP (%s)", std::strerror(errno));
  } else {
    {
      Hold hold(s.lock);
      s.claim_link = link;
    }
    // A cancel that came before the endpoint was known is seen here.
    claimed = cancelled() ? 0 : claim_on(link, mac);
    {
      Hold hold(s.lock);
      s.claim_link = -1;
    }
    plat::link::close(link);
    if (claimed == 0) debug("the claim was cancelled");
  }
  {
    Hold hold(s.lock);
    s.claimed_ip.store(claimed);
    s.claiming = false;
  }
  return plat::netif::to_network_order(claimed);
}

// The last claimed address.
uint32_t ipv4ll_claimed_address() { return state().claimed_ip.load(); }

// Starts a monitor thread for the claimed address.
int ipv4ll_start_monitor(ipv4ll_conflict_callback callback) {
  sIpv4llState& s = state();
  std::vector<sMonitorRun*> to_finish;
  uint32_t address = 0;
  int refusal = kIpv4llStarted;
  {
    Hold hold(s.lock);
    take_detached(&to_finish);
    if (s.claiming || (s.monitor != nullptr && s.watching.load())) {
      refusal = kIpv4llBusy;
    } else if (s.claimed_ip.load() == 0) {
      refusal = kIpv4llNoAddress;
    } else {
      if (s.monitor != nullptr) stop_locked(&to_finish);  // ended after a conflict
      address = s.claimed_ip.load();
    }
  }
  for (sMonitorRun* run : to_finish) finish(run);
  if (refusal != kIpv4llStarted) return refusal;

  auto* run = new sMonitorRun;
  run->callback = callback;
  run->address = address;
  if (plat::netif::hardware_address(run->mac) != 0) {
    debug("cannot read the hardware address of eth0 (%s)", std::strerror(errno));
    delete run;
    return kIpv4llNoInterface;
  }
  run->link = plat::link::open(plat::netif::kInterfaceName, kIpv4llEtherTypeArp);
  if (run->link < 0) {
    debug("cannot open eth0 for ARP (%s)", std::strerror(errno));
    delete run;
    return kIpv4llNoInterface;
  }
  run->thread = plat::thread_create(kIpv4llMonitorPriority, ipv4ll_monitor_thread,
                                    reinterpret_cast<uintptr_t>(run), kIpv4llMonitorThreadName,
                                    kIpv4llMonitorStackBytes);
  if (run->thread == 0) {
    plat::link::close(run->link);
    delete run;
    return kIpv4llNoThread;
  }
  {
    Hold hold(s.lock);
    if (!s.claiming && s.monitor == nullptr) {
      s.monitor = run;
      s.watching.store(true);
      plat::thread_resume(run->thread);
      return kIpv4llStarted;
    }
  }
  // Another start or a claim came first.
  plat::thread_delete(run->thread);
  plat::link::close(run->link);
  delete run;
  return kIpv4llBusy;
}

// Stops the monitor (see the header for a stop from its callback).
void ipv4ll_stop_monitor() {
  sIpv4llState& s = state();
  std::vector<sMonitorRun*> to_finish;
  {
    Hold hold(s.lock);
    stop_locked(&to_finish);
  }
  for (sMonitorRun* run : to_finish) finish(run);
}

// Whether the monitor watches.
bool ipv4ll_monitor_watching() { return state().watching.load(); }

// Ends the claim in progress and refuses later ones.
void ipv4ll_cancel_claims() {
  sIpv4llState& s = state();
  s.cancelled.store(true);
  {
    Hold hold(s.lock);
    if (s.claim_link >= 0) plat::link::shutdown(s.claim_link);
  }
  s.wake.post();
}

// Lets claims run again.
void ipv4ll_allow_claims() {
  sIpv4llState& s = state();
  s.cancelled.store(false);
  while (s.wake.try_wait()) {
  }
}

// Sets the debug log's threshold.
void ipv4ll_set_debug_level(int level) { state().debug_level.store(level); }
