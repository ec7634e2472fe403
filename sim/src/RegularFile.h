// sim/src/RegularFile.h - reading a small regular file for the control
// commands (memory images, scenario files) without blocking: anything but a
// regular file (a FIFO, a device, a directory) is refused, and so is a file
// longer than the caller's limit.
//
// Context: any thread. Depends on: POSIX open/fstat/read.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace sim::regular_file {

inline bool read(const std::string& path, size_t limit, std::vector<uint8_t>& bytes,
                 std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok) {
    error = path + ": " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    error = path + ": not a regular file";
    ok = false;
  }
  std::vector<uint8_t> out;
  uint8_t buffer[4096];
  while (ok) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = path + ": " + std::strerror(errno);
      ok = false;
    } else if (got == 0) {
      break;
    } else if (out.size() + static_cast<size_t>(got) > limit) {
      error = path + ": longer than " + std::to_string(limit) + " bytes";
      ok = false;
    } else {
      out.insert(out.end(), buffer, buffer + got);
    }
  }
  ::close(fd);
  if (ok) bytes = std::move(out);
  return ok;
}

}  // namespace sim::regular_file
