// Instance.cpp - making and refreshing an instance directory on the host.
#include "Instance.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace nvtools {
namespace {

// "PATH: reason" for the host's errno.
std::string Failure(const fs::path& path, int error) {
  return path.string() + ": " + std::strerror(error);
}

// Reads the whole of `path`; false with the source's path in `error`.
bool ReadWhole(const fs::path& path, std::vector<char>* bytes, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "reading " + Failure(path, errno);
    return false;
  }
  bytes->clear();
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = "reading " + Failure(path, errno);
      ::close(fd);
      return false;
    }
    bytes->insert(bytes->end(), chunk, chunk + n);
  }
  ::close(fd);
  return true;
}

// Replaces the content of `path` with `bytes`; false with the destination's
// path in `error` (a read-only instance fails here, not at the source).
bool WriteWhole(const fs::path& path, const std::vector<char>& bytes, std::string* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "refreshing " + Failure(path, errno);
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = "refreshing " + Failure(path, errno);
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    *error = "refreshing " + Failure(path, errno);
    return false;
  }
  return true;
}

}  // namespace

bool MakeInstance(const std::string& instance, const std::string& romfsSource, std::string* error) {
  std::error_code ec;
  const fs::path root(instance);
  for (const char* sub : {"romfs", "yaffs"}) {
    fs::create_directories(root / sub, ec);
    if (ec) {
      *error = (root / sub).string() + ": " + ec.message();
      return false;
    }
  }
  if (!fs::is_directory(romfsSource, ec)) {
    *error = romfsSource + ": not a directory";
    return false;
  }
  // File by file, so that a failure names the side it happened on: the
  // source when it cannot be read, the instance when it cannot be written.
  const fs::path source(romfsSource);
  fs::recursive_directory_iterator it(source, ec);
  if (ec) {
    *error = "reading " + romfsSource + ": " + ec.message();
    return false;
  }
  std::vector<char> bytes;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path target = root / "romfs" / fs::relative(it->path(), source);
    if (it->is_directory(ec)) {
      fs::create_directories(target, ec);
      if (ec) {
        *error = "refreshing " + target.string() + ": " + ec.message();
        return false;
      }
      continue;
    }
    if (!ReadWhole(it->path(), &bytes, error) || !WriteWhole(target, bytes, error)) return false;
  }
  if (ec) {
    *error = "reading " + romfsSource + ": " + ec.message();
    return false;
  }
  return true;
}

}  // namespace nvtools
