// fuzz_scpi_parse.cpp - libFuzzer target over the whole parse of one SCPI
// program message: splitting, header resolution, parameter parsing and
// argument collection, as the parser thread runs them.
//
// Besides the sanitizers' checks it traps when a record refers outside the
// message, when the cursor fails to advance, or when a parsed number or a
// collected channel breaks its documented limits.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Host/sParsedCommand.h"
#include "Host/scpi_arguments.h"
#include "Host/scpi_command_table.h"
#include "Host/scpi_message.h"
#include "Host/scpi_parameters.h"

namespace {

using namespace NV3318;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

void CheckRecord(const sScpiParameter& record, const uint8_t* begin, const uint8_t* end) {
  switch (record.kind) {
    case kRecordAbsent:
    case kRecordBoolean:
    case kRecordKeyword:
      break;
    case kRecordNumber: {
      Check(record.exponentMagnitude <= 43);
      double value = 0.0;
      Check(scpi_get_double(record, value) == kScpiOk);
      int32_t integer = 0;
      scpi_get_integer_scaled(record, integer);
      break;
    }
    case kRecordString:
    case kRecordText:
    case kRecordChannelList:
    case kRecordBlock:
      Check(record.text >= begin && record.text <= end);
      Check(record.length <= static_cast<size_t>(end - record.text));
      break;
    default:
      Check(false);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  // The transport's form: the bytes and a terminating NUL. The copy is
  // exactly that long, so any read past it is caught.
  std::vector<uint8_t> message(data, data + size);
  message.push_back(0);
  const uint8_t* begin = message.data();
  const uint8_t* end = begin + size;
  const auto length = static_cast<uint32_t>(message.size());

  std::string response;
  sParsedCommand unit(response);
  std::vector<sParsedCommand> units;
  uint32_t cursor = 0;
  for (bool first = true;; first = false) {
    const uint32_t before = cursor;
    int32_t index = -1;
    sScpiParameter records[kScpiParameterSlots];
    uint32_t suffixCount = 0;
    uint32_t suffixValues[kScpiMaxSuffixes] = {};
    const uint8_t status =
        scpi_split_message(begin, length, cursor, first, index, records, suffixCount, suffixValues);
    Check(cursor <= size);
    if (status != kScpiOk) break;
    Check(cursor > before);
    Check(index >= 0 && index < kScpiCommandCount);
    for (const sScpiParameter& record : records) CheckRecord(record, begin, end);

    unit.Reset();
    unit.commandIndex = static_cast<uint8_t>(index);
    if (suffixCount > 0) unit.suffixes.push_back(suffixValues[0]);
    if (scpi_collect_arguments(records, unit) != 0) break;
    for (int slot = 0; slot < sParsedCommand::kSlots; ++slot) {
      if (unit.slotKind[slot] != kSlotChannelList) continue;
      Check(unit.slotChannels[slot].size() <= kScpiMaxChannelListPaths);
      for (const CNV3318Channel& channel : unit.slotChannels[slot]) {
        Check(channel.GetLength() >= 1 && channel.GetLength() <= 5 && channel[0] == 1);
      }
      unit.AppendResponse(sParsedCommand::FormatChannelBlock(unit.slotChannels[slot]), true);
    }
    units.push_back(std::move(unit));
    unit = sParsedCommand(response);
  }
  return 0;
}
