// platform/src/process.cpp - SIGINT and SIGTERM handed to a watcher thread
// through a pipe.
//
// Context: see the header. The signal handler writes one byte (the signal
// number) to the pipe's non-blocking write end and restores errno; nothing
// else runs in signal context. The watcher blocks in read on the other end;
// a zero byte written by stop_watching_termination_signals ends it, a
// kHandOverByte written by startup_handed_over ends the start-up. From the
// first signal on it waits for the pipe with poll() to the bound in force on
// the steady clock (the start-up's while the start-up runs, then the stop's,
// counted from the later of the signal and the hand-over), and ends the
// process when that bound passes first.
//
// Depends on: POSIX sigaction, pipe2, poll, read, write, _exit.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <thread>

namespace plat::process {
namespace {

// The pipe's write end for the signal handler (-1 while nobody watches).
std::atomic<int> g_writeEnd{-1};

std::mutex g_mutex;  // guards the watcher's set-up, hand-over and stop
std::thread g_watcher;
int g_readEnd = -1;
struct sigaction g_previous[2];

constexpr int kSignals[2] = {SIGINT, SIGTERM};

void termination_signals(sigset_t* set) {
  sigemptyset(set);
  for (int signal : kSignals) sigaddset(set, signal);
}

// Bytes of the pipe besides signal numbers (which are below 65).
constexpr unsigned char kStopByte = 0;
constexpr unsigned char kHandOverByte = 0xFF;

void on_signal(int signal_number) {
  const int saved = errno;
  const int fd = g_writeEnd.load();
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signal_number);
    // A full pipe drops the byte: earlier ones are still to be read.
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
  }
  errno = saved;
}

// Writes one byte of the main thread's to the watcher; the watcher keeps
// reading, so a full pipe makes room.
void tell_watcher(int writeEnd, unsigned char byte) {
  while (::write(writeEnd, &byte, 1) < 0 && (errno == EINTR || errno == EAGAIN)) {
    std::this_thread::yield();
  }
}

// Ends the process when the stop has outlasted its bound.
[[noreturn]] void cut_stop_short(int signal_number, unsigned bound_ms) {
  std::fprintf(stderr,
               "The stop asked for by signal %d did not end within %u ms: the process ends "
               "without it (exit status %d)\n",
               signal_number, bound_ms, kStopCutShortStatus);
  std::fflush(nullptr);
  ::_exit(kStopCutShortStatus);
}

// Ends the process when the start-up that a stop waits for has outlasted its
// bound.
[[noreturn]] void cut_startup_short(int signal_number, unsigned bound_ms) {
  std::fprintf(stderr,
               "The start-up did not end within %u ms: the stop asked for by signal %d cannot "
               "begin, the process ends without it (exit status %d)\n",
               bound_ms, signal_number, kStopCutShortStatus);
  std::fflush(nullptr);
  ::_exit(kStopCutShortStatus);
}

struct sBounds {
  unsigned stop_ms;
  unsigned startup_ms;  // kNoStartup: handed over from the start
};

void watch(int readEnd, termination_handler handler, sBounds bounds) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point startup_end = Clock::now() + std::chrono::milliseconds(bounds.startup_ms);
  bool handed_over = bounds.startup_ms == kNoStartup;
  int first_signal = 0;
  Clock::time_point stop_end;  // set once there is a signal and a hand-over
  for (;;) {
    if (first_signal != 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          (handed_over ? stop_end : startup_end) - Clock::now());
      if (left.count() <= 0) {
        if (handed_over) cut_stop_short(first_signal, bounds.stop_ms);
        cut_startup_short(first_signal, bounds.startup_ms);
      }
      pollfd wait = {readEnd, POLLIN, 0};
      const int ready =
          ::poll(&wait, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 60000)));
      if (ready <= 0) continue;  // time-out or EINTR: the bound is looked at again
    }
    unsigned char byte = 0;
    const ssize_t got = ::read(readEnd, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || byte == kStopByte) return;
    if (byte == kHandOverByte) {
      if (!handed_over) {
        handed_over = true;
        if (first_signal != 0) stop_end = Clock::now() + std::chrono::milliseconds(bounds.stop_ms);
      }
      continue;
    }
    if (first_signal == 0) {
      first_signal = byte;
      if (handed_over) stop_end = Clock::now() + std::chrono::milliseconds(bounds.stop_ms);
    }
    handler(byte);
  }
}

}  // namespace

unsigned startup_bound_ms_for_tick(uint32_t tick_microseconds) {
  const uint64_t tick = std::max<uint64_t>(tick_microseconds, NV_PLAT_TICK_MICROSECONDS);
  const uint64_t bound = uint64_t{kStartupBoundMs} * tick / NV_PLAT_TICK_MICROSECONDS;
  return static_cast<unsigned>(std::min<uint64_t>(bound, std::numeric_limits<unsigned>::max()));
}

int watch_termination_signals(termination_handler handler, unsigned stop_bound_ms,
                              unsigned startup_bound_ms) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_watcher.joinable()) {
    errno = EBUSY;
    return -1;
  }
  if (handler == nullptr) {
    errno = EINVAL;
    return -1;
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
  // Only the handler's end is non-blocking: a full pipe must not stall it.
  ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
  g_readEnd = ends[0];
  g_writeEnd.store(ends[1]);
  g_watcher = std::thread(watch, ends[0], handler, sBounds{stop_bound_ms, startup_bound_ms});

  struct sigaction action = {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int i = 0; i < 2; ++i) ::sigaction(kSignals[i], &action, &g_previous[i]);
  sigset_t both;
  termination_signals(&both);
  ::pthread_sigmask(SIG_UNBLOCK, &both, nullptr);
  return 0;
}

void hold_termination_signals() {
  sigset_t both;
  termination_signals(&both);
  ::pthread_sigmask(SIG_BLOCK, &both, nullptr);
}

void startup_handed_over() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_watcher.joinable()) return;
  tell_watcher(g_writeEnd.load(), kHandOverByte);
}

void stop_watching_termination_signals() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_watcher.joinable()) return;
  for (int i = 0; i < 2; ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
  const int writeEnd = g_writeEnd.exchange(-1);
  tell_watcher(writeEnd, kStopByte);
  g_watcher.join();
  ::close(writeEnd);
  ::close(g_readEnd);
  g_readEnd = -1;
}

}  // namespace plat::process
