// system_files.cpp - mounting, checking and rebuilding the file systems, and
// the file helpers (see system_files.h).
//
// Context: see the header. Depends on: platform/files.h, platform/bootloader.h
// (the block record), board_bootloader (block query), system_power (Panic),
// system_log.
#include "system/system_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "board/board_bootloader.h"
#include "parameters/eError.h"
#include "platform/bootloader.h"
#include "platform/files.h"
#include "system/system_log.h"
#include "system/system_power.h"

namespace {

// Longest path a helper works on (the flash's own bound), and the buffer
// MakeDirectoryPath builds its prefixes in.
constexpr size_t kPathBufferBytes = 256;

// The diagnostic console's line for a failed file-system call.
int Report(const char* message, int status) {
  const int error = errno;
  std::fprintf(stderr, "%s: %s\n", message, std::strerror(error));
  errno = error;
  return status;
}

std::string Join(const char* directory, const std::string& name) {
  std::string path(directory);
  if (path.empty() || path.back() != '/') path += '/';
  return path + name;
}

// The image's address as the ROMFS driver takes it: its device name.
bool RomfsImageName(char (&name)[32]) {
  plat::BootBlockRecord record{};
  if (rbl_query_block(plat::kRomfsBlock, &record) == 0 || record.valid == 0 ||
      record.address == 0) {
    return false;
  }
  std::snprintf(name, sizeof name, "%p", reinterpret_cast<void*>(record.address));
  return true;
}

int MountFlash() { return plat::fs::mount(kFlashDevice, kFlashMountPoint, "yaffs"); }

// Every block of the partition erased, then mounted again: an empty flash.
int RebuildFlash() {
  plat::fs::umount(kFlashMountPoint);
  plat::fs::erase_partition(kFlashDevice);  // a failed erase shows in the mount
  return MountFlash();
}

bool IsDirectory(const char* path) {
  plat::fs::FileStat stat;
  return plat::fs::stat(path, &stat) == 0 && stat.is_directory;
}

// A directory that exists already counts as created; a file in its place
// does not.
bool MakeOneDirectory(const char* path) {
  if (plat::fs::mkdir(path) == 0) return true;
  return errno == EEXIST && IsDirectory(path);
}

// Only the modes that write the file from its start or append to it.
bool IsWriteMode(const char* mode) {
  static const char* const kModes[] = {"w", "wb", "a", "ab"};
  if (mode == nullptr) return false;
  for (const char* accepted : kModes) {
    if (std::strcmp(mode, accepted) == 0) return true;
  }
  return false;
}

}  // namespace

int MountFileSystems() {
  SystemLog("Mounting ROMFS...\n");
  char image[32];
  if (!RomfsImageName(image)) {
    std::fprintf(stderr, "The boot loader reports no ROMFS image\n");
    NV3318::CNV3318Power::Panic();
    return -1;
  }
  if (plat::fs::mount(image, kRomfsMountPoint, "romfs") != 0) {
    Report("ROMFS mount failed", 0);
    NV3318::CNV3318Power::Panic();
    return -1;
  }
  SystemLog("Mounting YAFFS...\n");
  if (MountFlash() != 0) {
    Report("YAFFS mount failed", 0);
    NV3318::CNV3318Power::Panic();
    return -1;
  }
  if (WalkDirectoryTree(kFlashMountPoint, 0) == 0) return 0;

  std::fprintf(stderr, "The flash file system cannot be read: erasing %s\n", kFlashDevice);
  if (RebuildFlash() != 0) {
    Report("YAFFS mount failed", 0);
    NV3318::CNV3318Power::Panic();
    return -1;
  }
  return 0;
}

int UnmountFileSystems() {
  SystemLog("Unmounting ROMFS...\n");
  plat::fs::umount(kRomfsMountPoint);
  SystemLog("Unmounting YAFFS...\n");
  return plat::fs::umount(kFlashMountPoint);
}

int WalkDirectoryTree(const char* path, int depth) {
  std::vector<plat::fs::DirEntry> entries;
  if (plat::fs::list_directory(path, &entries) != 0) return NV3318::kErrorCannotOpen;
  for (const plat::fs::DirEntry& entry : entries) {
    const std::string full = Join(path, entry.name);
    plat::fs::FileStat stat;
    if (plat::fs::stat(full.c_str(), &stat) != 0) return NV3318::kErrorCannotOpen;
    if (stat.is_directory) {
      const int result = WalkDirectoryTree(full.c_str(), depth + 1);
      if (result != 0) return result;
    }
  }
  return 0;
}

int GetFileSystemSpace(uint64_t& usedBytes, uint64_t& freeBytes, uint8_t& usedPercent) {
  uint64_t totalBlocks = 0;
  uint64_t freeBlocks = 0;
  if (plat::fs::statfs(kFlashMountPoint, &totalBlocks, &freeBlocks) != 0) {
    return NV3318::kErrorCannotOpen;
  }
  constexpr uint64_t kBlockBytes = 1;
  if (freeBlocks > totalBlocks) freeBlocks = totalBlocks;
  const uint64_t usedBlocks = totalBlocks - freeBlocks;
  usedBytes = usedBlocks * kBlockBytes;
  freeBytes = freeBlocks * kBlockBytes;
  // A partition of no blocks has nothing in use (and nothing to divide by).
  usedPercent = totalBlocks == 0 ? 0 : static_cast<uint8_t>(usedBlocks * 100 / totalBlocks);
  return 0;
}

int GetFileSize(const char* path, uint32_t& size) {
  plat::fs::FileStat stat;
  if (plat::fs::stat(path, &stat) != 0) {
    return Report("stat failed on given file", NV3318::kErrorCannotOpen);
  }
  size = static_cast<uint32_t>(stat.size);
  return 0;
}

int ReadWholeFile(const char* path, void* buffer, size_t bufferSize, size_t elementSize,
                  size_t count) {
  // elementSize x count > bufferSize, without forming the product.
  if (elementSize != 0 && count > bufferSize / elementSize) return NV3318::kErrorBufferTooSmall;
  std::FILE* file = plat::fs::fopen(path, "r");
  if (file == nullptr) return Report("fopen failed", NV3318::kErrorCannotOpen);
  int status = 0;
  if (elementSize != 0 && count != 0) {
    errno = 0;
    if (std::fread(buffer, elementSize, count, file) < count) {
      status = Report("fread failed", NV3318::kErrorShortRead);
    }
  }
  std::fclose(file);
  return status;
}

int WriteTextToFile(const char* path, const char* text) {
  std::FILE* file = plat::fs::fopen(path, "w");
  if (file == nullptr) return Report("fopen failed", NV3318::kErrorCannotOpen);
  const bool written = std::fprintf(file, "%s", text != nullptr ? text : "") >= 0;
  // Data the flash refuses shows at the latest when fclose flushes it.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) return Report("fprintf failed", NV3318::kErrorWriteFailed);
  return 0;
}

int WriteWholeFile(const char* path, const void* buffer, size_t elementSize, size_t count,
                   const char* mode) {
  if (!IsWriteMode(mode)) {
    errno = EINVAL;
    return Report("fopen failed", NV3318::kErrorCannotOpen);
  }
  std::FILE* file = plat::fs::fopen(path, mode);
  if (file == nullptr) return Report("fopen failed", NV3318::kErrorCannotOpen);
  const size_t written =
      elementSize == 0 || count == 0 ? count : std::fwrite(buffer, elementSize, count, file);
  const bool closed = std::fclose(file) == 0;
  if (written < count || !closed) return Report("fwrite failed", NV3318::kErrorWriteFailed);
  return 0;
}

int RemoveFile(const char* path) {
  if (plat::fs::unlink(path) != 0) return Report("remove failed", NV3318::kErrorCannotOpen);
  return 0;
}

int MakeDirectoryPath(const char* path, uint32_t /*mode*/) {
  const size_t length = std::strlen(path);
  if (length >= kPathBufferBytes) {
    errno = ENAMETOOLONG;
    return -1;
  }
  char buffer[kPathBufferBytes];
  std::memcpy(buffer, path, length + 1);
  size_t end = length;
  if (end > 1 && buffer[end - 1] == '/') buffer[--end] = '\0';
  // Every prefix that ends before a '/' after the first character; a
  // leading '/' names no directory of its own.
  for (size_t i = 1; i < end; ++i) {
    if (buffer[i] != '/') continue;
    buffer[i] = '\0';
    const bool made = MakeOneDirectory(buffer);
    buffer[i] = '/';
    if (!made) return -1;
  }
  return MakeOneDirectory(buffer) ? 0 : -1;
}

int ListDirectoryRecursive(const char* path, std::vector<NV3318::sCatalogEntry>& list, bool clear) {
  if (clear) list.clear();
  std::vector<plat::fs::DirEntry> entries;
  if (plat::fs::list_directory(path, &entries) != 0) {
    return Report("opendir failed", NV3318::kErrorCannotOpen);
  }
  for (const plat::fs::DirEntry& entry : entries) {
    const std::string full = Join(path, entry.name);
    plat::fs::FileStat stat;
    if (plat::fs::stat(full.c_str(), &stat) != 0) {
      return Report("File stat failed", NV3318::kErrorCannotOpen);
    }
    if (stat.is_regular) {
      list.push_back(NV3318::sCatalogEntry{full, "", static_cast<uint32_t>(stat.size)});
    } else if (stat.is_directory) {
      const int result = ListDirectoryRecursive(full.c_str(), list, false);
      if (result != 0) return result;
    }
  }
  return 0;
}
