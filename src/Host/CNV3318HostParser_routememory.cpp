// CNV3318HostParser_routememory.cpp - the cases of the peripheral memory
// commands of the ROUTe group: reading and writing the memory block of the
// device at one channel (ROUTe:MMEMory:DATA? and DATA) and the per-head
// normalization values of a camera (ROUTe:MMEMory:NORMalization? and
// NORMalization).
//
// Answers are IEEE 488.2 §8.7.9 definite-length blocks: "#", one digit d,
// the byte count in d decimal digits (a 16-bit count; "#10" when empty),
// the bytes. Head values travel as four bytes each, least significant
// first, in head order.
//
// Writing a device's memory ends with every peripheral object deleted (the
// next topology scan rebuilds them from the memory just written). While a
// measurement is initiated the acquisition uses those objects, so the write
// is refused then (-221) and touches nothing.
//
// Context: the parser thread; the topology monitor may rebuild the
// peripheral objects between two commands, never during one peripheral
// call. Depends on: CPeripheralServices, CAcquisitionServices (the
// initiated flag), sParsedCommand.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Host/CNV3318HostParser.h"

namespace NV3318 {

namespace {

// The device memory block moved by one read, and the largest piece of one
// write, in bytes.
constexpr uint16_t kMemoryBlockBytes = 512;
// A write addresses the device memory with 16-bit addresses from 0.
constexpr size_t kMemoryAddressSpace = 0x10000;
// Bytes of one head value in the normalization blocks.
constexpr size_t kHeadValueBytes = 4;

// One head value in the block's byte order (least significant byte first).
void StoreHeadValue(uint8_t* bytes, uint32_t value) {
  for (size_t i = 0; i < kHeadValueBytes; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t LoadHeadValue(const uint8_t* bytes) {
  uint32_t value = 0;
  for (size_t i = 0; i < kHeadValueBytes; ++i) value |= static_cast<uint32_t>(bytes[i]) << (8 * i);
  return value;
}

// Appends the bytes as a definite-length block with a 16-bit count. After
// an indefinite response only the header goes out, and -225 is thrown.
void AppendBlock(sParsedCommand& unit, const std::vector<uint8_t>& bytes) {
  if (bytes.size() > 0xFFFF) throw kScpiErrorOutOfMemory225;
  const uint16_t count = static_cast<uint16_t>(bytes.size());
  char digits[8];
  const int width = std::snprintf(digits, sizeof digits, "%u", static_cast<unsigned>(count));
  unit.AppendResponse("#" + std::to_string(width), true);
  unit.AppendNumber(count, "%d", false);
  const std::optional<size_t> at = unit.GrowResponse(count, false);
  if (!at) throw kScpiErrorOutOfMemory225;
  if (count != 0) std::memcpy(unit.response->data() + *at, bytes.data(), count);
}

// The one channel of slot 0; 203 for none or several.
CNV3318Channel SingleChannel(const sParsedCommand& unit) {
  const std::vector<CNV3318Channel> channels = unit.GetChannelList(0);
  if (channels.size() != 1) throw kScpiErrorInvalidChannelList;
  return channels.front();
}

// The camera at the unit's one channel; 203 for anything else.
CPeripheralDevice* FindCamera(CPeripheralServices& peripherals, const sParsedCommand& unit) {
  CPeripheralDevice* device = peripherals.FindByChannel(SingleChannel(unit));
  if (device == nullptr || device->GetDeviceType() != kDeviceCamera) {
    throw kScpiErrorInvalidChannelList;
  }
  return device;
}

}  // namespace

// ROUTe:MMEMory:DATA?: through the device object when there is one, else
// (or when it fails) straight at the channel's path.
void CNV3318HostParser::_CaseRouteMemoryQuery(sParsedCommand& unit, CNV3318CommandHost&) {
  const CNV3318Channel channel = SingleChannel(unit);
  std::vector<uint8_t> bytes;
  CPeripheralDevice* device = m_peripherals.FindByChannel(channel);
  if (device == nullptr || device->ReadMemory(bytes) != 0) {
    bytes.clear();
    if (m_peripherals.ReadMemory(bytes, channel, 0, 0, 0, kMemoryBlockBytes) != 0) {
      throw kScpiErrorMemoryError;
    }
  }
  AppendBlock(unit, bytes);
}

// ROUTe:MMEMory:DATA: writes the block from address 0, then lets go every
// peripheral object. Refused while a measurement is initiated.
void CNV3318HostParser::_CaseRouteMemory(sParsedCommand& unit, CNV3318CommandHost&) {
  const CNV3318Channel channel = SingleChannel(unit);
  if (m_acquisition.AcquisitionInitiated() != 0) throw kScpiErrorSettingsConflict;
  const std::vector<uint8_t> bytes = unit.GetBlock(1);
  if (bytes.size() > kMemoryAddressSpace) throw kScpiErrorMemoryError;
  CPeripheralDevice* device = m_peripherals.FindByChannel(channel);
  if (device == nullptr || device->WriteMemory(bytes) != 0) {
    if (m_peripherals.WriteMemory(bytes, channel, 0, 0, 0, kMemoryBlockBytes) != 0) {
      throw kScpiErrorMemoryError;
    }
  }
  m_peripherals.ClearPeripherals();
}

// ROUTe:MMEMory:NORMalization?: the camera's head values.
void CNV3318HostParser::_CaseRouteNormalizationQuery(sParsedCommand& unit, CNV3318CommandHost&) {
  const CPeripheralDevice* camera = FindCamera(m_peripherals, unit);
  std::vector<uint32_t> values;
  if (m_peripherals.GetHeadValues(camera, values) != 0) throw kScpiErrorDataNotAllAvailable;
  std::vector<uint8_t> bytes(values.size() * kHeadValueBytes);
  for (size_t i = 0; i < values.size(); ++i) StoreHeadValue(&bytes[i * kHeadValueBytes], values[i]);
  AppendBlock(unit, bytes);
}

// ROUTe:MMEMory:NORMalization: one value per head. A block that does not
// divide into whole values is malformed (-161) and stores nothing.
void CNV3318HostParser::_CaseRouteNormalization(sParsedCommand& unit, CNV3318CommandHost&) {
  CPeripheralDevice* camera = FindCamera(m_peripherals, unit);
  const std::vector<uint8_t> bytes = unit.GetBlock(1);
  if (bytes.size() % kHeadValueBytes != 0) throw kScpiErrorInvalidBlockData;
  std::vector<uint32_t> values(bytes.size() / kHeadValueBytes);
  for (size_t i = 0; i < values.size(); ++i) values[i] = LoadHeadValue(&bytes[i * kHeadValueBytes]);
  if (m_peripherals.SetHeadValues(camera, values) != 0) throw kScpiErrorDataNotAllAvailable;
}

}  // namespace NV3318
