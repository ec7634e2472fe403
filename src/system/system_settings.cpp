// system_settings.cpp - start-up settings load and the last-power-off file.
//
// Context: see the header. Depends on: SettingsXml, BoundParameterNodes,
// platform/files.h, system_log.
#include "system/system_settings.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "parameters/BoundParameterNodes.h"
#include "parameters/SettingsXml.h"
#include "platform/files.h"
#include "system/system_log.h"

namespace {

constexpr int kSettingsCannotOpen = 9;
constexpr int kSettingsBadVersion = 10;
constexpr uint16_t kParmFileMajor = 3;
constexpr uint16_t kParmFileMinor = 7;

// A version text "major.minor" as two numbers (base 10, each reduced to 16
// bits); a text without '.' gives the whole text as both.
void SplitVersion(const std::string& text, uint16_t* major, uint16_t* minor) {
  const size_t dot = text.find('.');
  const std::string left = dot == std::string::npos ? text : text.substr(0, dot);
  const std::string right = dot == std::string::npos ? text : text.substr(dot + 1);
  *major = static_cast<uint16_t>(std::strtoul(left.c_str(), nullptr, 10));
  *minor = static_cast<uint16_t>(std::strtoul(right.c_str(), nullptr, 10));
}

// Loads one whole-tree file, binds the handles and checks its version.
int LoadWholeTree(const char* path) {
  SystemLog("NV3318LoadStartupSettings: Reading %s\n", path);
  int status = LoadParameterFile(path, &ParameterTreeRoot, ParameterTreeRoot);
  if (status != 0) return status;
  status = BindParameterNodes();
  if (status != 0) return status;
  uint16_t major = 0;
  uint16_t minor = 0;
  SplitVersion(SystemVersionsParmFileNode->GetStringAttribute(Value), &major, &minor);
  return major == kParmFileMajor && minor == kParmFileMinor ? 0 : kSettingsBadVersion;
}

}  // namespace

int LoadStartupSettings() {
  if (LoadWholeTree(kLastPowerOffSettingsPath) != 0) {
    SystemLog("NV3318LoadStartupSettings: Error in file; deleting %s\n",
              kLastPowerOffSettingsPath);
    RemoveLastPowerOffSettings();
    const int status = LoadWholeTree(kFactorySettingsPath);
    if (status != 0) return status;
  }
  SystemVersionsArmFirmwareNode->SetAttribute(Value, std::string(kArmFirmwareVersion));
  return 0;
}

int SaveLastPowerOffSettings() {
  SystemLog("Writing %s\n", kLastPowerOffSettingsPath);
  if (plat::fs::mkdir("/yaffs/settings") != 0 && errno != EEXIST) {
    SystemLog("Could not create 'settings' directory: %s\n", "/yaffs/settings");
    return kSettingsCannotOpen;
  }
  const int status = SaveParameterFile(kLastPowerOffSettingsPath, ParameterTreeRoot);
  if (status != 0) return status;
  if (CheckSettingsFile(kLastPowerOffSettingsPath) != 0) {
    plat::fs::unlink(kLastPowerOffSettingsPath);
    return kXmlWriteFailed;
  }
  SystemLog("Settings successfully written to yaffs\n");
  return 0;
}

int RemoveLastPowerOffSettings() {
  return plat::fs::unlink(kLastPowerOffSettingsPath) == 0 ? 0 : kSettingsCannotOpen;
}
