// Instance.cpp - making and refreshing an instance directory on the host.
#include "Instance.h"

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

namespace fs = std::filesystem;

namespace nvtools {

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
  fs::copy(romfsSource, root / "romfs",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  if (ec) {
    *error = "copying " + romfsSource + ": " + ec.message();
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
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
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
