// tests/support/usb/UsbPackets.cpp - CRCs, packet images and the pcap writer.
//
// Context: any one thread per writer.

#include "UsbPackets.h"

#include <chrono>

namespace usbhost {
// Builds full-speed USB packets as byte vectors and records packets in a pcap file. Token and data
// packets carry their CRC low byte first, and the writer uses the same little-endian helpers for
// its file header and records. UsbPcapWriter holds one file at a time and drops packets written
// while none is open. Its time stamps start from the system clock at open and then advance by
// computed bus time.
void put_le16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put_le32(std::vector<uint8_t>& out, uint32_t v) {
  put_le16(out, static_cast<uint16_t>(v));
  put_le16(out, static_cast<uint16_t>(v >> 16));
}

// Bits enter least significant first; polynomial x^5 + x^2 + 1, register
// preset to ones, the remainder sent inverted.
uint8_t crc5(uint16_t eleven_bits) {
  uint8_t crc = 0x1F;
  for (int i = 0; i < 11; ++i) {
    const bool bit = ((eleven_bits >> i) & 1u) != 0;
    const bool top = (crc & 0x10u) != 0;
    crc = static_cast<uint8_t>((crc << 1) & 0x1Fu);
    if (bit != top) crc ^= 0x05u;
  }
  // The register's top bit goes out first: reverse it into wire order.
  uint8_t out = 0;
  for (int i = 0; i < 5; ++i) {
    if ((crc >> i) & 1u) out |= static_cast<uint8_t>(1u << (4 - i));
  }
  // For address 0 and endpoint 0 the register ends at 0x17, reverses to 0x1D and inverts to 0x02.
  return static_cast<uint8_t>(~out & 0x1Fu);
}

// Polynomial x^16 + x^15 + x^2 + 1 (reflected 0xA001), preset to ones, sent
// inverted.
uint16_t crc16(std::span<const uint8_t> data) {
  uint16_t crc = 0xFFFF;
  for (uint8_t byte : data) {
    crc ^= byte;
    for (int i = 0; i < 8; ++i) crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0xA001u : crc >> 1;
  }
  // An empty payload leaves the register at 0xFFFF and gives 0, so an empty DATA0 packet is C3 00
  // 00.
  return static_cast<uint16_t>(~crc);
}

std::vector<uint8_t> token_packet(Pid pid, uint8_t address, uint8_t endpoint) {
  const uint16_t bits = static_cast<uint16_t>((address & 0x7Fu) | ((endpoint & 0x0Fu) << 7));
  // The CRC fills bits 11 to 15, above address and endpoint: a SETUP token to address 0, endpoint
  // 0 has field 0x1000 and goes out as 2D 00 10.
  const uint16_t field = static_cast<uint16_t>(bits | (crc5(bits) << 11));
  return {static_cast<uint8_t>(pid), static_cast<uint8_t>(field), static_cast<uint8_t>(field >> 8)};
}

std::vector<uint8_t> data_packet(bool data1, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  out.reserve(payload.size() + 3);
  out.push_back(static_cast<uint8_t>(data1 ? Pid::kData1 : Pid::kData0));
  out.insert(out.end(), payload.begin(), payload.end());
  put_le16(out, crc16(payload));
  return out;
}

std::vector<uint8_t> handshake_packet(Pid pid) { return {static_cast<uint8_t>(pid)}; }

// ------------------------------------------------------------------ pcap --

UsbPcapWriter::~UsbPcapWriter() { close(); }

bool UsbPcapWriter::open(const std::string& path) {
  // Reopening closes the earlier file first, so its handle is not lost.
  close();
  m_file = std::fopen(path.c_str(), "wb");
  if (m_file == nullptr) return false;
  std::vector<uint8_t> header;
  put_le32(header, 0xA1B2C3D4u);  // microsecond time stamps
  put_le16(header, 2);            // version 2.4
  put_le16(header, 4);
  put_le32(header, 0);  // this zone
  put_le32(header, 0);  // accuracy
  put_le32(header, 65535);
  put_le32(header, kLinkTypeUsb20FullSpeed);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  m_microseconds =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
  m_packets = 0;
  return std::fwrite(header.data(), 1, header.size(), m_file) == header.size();
}

void UsbPcapWriter::close() {
  if (m_file != nullptr) std::fclose(m_file);
  m_file = nullptr;
}

void UsbPcapWriter::write(std::span<const uint8_t> packet) {
  if (m_file == nullptr) return;
  std::vector<uint8_t> record;
  put_le32(record, static_cast<uint32_t>(m_microseconds / 1000000u));
  put_le32(record, static_cast<uint32_t>(m_microseconds % 1000000u));
  // Captured and original length are equal because the packet is stored whole.
  put_le32(record, static_cast<uint32_t>(packet.size()));
  put_le32(record, static_cast<uint32_t>(packet.size()));
  record.insert(record.end(), packet.begin(), packet.end());
  std::fwrite(record.data(), 1, record.size(), m_file);
  ++m_packets;
  // A 3-byte token takes 8 + 24 + 3 = 35 bits, and (35 + 11) / 12 rounds that up to 3 µs.
  const uint64_t bits = 8 + 8 * packet.size() + 3;
  m_microseconds += (bits + 11) / 12;
}

}  // namespace usbhost
