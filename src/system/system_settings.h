// system_settings.h - the settings store: which settings file fills the
// parameter tree at start-up, the instrument's identity from the EEPROM, and
// the saves and loads of the whole tree and of its settings groups.
//
// Files:
//   "/yaffs/settings/LastPowerOff.xml"  the whole tree, saved at shut-down
//                                       and read at start-up;
//   "/romfs/factory.xml"                the whole tree as the factory set it
//                                       (read-only);
//   "/yaffs/settings/<group>/<name>"    a settings group stored under a name
//                                       by the SCPI command processor (the
//                                       whole tree, group 0, directly in
//                                       "/yaffs/settings").
// A start-up settings file is fit only when it loads (status 0: any other
// loader status, 4 included, makes it unfit), every node handle binds and its
// "system/versions/parm_file" reads as version 3.7 (numbers compared: "03.07"
// is 3.7). An unfit last-power-off file is set aside and the factory file is
// loaded into an empty tree (never merged into what the bad file left); a
// second log line gives the reason (missing, not well-formed, a node that
// is missing or of another type, the version), and a refused file that
// existed is kept as kRefusedSettingsPath (removed when it cannot be); an
// unfit factory file, an EEPROM that cannot be read or an identity record
// whose version is not 2.0 end the start-up in the panic routine.
//
// Saves: every save writes its text with interrupts disabled, holding the
// peripherals' lock for that time so that no peripheral operation runs
// without its bus interrupts. The shut-down's whole-tree save
// (NV3318SaveSettings) also clears the peripheral objects first; a group
// save (SaveSettingsGroup, MMEMory:STORe) leaves the peripherals, the
// selected probe and the routed channels as they are. A save never touches
// the old file before the new one is complete: the text is staged in a
// temporary, pushed to the storage, checked to parse back (with interrupts
// enabled again) and only then renamed over the old file
// (parameters/FileReplacement.h). A power loss or a full partition during a
// save leaves the old file; the start-up removes the temporaries that power
// losses left.
//
// Context: NV3318LoadStartupSettings in the main thread before any other
// thread uses the tree's handles; NV3318SaveSettings and
// RemoveLastPowerOffSettings in the main thread (start-up, shut-down); the
// group operations in the SCPI parser thread. None takes a lock of its own
// beyond the peripherals' lock of a save (PeripheralLock, taken before
// interrupts are disabled so that a thread holding it while it waits for a
// bus interrupt can finish, and released after they are enabled again); the
// tree operations take ParameterTreeLock themselves (lock order:
// PeripheralLock, then ParameterTreeLock).
// Depends on: SettingsXml, BoundParameterNodes, FileReplacement, the board's
// EEPROM reader, the peripherals (ClearPeripherals), platform/files.h and
// kernel.h, system_log, system_shutdown (RequestRestart), the start-up panic.
// Results: the firmware's error numbers (NV3318::eError).
#pragma once

#include <cstdint>
#include <string>

#include "parameters/CParameterNode.h"

constexpr const char* kSettingsDirectory = "/yaffs/settings";
constexpr const char* kLastPowerOffSettingsPath = "/yaffs/settings/LastPowerOff.xml";
constexpr const char* kFactorySettingsPath = "/romfs/factory.xml";
// A last-power-off file that the start-up refused, kept for inspection (one
// copy; a later refusal replaces it).
constexpr const char* kRefusedSettingsPath = "/yaffs/settings/LastPowerOff.xml.refused";
// The reason a power-off save failed, reported and removed by the next start.
constexpr const char* kFailedSaveNotePath = "/yaffs/settings/LastPowerOff.failed";
// The firmware's own version, written into "system/versions/arm_firmware".
constexpr const char* kArmFirmwareVersion = "1.21";
// The only settings-file version and identity-record version accepted.
constexpr uint16_t kParmFileMajor = 3;
constexpr uint16_t kParmFileMinor = 7;
constexpr uint16_t kEepromRecordMajor = 2;
constexpr uint16_t kEepromRecordMinor = 0;

// One row of the settings-group table.
struct sSettingsGroup {
  int32_t groupNumber;
  const char* scpiKeyword;   // compared whole and case-sensitive
  const char* directory;     // where the group's files live
  CParameterNode** subtree;  // the global that holds the group's Branch
  uint8_t requiresRestart;   // 1: loading a file of the group restarts
};

constexpr int kSettingsGroupCount = 6;  // rows 0 to 5; row 6 ends the table
extern const sSettingsGroup SettingsGroupTable[kSettingsGroupCount + 1];

// A version text "major.minor" as two numbers (base 10, each reduced to 16
// bits); a text without '.' gives the whole text as both.
void SplitVersionText(const std::string& text, uint16_t* major, uint16_t* minor);

// Fills the tree from the last-power-off file or the factory file, binds the
// node handles, writes the firmware version and the EEPROM identity into the
// "system" nodes and makes the default host name "NV3318_%05d" from the
// serial number when "comm_parms/ethernet/id" is empty. Returns 0; ends in
// the panic routine when neither file is fit or the identity is unusable.
int NV3318LoadStartupSettings();

// Saves the whole tree at `path` (the shut-down's last-power-off file), the
// peripheral objects cleared first: 0; 9 "/yaffs/settings" cannot be made
// or the temporary not created; 11 a write, the sync, the check or the
// rename failed; 47 no tree. A failed save leaves the previous file; for the
// last-power-off file it writes its reason into kFailedSaveNotePath, which
// the next start logs and removes.
int NV3318SaveSettings(const std::string& path);

// Removes the last-power-off file: 0, or 9 when it cannot be removed (a
// missing file included).
int RemoveLastPowerOffSettings();

// The group whose SCPI keyword equals `keyword` (rows 0 to 5): 0 with its
// number in `group`, or 48 with `group` unchanged.
int FindSettingsGroup(const std::string& keyword, int32_t& group);

// Saves the group's subtree as "<directory>/<fileName>", creating the
// directory when missing: 0; 6 a file name that is no plain name (empty,
// ".", "..", or holding '/'); 9, 11 or 47 as NV3318SaveSettings; 48 a group
// number outside 0 to 5. The peripherals and the routing stay as they are.
int SaveSettingsGroup(const std::string& fileName, int32_t group);

// Loads a settings file below "/yaffs/settings" into the group whose
// directory holds it (the whole tree for any other file below
// "/yaffs/settings") and asks for a restart when the group requires one:
// 0; 6 a path outside "/yaffs/settings" (nothing read); the loader's
// status otherwise (4, 7, 9, 10, 47: no restart). A load that would restart
// (the whole tree, the communication group) first judges the tree it would
// leave as the start-up judges the last-power-off file: when a vocabulary
// node would be missing or of another type, or the version would not be
// 3.7, it returns 52 and changes nothing (no restart).
int NV3318LoadSettings(const std::string& path);
