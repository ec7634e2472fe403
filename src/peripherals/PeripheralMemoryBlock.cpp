// PeripheralMemoryBlock.cpp - a device's memory block and its items (see
// PeripheralMemoryBlock.h).
//
// Context: pure functions, any thread.
#include "peripherals/PeripheralMemoryBlock.h"

#include <algorithm>

#include "peripherals/DeviceCommandData.h"

namespace NV3318 {
namespace {

// The 16 bytes that both headers begin with.
template <class Header>
bool ReadCommonHeader(CBigEndianReader& in, Header& header) {
  // Reads three 16-bit words (6 bytes) and then the stored bytes, leaving the reader at byte 16,
  // where the two layouts part.
  if (!in.U16(header.version) || !in.U16(header.secondWord) || !in.U16(header.blockLength)) {
    return false;
  }
  for (uint8_t& byte : header.stored) {
    if (!in.U8(byte)) return false;
  }
  return true;
}

}  // namespace

// The 0 for an unknown version lets a caller tell it from a real header size.
size_t MemoryHeaderSize(uint16_t version) {
  switch (version) {
    case kCameraBlockVersion:
      return kCameraHeaderSize;
    case kProbeBlockVersion:
      return kProbeHeaderSize;
    default:
      return 0;
  }
}

uint16_t MemoryBlockVersion(const uint8_t* bytes, size_t size) {
  return size >= 2 ? plat::load_be16(bytes) : 0;
}

// The length is the third word of the common header, at bytes 4 and 5, so it can be had before the
// rest of the header has arrived. Fewer than 6 bytes give 0.
uint16_t MemoryBlockLength(const uint8_t* bytes, size_t size) {
  return size >= 6 ? plat::load_be16(bytes + 4) : 0;
}

// Holds when one byte is the XOR of the others, as in 22 04 26. A count of 0 also gives true, so
// callers check the size first.
bool XorIsZero(const uint8_t* bytes, size_t count) {
  uint8_t sum = 0;
  for (size_t i = 0; i < count; ++i) sum ^= bytes[i];
  return sum == 0;
}

bool DecodeProbeMemoryHeader(const std::vector<uint8_t>& block, sProbeMemoryHeader& header) {
  // The size test must stay ahead of the XOR, which reads the full header without a bound of its
  // own.
  if (block.size() < kProbeHeaderSize || !XorIsZero(block.data(), kProbeHeaderSize)) return false;
  CBigEndianReader in(block.data(), block.size());
  sProbeMemoryHeader decoded;
  if (!ReadCommonHeader(in, decoded) || decoded.version != kProbeBlockVersion ||
      !in.U8(decoded.check)) {
    return false;
  }
  // Copied only after every check, so a rejected block leaves the caller's header as it was.
  header = decoded;
  return true;
}

bool DecodeCameraMemoryHeader(const std::vector<uint8_t>& block, sCameraMemoryHeader& header) {
  if (block.size() < kCameraHeaderSize || !XorIsZero(block.data(), kCameraHeaderSize)) return false;
  CBigEndianReader in(block.data(), block.size());
  sCameraMemoryHeader decoded;
  if (!ReadCommonHeader(in, decoded) || decoded.version != kCameraBlockVersion) return false;
  // This copy does not move the reader. The fields read next, from presence to capability (2 + 1 +
  // 2 + 3 + 4 = 12 bytes), are the same bytes 16 to 27 in decoded form, and the check byte follows
  // at 28.
  std::copy(block.begin() + 16, block.begin() + 28, decoded.identity);
  if (!in.U16(decoded.presence) || !in.U8(decoded.deviceType) || !in.U16(decoded.deviceId) ||
      !in.U24(decoded.serialNumber) || !in.U32(decoded.capability) || !in.U8(decoded.check)) {
    return false;
  }
  header = decoded;
  return true;
}

bool ReadMemoryDirectory(const std::vector<uint8_t>& block, size_t at,
                         std::vector<uint16_t>& offsets) {
  CBigEndianReader in(block.data(), block.size());
  uint16_t count = 0;
  // Each entry takes 3 bytes, so a count of 4 needs 12 more. Testing this first means the reads in
  // the loop cannot run out, and the vector is sized only for a count the block can hold.
  if (!in.Skip(at) || !in.U16(count) || !in.Has(size_t{count} * 3)) return false;
  std::vector<uint16_t> decoded(count);
  for (uint16_t& offset : decoded) {
    uint8_t tag = 0;
    in.U8(tag);
    in.U16(offset);
    // Offsets count from the start of the block, not from `at`: in a 256-byte block 255 is
    // accepted and 256 refused. The tag is read just to step over it.
    if (offset >= block.size()) return false;
  }
  offsets = std::move(decoded);
  return true;
}

bool DecodeIdentityStrings(const uint8_t* bytes, size_t size, std::string& first,
                           std::string& name) {
  CBigEndianReader in(bytes, size);
  uint16_t firstLength = 0;
  uint16_t nameLength = 0;
  std::string firstText;
  std::string nameText;
  // The order of the conditions is the layout: each length must be read before its text. Locals
  // hold both texts so that the outputs change together or not at all.
  if (!in.U16(firstLength) || !in.Text(firstLength, firstText) || !in.U16(nameLength) ||
      !in.Text(nameLength, nameText)) {
    return false;
  }
  first = std::move(firstText);
  name = std::move(nameText);
  return true;
}

bool DecodeHeadTable(const uint8_t* bytes, size_t size, sHeadTable& table) {
  CBigEndianReader in(bytes, size);
  sHeadTable decoded;
  uint8_t count = 0;
  // The fixed part takes 5 bytes and each entry 3, so a table of 2 entries needs at least 11
  // bytes.
  if (!in.U16(decoded.version) || decoded.version != kHeadTableVersion ||
      !in.U16(decoded.secondWord) || !in.U8(count) || in.Remaining() < size_t{count} * 3) {
    return false;
  }
  decoded.entries.resize(count);
  for (sHeadTableEntry& entry : decoded.entries) {
    in.U8(entry.stored[0]);
    in.U8(entry.stored[1]);
    in.U8(entry.recordIndex);
  }
  table = std::move(decoded);
  return true;
}

bool DecodeHeadList(const uint8_t* bytes, size_t size, std::vector<uint8_t>& heads) {
  CBigEndianReader in(bytes, size);
  uint8_t count = 0;
  if (!in.U8(count) || !in.Has(count)) return false;
  // Position() is 1 here, just past the count: 02 05 07 gives heads 5 and 7. A count of 0 empties
  // the list and succeeds.
  heads.assign(bytes + in.Position(), bytes + in.Position() + count);
  return true;
}

bool DecodeCameraInformation(const uint8_t* bytes, size_t size, sCameraInformation& info) {
  CBigEndianReader in(bytes, size);
  sCameraInformation decoded;
  uint8_t textLength = 0;
  uint8_t count = 0;
  if (!in.U16(decoded.version) || decoded.version != kCameraInformationVersion) return false;
  for (double& value : decoded.values) {
    if (!in.Double(value)) return false;
  }
  // The text has a variable length, so the count of the 4-byte values can be found only after it
  // has been read.
  if (!in.U8(textLength) || !in.Text(textLength, decoded.text) || !in.U8(count) ||
      !in.Has(size_t{count} * 4)) {
    return false;
  }
  decoded.normalisation.resize(count);
  for (uint32_t& value : decoded.normalisation) in.U32(value);
  info = std::move(decoded);
  return true;
}

std::vector<uint8_t> EncodeHeadTable(const sHeadTable& table) {
  std::vector<uint8_t> data;
  AppendBigEndian16(data, table.version);
  AppendBigEndian16(data, table.secondWord);
  // The count is stored in one byte. Without the cap 300 entries would be announced as 44; with it
  // the first 255 are written and the rest left out.
  const size_t count = std::min<size_t>(table.entries.size(), 255);
  data.push_back(static_cast<uint8_t>(count));
  for (size_t i = 0; i < count; ++i) {
    data.push_back(table.entries[i].stored[0]);
    data.push_back(table.entries[i].stored[1]);
    data.push_back(table.entries[i].recordIndex);
  }
  return data;
}

}  // namespace NV3318
