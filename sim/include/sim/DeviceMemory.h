// sim/DeviceMemory.h - the 64 KiB memory of a pulsed probe or camera as device
// command 0x0C reaches it: a send of {u16 address, u16 chunk size} sets the
// read cursor and the chunk size, a send of {u16 address, u16 count, count
// bytes} writes, and each query returns the next chunk from the cursor and
// advances it. Addresses are 16 bits and wrap (0xFFFF is followed by 0).
//
// Context: the board's lock is held (PeripheralDevice.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sim {

class DeviceMemory {
 public:
  static constexpr size_t kSize = 0x10000;

  DeviceMemory() : m_bytes(kSize, 0xFF) {}

  // Bytes placed from address 0 (at most 64 KiB; the rest keeps its content).
  void load(std::span<const uint8_t> image);
  // `count` bytes from `address` (wrapping).
  std::vector<uint8_t> read(uint16_t address, size_t count) const;
  void write(uint16_t address, std::span<const uint8_t> bytes);

  // Command 0x0C: false for data of another shape (a write whose count
  // disagrees with the bytes that follow it).
  bool command(std::span<const uint8_t> data);
  // Query 0x0C: the next chunk.
  std::vector<uint8_t> next_chunk();

  uint16_t cursor() const { return m_cursor; }
  uint16_t chunk_size() const { return m_chunk; }

 private:
  std::vector<uint8_t> m_bytes;
  uint16_t m_cursor = 0;
  uint16_t m_chunk = 0;
};

}  // namespace sim
