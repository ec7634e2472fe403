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
// Results: int statuses are 0 or an NV3318::eError value (3, 6, 9, 10, 11,
// 12, 48); nothing throws.
// Depends on: nothing but the standard library.
// Limits: paths are firmware paths ("/romfs/...", "/yaffs/...").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace NV3318 {

// Shut-down reasons that the command processor posts.
enum eShutdownRequest : uint32_t {
  kShutdownPowerOff = 0,  // save the settings and power off (SYSTem:POFF)
  kShutdownRestart = 2,   // save the settings and restart (SYSTem:POFF with restart)
  kShutdownReset = 3,     // restart, settings files untouched (*RST)
  kShutdownUpgrade = 5,   // save the settings, enter the upgrade mode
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
  // What the path names: 0 and whether it is a regular file (not a
  // directory, a FIFO or a device, whose reading could block the caller),
  // or 9 when it names nothing.
  virtual int GetFileKind(const std::string& path, bool& regular) = 0;

  // ---- settings groups ("ALL", "COMMunication", "MEASure", "TRIGger",
  // "REFClk", "UNITs": a subtree of the parameter tree each, stored as XML
  // settings files in a directory of its own below "/yaffs/settings") ----
  // The group of a SCPI keyword (the keyword as the command table writes
  // it): 0 and its number, or 48 when no group has that keyword.
  virtual int FindSettingsGroup(const std::string& keyword, uint32_t& group) = 0;
  // Saves the group's subtree as "<group directory>/<file name>" (the
  // directory is created when missing) and reads it back; a file that does
  // not read back is removed. 0, 9 (not written) or 11 (check failed).
  virtual int SaveSettingsGroup(const std::string& fileName, uint32_t group) = 0;
  // Loads a settings file into the group whose directory begins the path
  // (the single groups before "ALL"), subscribers notified as by any write;
  // a group that needs a restart (ALL, COMMunication) then requests one
  // (settings saved, restart). 0, 6 (no group's directory), 9 (cannot be
  // opened) or 10 (not a settings file of that group).
  virtual int LoadSettings(const std::string& path) = 0;
};

}  // namespace NV3318
