// CSystemServices.h - what the SCPI command processor uses of the system's
// start-up and services: shut-down requests, the network thread and the
// file helpers on the flash file systems.
//
// The system module implements this interface; the command processor holds
// it by reference. The module routines that start and stop the transports
// are not here: they run as subscribers of their enable nodes, called by the
// tree when a command writes one of those nodes.
//
// Context: called from the parser thread. Every operation runs in the
// calling thread and returns at once except the file helpers, which wait
// for the file system.
// Results: int statuses are 0 or an NV3318::eError value (3, 4, 6, 7, 9, 10,
// 11, 12, 47, 48);
// nothing throws.
// Depends on: nothing but the standard library.
// Limits: paths are firmware paths ("/romfs/...", "/yaffs/...").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace NV3318 {

// The instrument's shut-down reasons: those the command processor posts,
// the power button's and the settings store's.
enum eShutdownRequest : uint32_t {
  kShutdownPowerOff = 0,        // save the settings and power off (SYSTem:POFF, a short push)
  kShutdownPowerOffRemove = 1,  // remove the settings and power off (a long push)
  kShutdownRestart = 2,         // save the settings and restart (SYSTem:POFF with restart)
  kShutdownReset = 3,           // restart, settings files untouched (*RST)
  kShutdownRestartRemove = 4,   // remove the settings and restart
  kShutdownUpgrade = 5,         // save the settings, enter the upgrade mode
};

// What a path names (GetFileKind).
enum class eFileKind : uint8_t {
  kRegular,    // a regular file
  kDirectory,  // a directory
  kOther,      // a FIFO, a device or a socket, whose reading could block the caller
};

// One file of a directory listing.
struct sCatalogEntry {
  std::string path;  // full path
  std::string type;  // empty
  uint32_t size = 0;
};

class CSystemServices {
 public:
  virtual ~CSystemServices() = default;

  // Posts a shut-down reason to the main thread and returns at once.
  virtual void RequestShutdown(uint32_t reason) = 0;
  // Stops a running network thread and starts it again with the current
  // "comm_parms/ethernet" settings.
  virtual void StartNetworkThread() = 0;

  // Space of "/yaffs": used and free bytes and the used percentage; 0 or 9.
  virtual int GetFileSystemSpace(uint64_t& usedBytes, uint64_t& freeBytes,
                                 uint32_t& usedPercent) = 0;
  // Appends one entry per regular file below the directory (emptying the
  // vector first when `clear` is set); 0 or 9.
  virtual int ListDirectoryRecursive(const std::string& directory,
                                     std::vector<sCatalogEntry>& entries, bool clear) = 0;
  // Size of a file; 0 or 9.
  virtual int GetFileSize(const std::string& path, uint32_t& size) = 0;
  // Reads `count` elements into the buffer: 0, 3 (they do not fit), 9 (not
  // opened), 12 (short read).
  virtual int ReadWholeFile(const std::string& path, void* buffer, size_t bufferSize,
                            size_t elementSize, size_t count) = 0;
  // Writes `count` elements with the fopen mode ("w"): 0, 9 or 11.
  virtual int WriteWholeFile(const std::string& path, const void* buffer, size_t elementSize,
                             size_t count, const char* mode) = 0;
  // Removes a file: 0 or 9.
  virtual int RemoveFile(const std::string& path) = 0;
  // Creates every missing directory of the path: 0 or 9.
  virtual int MakeDirectoryPath(const std::string& path, uint32_t mode) = 0;
  // What the path names: 0 and its kind, or 9 when it names nothing.
  virtual int GetFileKind(const std::string& path, eFileKind& kind) = 0;

  // Settings groups ("ALL", "COMMunication", "MEASure", "TRIGger", "REFClk",
  // "UNITs"). The group number of a keyword (compared whole and
  // case-sensitive): 0, or 48 with `group` unchanged.
  virtual int FindSettingsGroup(const std::string& keyword, uint32_t& group) = 0;
  // Saves a group as the file `fileName` (a plain name) in the group's
  // directory below "/yaffs/settings", replacing an older file of that name
  // only once the new one is complete: 0, 6 (not a plain name), 9, 11, 47 or
  // 48 (no such group).
  virtual int SaveSettingsGroup(const std::string& fileName, uint32_t group) = 0;
  // Loads a settings file below "/yaffs/settings" into the group whose
  // directory holds it and asks for a restart when that group requires one
  // (ALL, COMMunication): 0, 6 (outside "/yaffs/settings"), or the loader's
  // status (4, 7, 9, 10, 47).
  virtual int LoadSettings(const std::string& path) = 0;
};

}  // namespace NV3318
