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
// Firmware paths are absolute and resolved inside the instance directory and
// nowhere else: a ".." component, a symbolic link anywhere on the way (the
// last component included) and any path outside "/romfs" and "/yaffs" are
// refused (ENOENT for unknown roots and relative paths, EACCES for an escape
// attempt: ".." or a symbolic link). Paths beyond the bounds below (length,
// component length, depth) give ENAMETOOLONG, and so does a rename that
// would put an entry inside the moved directory beyond them. Only
// directories and regular files with a single link are reachable; other
// host file types, and a regular file that also has a name elsewhere (a
// hard link placed from outside), are refused with EACCES.
// A file system is reachable only while it is mounted (ENOENT otherwise).
// "/romfs" refuses every change (EROFS). The partition has a fixed simulated
// size so that free-space figures are deterministic; a write that would pass
// it fails with ENOSPC. Tests can inject faults (a full partition, failing
// writes).
//
// Descriptors are numbers of our own (kFirstDescriptor and up, never reused
// until the counter wraps), each backed by a host descriptor that the layer
// keeps; at most kMaxOpenFiles are open at once (EMFILE beyond).
//
// Every call returns 0 (or a count / descriptor) on success and -1 with
// errno set on failure, so callers can print "%s: %s\n" with the system's
// error text. Thread-safe: one lock serialises the layer's state and the host
// I/O behind it, so a write's space check and the write itself are atomic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/PlatformOptions.h"

namespace plat::fs {

// ------------------------------------------------------------ instance ----

// Use `dir` as the instance directory (a fresh board): the directory and its
// "romfs" and "yaffs" sub-directories are created when missing. Unmounts
// everything at once (open descriptors are closed; streams still holding one
// then fail with EBADF), clears injected faults and restores the default
// partition size. Returns false when the directory cannot be made or used.
bool set_instance(const std::string& dir);
// The instance directory; the reference stays valid until the next
// set_instance.
const std::string& instance();

// Mount "/romfs" (fstype "romfs"; the device is the image's name, any text)
// or "/yaffs" (fstype "yaffs", device "onboard/0"). Mounting a mounted point
// fails with EBUSY; an unknown mount point or device with ENOENT; a type that
// does not fit the mount point with ENODEV; no instance set with ENOENT.
int mount(const char* device, const char* mountpoint, const char* fstype);
// Unmount "/romfs" or "/yaffs": EINVAL when it is not mounted, EBUSY while a
// descriptor on it is open, ENOENT for an unknown mount point.
int umount(const char* mountpoint);
bool is_mounted(const char* mountpoint);

// Erase every block of the NAND partition `device` ("onboard/0"): all files
// and directories of "/yaffs" are lost. Only while "/yaffs" is unmounted
// (EBUSY otherwise); ENOENT for an unknown device.
int erase_partition(const char* device);

// The bounds of a firmware path (defaults and reasons in platform/PlatformOptions.h).
// Nothing the layer creates or moves lies beyond them.
constexpr size_t kMaxPathBytes = NV_PLAT_FS_MAX_PATH_BYTES;  // longest firmware path
constexpr size_t kMaxNameBytes = NV_PLAT_FS_MAX_NAME_BYTES;  // longest single component
constexpr size_t kMaxPathDepth = NV_PLAT_FS_MAX_PATH_DEPTH;  // components below the mount point

constexpr int kFirstDescriptor = 1000;                    // first descriptor number handed out
constexpr int kMaxOpenFiles = NV_PLAT_FS_MAX_OPEN_FILES;  // descriptors open at the same time

// Map a firmware path to the host path inside the instance. Returns 0, or
// -1 with errno (ENOENT, EACCES, ENOTDIR, ENAMETOOLONG). The path is
// normalised: empty and "." components are dropped; ".." is refused. Every
// directory on the way must exist; the last component need not.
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

// Open a regular file. kRead and/or kWrite is required; kCreate, kTruncate,
// kAppend need kWrite and kExclusive needs kCreate (EINVAL otherwise). Any
// change on "/romfs" gives EROFS; a directory gives EISDIR.
int open(const char* path, int flags);
// Read up to `bytes` at the file position; 0 at the end of the file.
long read(int fd, void* buffer, size_t bytes);
// Write all `bytes` at the file position (at the end with kAppend). A write
// to "/yaffs" is refused whole (ENOSPC, nothing written) when the file would
// grow the partition's usage past its size, as a full flash does; an injected
// fault refuses it with ENOSPC or EIO. A zero-byte write does nothing and
// consumes no fault.
long write(int fd, const void* buffer, size_t bytes);
// Move the file position; EINVAL for a position before the start.
long seek(int fd, long offset, Whence whence);
// Release a descriptor; the layer is the only place that closes the host's.
int close(int fd);
// Push the file's data and size to the host's storage (fsync on the host
// descriptor), so that what was written survives a loss of the host's power
// as it survives the flash's.
int fsync(int fd);
// Push a directory's entries to the host's storage, so that a file created,
// renamed or removed in it stays so (the step after a rename that replaces a
// file). ENOTDIR when the path is no directory.
int sync_directory(const char* path);

// A stdio stream over this layer ("r", "w", "a", "r+", "w+", "a+", with an
// optional "b"; EINVAL for any other mode). Writes go through the partition
// accounting and the fault injection: a refused write marks the stream in
// error and makes fflush/fclose return EOF with errno set. nullptr with errno
// on failure.
FILE* fopen(const char* path, const char* mode);

struct FileStat {
  uint64_t size = 0;
  bool is_directory = false;
  bool is_regular = false;
  int64_t mtime = 0;  // seconds since the epoch
};

int stat(const char* path, FileStat* out);
// Directory calls follow POSIX: mkdir of an existing entry gives EEXIST (also
// on "/romfs"); rmdir of a non-empty directory ENOTEMPTY; unlink of a
// directory EISDIR; rmdir/rename of a mount point EBUSY.
int mkdir(const char* path);
int rmdir(const char* path);
int unlink(const char* path);
int rename(const char* from, const char* to);

struct DirEntry {
  std::string name;
  bool is_directory = false;
  uint64_t size = 0;
};

// List a directory (without "." and ".."), sorted by name: its regular files
// and sub-directories (nothing else is reachable). `out` is replaced on
// success and left untouched on failure.
int list_directory(const char* path, std::vector<DirEntry>* out);

// ----------------------------------------------------------- partition ----

// Partition size after set_instance (NV_PLAT_FS_PARTITION_BYTES).
constexpr uint64_t kDefaultPartitionBytes = NV_PLAT_FS_PARTITION_BYTES;

// Total and free bytes of the file system that holds `path` (an existing
// entry). "/yaffs": the partition size, and the size less the used bytes
// (the sum of the sizes of its regular files at any depth; no per-file
// overhead), never below 0. "/romfs": total = used = the sum of its file
// sizes, free 0. When the tree cannot be read whole, the call (and a write
// that needs the figure) fails with the host's errno, or EIO when the tree
// kept changing under the count.
int statfs(const char* path, uint64_t* total, uint64_t* free_bytes);
// Set the simulated partition size (kept until the next set_instance).
void set_partition_bytes(uint64_t bytes);

// ------------------------------------------------------- fault injection --

enum class Fault {
  kNone,
  kPartitionFull,  // every write to "/yaffs" fails with ENOSPC
  kWriteError,     // every write to "/yaffs" fails with EIO
};

// Inject a fault for the next `count` non-empty writes to "/yaffs" (-1:
// until cleared; 0 or Fault::kNone clears). Creating, renaming and removing
// entries are not writes.
void inject_fault(Fault fault, int count = -1);
void clear_faults();

}  // namespace plat::fs
