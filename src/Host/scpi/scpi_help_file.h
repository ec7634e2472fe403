// scpi_help_file.h - the layout of the help file "/romfs/help.dat" that the
// queries SYSTem:HELP:HEADers? and SYSTem:HELP:SYNTax? read.
//
//     offset 0      header, kHelpHeaderBytes (skipped by the firmware)
//     offset 36     the header list: text ended by a zero byte, in a region
//                   of kHelpListBytes
//     offset 5036   one record of kHelpRecordBytes per command index, in
//                   command-index order: the command's syntax text padded
//                   with zero bytes
//
// A text ends at its first zero byte or at the end of its region, whichever
// comes first; a reader never looks past the region.
//
// The header (written by tools/mkhelp, all numbers little-endian):
//     0   12 bytes  magic "NV3318 HELP" and a zero byte
//     12  u32       format version (kHelpFormatVersion)
//     16  u32       number of records (the command count)
//     20  u32       header bytes (36)
//     24  u32       header list region bytes (5000)
//     28  u32       record bytes (130)
//     32  u32       length of the header list text (without its zero byte)
//
// Context: constant data, shared by the firmware's help queries and the
// generator that writes the file at build time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace NV3318 {

inline constexpr const char* kHelpFilePath = "/romfs/help.dat";

inline constexpr size_t kHelpHeaderBytes = 36;
inline constexpr size_t kHelpListBytes = 5000;
inline constexpr size_t kHelpRecordBytes = 130;

// Where the header list and the record of a command index begin.
inline constexpr size_t kHelpListOffset = kHelpHeaderBytes;
inline constexpr size_t kHelpRecordsOffset = kHelpListOffset + kHelpListBytes;
constexpr size_t HelpRecordOffset(size_t commandIndex) {
  return kHelpRecordsOffset + kHelpRecordBytes * commandIndex;
}

// The header's fields.
inline constexpr char kHelpMagic[12] = "NV3318 HELP";
inline constexpr uint32_t kHelpFormatVersion = 1;

}  // namespace NV3318
