// scpi_arguments.cpp - typed argument slots from parsed records.
//
// Context: the parser thread. Depends on: scpi_parameters, sParsedCommand.
#include "Host/scpi_arguments.h"

#include "Host/scpi_parameters.h"

namespace NV3318 {
namespace {

// Numbers one path end may carry on extraction: one more than a channel
// holds, so that a six-number path is seen and refused.
constexpr uint32_t kExtractCapacity = 6;
constexpr uint8_t kChannelMaximum = 255;

// Reads the numbers of one path end as channel bytes.
uint8_t ChannelBytes(const sScpiParameter* numbers, uint32_t count, uint8_t* bytes) {
  for (uint32_t i = 0; i < count; ++i) {
    int32_t value = 0;
    const uint8_t status = scpi_get_integer_scaled(numbers[i], value);
    if (status != kScpiOk) return status;
    const bool valid = i == 0 ? value == 1 : (value >= 1 && value <= kChannelMaximum);
    if (!valid) return kScpiInvalidListValue;
    bytes[i] = static_cast<uint8_t>(value);
  }
  return kScpiOk;
}

}  // namespace

uint8_t scpi_collect_argument_list(const sScpiParameter& record,
                                   std::vector<CNV3318Channel>& channels) {
  for (uint32_t entry = 0;; ++entry) {
    sScpiParameter first[kExtractCapacity];
    sScpiParameter second[kExtractCapacity];
    uint32_t count = kExtractCapacity;
    bool isRange = false;
    const uint8_t status = scpi_extract_channels(record, entry, count, isRange, first, second);
    if (status == kScpiChannelEnd) return kScpiOk;
    if (status != kScpiOk) return status;
    uint8_t from[kExtractCapacity] = {};
    uint8_t to[kExtractCapacity] = {};
    // Each end as it is read: its values, then its length.
    const uint8_t checked = ChannelBytes(first, count, from);
    if (checked != kScpiOk) return checked;
    if (count > CNV3318Channel::kMaxPathLength) return kScpiChannelDimensions;
    if (isRange) {
      const uint8_t checkedSecond = ChannelBytes(second, count, to);
      if (checkedSecond != kScpiOk) return checkedSecond;
    }
    if (!isRange) {
      if (channels.size() >= kScpiMaxChannelListPaths) return kScpiOutOfMemory;
      channels.emplace_back(from, static_cast<uint8_t>(count));
      continue;
    }

    // The number of paths the range names, checked before any is made.
    uint64_t paths = 1;
    for (uint32_t d = 0; d < count; ++d) {
      paths *= (from[d] <= to[d] ? to[d] - from[d] : from[d] - to[d]) + 1u;
      if (channels.size() + paths > kScpiMaxChannelListPaths) return kScpiOutOfMemory;
    }
    // Odometer over the dimensions, the last one varying fastest.
    uint8_t path[CNV3318Channel::kMaxPathLength];
    for (uint32_t d = 0; d < count; ++d) path[d] = from[d];
    while (true) {
      channels.emplace_back(path, static_cast<uint8_t>(count));
      int d = static_cast<int>(count) - 1;
      for (; d >= 0; --d) {
        if (path[d] != to[d]) {
          path[d] = from[d] <= to[d] ? path[d] + 1 : path[d] - 1;
          break;
        }
        path[d] = from[d];
      }
      if (d < 0) break;
    }
  }
}

uint8_t scpi_collect_arguments(const sScpiParameter (&records)[kScpiParameterSlots],
                               sParsedCommand& unit) {
  for (int slot = 0; slot < kScpiParameterSlots && unit.status == 0; ++slot) {
    const sScpiParameter& record = records[slot];
    switch (record.kind) {
      case kRecordAbsent:
        break;
      case kRecordNumber: {
        bool negative = false;
        bool exponentNegative = false;
        uint32_t quantity = 0;
        scpi_get_number_info(record, negative, exponentNegative);
        scpi_get_unit_kind(record, quantity);
        if (!exponentNegative) {
          int32_t value = 0;
          const uint8_t status = scpi_get_integer_scaled(record, value);
          if (status != kScpiOk) {
            unit.SetStatus(status);
            break;
          }
          unit.SetNumber(slot, value, quantity);
        } else {
          double value = 0.0;
          scpi_get_double(record, value);
          unit.SetNumberPair(slot, value, quantity);
        }
        break;
      }
      case kRecordBoolean: {
        uint8_t value = 0;
        scpi_get_bool(record, value);
        unit.SetByte(slot, value);
        break;
      }
      case kRecordKeyword: {
        uint8_t index = 0;
        scpi_get_char(record, index);
        unit.SetKeyword(slot, index);
        break;
      }
      case kRecordString:
      case kRecordText: {
        const uint8_t* text = nullptr;
        uint32_t length = 0;
        uint8_t quote = 0;
        scpi_get_string(record, text, length, quote);
        // Written straight into the slot: no text of its own per unit.
        std::string& value = unit.slotString[slot];
        value.clear();
        value.reserve(length);
        for (uint32_t i = 0; i < length; ++i) {
          value.push_back(static_cast<char>(text[i]));
          // Inside a quoted string a doubled quote stands for one.
          if (record.kind == kRecordString && text[i] == quote && i + 1 < length &&
              text[i + 1] == quote) {
            ++i;
          }
        }
        unit.slotKind[slot] = kSlotString;
        break;
      }
      case kRecordChannelList: {
        // An empty slot (a reset unit) takes the paths straight away; a list
        // that fails leaves the slot as it was.
        std::vector<CNV3318Channel>& slotChannels = unit.slotChannels[slot];
        std::vector<CNV3318Channel> channels;
        const bool direct = slotChannels.empty();
        const uint8_t status = scpi_collect_argument_list(record, direct ? slotChannels : channels);
        if (status != kScpiOk) {
          if (direct) slotChannels.clear();
          unit.SetStatus(status);
          break;
        }
        unit.slotKind[slot] = kSlotChannelList;
        if (!direct) slotChannels = std::move(channels);
        break;
      }
      case kRecordBlock: {
        const uint8_t* start = nullptr;
        const uint8_t* end = nullptr;
        scpi_get_block(record, start, end);
        unit.SetBlock(slot, start, static_cast<uint32_t>(end - start));
        break;
      }
      default:
        unit.SetStatus(kScpiDataType);
        break;
    }
  }
  return unit.status;
}

}  // namespace NV3318
