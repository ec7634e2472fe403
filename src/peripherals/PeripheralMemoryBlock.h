// PeripheralMemoryBlock.h - the self-describing block at address 0 of a
// device's memory, and the items its directory points to.
//
// Header (big-endian), its last byte a check byte that makes the XOR of all
// header bytes 0:
//   probe, version 2, 17 bytes: 0 version, 2 second word, 4 block length
//     (header included), 6 ten stored bytes, 16 check byte;
//   camera, version 1, 29 bytes: the same first 16 bytes, then 16 presence
//     word, 18 device type, 19 device identifier, 21 serial number (24 bits),
//     24 capability word, 28 check byte.
// Directory, right behind the header: u16 count, then per entry a tag byte
// (not examined) and the u16 offset of the item from the start of the block.
// Probe entries by position: 0 identity strings, 1 physical-information
// record, 2 Hall calibration table. Camera entries: 0 identity strings,
// 1 head table, 2 limited head list, 3 full head list, 4 camera information,
// 5 physical-information record set.
//
// Items: identity strings (u16 length, text, u16 length, name; also the
// reply of device command 0x02); head table (u16 version 2, u16 second word,
// u8 n, n entries of two stored bytes and a record index); head list (u8 n,
// n head numbers from 1); camera information (u16 version 2, four doubles,
// u8 m and m bytes of text, u8 k and k u32 normalisation values).
//
// Context: pure functions, any thread.
// Depends on: the standard library only.
// Limits: the decoders read only the bytes they are given (the block as
// read, or the bytes behind an item's offset) and refuse anything shorter
// than its layout; a directory entry whose offset lies outside the block is
// refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace NV3318 {

constexpr uint16_t kCameraBlockVersion = 1;
constexpr uint16_t kProbeBlockVersion = 2;
constexpr size_t kCameraHeaderSize = 29;
constexpr size_t kProbeHeaderSize = 17;

// The header length that a block version selects: 29, 17, or 0 (unknown).
size_t MemoryHeaderSize(uint16_t version);
// The version word of a block (0 when fewer than two bytes).
uint16_t MemoryBlockVersion(const uint8_t* bytes, size_t size);
// The block length field (0 when fewer than six bytes).
uint16_t MemoryBlockLength(const uint8_t* bytes, size_t size);
// True when the XOR of `count` bytes is 0 (and for no bytes).
bool XorIsZero(const uint8_t* bytes, size_t count);

struct sProbeMemoryHeader {
  uint16_t version = 0;
  uint16_t secondWord = 0;
  uint16_t blockLength = 0;
  uint8_t stored[10] = {};
  uint8_t check = 0;
};

struct sCameraMemoryHeader {
  uint16_t version = 0;
  uint16_t secondWord = 0;
  uint16_t blockLength = 0;
  uint8_t stored[10] = {};
  uint8_t identity[12] = {};  // presence, type, identifier, serial, capability as sent
  uint8_t check = 0;
  // The identity bytes decoded.
  uint16_t presence = 0;
  uint8_t deviceType = 0;
  uint16_t deviceId = 0;
  uint32_t serialNumber = 0;  // 24 bits
  uint32_t capability = 0;
};

// Decode a block's header: false when the block is shorter than the header,
// carries another version, or the header's XOR is not 0.
bool DecodeProbeMemoryHeader(const std::vector<uint8_t>& block, sProbeMemoryHeader& header);
bool DecodeCameraMemoryHeader(const std::vector<uint8_t>& block, sCameraMemoryHeader& header);

// Read the directory that starts at `at`: the items' offsets in entry
// order. False when the directory runs past the block, or an entry's offset
// lies at or past the block's end.
bool ReadMemoryDirectory(const std::vector<uint8_t>& block, size_t at,
                         std::vector<uint16_t>& offsets);

// Identity strings: false when shorter than announced.
bool DecodeIdentityStrings(const uint8_t* bytes, size_t size, std::string& first,
                           std::string& name);

struct sHeadTableEntry {
  uint8_t stored[2] = {};  // sent back with device command 0x0D
  uint8_t recordIndex = 0;
};

struct sHeadTable {
  uint16_t version = 0;
  uint16_t secondWord = 0;
  std::vector<sHeadTableEntry> entries;  // entry k-1 belongs to head k
};

constexpr uint16_t kHeadTableVersion = 2;
constexpr uint16_t kCameraInformationVersion = 2;

// Head table: false for a version other than 2 or a short table.
bool DecodeHeadTable(const uint8_t* bytes, size_t size, sHeadTable& table);
// Head list: false when shorter than announced.
bool DecodeHeadList(const uint8_t* bytes, size_t size, std::vector<uint8_t>& heads);

struct sCameraInformation {
  uint16_t version = 0;
  double values[4] = {0.0, 0.0, 0.0, 0.0};  // minimum frequency, -, maximum frequency, ratio
  std::string text;
  std::vector<uint32_t> normalisation;  // one per head
};

// Camera information: false for a version other than 2 or a short item.
bool DecodeCameraInformation(const uint8_t* bytes, size_t size, sCameraInformation& info);

// The head table as device command 0x0D sends it.
std::vector<uint8_t> EncodeHeadTable(const sHeadTable& table);

}  // namespace NV3318
