// platform/src/files.cpp - the flash file systems ("/romfs", "/yaffs") hosted
// in the instance directory.
//
// Context: any thread. One mutex serialises the layer's state (instance,
// mounts, descriptor table, partition size, injected faults) and the host
// I/O behind it, so that a write's space check and the write itself are one
// step and a descriptor cannot be closed under a reader.
//
// Depends on: the Linux *at() calls (openat, fstatat, mkdirat, unlinkat,
// renameat), directory streams, and glibc's fopencookie for stdio streams.
//
// How a path stays inside the instance: a firmware path is split into
// components (".." refused, "." and empty dropped); the walk starts at the
// mount point's host directory and opens every directory on the way with
// O_NOFOLLOW relative to the one before, after checking with lstat semantics
// that it is a real directory. The last component is reached only through
// the *at() calls on that parent, again without following a link. So
// neither ".." nor a symbolic link placed in the tree can lead outside, even
// if the tree changes between the check and the use. The mount point's own
// host directory (<instance>/romfs, <instance>/yaffs) is taken as the host
// set it up. A regular file with a second link is refused as well: its
// other name may lie outside the instance.
//
// Limits: the partition's used bytes are the sum of the sizes of its regular
// files, counted by walking the tree on every write that grows a file (the
// partition is small); there is no per-file or per-directory overhead, so
// creating empty files and directories costs nothing. The walk opens each
// directory relative to its parent and backs up through "..", checking that
// it is the directory it came from: it holds three host descriptors whatever
// the depth, and no host path is ever formed, so the host's path limit
// cannot hide a deep tree from the count. The path bounds of files.h hold
// for every entry created or moved through the layer. Descriptors are our
// own numbers mapped to host descriptors (kMaxOpenFiles at once).

#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

namespace plat::fs {
namespace {

using HostStat = struct ::stat;

enum class Root { kRomfs = 0, kYaffs = 1 };
constexpr int kRootCount = 2;
constexpr const char* kRootNames[kRootCount] = {"romfs", "yaffs"};
constexpr const char* kMountPoints[kRootCount] = {"/romfs", "/yaffs"};
constexpr const char* kRootTypes[kRootCount] = {"romfs", "yaffs"};
constexpr const char* kYaffsDevice = "onboard/0";
constexpr size_t kMaxArgumentBytes = 64;  // longest device, type or mount text compared
// Walks of a tree that changes under the count (platform/PlatformOptions.h).
constexpr int kCountAttempts = NV_PLAT_FS_COUNT_ATTEMPTS;

int root_index(Root root) { return static_cast<int>(root); }

// A host descriptor owned by one scope; closing it keeps errno.
class HostFd {
 public:
  HostFd() = default;
  explicit HostFd(int fd) : m_fd(fd) {}
  HostFd(const HostFd&) = delete;
  HostFd& operator=(const HostFd&) = delete;
  ~HostFd() { reset(); }

  int get() const { return m_fd; }
  int release() { return std::exchange(m_fd, -1); }
  void reset(int fd = -1) {
    if (m_fd >= 0) {
      const int saved = errno;
      ::close(m_fd);
      errno = saved;
    }
    m_fd = fd;
  }

 private:
  int m_fd = -1;
};

// One open descriptor of the layer.
struct OpenFile {
  int host_fd = -1;
  Root root = Root::kYaffs;
  int flags = 0;
};

// Everything the layer keeps between calls.
struct Layer {
  std::mutex mutex;
  std::string instance;
  bool mounted[kRootCount] = {false, false};
  uint64_t partition_bytes = kDefaultPartitionBytes;
  Fault fault = Fault::kNone;
  int fault_count = 0;  // writes left to fail; -1 until cleared
  std::map<int, OpenFile> files;
  int next_descriptor = kFirstDescriptor;
};

// The layer's state; never destroyed, so that static destructors elsewhere may still call in.
Layer& layer() {
  static Layer* const state = new Layer;
  return *state;
}

// Compare a caller's text with a fixed name without reading past either.
bool text_is(const char* text, const char* name) {
  const size_t length = ::strnlen(text, kMaxArgumentBytes + 1);
  return length == std::strlen(name) && std::memcmp(text, name, length) == 0;
}

// The mount point named by `mountpoint`, or -1.
int mount_point_index(const char* mountpoint) {
  for (int i = 0; i < kRootCount; ++i) {
    if (text_is(mountpoint, kMountPoints[i])) return i;
  }
  return -1;
}

std::string root_host_path(const Layer& state, Root root) {
  return state.instance + "/" + kRootNames[root_index(root)];
}

// A firmware path split into its file system and the components below it.
struct FirmwarePath {
  Root root = Root::kYaffs;
  std::vector<std::string> parts;  // below the mount point
  bool names_directory = false;    // ended with "/" or "/.": must be a directory
  size_t bytes = 0;                // of the normalised path, mount point included
};

// Split and check a firmware path; false with errno when it is refused.
bool parse_path(const char* path, FirmwarePath* out) {
  if (path == nullptr) {
    errno = EFAULT;
    return false;
  }
  const size_t length = ::strnlen(path, kMaxPathBytes + 1);
  if (length > kMaxPathBytes) {
    errno = ENAMETOOLONG;
    return false;
  }
  if (length == 0 || path[0] != '/') {
    errno = ENOENT;  // no current directory: only absolute paths name a file
    return false;
  }
  std::vector<std::string> parts;
  bool last_was_marker = false;
  size_t i = 0;
  while (i < length) {
    while (i < length && path[i] == '/') ++i;
    const size_t start = i;
    while (i < length && path[i] != '/') ++i;
    const size_t n = i - start;
    if (n == 0) break;
    if (n > kMaxNameBytes) {
      errno = ENAMETOOLONG;
      return false;
    }
    std::string part(path + start, n);
    if (part == ".") {
      last_was_marker = true;
      continue;
    }
    if (part == "..") {
      errno = EACCES;  // never climb: the walk stays below the mount point
      return false;
    }
    last_was_marker = false;
    parts.push_back(std::move(part));
  }
  if (parts.empty()) {
    errno = ENOENT;  // "/" holds nothing but the mount points
    return false;
  }
  if (parts.size() - 1 > kMaxPathDepth) {
    errno = ENAMETOOLONG;
    return false;
  }
  if (parts.front() == kRootNames[root_index(Root::kRomfs)]) {
    out->root = Root::kRomfs;
  } else if (parts.front() == kRootNames[root_index(Root::kYaffs)]) {
    out->root = Root::kYaffs;
  } else {
    errno = ENOENT;
    return false;
  }
  out->bytes = 0;
  for (const std::string& part : parts) out->bytes += 1 + part.size();
  parts.erase(parts.begin());
  out->parts = std::move(parts);
  out->names_directory = last_was_marker || path[length - 1] == '/';
  return true;
}

// Open the sub-directory `name` of `dir` without following a link.
int open_subdirectory(int dir, const std::string& name) {
  HostStat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (S_ISLNK(st.st_mode)) {
    errno = EACCES;
    return -1;
  }
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ELOOP) errno = EACCES;  // replaced by a link since the check
  return fd;
}

// A firmware path located on the host: the directory that holds its last
// component, opened inside the mounted file system.
struct Located {
  Root root = Root::kYaffs;
  HostFd dir;        // parent of `leaf`; the mount point's directory when `leaf` is empty
  std::string leaf;  // last component; empty for the mount point itself
  bool names_directory = false;
  std::string host_path;
  size_t depth = 0;  // components below the mount point
  size_t bytes = 0;  // of the normalised firmware path
};

// Walk a firmware path down to the parent of its last component; caller holds the lock.
bool locate_locked(const Layer& state, const char* path, Located* out) {
  FirmwarePath parsed;
  if (!parse_path(path, &parsed)) return false;
  if (state.instance.empty() || !state.mounted[root_index(parsed.root)]) {
    errno = ENOENT;
    return false;
  }
  std::string host = root_host_path(state, parsed.root);
  HostFd dir(::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return false;
  for (size_t i = 0; i + 1 < parsed.parts.size(); ++i) {
    const int next = open_subdirectory(dir.get(), parsed.parts[i]);
    if (next < 0) return false;
    dir.reset(next);
    host += "/" + parsed.parts[i];
  }
  out->root = parsed.root;
  out->depth = parsed.parts.size();
  out->bytes = parsed.bytes;
  out->dir.reset(dir.release());
  out->names_directory = parsed.names_directory;
  if (!parsed.parts.empty()) {
    out->leaf = parsed.parts.back();
    host += "/" + out->leaf;
  }
  out->host_path = std::move(host);
  return true;
}

// Whether a host entry belongs to a flash file system: a directory, or a
// regular file with no other name (a hard link placed from outside would
// let the firmware reach the file behind its other name).
bool is_own_entry(const HostStat& st) {
  return S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink <= 1);
}

// Status of the located entry: -1 with ENOENT when missing, EACCES for a
// link, a special file or a file with a second link, ENOTDIR when a
// directory was asked for.
int leaf_stat(const Located& where, HostStat* st) {
  const int rc = where.leaf.empty()
                     ? ::fstat(where.dir.get(), st)
                     : ::fstatat(where.dir.get(), where.leaf.c_str(), st, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) return -1;
  if (!is_own_entry(*st)) {
    errno = EACCES;  // links, special files and shared files are not part of a flash file system
    return -1;
  }
  if (where.names_directory && !S_ISDIR(st->st_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  return 0;
}

// One entry met by a walk: its status, its depth below the walk's start (1
// for the start's own entries) and the bytes of its path from there
// ("/name" per level).
using WalkVisitor = std::function<void(const HostStat& st, size_t depth, size_t bytes)>;

// A directory on the walk's way down: its identity, to check the way back
// up, and the sub-directories still to enter.
struct WalkLevel {
  dev_t device = 0;
  ino_t inode = 0;
  size_t bytes = 0;  // of its own path from the start
  std::vector<std::string> subdirectories;
  size_t next = 0;
};

enum class WalkResult { kDone, kFailed, kChanged };

// Visit the entries of the directory `fd` (one level) and note its
// sub-directories; false with errno when it cannot be read.
bool walk_one_level(int fd, size_t depth, const WalkVisitor& visit, WalkLevel* level) {
  HostStat self;
  if (::fstat(fd, &self) != 0) return false;
  level->device = self.st_dev;
  level->inode = self.st_ino;
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);  // the stream owns its descriptor
  if (copy < 0) return false;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    HostFd closer(copy);
    return false;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    HostStat st;
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone
    const size_t bytes = level->bytes + 1 + std::strlen(entry->d_name);
    visit(st, depth + 1, bytes);
    if (S_ISDIR(st.st_mode)) level->subdirectories.emplace_back(entry->d_name);
  }
  const int read_error = errno;
  ::closedir(dir);
  errno = read_error;
  return read_error == 0;
}

// Visit every entry below the directory `top`, depth first, links not
// followed. Each directory is opened relative to its parent and left
// through its "..", which must be the parent it was entered from; so three
// host descriptors suffice at any depth. kChanged when the tree was moved
// under the walk from outside.
WalkResult walk_tree(int top, const WalkVisitor& visit) {
  HostFd current(::fcntl(top, F_DUPFD_CLOEXEC, 0));
  if (current.get() < 0) return WalkResult::kFailed;
  std::vector<WalkLevel> levels(1);
  if (!walk_one_level(current.get(), 0, visit, &levels.back())) return WalkResult::kFailed;
  while (!levels.empty()) {
    WalkLevel& level = levels.back();
    if (level.next < level.subdirectories.size()) {
      const std::string& name = level.subdirectories[level.next++];
      const int child = open_subdirectory(current.get(), name);
      if (child < 0) {
        // Gone, replaced by a file or a link, or not ours to read: nothing of it counts.
        if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) continue;
        return WalkResult::kFailed;
      }
      current.reset(child);
      WalkLevel below;
      below.bytes = level.bytes + 1 + name.size();
      const size_t depth = levels.size();
      levels.push_back(std::move(below));  // `level` is not used past here
      if (!walk_one_level(current.get(), depth, visit, &levels.back())) return WalkResult::kFailed;
      continue;
    }
    levels.pop_back();
    if (levels.empty()) break;
    const int parent = ::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return WalkResult::kFailed;
    current.reset(parent);
    HostStat st;
    if (::fstat(current.get(), &st) != 0) return WalkResult::kFailed;
    if (st.st_dev != levels.back().device || st.st_ino != levels.back().inode) {
      return WalkResult::kChanged;
    }
  }
  return WalkResult::kDone;
}

// Walk the tree below `top` until one walk sees it unchanged; false with
// errno (EIO when it kept changing). `start` runs before every attempt.
bool walk_whole_tree(int top, const std::function<void()>& start, const WalkVisitor& visit) {
  for (int attempt = 0; attempt < kCountAttempts; ++attempt) {
    start();
    switch (walk_tree(top, visit)) {
      case WalkResult::kDone:
        return true;
      case WalkResult::kFailed:
        return false;
      case WalkResult::kChanged:
        break;
    }
  }
  errno = EIO;
  return false;
}

// Sum of the sizes of the regular files below a host directory, at any
// depth (links not followed); false with errno when it cannot be counted.
bool content_bytes(const std::string& top, uint64_t* total) {
  const HostFd dir(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return false;
  return walk_whole_tree(
      dir.get(), [total] { *total = 0; },
      [total](const HostStat& st, size_t, size_t) {
        if (S_ISREG(st.st_mode)) *total += static_cast<uint64_t>(st.st_size);
      });
}

// Whether the directory `name` of `parent` can move to `target` with every
// entry inside it within the path bounds; false with errno (ENAMETOOLONG
// when an entry would pass one).
bool subtree_fits(int parent, const std::string& name, const Located& target) {
  const HostFd dir(open_subdirectory(parent, name));
  if (dir.get() < 0) return false;
  size_t depth = 0;
  size_t bytes = 0;
  if (!walk_whole_tree(
          dir.get(),
          [&] {
            depth = 0;
            bytes = 0;
          },
          [&](const HostStat&, size_t entry_depth, size_t entry_bytes) {
            depth = std::max(depth, entry_depth);
            bytes = std::max(bytes, entry_bytes);
          })) {
    return false;
  }
  if (target.depth + depth > kMaxPathDepth || target.bytes + bytes > kMaxPathBytes) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

// The open descriptor `fd`, or nullptr with EBADF; caller holds the lock.
OpenFile* find_locked(Layer& state, int fd) {
  const auto it = state.files.find(fd);
  if (it == state.files.end()) {
    errno = EBADF;
    return nullptr;
  }
  return &it->second;
}

// The open descriptor `fd` for a transfer of `bytes` from or to `buffer` in
// the direction `access` (kRead or kWrite); nullptr with errno when the
// descriptor is unknown or not open that way, or the buffer is missing.
// `*empty` is set for a transfer of no bytes. Caller holds the lock.
const OpenFile* find_for_transfer_locked(Layer& state, int fd, int access, const void* buffer,
                                         size_t bytes, bool* empty) {
  const OpenFile* file = find_locked(state, fd);
  if (file == nullptr) return nullptr;
  if ((file->flags & access) == 0) {
    errno = EBADF;
    return nullptr;
  }
  *empty = bytes == 0;
  if (!*empty && buffer == nullptr) {
    errno = EFAULT;
    return nullptr;
  }
  return file;
}

// Refuse a write to the partition by the injected fault; caller holds the lock.
bool take_fault_locked(Layer& state) {
  if (state.fault == Fault::kNone) return false;
  errno = state.fault == Fault::kPartitionFull ? ENOSPC : EIO;
  if (state.fault_count > 0 && --state.fault_count == 0) state.fault = Fault::kNone;
  return true;
}

// Whether writing `bytes` at the file's position fits the partition; caller holds the lock.
bool write_fits_locked(const Layer& state, const OpenFile& file, size_t bytes) {
  HostStat st;
  if (::fstat(file.host_fd, &st) != 0) return false;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t position = size;
  if ((file.flags & kAppend) == 0) {
    const off_t at = ::lseek(file.host_fd, 0, SEEK_CUR);
    if (at < 0) return false;
    position = static_cast<uint64_t>(at);
  }
  if (bytes > static_cast<uint64_t>(LLONG_MAX) - position) {
    errno = EFBIG;
    return false;
  }
  const uint64_t end = position + bytes;
  if (end <= size) return true;
  const uint64_t growth = end - size;
  uint64_t used = 0;
  if (!content_bytes(root_host_path(state, Root::kYaffs), &used)) return false;
  const uint64_t free_bytes = state.partition_bytes > used ? state.partition_bytes - used : 0;
  if (growth > free_bytes) {
    errno = ENOSPC;
    return false;
  }
  return true;
}

// Close every descriptor and forget the mounts; caller holds the lock.
void unmount_all_locked(Layer& state) {
  for (auto& [fd, file] : state.files) {
    (void)fd;
    ::close(file.host_fd);
  }
  state.files.clear();
  for (bool& mounted : state.mounted) mounted = false;
}

// ------------------------------------------------------ stdio streams ----

struct StreamCookie {
  int fd;
};

ssize_t stream_read(void* cookie, char* buffer, size_t bytes) {
  return read(static_cast<StreamCookie*>(cookie)->fd, buffer, bytes);
}

// stdio takes a short count as the error; errno tells which.
ssize_t stream_write(void* cookie, const char* buffer, size_t bytes) {
  const long written = write(static_cast<StreamCookie*>(cookie)->fd, buffer, bytes);
  return written < 0 ? 0 : written;
}

int stream_seek(void* cookie, off64_t* offset, int whence) {
  Whence from = Whence::kSet;
  switch (whence) {
    case SEEK_SET:
      from = Whence::kSet;
      break;
    case SEEK_CUR:
      from = Whence::kCur;
      break;
    case SEEK_END:
      from = Whence::kEnd;
      break;
    default:
      errno = EINVAL;
      return -1;
  }
  const long position = seek(static_cast<StreamCookie*>(cookie)->fd, *offset, from);
  if (position < 0) return -1;
  *offset = position;
  return 0;
}

int stream_close(void* cookie) {
  StreamCookie* stream = static_cast<StreamCookie*>(cookie);
  const int rc = close(stream->fd);
  delete stream;
  return rc;
}

// Open flags for a stdio mode, or -1 for a mode we do not take.
int flags_for_mode(const char* mode) {
  if (mode == nullptr) return -1;
  const size_t length = ::strnlen(mode, 4);
  if (length == 0 || length > 3) return -1;
  bool update = false;
  bool binary = false;
  for (size_t i = 1; i < length; ++i) {
    if (mode[i] == '+' && !update) {
      update = true;
    } else if (mode[i] == 'b' && !binary) {
      binary = true;
    } else {
      return -1;
    }
  }
  switch (mode[0]) {
    case 'r':
      return kRead | (update ? kWrite : 0);
    case 'w':
      return kWrite | kCreate | kTruncate | (update ? kRead : 0);
    case 'a':
      return kWrite | kCreate | kAppend | (update ? kRead : 0);
    default:
      return -1;
  }
}

}  // namespace

// ------------------------------------------------------------ instance ----

bool set_instance(const std::string& dir) {
  Layer& state = layer();
  std::lock_guard<std::mutex> lock(state.mutex);
  unmount_all_locked(state);
  state.fault = Fault::kNone;
  state.fault_count = 0;
  state.partition_bytes = kDefaultPartitionBytes;
  state.instance.clear();
  if (dir.empty() || dir.find('\0') != std::string::npos) {
    errno = EINVAL;
    return false;
  }
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  for (const char* name : kRootNames) {
    const std::filesystem::path sub = std::filesystem::path(dir) / name;
    if (!error) std::filesystem::create_directories(sub, error);
    if (!error && !std::filesystem::is_directory(sub, error) && !error) {
      error = std::make_error_code(std::errc::not_a_directory);
    }
  }
  if (error) {
    errno = error.value();
    return false;
  }
  state.instance = dir;
  return true;
}

const std::string& instance() { return layer().instance; }

int mount(const char* device, const char* mountpoint, const char* fstype) {
  if (device == nullptr || mountpoint == nullptr || fstype == nullptr) {
    errno = EFAULT;
    return -1;
  }
  Layer& state = layer();
  std::lock_guard<std::mutex> lock(state.mutex);
  const int index = mount_point_index(mountpoint);
  if (index < 0 || state.instance.empty()) {
    errno = ENOENT;
    return -1;
  }
  if (!text_is(fstype, kRootTypes[index])) {
    errno = ENODEV;
    return -1;
  }
  // The ROMFS driver takes the image's name as its device; the NAND partition has one name.
  if (index == root_index(Root::kYaffs) && !text_is(device, kYaffsDevice)) {
    errno = ENOENT;
    return -1;
  }
  if (state.mounted[index]) {
    errno = EBUSY;
    return -1;
  }
  HostFd top(::open(root_host_path(state, static_cast<Root>(index)).c_str(),
                    O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (top.get() < 0) return -1;
  state.mounted[index] = true;
  return 0;
}

int umount(const char* mountpoint) {
  if (mountpoint == nullptr) {
    errno = EFAULT;
    return -1;
  }
  Layer& state = layer();
  std::lock_guard<std::mutex> lock(state.mutex);
  const int index = mount_point_index(mountpoint);
  if (index < 0) {
    errno = ENOENT;
    return -1;
  }
  if (!state.mounted[index]) {
    errno = EINVAL;
    return -1;
  }
  for (const auto& [fd, file] : state.files) {
    (void)fd;
    if (root_index(file.root) == index) {
      errno = EBUSY;
      return -1;
    }
  }
  state.mounted[index] = false;
  return 0;
}

bool is_mounted(const char* mountpoint) {
  if (mountpoint == nullptr) return false;
  Layer& state = layer();
  std::lock_guard<std::mutex> lock(state.mutex);
  const int index = mount_point_index(mountpoint);
  return index >= 0 && state.mounted[index];
}

int erase_partition(const char* device) {
  if (device == nullptr) {
    errno = EFAULT;
    return -1;
  }
  Layer& state = layer();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!text_is(device, kYaffsDevice) || state.instance.empty()) {
    errno = ENOENT;
    return -1;
  }
  if (state.mounted[root_index(Root::kYaffs)]) {
    errno = EBUSY;
    return -1;
  }
  // Remove the children, not the partition's directory: it may be a link the host set up.
  std::error_code error;
  std::filesystem::directory_iterator it(root_host_path(state, Root::kYaffs), error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::filesystem::remove_all(it->path(), error);  // removes links, never follows them
    if (error) break;
  }
  if (error) {
    errno = error.value();
    return -1;
  }
  return 0;
}

int resolve(const char* path, std::string& host_path) {
  Layer& state = layer();
  std::lock_guard<std::mutex> lock(state.mutex);
  Located where;
  if (!locate_locked(state, path, &where)) return -1;
  HostStat st;
  if (leaf_stat(where, &st) != 0 && errno != ENOENT) return -1;
  host_path = where.host_path;
  return 0;
}

// --------------------------------------------------------------- files ----

int open(const char* path, int flags) {
  constexpr int kKnown = kRead | kWrite | kCreate | kTruncate | kAppend | kExclusive;
  constexpr int kChanges = kWrite | kCreate | kTruncate | kAppend;
  if ((flags & ~kKnown) != 0 || (flags & (kRead | kWrite)) == 0 ||
      ((flags & (kCreate | kTruncate | kAppend)) != 0 && (flags & kWrite) == 0) ||
      ((flags & kExclusive) != 0 && (flags & kCreate) == 0)) {
    errno = EINVAL;
    return -1;
  }
  Layer& state = layer();
  std::lock_guard<std::mutex> lock(state.mutex);
  Located where;
  if (!locate_locked(state, path, &where)) return -1;
  if (where.leaf.empty()) {
    errno = EISDIR;
    return -1;
  }
  HostStat st;
  bool exists = true;
  if (leaf_stat(where, &st) != 0) {
    if (errno != ENOENT) return -1;
    exists = false;
  }
  if (exists && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return -1;
  }
  if (!exists) {
    if ((flags & kCreate) == 0) {
      errno = ENOENT;
      return -1;
    }
    if (where.names_directory) {
      errno = EISDIR;
      return -1;
    }
  } else if ((flags & kExclusive) != 0) {
    errno = EEXIST;
    return -1;
  }
  if (where.root == Root::kRomfs && (flags & kChanges) != 0) {
    errno = EROFS;
    return -1;
  }
  if (state.files.size() >= static_cast<size_t>(kMaxOpenFiles)) {
    errno = EMFILE;
    return -1;
  }

  int host_flags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
  if ((flags & kRead) != 0 && (flags & kWrite) != 0) {
    host_flags |= O_RDWR;
  } else if ((flags & kWrite) != 0) {
    host_flags |= O_WRONLY;
  } else {
    host_flags |= O_RDONLY;
  }
  if ((flags & kCreate) != 0) host_flags |= O_CREAT;
  if ((flags & kAppend) != 0) host_flags |= O_APPEND;
  if ((flags & kExclusive) != 0) host_flags |= O_EXCL;
  HostFd host(::openat(where.dir.get(), where.leaf.c_str(), host_flags, 0666));
  if (host.get() < 0) {
    if (errno == ELOOP) errno = EACCES;
    return -1;
  }
  HostStat opened;
  if (::fstat(host.get(), &opened) != 0) return -1;
  if (!S_ISREG(opened.st_mode) || !is_own_entry(opened)) {
    errno = S_ISDIR(opened.st_mode) ? EISDIR : EACCES;
    return -1;
  }
  // Truncated only now that the file is known to be ours alone.
  if ((flags & kTruncate) != 0 && ::ftruncate(host.get(), 0) != 0) return -1;

  int descriptor = state.next_descriptor;
  while (state.files.count(descriptor) != 0) {
    descriptor = descriptor == INT_MAX ? kFirstDescriptor : descriptor + 1;
  }
  state.next_descriptor = descriptor == INT_MAX ? kFirstDescriptor : descriptor + 1;
  state.files[descriptor] = OpenFile{host.release(), where.root, flags};
  return descriptor;
}

long read(int fd, void* buffer, size_t bytes) {
  Layer& state = layer();
  std::lock_guard<std::mutex> lock(state.mutex);
  bool empty = false;
  const OpenFile* file = find_for_transfer_locked(state, fd, kRead, buffer, bytes, &empty);
  if (file == nullptr) return -1;
  if (empty) return 0;
  bytes = std::min<size_t>(bytes, SSIZE_MAX);
  for (;;) {
    const ssize_t n = ::read(file->host_fd, buffer, bytes);
    if (n >= 0 || errno != EINTR) return n;
  }
}

long write(int fd, const void* buffer, size_t bytes) {
  Layer& state = layer();
  std::lock_guard<std::mutex> lock(state.mutex);
  bool empty = false;
  const OpenFile* file = find_for_transfer_locked(state, fd, kWrite, buffer, bytes, &empty);
  if (file == nullptr) return -1;
  if (empty) return 0;
  if (bytes > static_cast<size_t>(SSIZE_MAX)) {
    errno = EINVAL;
    return -1;
  }
  if (file->root == Root::kYaffs) {
    if (take_fault_locked(state)) return -1;
    if (!write_fits_locked(state, *file, bytes)) return -1;
  }
  const char* data = static_cast<const char*>(buffer);
  size_t done = 0;
  while (done < bytes) {
    const ssize_t n = ::write(file->host_fd, data + done, bytes - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<long>(done);
}

long seek(int fd, long offset, Whence whence) {
  Layer& state = layer();
  std::lock_guard<std::mutex> lock(state.mutex);
  const OpenFile* file = find_locked(state, fd);
  if (file == nullptr) return -1;
  int from = SEEK_SET;
  switch (whence) {
    case Whence::kSet:
      from = SEEK_SET;
      break;
    case Whence::kCur:
      from = SEEK_CUR;
      break;
    case Whence::kEnd:
      from = SEEK_END;
      break;
  }
  return ::lseek(file->host_fd, offset, from);
}

int close(int fd) {
  Layer& state = layer();
  std::lock_guard<std::mutex> lock(state.mutex);
  const OpenFile* file = find_locked(state, fd);
  if (file == nullptr) return -1;
  ::close(file->host_fd);
  state.files.erase(fd);
  return 0;
}

int fsync(int fd) {
  Layer& state = layer();
  std::lock_guard<std::mutex> lock(state.mutex);
  const OpenFile* file = find_locked(state, fd);
  if (file == nullptr) return -1;
  for (;;) {
    if (::fsync(file->host_fd) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

int sync_directory(const char* path) {
  Layer& state = layer();
  std::lock_guard<std::mutex> lock(state.mutex);
  Located where;
  if (!locate_locked(state, path, &where)) return -1;
  HostFd dir;
  if (where.leaf.empty()) {
    dir.reset(where.dir.release());  // the mount point itself
  } else {
    dir.reset(open_subdirectory(where.dir.get(), where.leaf));
    if (dir.get() < 0) return -1;
  }
  for (;;) {
    if (::fsync(dir.get()) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

FILE* fopen(const char* path, const char* mode) {
  const int flags = flags_for_mode(mode);
  if (flags < 0) {
    errno = EINVAL;
    return nullptr;
  }
  const int fd = open(path, flags);
  if (fd < 0) return nullptr;
  StreamCookie* cookie = new (std::nothrow) StreamCookie{fd};
  if (cookie == nullptr) {
    close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  const cookie_io_functions_t functions = {stream_read, stream_write, stream_seek, stream_close};
  FILE* stream = ::fopencookie(cookie, mode, functions);
  if (stream == nullptr) {
    const int saved = errno;
    close(fd);
    delete cookie;
    errno = saved;
  }
  return stream;
}

int stat(const char* path, FileStat* out) {
  if (out == nullptr) {
    errno = EFAULT;
    return -1;
  }
  Layer& state = layer();
  std::lock_guard<std::mutex> lock(state.mutex);
  Located where;
  if (!locate_locked(state, path, &where)) return -1;
  HostStat st;
  if (leaf_stat(where, &st) != 0) return -1;
  out->size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  out->is_directory = S_ISDIR(st.st_mode);
  out->is_regular = S_ISREG(st.st_mode);
  out->mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
  return 0;
}

int mkdir(const char* path) {
  Layer& state = layer();
  std::lock_guard<std::mutex> lock(state.mutex);
  Located where;
  if (!locate_locked(state, path, &where)) return -1;
  if (where.leaf.empty()) {
    errno = EEXIST;
    return -1;
  }
  HostStat st;
  if (::fstatat(where.dir.get(), where.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = S_ISLNK(st.st_mode) ? EACCES : EEXIST;
    return -1;
  }
  if (errno != ENOENT) return -1;
  if (where.root == Root::kRomfs) {
    errno = EROFS;
    return -1;
  }
  return ::mkdirat(where.dir.get(), where.leaf.c_str(), 0777);
}

int rmdir(const char* path) {
  Layer& state = layer();
  std::lock_guard<std::mutex> lock(state.mutex);
  Located where;
  if (!locate_locked(state, path, &where)) return -1;
  if (where.leaf.empty()) {
    errno = EBUSY;
    return -1;
  }
  HostStat st;
  if (leaf_stat(where, &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  if (where.root == Root::kRomfs) {
    errno = EROFS;
    return -1;
  }
  return ::unlinkat(where.dir.get(), where.leaf.c_str(), AT_REMOVEDIR);
}

int unlink(const char* path) {
  Layer& state = layer();
  std::lock_guard<std::mutex> lock(state.mutex);
  Located where;
  if (!locate_locked(state, path, &where)) return -1;
  if (where.leaf.empty()) {
    errno = EISDIR;
    return -1;
  }
  HostStat st;
  if (leaf_stat(where, &st) != 0) return -1;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return -1;
  }
  if (where.root == Root::kRomfs) {
    errno = EROFS;
    return -1;
  }
  return ::unlinkat(where.dir.get(), where.leaf.c_str(), 0);
}

int rename(const char* from, const char* to) {
  Layer& state = layer();
  std::lock_guard<std::mutex> lock(state.mutex);
  Located source;
  Located target;
  if (!locate_locked(state, from, &source) || !locate_locked(state, to, &target)) return -1;
  if (source.leaf.empty() || target.leaf.empty()) {
    errno = EBUSY;
    return -1;
  }
  HostStat moved;
  HostStat replaced;
  if (leaf_stat(source, &moved) != 0) return -1;
  if (leaf_stat(target, &replaced) != 0 && errno != ENOENT) return -1;
  if (source.root == Root::kRomfs || target.root == Root::kRomfs) {
    errno = EROFS;
    return -1;
  }
  // A moved directory takes its tree along: all of it must stay within the bounds.
  if (S_ISDIR(moved.st_mode) && !subtree_fits(source.dir.get(), source.leaf, target)) return -1;
  return ::renameat(source.dir.get(), source.leaf.c_str(), target.dir.get(), target.leaf.c_str());
}

int list_directory(const char* path, std::vector<DirEntry>* out) {
  if (out == nullptr) {
    errno = EFAULT;
    return -1;
  }
  Layer& state = layer();
  std::lock_guard<std::mutex> lock(state.mutex);
  Located where;
  if (!locate_locked(state, path, &where)) return -1;
  HostFd listed;
  if (where.leaf.empty()) {
    listed.reset(where.dir.release());
  } else {
    const int fd = open_subdirectory(where.dir.get(), where.leaf);
    if (fd < 0) return -1;
    listed.reset(fd);
  }
  DIR* dir = ::fdopendir(listed.get());
  if (dir == nullptr) return -1;
  listed.release();  // owned by the directory stream now

  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    HostStat st;
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!is_own_entry(st)) continue;
    if (S_ISDIR(st.st_mode)) {
      entries.push_back(DirEntry{entry->d_name, true, 0});
    } else {
      entries.push_back(DirEntry{entry->d_name, false, static_cast<uint64_t>(st.st_size)});
    }
  }
  const int read_error = errno;
  ::closedir(dir);
  if (read_error != 0) {
    errno = read_error;
    return -1;
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  out->swap(entries);
  return 0;
}

// ----------------------------------------------------------- partition ----

int statfs(const char* path, uint64_t* total, uint64_t* free_bytes) {
  if (total == nullptr || free_bytes == nullptr) {
    errno = EFAULT;
    return -1;
  }
  Layer& state = layer();
  std::lock_guard<std::mutex> lock(state.mutex);
  Located where;
  if (!locate_locked(state, path, &where)) return -1;
  HostStat st;
  if (leaf_stat(where, &st) != 0) return -1;
  uint64_t used = 0;
  if (!content_bytes(root_host_path(state, where.root), &used)) return -1;
  if (where.root == Root::kRomfs) {
    *total = used;
    *free_bytes = 0;
  } else {
    *total = state.partition_bytes;
    *free_bytes = state.partition_bytes > used ? state.partition_bytes - used : 0;
  }
  return 0;
}

void set_partition_bytes(uint64_t bytes) {
  Layer& state = layer();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.partition_bytes = bytes;
}

// ------------------------------------------------------- fault injection --

void inject_fault(Fault fault, int count) {
  Layer& state = layer();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (fault == Fault::kNone || count == 0) {
    state.fault = Fault::kNone;
    state.fault_count = 0;
    return;
  }
  state.fault = fault;
  state.fault_count = count < 0 ? -1 : count;
}

void clear_faults() { inject_fault(Fault::kNone, 0); }

}  // namespace plat::fs
