// Instance.cpp - making and refreshing an instance directory on the host.
#include "nvtools/Instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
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

namespace {

// The PID in a lock file; 0 when it holds none (yet).
long ReadHolder(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  return std::strtol(text, nullptr, 10);
}

}  // namespace

eInstanceLock LockInstance(const std::string& instance, long* holder, std::string* error) {
  std::error_code ec;
  fs::create_directories(instance, ec);
  if (ec) {
    *error = instance + ": " + ec.message();
    return eInstanceLock::kFailed;
  }
  const std::string path = (fs::path(instance) / "nv3318.lock").string();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  bool writable = true;
  if (fd < 0 && errno == EROFS) {
    // A read-only instance still takes the lock (flock needs no write
    // access): on the lock file when one is there, else on the directory.
    // No PID can be written; the start then fails at the refresh, which
    // names the file it could not write.
    writable = false;
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
      fd = ::open(instance.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return eInstanceLock::kFailed;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int why = errno;
    if (why != EWOULDBLOCK) {
      *error = path + ": " + std::strerror(why);
      ::close(fd);
      return eInstanceLock::kFailed;
    }
    // The holder writes its PID right after it took the lock: give it a
    // moment (bounded) when the file is still empty.
    *holder = ReadHolder(fd);
    for (int attempt = 0; *holder == 0 && attempt < 50; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      *holder = ReadHolder(fd);
    }
    ::close(fd);
    return eInstanceLock::kInUse;
  }
  if (!writable) return eInstanceLock::kLocked;
  const std::string pid = std::to_string(static_cast<long>(::getpid())) + "\n";
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    *error = path + ": " + std::strerror(errno);
    ::close(fd);
    return eInstanceLock::kFailed;
  }
  // The descriptor stays open for the life of the process.
  return eInstanceLock::kLocked;
}

}  // namespace nvtools
