// platform/files.h - the flash file systems of the NV3318 board, hosted in an
// instance directory.
//
// The board has a read-only ROMFS image mounted at "/romfs" and a YAFFS2
// partition on the NAND device "onboard/0" mounted at "/yaffs". Here both
// live inside one instance directory on the host:
//
//     <instance>/romfs   the ROMFS image's content (read-only for the firmware)
//     <instance>/yaffs   the NAND partition's content
//
// Firmware paths are resolved inside the instance directory and nowhere
// else: a ".." component, a symbolic link on the way and any path outside
// "/romfs" and "/yaffs" are refused (ENOENT for unknown roots, EACCES for an
// escape attempt). A file system is reachable only while it is mounted.
// "/romfs" refuses every change (EROFS). The partition has a fixed simulated
// size so that free-space figures are deterministic; a write that would pass
// it fails with ENOSPC. Tests can inject faults (a full partition, failing
// writes).
//
// Every call returns 0 (or a count / descriptor) on success and -1 with
// errno set on failure, so callers can print "%s: %s\n" with the system's
// error text. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace plat::fs {

// ------------------------------------------------------------ instance ----

// Use `dir` as the instance directory; its "romfs" and "yaffs"
// sub-directories are created when missing. Unmounts everything. Returns
// false when the directory cannot be made or used.
bool set_instance(const std::string& dir);
const std::string& instance();

// Mount "/romfs" (fstype "romfs") or "/yaffs" (fstype "yaffs", device
// "onboard/0"). Mounting a mounted point fails with EBUSY; an unknown mount
// point, device or type with ENOENT / ENODEV.
int mount(const char* device, const char* mountpoint, const char* fstype);
int umount(const char* mountpoint);
bool is_mounted(const char* mountpoint);

// Map a firmware path to the host path inside the instance. Returns 0, or
// -1 with errno (ENOENT, EACCES, ENOTDIR). The path is normalised: empty and
// "." components are dropped; ".." is refused.
int resolve(const char* path, std::string& host_path);

// --------------------------------------------------------------- files ----

// Open flags (our own values; combine with |).
constexpr int kRead = 0x01;
constexpr int kWrite = 0x02;
constexpr int kCreate = 0x04;
constexpr int kTruncate = 0x08;
constexpr int kAppend = 0x10;
constexpr int kExclusive = 0x20;

enum class Whence { kSet, kCur, kEnd };

int open(const char* path, int flags);
long read(int fd, void* buffer, size_t bytes);
long write(int fd, const void* buffer, size_t bytes);
long seek(int fd, long offset, Whence whence);
int close(int fd);
int fsync(int fd);

// A stdio stream over this layer ("r", "w", "a", "r+", "w+", "a+", with an
// optional "b"). Writes go through the partition accounting and the fault
// injection. nullptr with errno on failure.
FILE* fopen(const char* path, const char* mode);

struct FileStat {
  uint64_t size = 0;
  bool is_directory = false;
  bool is_regular = false;
  int64_t mtime = 0;  // seconds since the epoch
};

int stat(const char* path, FileStat* out);
int mkdir(const char* path);
int rmdir(const char* path);
int unlink(const char* path);
int rename(const char* from, const char* to);

struct DirEntry {
  std::string name;
  bool is_directory = false;
  uint64_t size = 0;
};

// List a directory (without "." and ".."), sorted by name.
int list_directory(const char* path, std::vector<DirEntry>* out);

// ----------------------------------------------------------- partition ----

constexpr uint64_t kDefaultPartitionBytes = 32ull * 1024 * 1024;

// Total and free bytes of the file system that holds `path`.
int statfs(const char* path, uint64_t* total, uint64_t* free_bytes);
void set_partition_bytes(uint64_t bytes);

// ------------------------------------------------------- fault injection --

enum class Fault {
  kNone,
  kPartitionFull,  // every write to "/yaffs" fails with ENOSPC
  kWriteError,     // every write to "/yaffs" fails with EIO
};

// Inject a fault for the next `count` writes (-1: until cleared).
void inject_fault(Fault fault, int count = -1);
void clear_faults();

}  // namespace plat::fs
