// system_files.h - the instrument's two file systems and the small file
// helpers on them.
//
// "/romfs" is the read-only image that the boot loader keeps in memory (the
// factory settings, the help file, the DSP program): the boot loader's block
// query (block 2) gives its address, which names the image to the ROMFS
// driver. "/yaffs" is the flash file system on partition 0 of the NAND
// device "onboard" (settings under "/yaffs/settings", user files under
// "/yaffs/user"). MountFileSystems mounts both and proves that every entry
// of the flash tree can be reached; a tree that cannot be walked is erased
// and mounted empty (the settings then come from the factory file). A ROMFS
// image the boot loader does not report, and any failed mount, end in the
// panic routine (system_power.h).
//
// The helpers return 0 or a firmware error number (3 buffer too small, 9
// cannot open/examine/remove, 11 write failed, 12 short read;
// MakeDirectoryPath: -1) and never throw. A helper that fails on a
// file-system call prints one line on the diagnostic console (standard
// error): "%s: %s\n" with its message ("fopen failed", ...) and the system's
// error text. Opened files and directories are closed on every path.
//
// The file layer counts the partition in bytes: one block of the space
// figures is one byte.
//
// Context: MountFileSystems and WalkDirectoryTree in the main thread at
// start-up; UnmountFileSystems in the main thread and a panicking thread; the
// helpers in the parser thread, the settings store and the panic routine.
// They keep no state and take no lock (the file layer serialises itself).
// Depends on: platform/files.h, board/board_bootloader.h (block query),
// system_power.h (Panic), system_log.h.
// Limits: paths are firmware paths of at most 255 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Host/CSystemServices.h"

// The partition of the flash file system and the mount points.
constexpr const char* kFlashDevice = "onboard/0";
constexpr const char* kRomfsMountPoint = "/romfs";
constexpr const char* kFlashMountPoint = "/yaffs";

// Mount "/romfs" and "/yaffs" (rebuilding an unreadable flash tree). 0; a
// failure panics (and gives -1 should the panic routine return).
int MountFileSystems();

// Unmount "/romfs", then "/yaffs"; the result of unmounting "/yaffs".
int UnmountFileSystems();

// 0 when every entry below `path` can be listed and examined, else 9.
// `depth` counts the levels below the first call (0 there).
int WalkDirectoryTree(const char* path, int depth);

// Used and free bytes of "/yaffs" and the used share in whole percent
// (rounded down; 0 for a partition of no blocks). 0, or 9 with the outputs
// untouched.
int GetFileSystemSpace(uint64_t& usedBytes, uint64_t& freeBytes, uint8_t& usedPercent);

// Size of a file: 0, or 9 after "stat failed on given file".
int GetFileSize(const char* path, uint32_t& size);

// Read `count` elements of `elementSize` bytes into a buffer of
// `bufferSize` bytes: 0; 3 when they do not fit (the file is not opened); 9
// after "fopen failed"; 12 after "fread failed" when fewer were read (the
// buffer holds what was read). Nothing to read (a size or count of 0): 0.
int ReadWholeFile(const char* path, void* buffer, size_t bufferSize, size_t elementSize,
                  size_t count);

// Create or replace a file with a text: 0, 9 after "fopen failed", 11 after
// "fprintf failed" (also when the flash refuses the data at close).
int WriteTextToFile(const char* path, const char* text);

// Write `count` elements as a whole file: mode "w" (or "wb") replaces the
// file, "a" (or "ab") appends to it; any other mode (a read or update mode,
// which would fail to write or leave the old file's tail) is refused. 0, 9
// after "fopen failed", 11 after "fwrite failed" (also when the flash
// refuses the data at close).
int WriteWholeFile(const char* path, const void* buffer, size_t elementSize, size_t count,
                   const char* mode = "w");

// Remove a file: 0, or 9 after "remove failed".
int RemoveFile(const char* path);

// Create every missing directory of the path (a trailing "/" is dropped):
// 0 when the whole path is a directory at the end, -1 when a component
// cannot be created or exists as a file, or the path is longer than 255
// bytes (nothing is created then). No console line. The mode is the one
// the callers give (0777); the flash keeps no permissions.
int MakeDirectoryPath(const char* path, uint32_t mode);

// Append {full path, "", size} for every regular file below `path` (depth
// first, in name order), emptying the list first when `clear` is set. 0;
// 9 after "opendir failed" or "File stat failed" (what was found before
// stays in the list).
int ListDirectoryRecursive(const char* path, std::vector<NV3318::sCatalogEntry>& list, bool clear);
