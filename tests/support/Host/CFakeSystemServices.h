// CFakeSystemServices.h - test support: the system's services as the command
// processor sees them: shut-down requests recorded, the file helpers and the
// settings groups over an in-memory set of files.
//
// Every operation enters the call log first (see CFakeCallLog). Files are
// kept by their firmware path; a directory exists where a file lies below it
// or MakeDirectoryPath made it. `failWith` makes every file helper fail with
// the given status.
//
// Context: test threads; the file map is guarded by its own mutex.
// Depends on: CSystemServices, CFakeCallLog.
#pragma once

#include <atomic>
#include <cstdint>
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
  // The six group keywords with their numbers; a save stores the group's
  // number as the file's content under "/yaffs/settings/group<N>/<name>";
  // a load only enters the call log.
  int FindSettingsGroup(const std::string& keyword, int32_t& group) override;
  int SaveSettingsGroup(const std::string& fileName, int32_t group) override;
  int LoadSettings(const std::string& path) override;

  // Puts a file in place (or replaces it).
  void SetFile(const std::string& path, const std::string& content);
  // A file's content; false when there is none.
  bool GetFile(const std::string& path, std::string& content) const;

  std::atomic<int> failWith{0};
  uint64_t capacityBytes = 64ull * 1024 * 1024;
  CFakeCallLog log;
  std::vector<uint32_t> shutdownReasons;  // every RequestShutdown, in order

 private:
  mutable std::mutex m_mutex;
  std::map<std::string, std::string> m_files;
  std::set<std::string> m_directories;
};

}  // namespace NV3318::test
