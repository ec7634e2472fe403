// CNV3318SystemServices.cpp - shut-down requests, network restart and the
// file helpers (system_files).
//
// Context: see the header. Depends on: system_files, system_shutdown,
// system_network, the tree.
#include "system/CNV3318SystemServices.h"

#include <cstdint>

#include "Host/CNV3318HostParser.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/eError.h"
#include "platform/files.h"
#include "system/system_files.h"
#include "system/system_network.h"
#include "system/system_settings.h"
#include "system/system_shutdown.h"

namespace NV3318 {

// The leading :: selects the global function; the bare name would find this member again and
// recurse without end. The other forwarders here use it for the same reason.
void CNV3318SystemServices::RequestShutdown(uint32_t reason) { ::RequestShutdown(reason); }

// Restarts at once when the tree has no parser node, when the node yields no object, or when the
// parser does not take the deferred call.
void CNV3318SystemServices::StartNetworkThread() {
  void* object = nullptr;
  if (HostIfScpiParserObjectNode != nullptr)
    HostIfScpiParserObjectNode->GetAttribute(Value, object);
  auto* parser = static_cast<CNV3318HostParser*>(object);
  // The lambda captures nothing, so it stays valid after this method has returned. The early
  // return keeps an accepted request from also restarting the network immediately.
  if (parser != nullptr && parser->DeferToMessageEnd([] { ::StartNetworkThread(); })) return;
  ::StartNetworkThread();
}

int CNV3318SystemServices::GetFileSystemSpace(uint64_t& usedBytes, uint64_t& freeBytes,
                                              uint32_t& usedPercent) {
  // The helper takes an 8-bit reference, which cannot bind to the caller's 32-bit variable. The
  // copy below happens only on success, so a failure leaves usedPercent as it was.
  uint8_t percent = 0;
  const int status = ::GetFileSystemSpace(usedBytes, freeBytes, percent);
  if (status == 0) usedPercent = percent;
  return status;
}

int CNV3318SystemServices::ListDirectoryRecursive(const std::string& directory,
                                                  std::vector<sCatalogEntry>& entries, bool clear) {
  // With clear false the files found are appended. After a failure the entries gathered so far
  // remain in the list.
  return ::ListDirectoryRecursive(directory.c_str(), entries, clear);
}

int CNV3318SystemServices::GetFileSize(const std::string& path, uint32_t& size) {
  return ::GetFileSize(path.c_str(), size);
}

int CNV3318SystemServices::ReadWholeFile(const std::string& path, void* buffer, size_t bufferSize,
                                         size_t elementSize, size_t count) {
  // The helper checks the size by division before opening the file: with a 10-byte buffer and
  // 4-byte elements, 10 / 4 gives 2, so a count of 3 is refused.
  return ::ReadWholeFile(path.c_str(), buffer, bufferSize, elementSize, count);
}

int CNV3318SystemServices::WriteWholeFile(const std::string& path, const void* buffer,
                                          size_t elementSize, size_t count, const char* mode) {
  return ::WriteWholeFile(path.c_str(), buffer, elementSize, count, mode);
}

int CNV3318SystemServices::RemoveFile(const std::string& path) {
  return ::RemoveFile(path.c_str());
}

// The command processor's contract is 0 or 9.
int CNV3318SystemServices::MakeDirectoryPath(const std::string& path, uint32_t mode) {
  return ::MakeDirectoryPath(path.c_str(), mode) == 0 ? 0 : static_cast<int>(kErrorCannotOpen);
}

int CNV3318SystemServices::GetFileKind(const std::string& path, eFileKind& kind) {
  plat::fs::FileStat stat;
  // On failure kind is left untouched and no console line is printed here.
  if (plat::fs::stat(path.c_str(), &stat) != 0) return kErrorCannotOpen;
  kind = stat.is_regular     ? eFileKind::kRegular
         : stat.is_directory ? eFileKind::kDirectory
                             : eFileKind::kOther;
  return 0;
}

int CNV3318SystemServices::FindSettingsGroup(const std::string& keyword, uint32_t& group) {
  int32_t number = 0;
  const int status = ::FindSettingsGroup(keyword, number);
  if (status == 0) group = static_cast<uint32_t>(number);
  return status;
}

int CNV3318SystemServices::SaveSettingsGroup(const std::string& fileName, uint32_t group) {
  // A larger number would turn negative in the cast below: 2147483648 would become -2147483648.
  if (group > static_cast<uint32_t>(INT32_MAX)) return kErrorNoData;
  return ::SaveSettingsGroup(fileName, static_cast<int32_t>(group));
}

int CNV3318SystemServices::LoadSettings(const std::string& path) {
  return ::NV3318LoadSettings(path);
}

}  // namespace NV3318
