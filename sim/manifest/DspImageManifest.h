// sim/DspImageManifest.h - the manifest of our DSP program image: the
// record, placed by the program file as one more section of initialised
// data, through which the simulated DSP program checks at boot that every
// section it needs was loaded intact.
//
// Layout (32-bit little-endian words at kManifestAddress, in the DSP's
// internal RAM):
//   word 0          magic kManifestMagic ("NVMF" in byte order)
//   word 1          manifest format, kManifestFormat
//   word 2          program version: major in the high half, minor in the low
//   word 3          number n of section entries (1 to kManifestMaxEntries)
//   words 4..3+3n   per loaded section: DSP address, size in bytes (a
//                   multiple of 4), CRC-32 of the section's bytes
//   word 4+3n       CRC-32 of the bytes of words 0..3+3n
// The manifest lists every loaded section except itself. The bytes of a
// section are its words in little-endian order, as the DSP (little-endian
// mode) keeps them and as the program file holds them.
//
// CRC-32: the ISO/IEC 3309 / IEEE 802.3 polynomial (reflected 0xEDB88320),
// initial value and final XOR 0xFFFFFFFF; crc32("123456789") = 0xCBF43926.
//
// Context: constants and pure functions; the program file writer
// (tools/mkdspcoff) and the simulated DSP program both use them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace sim::manifest {

constexpr uint32_t kManifestAddress = 0x0000F000u;
constexpr uint32_t kManifestMagic = 0x464D564Eu;  // 'N' 'V' 'M' 'F'
constexpr uint32_t kManifestFormat = 1;
constexpr uint32_t kManifestMaxEntries = 16;
constexpr uint32_t kHeaderWords = 4;
constexpr uint32_t kEntryWords = 3;

// Bytes of a manifest with n entries.
constexpr uint32_t manifest_bytes(uint32_t entries) {
  return 4 * (kHeaderWords + kEntryWords * entries + 1);
}

constexpr uint32_t version_word(uint16_t major, uint16_t minor) {
  return (static_cast<uint32_t>(major) << 16) | minor;
}

namespace detail {
constexpr std::array<uint32_t, 256> make_crc32_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}
inline constexpr std::array<uint32_t, 256> kCrc32Table = make_crc32_table();
}  // namespace detail

// A running CRC-32 over bytes.
class Crc32 {
 public:
  void add(uint8_t byte) {
    m_state = detail::kCrc32Table[(m_state ^ byte) & 0xFFu] ^ (m_state >> 8);
  }
  void add_word(uint32_t word) {  // the word's bytes, little-endian
    for (int i = 0; i < 4; ++i) add(static_cast<uint8_t>(word >> (8 * i)));
  }
  void add(std::span<const uint8_t> bytes) {
    for (const uint8_t b : bytes) add(b);
  }
  uint32_t value() const { return m_state ^ 0xFFFFFFFFu; }

 private:
  uint32_t m_state = 0xFFFFFFFFu;
};

inline uint32_t crc32(std::span<const uint8_t> bytes) {
  Crc32 crc;
  crc.add(bytes);
  return crc.value();
}

}  // namespace sim::manifest
