// CNV3318HostParser_help.cpp - the cases of SYSTem:HELP:HEADers? and
// SYSTem:HELP:SYNTax?, which answer texts of the help file "/romfs/help.dat"
// (layout in Host/scpi_help_file.h; the build writes the file from the
// command table with tools/mkhelp).
//
// The file lies outside the firmware and is read as outside input: a region
// is read into a zeroed buffer of the region's size, and its text ends at
// its first zero byte or at the end of the region, whichever comes first;
// nothing is ever read past the buffer. A file that cannot be opened posts
// -256 "File name not found" (deferred) and the query answers nothing; a
// read that does not deliver the whole region sets the unit's status 254
// (200 "Firmware error") and the text read so far is answered.
//
// Context: the parser thread. Depends on: platform/files.h, the message
// engine's header matcher (scpi_match_pattern, scpi_reset_path) and
// pattern table, CSCPIStatus.
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Host/CNV3318HostParser.h"
#include "Host/scpi_help_file.h"
#include "Host/scpi_message.h"
#include "platform/files.h"

namespace NV3318 {

namespace {

// The header list's length fits the four digits of its block header.
static_assert(kHelpListBytes <= 9999, "the list block header has four length digits");

enum eHelpRead {
  kHelpReadWhole,   // the region was read whole
  kHelpReadShort,   // the file ended (or failed) inside the region
  kHelpReadNoFile,  // the file could not be opened
};

// Reads the region of `bytes` bytes at `offset` of the help file into
// `buffer`, which is zeroed first and never written past `bytes`.
eHelpRead ReadHelpRegion(size_t offset, uint8_t* buffer, size_t bytes) {
  std::memset(buffer, 0, bytes);
  const int fd = plat::fs::open(kHelpFilePath, plat::fs::kRead);
  if (fd < 0) return kHelpReadNoFile;
  eHelpRead result = kHelpReadWhole;
  if (plat::fs::seek(fd, static_cast<long>(offset), plat::fs::Whence::kSet) !=
      static_cast<long>(offset)) {
    result = kHelpReadShort;
  }
  size_t got = 0;
  while (result == kHelpReadWhole && got < bytes) {
    const long n = plat::fs::read(fd, buffer + got, bytes - got);
    if (n <= 0) {
      result = kHelpReadShort;
      break;
    }
    got += static_cast<size_t>(n);
  }
  plat::fs::close(fd);
  return result;
}

// The text of a region: up to its first zero byte, or the whole region.
std::string RegionText(const uint8_t* buffer, size_t bytes) {
  const void* zero = std::memchr(buffer, 0, bytes);
  const size_t length =
      zero != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - buffer) : bytes;
  return std::string(reinterpret_cast<const char*>(buffer), length);
}

// Reports a failed read: false when nothing is to be answered.
bool ReportHelpRead(eHelpRead result, sParsedCommand& unit, CSCPIStatus& status) {
  switch (result) {
    case kHelpReadNoFile:
      CSCPIStatus::PostError(status, kScpiErrorFileNameNotFound, true);
      return false;
    case kHelpReadShort:
      unit.SetStatus(kUnitFirmware);
      return true;
    case kHelpReadWhole:
      break;
  }
  return true;
}

// The first command (in command-index order) whose pattern matches the text
// as a header, with the compound path emptied first; -1 when none does.
int MatchHeaderText(const std::string& text) {
  scpi_reset_path();
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text.data());
  for (int index = 0; index < kScpiCommandCount; ++index) {
    const char* pattern = SCPICommandPatterns[index];
    uint32_t suffixValue = 0;
    uint32_t suffixCount = 0;
    if (scpi_match_pattern(pattern, static_cast<uint32_t>(std::strlen(pattern)), bytes,
                           static_cast<uint32_t>(text.size()), kMatchHeader, suffixValue,
                           suffixCount) == kScpiOk) {
      return index;
    }
  }
  return -1;
}

}  // namespace

// The header list as one definite-length block: "#4", four length digits,
// the text.
void CNV3318HostParser::CaseHelpHeadersQuery(sParsedCommand& unit, CNV3318CommandHost& host) {
  std::vector<uint8_t> region(kHelpListBytes);
  const eHelpRead result = ReadHelpRegion(kHelpListOffset, region.data(), region.size());
  if (!ReportHelpRead(result, unit, host.GetStatusRecord())) return;
  const std::string text = RegionText(region.data(), region.size());
  char header[16] = {};
  const int written =
      std::snprintf(header, sizeof header, "#4%04u", static_cast<unsigned>(text.size()));
  if (written <= 0 || written >= static_cast<int>(sizeof header)) unit.SetStatus(kUnitFirmware);
  unit.AppendResponse(header, true);
  unit.AppendResponse(text, false);
}

// The syntax record of the first command whose header the text matches;
// -222 and no answer when none does.
void CNV3318HostParser::CaseHelpSyntaxQuery(sParsedCommand& unit, CNV3318CommandHost& host) {
  CSCPIStatus& status = host.GetStatusRecord();
  const std::string text = GetStringArgument(unit, 0, nullptr);
  const int index = MatchHeaderText(text);
  if (index < 0) {
    CSCPIStatus::PostError(status, kScpiErrorDataOutOfRange, true);
    return;
  }
  std::array<uint8_t, kHelpRecordBytes> record{};
  const eHelpRead result =
      ReadHelpRegion(HelpRecordOffset(static_cast<size_t>(index)), record.data(), record.size());
  if (!ReportHelpRead(result, unit, status)) return;
  unit.AppendResponse(RegionText(record.data(), record.size()), true);
}

// The cases of this family by command.
std::span<const CNV3318HostParser::sCommandCaseRow> CNV3318HostParser::HelpCases() {
  static constexpr sCommandCaseRow kRows[] = {
      {kCmdSystemHelpHeadersQuery, &CNV3318HostParser::CaseHelpHeadersQuery},
      {kCmdSystemHelpSyntaxQuery, &CNV3318HostParser::CaseHelpSyntaxQuery},
  };
  return kRows;
}

}  // namespace NV3318
