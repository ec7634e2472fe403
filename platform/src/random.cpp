// platform/src/random.cpp - the host system's random source.
//
// Context: see the header. getrandom(2) without flags blocks only until the
// kernel's pool is first initialised (long done on a running system); a
// kernel without it (ENOSYS) or a sandbox that refuses it falls back to
// /dev/urandom.
//
// Depends on: getrandom, open, read, close, clock_gettime.
#include "platform/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

namespace plat {
namespace {

bool read_urandom(uint8_t* buffer, size_t length) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < length) {
    const ssize_t got = ::read(fd, buffer + done, length - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  ::close(fd);
  return done == length;
}

// splitmix64's finaliser: spreads the bits of the clock and counter.
uint64_t mix(uint64_t value) {
  value += 0x9E3779B97F4A7C15ull;
  value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
  value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
  return value ^ (value >> 31);
}

}  // namespace

bool random_bytes(void* buffer, size_t length) {
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < length) {
    const ssize_t got = ::getrandom(bytes + done, length - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return read_urandom(bytes + done, length - done);
    done += static_cast<size_t>(got);
  }
  return true;
}

uint32_t random_u32() {
  uint32_t value = 0;
  if (random_bytes(&value, sizeof value)) return value;
  static std::atomic<uint64_t> counter{0};
  static std::atomic<bool> reported{false};
  if (!reported.exchange(true)) {
    std::fputs("platform: no system random source could be read; random values are guessable\n",
               stderr);
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const uint64_t seed = (static_cast<uint64_t>(now.tv_sec) << 30) ^
                        static_cast<uint64_t>(now.tv_nsec) ^ (counter.fetch_add(1) << 48);
  return static_cast<uint32_t>(mix(seed) >> 32);
}

}  // namespace plat
