// system_settings.cpp - the settings store: start-up settings, identity,
// whole-tree and group saves and loads.
//
// Context: see the header. Depends on: SettingsXml (loader, staged writer,
// check), BoundParameterNodes, the EEPROM reader (board_eeprom), the
// peripherals' registry (ClearPeripherals, PeripheralLock), platform/files.h
// and kernel.h (interrupt disable), system_log, system_shutdown,
// system_startup_panic.
#include "system/system_settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "board/board_eeprom.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/CRecursiveMutex.h"
#include "parameters/FileReplacement.h"
#include "parameters/SettingsXml.h"
#include "parameters/eError.h"
#include "peripherals/CNV3318Peripheral.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "system/system_log.h"
#include "system/system_shutdown.h"
#include "system/system_startup_panic.h"

const sSettingsGroup SettingsGroupTable[kSettingsGroupCount + 1] = {
    {0, "ALL", "/yaffs/settings", &ParameterTreeRoot, 1},
    {1, "COMMunication", "/yaffs/settings/comm_parms", &CommParmsNode, 1},
    {2, "MEASure", "/yaffs/settings/measure_parms", &MeasureParmsNode, 0},
    {3, "TRIGger", "/yaffs/settings/trigger_parms", &TriggerParmsNode, 0},
    {4, "REFClk", "/yaffs/settings/ref_clock_parms", &RefClockParmsNode, 0},
    {5, "UNITs", "/yaffs/settings/units_parms", &UnitsParmsNode, 0},
    {6, "", "", nullptr, 0},
};

namespace {

constexpr int kErrorBadPath = NV3318::kErrorBadPath;
constexpr int kErrorCannotOpen = NV3318::kErrorCannotOpen;
constexpr int kErrorNoData = NV3318::kErrorNoData;
constexpr int kErrorWriteFailed = NV3318::kErrorWriteFailed;
constexpr int kErrorSettingsRefused = NV3318::kErrorSettingsRefused;

// Largest note of a failed power-off save read back at start-up.
constexpr size_t kFailedSaveNoteBytes = 512;

// ------------------------------------------------------------ file helpers --

// Creates every missing directory of an absolute path; 0 or 9.
int MakeDirectoryPath(const std::string& path) {
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string prefix = end == std::string::npos ? path : path.substr(0, end);
    if (!prefix.empty() && plat::fs::mkdir(prefix.c_str()) != 0 && errno != EEXIST) {
      return kErrorCannotOpen;
    }
    if (end == std::string::npos) return 0;
  }
}

// ------------------------------------------------------ interrupts, saves --

// The part of a save that runs with interrupts disabled: until the text is
// written. PeripheralLock is held from before interrupts are disabled until
// they are enabled again: a thread that holds it may be waiting for a bus
// interrupt, and must be done before interrupts go off, and no peripheral
// operation may start while they are off (its bus transfer would wait for
// an interrupt that cannot come). The shut-down save also clears the
// peripheral objects (the instrument stops after it); a group save leaves
// them, and with them the selected probe and the routed channels: a host
// that saves its settings keeps its routing.
class CSaveWithInterruptsDisabled {
 public:
  explicit CSaveWithInterruptsDisabled(bool clearPeripherals) {
    NV3318::PeripheralLock.Lock();
    m_peripheralsHeld = true;
    plat::interrupts_disable();
    m_disabled = true;
    if (clearPeripherals) NV3318::CNV3318Peripheral::ClearPeripherals();
  }
  ~CSaveWithInterruptsDisabled() { Enable(); }
  CSaveWithInterruptsDisabled(const CSaveWithInterruptsDisabled&) = delete;
  CSaveWithInterruptsDisabled& operator=(const CSaveWithInterruptsDisabled&) = delete;

  // Interrupts on again, then the peripherals free again.
  void Enable() {
    if (m_disabled) plat::interrupts_enable();
    m_disabled = false;
    if (m_peripheralsHeld) NV3318::PeripheralLock.Unlock();
    m_peripheralsHeld = false;
  }

 private:
  bool m_disabled = false;
  bool m_peripheralsHeld = false;
};

// The save shared by the whole tree and the groups: directory, staged text
// (interrupts disabled), check and rename (interrupts enabled).
// `shutDown`: the whole-tree save of the shut-down (peripherals cleared, a
// directory failure logged). `reason` receives why a failed save failed.
int SaveTree(const std::string& directory, const std::string& path, CParameterNode* subtree,
             bool shutDown, std::string* reason) {
  CSaveWithInterruptsDisabled section(shutDown);
  if (MakeDirectoryPath(directory) != 0) {
    const int error = errno;
    section.Enable();
    if (shutDown) {
      SystemLog("Could not create 'settings' directory: %s\n", std::strerror(error));
    }
    *reason = "the directory " + directory + " cannot be created: " + std::strerror(error);
    return kErrorCannotOpen;
  }
  std::string staged;
  int status = StageParameterFile(path, subtree, &staged);
  section.Enable();
  if (status != 0) {
    if (status == kErrorCannotOpen) {
      *reason = "the temporary file cannot be created";
    } else if (status == kErrorWriteFailed &&
               CheckStringValueSavable(subtree, nullptr, std::string()) != 0) {
      *reason = "the settings hold a text the file cannot carry, or pass the file's size limit";
    } else if (status == kErrorWriteFailed) {
      *reason = "writing the temporary file failed";
    } else {
      *reason = "there is no settings tree to write";
    }
    return status;
  }
  status = CommitParameterFile(staged, path);
  if (status != 0) {
    *reason = "the written file did not read back or could not replace the old one";
    return kErrorWriteFailed;
  }
  SystemLog("Settings successfully written to yaffs\n");
  return 0;
}

// A note that the power-off save failed, read by the next start. Written
// directly (not as a replacement: that may be what failed).
void WriteFailedSaveNote(const std::string& reason) {
  FILE* file = plat::fs::fopen(kFailedSaveNotePath, "w");
  if (file == nullptr) return;
  const std::string line = reason + "\n";
  std::fwrite(line.data(), 1, line.size(), file);
  std::fclose(file);
}

// Logs and removes the note of a failed power-off save, if there is one.
void ReportFailedSave() {
  FILE* file = plat::fs::fopen(kFailedSaveNotePath, "r");
  if (file == nullptr) return;
  char text[kFailedSaveNoteBytes] = {};
  const size_t length = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  std::string reason(text, length);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
  if (reason.empty()) reason = "no reason recorded";
  SystemLog("NV3318LoadStartupSettings: the last power-off save of %s failed: %s\n",
            kLastPowerOffSettingsPath, reason.c_str());
  plat::fs::unlink(kFailedSaveNotePath);
}

// ------------------------------------------------------- start-up settings --

// Forget the tree and every handle into it: what a refused file left must
// not be merged with the next one.
void DiscardTree() {
  for (const sBoundNode& row : BoundNodeTable) *row.handle = nullptr;
  delete ParameterTreeRoot;
  ParameterTreeRoot = nullptr;
}

// Why a tree is not one start-up accepts ("" when it is): every handle of
// the vocabulary must find a node of its type, and "system/versions/
// parm_file" must read as version 3.7. `resolve` finds a vocabulary path in
// the tree to be judged (null: no such node).
template <typename Resolve>
std::string StartupRefusal(Resolve resolve) {
  CParameterNode* version = nullptr;
  for (const sBoundNode& row : BoundNodeTable) {
    CParameterNode* node = resolve(std::string(row.path));
    if (node == nullptr) return std::string("the node \"") + row.path + "\" is missing";
    if (node->GetType() != row.type) {
      return std::string("the node \"") + row.path + "\" is not a " + XmlElementNames[row.type];
    }
    if (row.handle == &SystemVersionsParmFileNode) version = node;
  }
  if (version == nullptr) return "no version";  // (the vocabulary names it)
  const std::string text = version->GetStringAttribute(Value);
  uint16_t major = 0;
  uint16_t minor = 0;
  SplitVersionText(text, &major, &minor);
  if (major != kParmFileMajor || minor != kParmFileMinor) {
    return "its version \"" + text.substr(0, 32) + "\" is not 3.7";
  }
  return "";
}

CParameterNode* FindIn(CParameterNode* root, const std::string& path) {
  CParameterNode* node = nullptr;
  if (root == nullptr || root->FindNode(path, &node) != 0) return nullptr;
  return node;
}

// The status registers hold 16 bits, and their limit nodes bound what a
// host may write into the enable and transition filters. A settings file
// saved by an older firmware carries a maximum of 32767 (and every whole-
// tree load restarts through such a file): a maximum below the registers'
// is raised at each start, the saved values stay.
void RaiseStatusLimits() {
  constexpr int32_t kRegisterMaximum = 0xFFFF;
  for (CParameterNode* node : {HostIfStatusOPERNode, HostIfStatusQUESNode, HostIfStatusBIT11Node,
                               HostIfStatusBIT12Node, HostIfStatusQUESBIT12Node}) {
    int32_t maximum = 0;
    if (node != nullptr && node->GetAttribute(Maximum, maximum) == 0 &&
        maximum < kRegisterMaximum) {
      node->SetAttribute(Maximum, kRegisterMaximum);
    }
  }
}

// Loads one whole-tree file, binds the handles and checks the file's
// version; true when the file is fit, else `reason` says why not.
bool LoadStartupFile(const char* path, std::string* reason) {
  SystemLog("NV3318LoadStartupSettings: Reading %s\n", path);
  // Every status but 0 makes the file unfit: 4 (nodes the file named were
  // lost) included.
  const int status = LoadParameterFile(path, &ParameterTreeRoot, ParameterTreeRoot);
  if (status != 0) {
    plat::fs::FileStat info;
    if (status == kErrorCannotOpen && plat::fs::stat(path, &info) != 0) {
      *reason = "it is missing";
    } else if (status == kErrorCannotOpen) {
      *reason = "it cannot be read";
    } else if (status == NV3318::kErrorBadXml) {
      *reason = "it is not a well-formed settings file";
    } else {
      *reason = "it does not load (status " + std::to_string(status) + ")";
    }
    return false;
  }
  *reason = StartupRefusal(
      [](const std::string& nodePath) { return FindIn(ParameterTreeRoot, nodePath); });
  if (!reason->empty()) return false;
  if (BindParameterNodes() != 0) {
    *reason = "its nodes do not bind";
    return false;
  }
  RaiseStatusLimits();
  return true;
}

// Puts a refused last-power-off file aside (one copy, replacing an earlier
// one), or deletes it when it cannot be put aside; the log says which.
void SetAsideRefusedFile(const std::string& reason) {
  plat::fs::FileStat info;
  if (plat::fs::stat(kLastPowerOffSettingsPath, &info) != 0) {
    SystemLog("NV3318LoadStartupSettings: %s was not used: %s\n", kLastPowerOffSettingsPath,
              reason.c_str());
    return;
  }
  if (plat::fs::rename(kLastPowerOffSettingsPath, kRefusedSettingsPath) == 0) {
    SystemLog("NV3318LoadStartupSettings: Error in file; keeping %s as %s\n",
              kLastPowerOffSettingsPath, kRefusedSettingsPath);
    SystemLog("NV3318LoadStartupSettings: %s was refused: %s; kept as %s\n",
              kLastPowerOffSettingsPath, reason.c_str(), kRefusedSettingsPath);
    return;
  }
  const int error = errno;
  SystemLog("NV3318LoadStartupSettings: Error in file; deleting %s\n", kLastPowerOffSettingsPath);
  RemoveLastPowerOffSettings();
  SystemLog("NV3318LoadStartupSettings: %s was refused: %s; removed (%s: %s)\n",
            kLastPowerOffSettingsPath, reason.c_str(), kRefusedSettingsPath, std::strerror(error));
}

// "%02x:%02x:%02x:%02x:%02x:%02x" of the station address.
std::string StationAddressText(const uint8_t (&address)[6]) {
  char text[32];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", address[0], address[1],
                address[2], address[3], address[4], address[5]);
  return text;
}

// Reads the identity record and writes it into the "system" nodes, in the
// record's order; the panic routine when it is unusable.
uint32_t WriteIdentity() {
  SystemLog("NV3318LoadStartupSettings: Reading EEPROM\n");
  uint8_t raw[kEepromRecordBytes] = {};
  sEepromRecord record;
  if (eeprom_read_record(raw) != 0 || !eeprom_decode_record(raw, sizeof raw, &record)) {
    StartupPanic("the EEPROM cannot be read");
  }
  uint16_t major = 0;
  uint16_t minor = 0;
  SplitVersionText(record.version, &major, &minor);
  if (major != kEepromRecordMajor || minor != kEepromRecordMinor) {
    StartupPanic("the EEPROM record's version is not 2.0");
  }
  SystemEepromVersionNode->SetAttribute(Value, record.version);
  SystemEepromDateCreatedNode->SetAttribute(Value, record.date_created);
  SystemEepromTimeCreatedNode->SetAttribute(Value, record.time_created);
  SystemManufacturerNode->SetAttribute(Value, record.manufacturer);
  SystemModelNode->SetAttribute(Value, record.model);
  SystemSerialNoNode->SetAttribute(Value, static_cast<int32_t>(record.serial_number));
  SystemManufDateNode->SetAttribute(Value, record.manufacturing_date);
  SystemCalibDateNode->SetAttribute(Value, record.calibration_date);
  SystemVersionsHardwareNode->SetAttribute(Value, record.hardware_version);
  SystemEepromOptionBitsNode->SetAttribute(Value, static_cast<int32_t>(record.option_bits));
  SystemRfMinFreqNode->SetAttribute(Value, static_cast<int32_t>(record.rf_min_frequency));
  SystemRfMaxFreqNode->SetAttribute(Value, static_cast<int32_t>(record.rf_max_frequency));
  SystemEsaNode->SetAttribute(Value, StationAddressText(record.station_address));
  SystemUsbVendorIdNode->SetAttribute(Value, static_cast<int32_t>(record.usb_vendor_id));
  SystemUsbProductIdNode->SetAttribute(Value, static_cast<int32_t>(record.usb_product_id));
  SystemUsbVersionNode->SetAttribute(Value, record.usb_version);
  SystemUsbVersionBcdNode->SetAttribute(Value, static_cast<int32_t>(record.usb_version_bcd));
  return record.serial_number;
}

// True when `path` lies below `directory` (the directory text, then '/').
bool IsBelow(const std::string& path, const char* directory) {
  const size_t length = std::strlen(directory);
  return path.size() > length + 1 && path.compare(0, length, directory) == 0 && path[length] == '/';
}

// A group file name: one path component that names a file.
bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// A load that restarts the instrument must leave a tree that the start-up
// accepts, or the start-up after the restart would refuse the saved file and
// fall back to the factory settings. The file is loaded on its own, as the
// start-up loads it, and judged together with the rest of the tree it
// would join: 0, the loader's refusal, or 52.
int CheckRestartLoad(const sSettingsGroup& row, const std::string& path) {
  CParameterNode* current = *row.subtree;
  if (current == nullptr) return kErrorSettingsRefused;
  CParameterNode* loaded = nullptr;
  const int status = LoadParameterFile(path, &loaded, nullptr);
  std::unique_ptr<CParameterNode> owner(loaded);
  if (status != 0) return status;
  if (loaded == nullptr || loaded->GetName() != current->GetName()) return NV3318::kErrorBadXml;
  const bool whole = current == ParameterTreeRoot;
  const std::string prefix = current->GetName() + "/";
  const std::string reason = StartupRefusal([&](const std::string& nodePath) {
    if (whole) return FindIn(loaded, nodePath);
    if (nodePath.compare(0, prefix.size(), prefix) == 0) {
      return FindIn(loaded, nodePath.substr(prefix.size()));
    }
    return FindIn(ParameterTreeRoot, nodePath);
  });
  if (reason.empty()) return 0;
  SystemLog("NV3318LoadSettings: %s refused: %s\n", path.c_str(), reason.c_str());
  return kErrorSettingsRefused;
}

}  // namespace

void SplitVersionText(const std::string& text, uint16_t* major, uint16_t* minor) {
  const size_t dot = text.find('.');
  const std::string left = dot == std::string::npos ? text : text.substr(0, dot);
  const std::string right = dot == std::string::npos ? text : text.substr(dot + 1);
  *major = static_cast<uint16_t>(std::strtoul(left.c_str(), nullptr, 10));
  *minor = static_cast<uint16_t>(std::strtoul(right.c_str(), nullptr, 10));
}

int NV3318LoadStartupSettings() {
  // What a power loss during a save left staged is no settings file.
  DiscardStaleReplacements("/yaffs");
  ReportFailedSave();
  std::string reason;
  if (!LoadStartupFile(kLastPowerOffSettingsPath, &reason)) {
    SetAsideRefusedFile(reason);
    DiscardTree();
    if (!LoadStartupFile(kFactorySettingsPath, &reason)) {
      StartupPanic("the factory settings file is missing or unfit");
    }
  }
  SystemVersionsArmFirmwareNode->SetAttribute(Value, std::string(kArmFirmwareVersion));
  const uint32_t serial = WriteIdentity();
  if (CommParmsEthernetIdNode->GetStringAttribute(Value).empty()) {
    char name[32];
    std::snprintf(name, sizeof name, "NV3318_%05d", static_cast<int>(serial));
    CommParmsEthernetIdNode->SetAttribute(Value, std::string(name));
  }
  return 0;
}

int NV3318SaveSettings(const std::string& path) {
  std::printf("NV3318SaveSettings\n");
  std::fflush(stdout);
  SystemLog("Writing %s\n", path.c_str());
  std::string reason;
  const int status = SaveTree(kSettingsDirectory, path, ParameterTreeRoot, true, &reason);
  if (status != 0) {
    SystemLog("Settings not written to %s: %s\n", path.c_str(), reason.c_str());
    // The previous file stays; the next start tells what was lost.
    if (path == kLastPowerOffSettingsPath) WriteFailedSaveNote(reason);
  }
  return status;
}

int RemoveLastPowerOffSettings() {
  return plat::fs::unlink(kLastPowerOffSettingsPath) == 0 ? 0 : kErrorCannotOpen;
}

int FindSettingsGroup(const std::string& keyword, int32_t& group) {
  for (int row = 0; row < kSettingsGroupCount; ++row) {
    if (keyword == SettingsGroupTable[row].scpiKeyword) {
      group = SettingsGroupTable[row].groupNumber;
      return 0;
    }
  }
  return kErrorNoData;
}

int SaveSettingsGroup(const std::string& fileName, int32_t group) {
  if (group < 0 || group >= kSettingsGroupCount) return kErrorNoData;
  if (!IsPlainName(fileName)) return kErrorBadPath;
  const sSettingsGroup& row = SettingsGroupTable[group];
  const std::string path = std::string(row.directory) + "/" + fileName;
  SystemLog("Saving parms in %s\n", path.c_str());
  std::string reason;
  return SaveTree(row.directory, path, *row.subtree, false, &reason);
}

int NV3318LoadSettings(const std::string& path) {
  SystemLog("NV3318LoadSettings %s\n", path.c_str());
  const sSettingsGroup* found = nullptr;
  for (int row = 1; row < kSettingsGroupCount && found == nullptr; ++row) {
    if (IsBelow(path, SettingsGroupTable[row].directory)) found = &SettingsGroupTable[row];
  }
  if (found == nullptr && IsBelow(path, SettingsGroupTable[0].directory)) {
    found = &SettingsGroupTable[0];
  }
  if (found == nullptr) return kErrorBadPath;
  SystemLog("File type %d located in %s. Requires restart: %s\n",
            static_cast<int>(found->groupNumber), path.c_str(),
            found->requiresRestart != 0 ? "yes" : "no");
  if (found->requiresRestart != 0) {
    const int check = CheckRestartLoad(*found, path);
    if (check != 0) return check;
  }
  const int status = LoadParameterFile(path, found->subtree, *found->subtree);
  if (status != 0) return status;
  if (found->requiresRestart != 0) RequestRestart();
  return 0;
}
