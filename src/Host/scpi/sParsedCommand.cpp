// sParsedCommand.cpp - the parsed SCPI message unit and its response helpers.
//
// Context: the parser thread. Depends on: CNV3318Channel, the descriptor
// table of scpi_command_table (keyword texts).
#include "Host/sParsedCommand.h"

#include <cstdio>
#include <cstring>

#include "Host/scpi_command_table.h"

namespace NV3318 {

// Numbers, bytes and quantities keep their old values, so a reader must check slotKind first. The
// response and responseMark are left alone too; whoever starts the next answer sets the mark.
void sParsedCommand::Reset() {
  commandIndex = 0;
  suffixes.clear();
  for (int slot = 0; slot < kSlots; ++slot) {
    slotKind[slot] = kSlotNone;
    slotString[slot].clear();
    slotChannels[slot].clear();
    // Block bytes are released too: a unit reused for every unit of every
    // message must not keep the largest block it ever carried.
    if (slotBlock[slot].capacity() != 0) std::vector<uint8_t>().swap(slotBlock[slot]);
  }
  status = 0;
  indefiniteResponse = 0;
  stop = 0;
}

void sParsedCommand::SetStatus(uint8_t code) {
  if (status == 0) status = code;
}

void sParsedCommand::SetNumber(int slot, int32_t value, uint32_t quantity) {
  // An out-of-range slot stores nothing and only records the status; the other setters keep the
  // same rule.
  if (!ValidSlot(slot)) return SetStatus(kUnitFirmwareError);
  slotKind[slot] = kSlotInteger;
  slotInteger[slot] = value;
  slotQuantity[slot] = quantity;
}

// Holds one double, not two values. scpi_collect_arguments comes here for a number with a negative
// exponent and uses SetNumber otherwise.
void sParsedCommand::SetNumberPair(int slot, double value, uint32_t quantity) {
  if (!ValidSlot(slot)) return SetStatus(kUnitFirmwareError);
  slotKind[slot] = kSlotReal;
  slotReal[slot] = value;
  slotQuantity[slot] = quantity;
}

void sParsedCommand::SetByte(int slot, uint8_t value) {
  if (!ValidSlot(slot)) return SetStatus(kUnitFirmwareError);
  slotKind[slot] = kSlotByte;
  slotByte[slot] = value;
}

void sParsedCommand::SetKeyword(int slot, uint32_t keywordNumber) {
  // Both indexes are checked before the descriptor table is read, since commandIndex is a plain
  // public field.
  if (!ValidSlot(slot) || commandIndex >= kScpiCommandCount) return SetStatus(kUnitFirmwareError);
  const sScpiParameterDescriptor& descriptor = SCPIParameterDescriptors[commandIndex][slot];
  if (descriptor.keyword == nullptr) return SetStatus(kUnitFirmwareError);
  const char* word = descriptor.keyword->list;
  // Each pass skips one word: in a list "MINimum|MAXimum|DEFault", number 1 leaves word at
  // "MAXimum|DEFault", and the next bar limits the copy to 7 characters. The slot is not touched
  // until the word is found.
  for (uint32_t n = 0; n < keywordNumber; ++n) {
    word = std::strchr(word, '|');
    if (word == nullptr) return SetStatus(kUnitFirmwareError);
    ++word;
  }
  const char* bar = std::strchr(word, '|');
  slotKind[slot] = kSlotKeyword;
  slotString[slot].assign(word,
                          bar != nullptr ? static_cast<size_t>(bar - word) : std::strlen(word));
}

void sParsedCommand::SetString(int slot, const std::string& text) {
  if (!ValidSlot(slot)) return SetStatus(kUnitFirmwareError);
  slotKind[slot] = kSlotString;
  slotString[slot] = text;
}

void sParsedCommand::AddChannel(int slot, const CNV3318Channel& channel) {
  if (!ValidSlot(slot)) return SetStatus(kUnitFirmwareError);
  slotKind[slot] = kSlotChannelList;
  // Adds to the channels already in the slot, whereas the other setters replace the value; a new
  // list therefore needs an emptied slot.
  slotChannels[slot].push_back(channel);
}

void sParsedCommand::SetBlock(int slot, const uint8_t* data, uint32_t length) {
  if (!ValidSlot(slot)) return SetStatus(kUnitFirmwareError);
  slotKind[slot] = kSlotBlock;
  // The bytes are copied, so the caller's buffer may go afterwards. A length of 0 still marks the
  // slot as a block, with no bytes.
  slotBlock[slot].assign(data, data + length);
}

// Returns a copy, and does not look at slotKind: a slot without channels gives an empty list, just
// as an invalid slot does.
std::vector<CNV3318Channel> sParsedCommand::GetChannelList(int slot) const {
  if (!ValidSlot(slot)) return {};
  return slotChannels[slot];
}

std::vector<uint8_t> sParsedCommand::GetBlock(int slot) const {
  if (!ValidSlot(slot)) return {};
  return slotBlock[slot];
}

bool sParsedCommand::SeparatorNeeded(bool separator) const {
  // The size is compared with the mark, not with 0, because earlier answers may precede this one.
  // With "1;" in the response and the mark at 2, the first value gets no comma and the next one
  // does.
  return separator && response->size() != responseMark;
}

void sParsedCommand::AppendResponse(const std::string& text, bool separator) {
  if (SeparatorNeeded(separator)) response->push_back(',');
  response->append(text);
}

void sParsedCommand::AppendNumber(uint16_t value, const char* format, bool separator) {
  char buffer[26];
  int written = -1;
  // The format is only compared, and a literal goes to snprintf, so a caller's text never acts as
  // a format string. For null or another format, written stays -1 and nothing is appended.
  if (format != nullptr && std::strcmp(format, "%hu") == 0) {
    written = std::snprintf(buffer, sizeof buffer, "%hu", value);
  } else if (format != nullptr && std::strcmp(format, "%d") == 0) {
    written = std::snprintf(buffer, sizeof buffer, "%d", value);
  }
  if (written <= 0) {
    SetStatus(kUnitFirmwareError);
    return;
  }
  AppendResponse(buffer, separator);
}

std::optional<size_t> sParsedCommand::GrowResponse(size_t byteCount, bool separator) {
  // Checked before the separator, so that a refused call leaves the response unchanged, without a
  // stray comma.
  if (indefiniteResponse) return std::nullopt;
  if (SeparatorNeeded(separator)) response->push_back(',');
  // An offset stays valid when later appends move the string's storage; a pointer would not. It is
  // taken after the comma, so it names the first zero byte.
  const size_t position = response->size();
  response->append(byteCount, '\0');
  return position;
}

std::string sParsedCommand::FormatChannelBlock(const std::vector<CNV3318Channel>& channels) {
  std::string body;
  for (size_t c = 0; c < channels.size(); ++c) {
    if (c > 0) body.push_back('\0');
    for (uint32_t i = 0; i < channels[c].GetLength(); ++i) {
      body.push_back(static_cast<char>(channels[c][i]));
    }
  }
  // "#6" and six digits; a body beyond six digits (more paths than any
  // channel list can name) takes the length-digit count it needs.
  char header[24];
  // This first call only measures the digits. Channels 1,2 and 1,3 give the body bytes 1 2 0 1 3,
  // so digits is 1, width is 6 and the header reads "#6000005".
  const int digits = std::snprintf(nullptr, 0, "%zu", body.size());
  const int width = digits < 6 ? 6 : digits;
  const int written = std::snprintf(header, sizeof header, "#%d%0*zu", width, width, body.size());
  std::string block;
  block.reserve(static_cast<size_t>(written) + body.size());
  block.append(header, static_cast<size_t>(written));
  block.append(body);
  return block;
}

}  // namespace NV3318
