// CNV3318SystemServices.cpp - shut-down requests, network restart and the
// file helpers.
//
// Context: see the header. Depends on: platform/files.h (fs calls and stdio
// streams over the instance), system_shutdown, system_network, the tree.
#include "system/CNV3318SystemServices.h"

#include <cerrno>
#include <cstdio>

#include "Host/CNV3318HostParser.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/eError.h"
#include "platform/files.h"
#include "system/system_network.h"
#include "system/system_settings.h"
#include "system/system_shutdown.h"

namespace NV3318 {
namespace {

// The file helpers' failure lines go to the diagnostic console.
int Fail(const char* line, int status) {
  std::fprintf(stderr, "%s\n", line);
  return status;
}

int ListInto(const std::string& directory, std::vector<sCatalogEntry>& entries) {
  std::vector<plat::fs::DirEntry> listing;
  if (plat::fs::list_directory(directory.c_str(), &listing) != 0) {
    return Fail("opendir failed", kErrorCannotOpen);
  }
  for (const plat::fs::DirEntry& entry : listing) {
    const std::string path = directory + "/" + entry.name;
    if (entry.is_directory) {
      const int status = ListInto(path, entries);
      if (status != 0) return status;
      continue;
    }
    plat::fs::FileStat stat;
    if (plat::fs::stat(path.c_str(), &stat) != 0) return Fail("File stat failed", kErrorCannotOpen);
    entries.push_back(sCatalogEntry{path, "", static_cast<uint32_t>(stat.size)});
  }
  return 0;
}

}  // namespace

void CNV3318SystemServices::RequestShutdown(uint32_t reason) { ::RequestShutdown(reason); }

void CNV3318SystemServices::StartNetworkThread() {
  void* object = nullptr;
  if (HostIfScpiParserObjectNode != nullptr) HostIfScpiParserObjectNode->GetAttribute(Value, object);
  auto* parser = static_cast<CNV3318HostParser*>(object);
  if (parser != nullptr && parser->DeferToMessageEnd([] { ::StartNetworkThread(); })) return;
  ::StartNetworkThread();
}

int CNV3318SystemServices::GetFileSystemSpace(uint64_t& usedBytes, uint64_t& freeBytes,
                                              uint32_t& usedPercent) {
  uint64_t total = 0;
  uint64_t available = 0;
  if (plat::fs::statfs("/yaffs", &total, &available) != 0) return kErrorCannotOpen;
  usedBytes = total >= available ? total - available : 0;
  freeBytes = available;
  usedPercent = total == 0 ? 0 : static_cast<uint32_t>(usedBytes * 100 / total);
  return 0;
}

int CNV3318SystemServices::ListDirectoryRecursive(const std::string& directory,
                                                  std::vector<sCatalogEntry>& entries,
                                                  bool clear) {
  if (clear) entries.clear();
  return ListInto(directory, entries);
}

int CNV3318SystemServices::GetFileSize(const std::string& path, uint32_t& size) {
  plat::fs::FileStat stat;
  if (plat::fs::stat(path.c_str(), &stat) != 0) {
    return Fail("stat failed on given file", kErrorCannotOpen);
  }
  size = static_cast<uint32_t>(stat.size);
  return 0;
}

int CNV3318SystemServices::ReadWholeFile(const std::string& path, void* buffer, size_t bufferSize,
                                         size_t elementSize, size_t count) {
  if (elementSize != 0 && count > bufferSize / elementSize) return kErrorBufferTooSmall;
  std::FILE* file = plat::fs::fopen(path.c_str(), "rb");
  if (file == nullptr) return Fail("fopen failed", kErrorCannotOpen);
  const size_t read = std::fread(buffer, elementSize, count, file);
  std::fclose(file);
  if (read != count) return Fail("fread failed", kErrorShortRead);
  return 0;
}

int CNV3318SystemServices::WriteWholeFile(const std::string& path, const void* buffer,
                                          size_t elementSize, size_t count, const char* mode) {
  std::FILE* file = plat::fs::fopen(path.c_str(), mode);
  if (file == nullptr) return Fail("fopen failed", kErrorCannotOpen);
  const size_t written = std::fwrite(buffer, elementSize, count, file);
  // A write the partition refused shows at the latest when the stream is
  // flushed by fclose.
  const bool closed = std::fclose(file) == 0;
  if (written != count || !closed) return Fail("fwrite failed", kErrorWriteFailed);
  return 0;
}

int CNV3318SystemServices::RemoveFile(const std::string& path) {
  if (plat::fs::unlink(path.c_str()) != 0) return Fail("remove failed", kErrorCannotOpen);
  return 0;
}

int CNV3318SystemServices::MakeDirectoryPath(const std::string& path, uint32_t /*mode*/) {
  // Every prefix ending before a '/' (after the first character), then the
  // whole path; components that exist already are passed.
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string prefix = end == std::string::npos ? path : path.substr(0, end);
    if (!prefix.empty() && plat::fs::mkdir(prefix.c_str()) != 0 && errno != EEXIST) {
      return kErrorCannotOpen;
    }
    if (end == std::string::npos) return 0;
  }
}

int CNV3318SystemServices::FindSettingsGroup(const std::string& keyword, int32_t& group) {
  return ::FindSettingsGroup(keyword, group);
}

int CNV3318SystemServices::SaveSettingsGroup(const std::string& fileName, int32_t group) {
  return ::SaveSettingsGroup(fileName, group);
}

int CNV3318SystemServices::LoadSettings(const std::string& path) {
  return ::NV3318LoadSettings(path);
}

}  // namespace NV3318
