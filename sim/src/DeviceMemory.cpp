// sim/src/DeviceMemory.cpp - a peripheral's memory behind device command 0x0C.
//
// Context: the board's lock is held.

#include "sim/DeviceMemory.h"

#include <algorithm>

#include "sim/PeripheralBytes.h"

namespace sim {

// Holds a peripheral's memory, filled from an image and then accessed through commands. A command
// of exactly four bytes sets the cursor and chunk size that next_chunk reads with and advances; a
// longer one writes its payload. An image shorter than the memory leaves the remaining bytes as
// they were, and a longer one is cut off.
void DeviceMemory::load(std::span<const uint8_t> image) {
  const size_t n = std::min(image.size(), kSize);
  std::copy_n(image.begin(), n, m_bytes.begin());
}

std::vector<uint8_t> DeviceMemory::read(uint16_t address, size_t count) const {
  std::vector<uint8_t> out;
  out.reserve(count);
  // The address wraps at 16 bits: two bytes from 0xFFFF are those at 0xFFFF and 0x0000.
  for (size_t i = 0; i < count; ++i) out.push_back(m_bytes[(address + i) & 0xFFFFu]);
  return out;
}

void DeviceMemory::write(uint16_t address, std::span<const uint8_t> bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) m_bytes[(address + i) & 0xFFFFu] = bytes[i];
}

bool DeviceMemory::command(std::span<const uint8_t> data) {
  size_t at = 0;
  uint16_t address = 0;
  uint16_t second = 0;
  if (!be::get16(data, at, address) || !be::get16(data, at, second)) return false;
  if (data.size() == 4) {  // read set-up
    m_cursor = address;
    m_chunk = second;
    return true;
  }
  // In a write the second word announces the payload size, so 6 bytes of data need the value 2. A
  // mismatch is refused before a byte is stored.
  if (data.size() - 4 != second) return false;
  write(address, data.subspan(4));
  return true;
}

std::vector<uint8_t> DeviceMemory::next_chunk() {
  std::vector<uint8_t> chunk = read(m_cursor, m_chunk);
  m_cursor = static_cast<uint16_t>(m_cursor + m_chunk);
  return chunk;
}

}  // namespace sim
