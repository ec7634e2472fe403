// CNV3318SystemServices.cpp - shut-down requests, network restart and the
// file helpers.
//
// Context: see the header. Depends on: platform/files.h (fs calls and stdio
// streams over the instance), system_shutdown, system_network, the tree and
// its settings file format (SettingsXml).
#include "system/CNV3318SystemServices.h"

#include <cerrno>
#include <cstdio>

#include "Host/CNV3318HostParser.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/SettingsXml.h"
#include "parameters/eError.h"
#include "platform/files.h"
#include "system/system_network.h"
#include "system/system_shutdown.h"

namespace NV3318 {
namespace {

// The settings groups: SCPI keyword, directory, subtree (null: the whole
// tree) and whether loading the group requires a restart. The single groups
// come before "ALL", whose directory begins all of theirs.
struct sSettingsGroup {
  uint32_t number;
  const char* keyword;
  const char* directory;
  CParameterNode* const* subtree;
  bool requiresRestart;
};

const sSettingsGroup kSettingsGroups[] = {
    {1, "COMMunication", "/yaffs/settings/comm_parms", &CommParmsNode, true},
    {2, "MEASure", "/yaffs/settings/measure_parms", &MeasureParmsNode, false},
    {3, "TRIGger", "/yaffs/settings/trigger_parms", &TriggerParmsNode, false},
    {4, "REFClk", "/yaffs/settings/ref_clock_parms", &RefClockParmsNode, false},
    {5, "UNITs", "/yaffs/settings/units_parms", &UnitsParmsNode, false},
    {0, "ALL", "/yaffs/settings", &ParameterTreeRoot, true},
};

const sSettingsGroup* GroupByNumber(uint32_t number) {
  for (const sSettingsGroup& group : kSettingsGroups) {
    if (group.number == number) return &group;
  }
  return nullptr;
}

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

int CNV3318SystemServices::GetFileKind(const std::string& path, bool& regular) {
  plat::fs::FileStat stat;
  if (plat::fs::stat(path.c_str(), &stat) != 0) return kErrorCannotOpen;
  regular = stat.is_regular;
  return 0;
}

int CNV3318SystemServices::FindSettingsGroup(const std::string& keyword, uint32_t& group) {
  for (const sSettingsGroup& row : kSettingsGroups) {
    if (keyword == row.keyword) {
      group = row.number;
      return 0;
    }
  }
  return kErrorNoData;
}

int CNV3318SystemServices::SaveSettingsGroup(const std::string& fileName, uint32_t number) {
  const sSettingsGroup* group = GroupByNumber(number);
  if (group == nullptr) return kErrorCannotOpen;
  MakeDirectoryPath(group->directory, 0777);
  const std::string path = std::string(group->directory) + "/" + fileName;
  const int status = SaveParameterFile(path, *group->subtree);
  if (status != 0) return status == kXmlWriteFailed ? kErrorWriteFailed : kErrorCannotOpen;
  if (CheckSettingsFile(path) != 0) {
    plat::fs::unlink(path.c_str());
    return kErrorWriteFailed;
  }
  return 0;
}

int CNV3318SystemServices::LoadSettings(const std::string& path) {
  for (const sSettingsGroup& group : kSettingsGroups) {
    const std::string directory = std::string(group.directory) + "/";
    if (path.compare(0, directory.size(), directory) != 0) continue;
    CParameterNode* subtree = *group.subtree;
    CParameterNode* handle = subtree;
    const int status = LoadParameterFile(path, &handle, subtree);
    if (status != kXmlOk && status != kXmlKeptNodesLost) {
      return status == kXmlCannotOpen ? kErrorCannotOpen : kErrorBadXml;
    }
    if (group.requiresRestart) ::RequestShutdown(kShutdownRestart);
    return 0;
  }
  return kErrorBadPath;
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

}  // namespace NV3318
