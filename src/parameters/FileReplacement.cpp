// FileReplacement.cpp - stage, check and commit a file's new content.
//
// Context: see the header. Depends on: plat::fs (open, write, fsync, close,
// rename, sync_directory, mkdir, stat, unlink, list_directory).
#include "parameters/FileReplacement.h"

#include <cerrno>
#include <vector>

#include "platform/files.h"

namespace {

constexpr int kCannotOpen = 9;
constexpr int kWriteFailed = 11;

// "/yaffs/settings/x" -> {"/yaffs", "settings/x"}; false when the path has
// no component below its first one.
bool SplitMount(const std::string& path, std::string* mount, std::string* rest) {
  if (path.size() < 2 || path[0] != '/') return false;
  const size_t slash = path.find('/', 1);
  if (slash == std::string::npos) return false;
  size_t start = slash;
  while (start < path.size() && path[start] == '/') ++start;
  if (start == path.size()) return false;
  *mount = path.substr(0, slash);
  *rest = path.substr(start);
  return true;
}

// The directory that holds `path` ("/yaffs" for "/yaffs/x").
std::string ParentOf(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const size_t slash = path.rfind('/', end - 1);
  return slash == 0 || slash == std::string::npos ? path.substr(0, 1) : path.substr(0, slash);
}

// Write all bytes through the descriptor; false on a short or failed write.
bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const long n = plat::fs::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string FileReplacementTemporary(const std::string& path) {
  std::string mount;
  std::string rest;
  if (!SplitMount(path, &mount, &rest)) return "";
  std::string name;
  for (const char c : rest) name += c == '/' ? '%' : c;
  while (!name.empty() && name.back() == '%') name.pop_back();
  return mount + "/" + kStagingDirectoryName + "/" + name;
}

int StageFileReplacement(const std::string& path, const std::string& bytes,
                         std::string* temporary) {
  const std::string staged = FileReplacementTemporary(path);
  if (staged.empty()) return kCannotOpen;
  // The target's directory must exist: the commit would fail otherwise.
  plat::fs::FileStat info;
  if (plat::fs::stat(ParentOf(path).c_str(), &info) != 0 || !info.is_directory) {
    return kCannotOpen;
  }
  const std::string staging = ParentOf(staged);
  if (plat::fs::mkdir(staging.c_str()) != 0 && errno != EEXIST) return kCannotOpen;
  const int fd =
      plat::fs::open(staged.c_str(), plat::fs::kWrite | plat::fs::kCreate | plat::fs::kTruncate);
  if (fd < 0) return kCannotOpen;
  // The descriptor writes without a buffer of its own: once the writes
  // returned, fsync pushes everything to the storage.
  bool ok = WriteAll(fd, bytes);
  ok = ok && plat::fs::fsync(fd) == 0;
  ok = plat::fs::close(fd) == 0 && ok;
  if (!ok) {
    plat::fs::unlink(staged.c_str());
    return kWriteFailed;
  }
  *temporary = staged;
  return 0;
}

int CommitFileReplacement(const std::string& temporary, const std::string& path) {
  if (plat::fs::rename(temporary.c_str(), path.c_str()) != 0) {
    plat::fs::unlink(temporary.c_str());
    return kWriteFailed;
  }
  // The rename is done; without the directory on the storage a power loss
  // could still bring the old name back.
  return plat::fs::sync_directory(ParentOf(path).c_str()) == 0 ? 0 : kWriteFailed;
}

void DiscardFileReplacement(const std::string& temporary) {
  if (!temporary.empty()) plat::fs::unlink(temporary.c_str());
}

void DiscardStaleReplacements(const std::string& mountPoint) {
  const std::string staging = mountPoint + "/" + kStagingDirectoryName;
  std::vector<plat::fs::DirEntry> entries;
  if (plat::fs::list_directory(staging.c_str(), &entries) != 0) return;
  for (const plat::fs::DirEntry& entry : entries) {
    if (!entry.is_directory) plat::fs::unlink((staging + "/" + entry.name).c_str());
  }
}
