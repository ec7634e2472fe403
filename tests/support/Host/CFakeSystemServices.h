// CFakeSystemServices.h - test support: the system's services as the command
// processor sees them: shut-down requests recorded, the file helpers over an
// in-memory set of files.
//
// Every operation enters the call log first (see CFakeCallLog). Files are
// kept by their firmware path; a directory exists where a file lies below it
// or MakeDirectoryPath made it, and a file is written only into an existing
// directory ("/yaffs" and "/romfs" always exist). A special file (a FIFO or
// a device) has a size but is not regular. `failWith` makes every file
// helper fail with the given status. The settings groups: FindSettingsGroup
// knows the six keywords, SaveSettingsGroup puts a file named after the
// group into its directory, LoadSettings answers `loadResult` after running
// `onLoad` (a test's stand-in for the nodes a load writes).
//
// Context: test threads; the file map is guarded by its own mutex.
// Depends on: CSystemServices, CFakeCallLog.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "CFakeCallLog.h"
#include "Host/CSystemServices.h"

namespace NV3318::test {

class CFakeSystemServices : public CSystemServices {
 public:
  void RequestShutdown(uint32_t reason) override;
  void StartNetworkThread() override;
  int GetFileSystemSpace(uint64_t& usedBytes, uint64_t& freeBytes, uint32_t& usedPercent) override;
  int ListDirectoryRecursive(const std::string& directory, std::vector<sCatalogEntry>& entries,
                             bool clear) override;
  int GetFileSize(const std::string& path, uint32_t& size) override;
  int ReadWholeFile(const std::string& path, void* buffer, size_t bufferSize, size_t elementSize,
                    size_t count) override;
  int WriteWholeFile(const std::string& path, const void* buffer, size_t elementSize, size_t count,
                     const char* mode) override;
  int RemoveFile(const std::string& path) override;
  int MakeDirectoryPath(const std::string& path, uint32_t mode) override;
  int GetFileKind(const std::string& path, eFileKind& kind) override;
  int FindSettingsGroup(const std::string& keyword, uint32_t& group) override;
  int SaveSettingsGroup(const std::string& fileName, uint32_t group) override;
  int LoadSettings(const std::string& path) override;

  // Puts a file in place (or replaces it).
  void SetFile(const std::string& path, const std::string& content);
  // Puts a file in place that is not regular (a FIFO, a device).
  void SetSpecialFile(const std::string& path);
  // A file's content; false when there is none.
  bool GetFile(const std::string& path, std::string& content) const;

  std::atomic<int> failWith{0};
  uint64_t capacityBytes = 64ull * 1024 * 1024;
  CFakeCallLog log;
  std::vector<uint32_t> shutdownReasons;  // every RequestShutdown, in order
  std::atomic<int> loadResult{0};
  std::function<void()> onLoad;  // set before the fake is used from another thread

 private:
  mutable std::mutex m_mutex;
  std::map<std::string, std::string> m_files;
  std::set<std::string> m_directories;
  std::set<std::string> m_special;

  bool DirectoryExistsLocked(const std::string& directory) const;
};

}  // namespace NV3318::test
