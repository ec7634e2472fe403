// CNV3318HostParser_mmemory.cpp - the cases of the mass-memory commands
// (SCPI-99 volume 2, MMEMory: the catalogue with used and free space, whole
// files read and written, files deleted, settings groups stored and loaded)
// and of the two DIAGnostic commands (the in-memory log, the boot loader's
// firmware-upgrade mode).
//
// A host is not trusted with the flash. Every path is resolved by its text
// first (scpi_resolve_path: "..", "." and empty components), and the
// directory rule of the command is applied to the resolved path, which is
// the one handed to the file helpers:
//   MMEMory:DATA?   below "/yaffs" or "/romfs"
//   MMEMory:DATA    below "/yaffs/user"
//   MMEMory:DELete  below "/yaffs"
//   MMEMory:LOAD    below "/yaffs/settings"
//   MMEMory:STORe   a plain file name (the group decides the directory)
// Only regular files are read, written over, deleted or loaded: a directory,
// a FIFO or a device (whose reading would block the parser thread for every
// host) is refused like a name outside the rule, with -257 "File name
// error"; a file that does not exist or cannot be read or written is -311
// "Memory error" (a write that fails removes what it left, so that no cut
// file reads back as if whole). MMEMory:DATA? answers the file's bytes as
// they are, without a block header, and refuses a file larger than
// NV_SCPI_MAX_FILE_ANSWER_BYTES with -225 "Out of memory" before reading it.
// Every argument is checked before anything is touched: a refused command
// changes nothing.
//
// Context: the parser thread, one unit at a time; the file helpers run
// synchronously (a large file holds up every host until it is done).
// Depends on: CSystemServices (file helpers, settings groups, shut-down
// request), CAcquisitionServices (initiated flag, abort), CLogger, CSCPIStatus.
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Host/CNV3318HostParser.h"
#include "Host/ScpiOptions.h"
#include "Host/scpi_file_path.h"
#include "parameters/CLogger.h"

namespace NV3318 {

namespace {

constexpr const char* kYaffsDirectory = "/yaffs";
constexpr const char* kRomfsDirectory = "/romfs";
constexpr const char* kUserDirectory = "/yaffs/user";
constexpr const char* kSettingsDirectory = "/yaffs/settings";
constexpr uint32_t kUserDirectoryMode = 0777;
constexpr size_t kMaxFileAnswerBytes = NV_SCPI_MAX_FILE_ANSWER_BYTES;

// The path of a string argument resolved, and below one of the directories;
// -257 otherwise.
std::string ResolvedPathBelow(sParsedCommand& unit, int slot,
                              std::initializer_list<const char*> directories) {
  const std::string text = CNV3318HostParser::GetStringArgument(unit, slot, nullptr);
  std::string resolved;
  if (!scpi_resolve_path(text, resolved)) throw kScpiErrorFileNameError;
  for (const char* directory : directories) {
    if (scpi_path_below(resolved, directory)) return resolved;
  }
  throw kScpiErrorFileNameError;
}

// The register number of MMEMory:LOAD and MMEMory:STORe: only 0 exists.
void CheckRegisterNumber(sParsedCommand& unit) {
  const int32_t registerNumber = CNV3318HostParser::GetInt32Argument(unit, 0, nullptr);
  if (unit.status == 0 && registerNumber != 0) throw kScpiErrorNumericDataError;
}

// A path that names no file to read or write: -311 for a directory (no
// file operation takes one), -257 for a FIFO or a device, whose reading or
// writing could block the parser for every host.
void RefuseNonRegular(eFileKind kind) {
  if (kind == eFileKind::kDirectory) throw kScpiErrorMemoryError;
  if (kind != eFileKind::kRegular) throw kScpiErrorFileNameError;
}

// The existing regular file at a resolved path: -311 when nothing is there.
void RequireRegularFile(CSystemServices& system, const std::string& path) {
  eFileKind kind = eFileKind::kOther;
  if (system.GetFileKind(path, kind) != 0) throw kScpiErrorMemoryError;
  RefuseNonRegular(kind);
}

}  // namespace

// used,free,path,,size,path,,size,... over every regular file of "/yaffs".
// Sizes are unsigned (a file of the partition never reaches 4 GiB).
void CNV3318HostParser::CaseMmemCatalogQuery(sParsedCommand& unit, CNV3318CommandHost&) {
  std::vector<sCatalogEntry> entries;
  if (m_system.ListDirectoryRecursive(kYaffsDirectory, entries, true) != 0) {
    throw kScpiErrorFirmwareError;
  }
  uint64_t usedBytes = 0;
  uint64_t freeBytes = 0;
  uint32_t usedPercent = 0;
  if (m_system.GetFileSystemSpace(usedBytes, freeBytes, usedPercent) != 0) {
    throw kScpiErrorFirmwareError;
  }
  AppendFormatted(unit, "%llu", static_cast<unsigned long long>(usedBytes));
  AppendFormatted(unit, "%llu", static_cast<unsigned long long>(freeBytes));
  for (const sCatalogEntry& entry : entries) {
    unit.AppendResponse(entry.path, true);
    unit.AppendResponse(entry.type, true);
    AppendFormatted(unit, "%lu", static_cast<unsigned long>(entry.size));
  }
}

// The file's bytes as they are: no block header, no quotes.
void CNV3318HostParser::CaseMmemDataQuery(sParsedCommand& unit, CNV3318CommandHost&) {
  const std::string path = ResolvedPathBelow(unit, 0, {kYaffsDirectory, kRomfsDirectory});
  RequireRegularFile(m_system, path);
  uint32_t size = 0;
  if (m_system.GetFileSize(path, size) != 0) throw kScpiErrorMemoryError;
  if (size > kMaxFileAnswerBytes) throw kScpiErrorOutOfMemory225;
  std::vector<uint8_t> content(size);
  if (size != 0 &&
      m_system.ReadWholeFile(path, content.data(), content.size(), 1, content.size()) != 0) {
    throw kScpiErrorMemoryError;
  }
  const std::optional<size_t> at = unit.GrowResponse(content.size(), true);
  if (!at) throw kScpiErrorOutOfMemory225;
  if (!content.empty()) std::memcpy(unit.response->data() + *at, content.data(), content.size());
}

// Writes the block (its length, whatever bytes it holds) as the whole file.
void CNV3318HostParser::CaseMmemData(sParsedCommand& unit, CNV3318CommandHost& host) {
  const std::string path = ResolvedPathBelow(unit, 0, {kUserDirectory});
  const std::vector<uint8_t> block = unit.GetBlock(1);
  eFileKind kind = eFileKind::kRegular;
  if (m_system.GetFileKind(path, kind) == 0) RefuseNonRegular(kind);
  m_system.MakeDirectoryPath(kUserDirectory, kUserDirectoryMode);
  static const uint8_t kNothing = 0;
  const void* data = block.empty() ? &kNothing : block.data();
  if (m_system.WriteWholeFile(path, data, 1, block.size(), "w") != 0) {
    // A cut file would read back as if whole: it goes.
    m_system.RemoveFile(path);
    throw kScpiErrorMemoryError;
  }
  CSCPIStatus::SetCondition(host.GetStatusRecord(), kStatusUserFilesChanged, true, true);
}

void CNV3318HostParser::CaseMmemDelete(sParsedCommand& unit, CNV3318CommandHost& host) {
  const std::string path = ResolvedPathBelow(unit, 0, {kYaffsDirectory});
  RequireRegularFile(m_system, path);
  if (m_system.RemoveFile(path) != 0) throw kScpiErrorMemoryError;
  CSCPIStatus::SetCondition(host.GetStatusRecord(), kStatusUserFilesChanged, true, true);
}

// A settings file loaded into its group's subtree; the communication and
// whole-tree groups then restart the instrument. A module that the loaded
// settings switch off (the connection of this very message among them) is
// stopped by its node's subscriber after the message.
void CNV3318HostParser::CaseMmemLoad(sParsedCommand& unit, CNV3318CommandHost& host) {
  CheckRegisterNumber(unit);
  const std::string path = ResolvedPathBelow(unit, 1, {kSettingsDirectory});
  if (unit.status != 0) return;
  if (m_acquisition.AcquisitionInitiated() != 0) throw kScpiErrorSettingsConflict;
  RequireRegularFile(m_system, path);
  if (m_system.LoadSettings(path) != 0) throw kScpiErrorMemoryError;
  CSCPIStatus& status = host.GetStatusRecord();
  CSCPIStatus::SetCondition(status, kStatusSettingsLoaded, true, true);
  CSCPIStatus::SetCondition(status, kStatusAllSettingsChanged, true, true);
}

// A settings group saved under a plain name in its directory. Refused while
// a measurement is initiated: the save must not meet a measurement that
// uses the peripherals.
void CNV3318HostParser::CaseMmemStore(sParsedCommand& unit, CNV3318CommandHost& host) {
  CheckRegisterNumber(unit);
  const std::string name = GetStringArgument(unit, 1, nullptr);
  if (!scpi_plain_file_name(name)) throw kScpiErrorFileNameError;
  const std::string keyword = GetStringArgument(unit, 2, nullptr);
  if (unit.status != 0) return;
  if (m_acquisition.AcquisitionInitiated() != 0) throw kScpiErrorSettingsConflict;
  uint32_t group = 0;
  if (m_system.FindSettingsGroup(keyword, group) != 0) throw kScpiErrorInvalidStringData;
  if (m_system.SaveSettingsGroup(name, group) != 0) throw kScpiErrorMemoryError;
  CSCPIStatus::SetCondition(host.GetStatusRecord(), kStatusUserFilesChanged, true, true);
}

// The boot loader's firmware-upgrade mode, the settings saved first (by
// main, after this message).
void CNV3318HostParser::CaseDiagUpgrade(sParsedCommand&, CNV3318CommandHost&) {
  Logger.Printf("Entering DFU mode...\n");
  AbortMeasurementBeforeShutdown();
  m_system.RequestShutdown(kShutdownUpgrade);
}

// The in-memory log, oldest text first, line ends included.
void CNV3318HostParser::CaseDiagLogQuery(sParsedCommand& unit, CNV3318CommandHost&) {
  const std::unique_ptr<char[]> copy(Logger.CopyBuffer());
  unit.AppendResponse(copy != nullptr ? copy.get() : "", true);
}

void CNV3318HostParser::AbortMeasurementBeforeShutdown() {
  if (m_acquisition.AcquisitionInitiated() != 0) m_acquisition.AbortTrigger(false);
}

// The cases of this family by command.
std::span<const CNV3318HostParser::sCommandCaseRow> CNV3318HostParser::MmemoryCases() {
  static constexpr sCommandCaseRow kRows[] = {
      {kCmdDiagnosticUpgradeInitiate, &CNV3318HostParser::CaseDiagUpgrade},
      {kCmdDiagnosticLogDataQuery, &CNV3318HostParser::CaseDiagLogQuery},
      {kCmdMmemoryCatalogQuery, &CNV3318HostParser::CaseMmemCatalogQuery},
      {kCmdMmemoryDataQuery, &CNV3318HostParser::CaseMmemDataQuery},
      {kCmdMmemoryData, &CNV3318HostParser::CaseMmemData},
      {kCmdMmemoryDelete, &CNV3318HostParser::CaseMmemDelete},
      {kCmdMmemoryLoadState, &CNV3318HostParser::CaseMmemLoad},
      {kCmdMmemoryStoreState, &CNV3318HostParser::CaseMmemStore},
  };
  return kRows;
}

}  // namespace NV3318
