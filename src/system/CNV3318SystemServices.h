// CNV3318SystemServices.h - the system's services to the SCPI command
// processor: shut-down requests, the network thread's restart, the file
// helpers on the flash file systems and the settings groups.
//
// RequestShutdown posts the reason to main (system_shutdown.h) and returns
// at once. StartNetworkThread restarts the network thread; asked by a
// command it waits for the end of that command's program message
// (CNV3318HostParser::DeferToMessageEnd), since the restart stops the
// TCP/IP SCPI module, whose host may be the one executing the message. The
// file helpers are system_files' (their failure line goes to the diagnostic
// console); WriteWholeFile takes "w" or "a" (with an optional "b") as mode.
// The settings-group operations are the settings store's (system_settings.h).
//
// Context: the parser thread (and main at start-up). Depends on:
// CSystemServices, system_shutdown, system_network, system_files,
// system_settings, the
// parameter tree (the parser object's node).
#pragma once

#include "Host/CSystemServices.h"

namespace NV3318 {

class CNV3318SystemServices : public CSystemServices {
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
};

}  // namespace NV3318
