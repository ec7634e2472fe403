// sParsedCommand.h - one parsed SCPI message unit as the dispatcher sees it,
// and the helpers that add its answer to the host's response text.
//
// The argument collection (scpi_collect_arguments) fills the record from the
// engine's parameter records; the dispatcher and the command handlers read
// the typed slots and append their answers. Within one answer the values are
// separated by ","; the parser thread joins the answers of several queries
// with ";" and marks where each answer starts (responseMark).
//
// Context: the parser thread. Depends on: CNV3318Channel, the descriptor
// table (keyword texts); FormatNodeAttribute also on the parameter tree (it is
// built into nv_host_scpi_nodes, not into the tree-free engine library).
// Limits: a unit refers to the host's response text, which must outlive it.
// The numeric suffixes keep their full 32-bit values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "peripherals/CNV3318Channel.h"

class CParameterNode;

namespace NV3318 {

// What an argument slot holds.
enum eSlotKind : int32_t {
  kSlotNone = 0,
  kSlotInteger = 1,
  kSlotReal = 2,
  kSlotByte = 3,  // booleans as 0 or 1
  kSlotKeyword = 4,
  kSlotString = 5,
  kSlotChannelList = 6,
  kSlotBlock = 7,
};

// Unit status codes set by the response helpers and the slot setters.
constexpr uint8_t kUnitFirmwareError = 254;  // SCPI error 200 "Firmware error"

struct sParsedCommand {
  static constexpr int kSlots = 4;

  explicit sParsedCommand(std::string& responseText) : response(&responseText) {}
  sParsedCommand(const sParsedCommand&) = default;
  sParsedCommand(sParsedCommand&&) noexcept = default;
  sParsedCommand& operator=(const sParsedCommand&) = default;
  sParsedCommand& operator=(sParsedCommand&&) noexcept = default;

  // Makes the unit empty again for the next message unit: index 0, no
  // suffixes, every slot of kind 0 with its texts, channels and block bytes
  // released; status, indefinite-response and stop flags 0.
  void Reset();

  // Records a status code unless one is already set (the first one wins).
  void SetStatus(uint8_t code);

  void SetNumber(int slot, int32_t value, uint32_t quantity);
  void SetNumberPair(int slot, double value, uint32_t quantity);
  void SetByte(int slot, uint8_t value);
  // Stores keyword n (from 0) of this command's keyword list for the slot,
  // as the list writes it ("MINimum"); status 254 when the list is shorter.
  void SetKeyword(int slot, uint32_t keywordNumber);
  void SetString(int slot, const std::string& text);
  void AddChannel(int slot, const CNV3318Channel& channel);
  void SetBlock(int slot, const uint8_t* data, uint32_t length);
  std::vector<CNV3318Channel> GetChannelList(int slot) const;
  std::vector<uint8_t> GetBlock(int slot) const;

  // Appends text to the response, after "," when this answer already holds
  // a value and the separator flag is set.
  void AppendResponse(const std::string& text, bool separator);
  // Appends a 16-bit value formatted with "%hu" or "%d"; status 254 when the
  // format is another one or formatting fails.
  void AppendNumber(uint16_t value, const char* format, bool separator);
  // Lengthens the response by n zero bytes (after the separator rule) and
  // returns the offset of the first, or nothing once an indefinite response
  // ended the answer.
  std::optional<size_t> GrowResponse(size_t byteCount, bool separator);
  // One attribute (0 value ... 5 digits) of a node as text: "%d" for
  // Boolean and Int32, "%.15e" for Float64; status 254 and "" for an absent
  // node or attribute or a type without a format.
  std::string FormatNodeAttribute(const CParameterNode* node, int attribute);
  // A channel list as an IEEE 488.2 definite-length block: "#6", six length
  // digits, the path bytes of each channel with a zero byte between channels.
  static std::string FormatChannelBlock(const std::vector<CNV3318Channel>& channels);

  uint8_t commandIndex = 0;
  std::vector<uint32_t> suffixes;  // the header's numeric suffix, if any
  int32_t slotKind[kSlots] = {};
  int32_t slotInteger[kSlots] = {};
  double slotReal[kSlots] = {};
  uint8_t slotByte[kSlots] = {};
  std::string slotString[kSlots];
  std::vector<CNV3318Channel> slotChannels[kSlots];
  std::vector<uint8_t> slotBlock[kSlots];
  uint32_t slotQuantity[kSlots] = {};
  uint8_t status = 0;
  std::string* response;
  uint32_t responseMark = 0;
  uint8_t indefiniteResponse = 0;
  uint8_t stop = 0;

 private:
  bool ValidSlot(int slot) const { return slot >= 0 && slot < kSlots; }
  bool SeparatorNeeded(bool separator) const;
};

}  // namespace NV3318
