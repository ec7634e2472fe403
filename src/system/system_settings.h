// system_settings.h - the start-up settings and the last-power-off file, as
// far as they go without the instrument's identity record.
//
// LoadStartupSettings fills the tree (ParameterTreeRoot) from
// "/yaffs/settings/LastPowerOff.xml", or from "/romfs/factory.xml" when that
// file is missing or unfit (it does not load, a handle does not bind, or its
// "system/versions/parm_file" is not 3.7; an unfit file is removed), binds
// the handles and writes the firmware version into
// "system/versions/arm_firmware". The identity from the EEPROM and the
// default host name made from its serial number come with the settings
// store's identity step.
//
// SaveLastPowerOffSettings writes the whole tree to the last-power-off file
// (creating "/yaffs/settings" when missing) and checks what it wrote;
// RemoveLastPowerOffSettings removes the file.
//
// Context: the main thread (start-up and shut-down).
// Depends on: SettingsXml, BoundParameterNodes, platform/files.h, system_log.
// Results: the firmware's error numbers (0; 9 cannot open or remove; 10 a
// file that is not a settings file; 11 write failed; 47 a bound node lost).
#pragma once

constexpr const char* kLastPowerOffSettingsPath = "/yaffs/settings/LastPowerOff.xml";
constexpr const char* kFactorySettingsPath = "/romfs/factory.xml";
constexpr const char* kArmFirmwareVersion = "1.21";

// 0, or the status of the factory file's failing step when neither file is
// usable (the tree is then not to be used).
int LoadStartupSettings();

int SaveLastPowerOffSettings();
int RemoveLastPowerOffSettings();
