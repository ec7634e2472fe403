// netnames/nbns_server.cpp - the name server's control, its thread and its
// main loop: registration of the host name (RFC 1001 §15.2.1, B node; its
// refresh, RFC 1001 §15.1.7, broadcast as well), the browse step, one wait
// for both sockets, one packet per socket per pass.
//
// Context: nbns_start and nbns_stop run in the caller's thread under the
// control lock (nbns_skip_start_wait does not take it: it reaches a start
// that waits); everything else runs in the thread "nbns".
// Concurrency: the caller and the thread share start_status, quit_flag and
// done_flag (atomics) and the socket handles (under the socket lock);
// nbns_stop wakes the thread by shutting down the sockets' receiving side,
// so the thread can still send its release.
// Depends on: nbns_internal.h, nbns_packet.h, nbns_log.h, platform/kernel.h,
// platform/net.h.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "netnames/nbns.h"
#include "netnames/nbns_internal.h"
#include "netnames/nbns_log.h"
#include "netnames/nbns_packet.h"
#include "platform/kernel.h"
#include "platform/lock_hold.h"

namespace {

constexpr uint8_t kStopSocketFailed = 11;
constexpr uint32_t kRegistrationCountLimit = 65534;  // beyond it the count restarts at 5

nbns_config g_pending_config;  // under the control lock

// One nbns_start or nbns_stop at a time.
plat::Mutex& control_lock() {
  static plat::Mutex* lock = new plat::Mutex;
  return *lock;
}
plat::thread_handle g_thread = 0;  // under the control lock

// The socket handles between the thread and nbns_stop.
plat::Mutex& socket_lock() {
  static plat::Mutex* lock = new plat::Mutex;
  return *lock;
}

// Posted by the thread as it ends, so that nbns_stop returns at once.
plat::Semaphore& done_semaphore() {
  static plat::Semaphore* semaphore = new plat::Semaphore(0);
  return *semaphore;
}

// Posted by the thread once it has reset the state: nbns_start returns only
// after that, so that a stop following a start that did not wait is not
// undone by the reset.
plat::Semaphore& reset_semaphore() {
  static plat::Semaphore* semaphore = new plat::Semaphore(0);
  return *semaphore;
}

// nbns_start's wait for objections is skipped (shut-down); the semaphore
// ends a wait in progress.
std::atomic<bool> g_skip_start_wait{false};
plat::Semaphore& start_wake() {
  static plat::Semaphore* semaphore = new plat::Semaphore(0);
  return *semaphore;
}

// Signals count here; the server thread logs them (a handler may not).
std::atomic<int> g_sighup_count{0};
std::atomic<int> g_sigpipe_count{0};
static_assert(std::atomic<int>::is_always_lock_free, "signal handlers need lock-free counters");

extern "C" void on_sighup(int) {
  g_sighup_count.fetch_add(1);
  std::signal(SIGHUP, on_sighup);
}

extern "C" void on_sigpipe(int) { g_sigpipe_count.fetch_add(1); }

// Stops the running server (the control lock held).
uint8_t stop_server() {
  nbns_server_state& s = nbns_state();
  s.quit_flag.store(true);
  uint8_t status = 0;
  {
    plat::Mutex& lock = socket_lock();
    plat::lock_retrying(lock);
    // A socket the thread has closed already (or never opened) has nothing
    // to wake; an unconnected datagram socket shuts down without a failure.
    for (int handle : {s.sock_137, s.sock_138}) {
      if (handle >= 0 && plat::net::shutdown_receive(handle) != 0) status = kStopSocketFailed;
    }
    lock.unlock();
  }
  while (!s.done_flag.load()) {
    done_semaphore().timed_wait(plat::now_ticks() + kNbnsStopPollTicks);
  }
  while (done_semaphore().try_wait()) {
  }
  plat::thread_delete(g_thread);
  g_thread = 0;
  nbns_debug_log(1, "ruvo Debug - Deinit done\n");
  return status;
}

}  // namespace

// Logs the signals counted since the last call.
void nbns_report_signals() {
  for (int n = g_sighup_count.exchange(0); n > 0; --n) {
    nbns_debug_log(0, "Got SIGHUP - not implemented\n");
  }
  for (int n = g_sigpipe_count.exchange(0); n > 0; --n) nbns_debug_log(0, "Got SIGPIPE\n");
}

// ------------------------------------------------------------ control -----

// Takes the configuration for the next start.
void nbns_configure(const nbns_config& config) {
  plat::Mutex& lock = control_lock();
  plat::lock_retrying(lock);
  g_pending_config = config;
  lock.unlock();
}

// Starts the server thread and reports a conflict seen within 500 ticks.
uint8_t nbns_start(const char* host, const char* workgroup, const char* comment) {
  plat::Mutex& lock = control_lock();
  plat::lock_retrying(lock);
  if (g_thread != 0) stop_server();  // one server at a time
  nbns_server_state& s = nbns_state();
  s.start_status.store(0);
  copy_string_bounded(s.cfg_host, host, kNbnsNameChars);
  copy_string_bounded(s.cfg_workgroup, workgroup, kNbnsNameChars);
  copy_string_bounded(s.cfg_comment, comment, kNbnsCommentChars);
  nbns_use_config(g_pending_config);
  s.quit_flag.store(false);
  s.done_flag.store(false);
  g_thread =
      plat::thread_create(kNbnsThreadPriority, nbns_thread_main, 0, "nbns", kNbnsThreadStackBytes);
  if (g_thread == 0) {
    nbns_debug_log(0, "nbns: the server thread cannot be created\n");
    lock.unlock();
    return 0;
  }
  plat::thread_resume(g_thread);
  while (!reset_semaphore().wait()) {
  }
  const plat::tick_t deadline = plat::now_ticks() + kNbnsStartWaitTicks;
  while (!g_skip_start_wait.load() && plat::now_ticks() < deadline) {
    start_wake().timed_wait(deadline);
  }
  const uint8_t status = s.start_status.load();
  lock.unlock();
  return status;
}

// Skips (or again makes) nbns_start's wait.
void nbns_skip_start_wait(bool skip) {
  g_skip_start_wait.store(skip);
  if (skip) {
    start_wake().post();
  } else {
    while (start_wake().try_wait()) {
    }
  }
}

// Stops the server and deletes its thread.
uint8_t nbns_stop() {
  plat::Mutex& lock = control_lock();
  plat::lock_retrying(lock);
  const uint8_t status = g_thread != 0 ? stop_server() : 0;
  lock.unlock();
  return status;
}

// ------------------------------------------------------------ sockets -----

// Opens the name socket (no fallback) and the datagram socket (fallback);
// *name_error is the errno of a failed name socket.
bool open_sockets(int* name_error) {
  nbns_server_state& s = nbns_state();
  const int sock_137 = open_udp_socket(nbns_active_config().name_port, 0);
  *name_error = errno;
  const int sock_138 = open_udp_socket(nbns_active_config().datagram_port, 3);
  plat::Mutex& lock = socket_lock();
  plat::lock_retrying(lock);
  s.sock_137 = sock_137;
  s.sock_138 = sock_138;
  lock.unlock();
  return sock_137 >= 0;
}

// Closes both sockets.
void close_name_sockets() {
  nbns_server_state& s = nbns_state();
  plat::Mutex& lock = socket_lock();
  plat::lock_retrying(lock);
  const int sock_137 = s.sock_137;
  const int sock_138 = s.sock_138;
  s.sock_137 = -1;
  s.sock_138 = -1;
  lock.unlock();
  for (int handle : {sock_137, sock_138}) {
    if (handle >= 0) plat::net::close(handle);
  }
}

// ------------------------------------------------------------ thread ------

// What the user can do when the name port cannot be bound (the line of the
// failed bind says only which port).
static void log_name_port_refused(int error) {
  const int port = nbns_active_config().name_port;
  if (error == EADDRINUSE) {
    nbns_debug_log(0,
                   "nbns: the NetBIOS name service is off: UDP port %d is in use, by another "
                   "nv3318 in this network namespace or another name server; stop it, or run "
                   "each instrument in a network namespace of its own\n",
                   port);
  } else if (error == EACCES || error == EPERM) {
    nbns_debug_log(0,
                   "nbns: the NetBIOS name service is off: UDP port %d needs root or "
                   "CAP_NET_BIND_SERVICE; VXI-11 clients that use the address are not "
                   "affected\n",
                   port);
  } else {
    nbns_debug_log(0, "nbns: the NetBIOS name service is off: UDP port %d: %s\n", port,
                   std::strerror(error));
  }
}

// Entry of the thread "nbns".
void nbns_thread_main(uintptr_t /*argument*/) {
  nbns_server_state& s = nbns_state();
  nbns_reset_state();
  reset_semaphore().post();
  uint32_t address = 0;
  uint32_t netmask = 0;
  if (!nbns_read_interface(&address, &netmask)) {
    nbns_debug_log(0, "nbns: the interface has no address; the name service stays off\n");
  } else {
    nbns_setup_names(address, netmask);
    std::signal(SIGHUP, on_sighup);
    int name_error = 0;
    if (open_sockets(&name_error)) {
      std::signal(SIGPIPE, on_sigpipe);
      apply_socket_options(s.sock_137, "SO_BROADCAST");
      if (s.sock_138 >= 0) apply_socket_options(s.sock_138, "SO_BROADCAST");
      nbns_debug_log(1, "ruvo Debug - open_sockets call success\n");
      nbns_process_loop();
      uint8_t packet[kNbnsPacketBytes];
      const size_t length =
          build_name_request(name_request_kind::release, static_cast<uint16_t>(s.release_trn_id),
                             s.myname, s.my_ip, 0, packet, sizeof packet);
      ++s.release_trn_id;
      send_name_packet(packet, length, s.bcast_ip, nbns_active_config().name_port);
      nbns_debug_log(1, "ruvo Debug - NameRelease request sent\n");
    } else {
      log_name_port_refused(name_error);
    }
    close_name_sockets();
  }
  name_table_clear(s.names);
  s.done_flag.store(true);
  done_semaphore().post();
}

// Sends the registration or refresh request when it is due.
void do_registration_hook() {
  nbns_server_state& s = nbns_state();
  const uint64_t now = nbns_now_seconds();
  if (s.reg_hook_count >= kNbnsRegistrations && now - s.last_reg_time < kNbnsRefreshSeconds) {
    return;
  }
  s.last_reg_time = now;
  const bool registering = s.reg_hook_count < kNbnsRegistrations;
  const uint16_t id = static_cast<uint16_t>(s.reg_trn_id);
  ++s.reg_trn_id;
  uint8_t packet[kNbnsPacketBytes];
  const size_t length =
      build_name_request(registering ? name_request_kind::registration : name_request_kind::refresh,
                         id, s.myname, s.my_ip, kNbnsRequestTtl, packet, sizeof packet);
  nbns_debug_log(1, registering ? "ruvo Debug - NAME Registration request sent\n"
                                : "ruvo Debug - NAME Refresh request sent\n");
  send_name_packet(packet, length, s.bcast_ip, nbns_active_config().name_port);
  if (s.reg_hook_count + 1 > kRegistrationCountLimit) {
    s.reg_hook_count = 5;
    nbns_debug_log(1, "ruvo Debug - 'do_reg_hook_count' rolled over!\n");
  } else {
    ++s.reg_hook_count;
  }
}

// The main loop: registration, browse, one wait, one packet per socket.
void nbns_process_loop() {
  nbns_server_state& s = nbns_state();
  uint8_t buffer[kNbnsPacketBytes] = {};
  while (!s.quit_flag.load()) {
    nbns_report_signals();
    do_registration_hook();
    nbns_debug_log(1, "ruvo Debug - after do_registration_hook call\n");
    if (s.reg_hook_count < kNbnsRegistrations) {
      nbns_time().wait(nullptr, 0, kNbnsRegistrationGapMs);
    } else if (!s.browsed || nbns_now_seconds() - s.last_browse_time >= kNbnsBrowseSeconds) {
      do_browse_hook();
      nbns_debug_log(1, "ruvo Debug - after do_browse_hook call\n");
    }
    if (s.quit_flag.load()) break;

    plat::net::PollEntry entries[2];
    size_t count = 0;
    entries[count++] = plat::net::PollEntry{s.sock_137, plat::net::kPollRead, 0};
    const bool with_138 = s.reg_hook_count >= kNbnsRegistrations && s.sock_138 >= 0;
    if (with_138) entries[count++] = plat::net::PollEntry{s.sock_138, plat::net::kPollRead, 0};
    const int ready = select_retry_eintr(entries, count, kNbnsLoopWaitMs);
    const bool ready_137 = ready > 0 && entries[0].ready != 0;
    const bool ready_138 = ready > 0 && with_138 && entries[1].ready != 0;
    nbns_debug_log(1, "ruvo Debug - after select call; selrtn = %d, Client: %d, Client138: %d\n",
                   ready, ready_137 ? 1 : 0, ready_138 ? 1 : 0);
    if (ready <= 0) continue;
    if (ready_138) {
      read_udp_socket(s.sock_138, buffer, sizeof buffer);  // the datagram service is not served
      nbns_debug_log(1, "ruvo Debug - after process_138 call\n");
    }
    if (ready_137) {
      const long length = read_udp_socket(s.sock_137, buffer, sizeof buffer);
      nbns_debug_log(1, "ruvo Debug - after read_udp_socket call\n");
      if (length <= 0) continue;
      ++s.num_good_receives;
      if (length > 3) {
        construct_reply(buffer, static_cast<size_t>(length));
        nbns_debug_log(1, "ruvo Debug - after construct_reply call\n");
      }
    }
  }
}
