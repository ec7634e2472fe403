// tests/support/usb/UsbPackets.h - USB 2.0 full-speed packets as they cross
// the wire (USB 2.0 §8.3, §8.4): packet identifiers, the token CRC5 and data
// CRC16, the byte images of token, data and handshake packets, and a pcap
// writer for them (link type LINKTYPE_USB_2_0_FULL_SPEED, 294: one record per
// packet, starting with its PID byte, without SYNC and EOP) that Wireshark's
// usbll dissector reads.
//
// Context: plain functions; a UsbPcapWriter is used from one thread (the
// host model's).
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace usbhost {

// Packet identifiers with their check nibble (USB 2.0 Table 8-1).
enum class Pid : uint8_t {
  kOut = 0xE1,
  kIn = 0x69,
  kSof = 0xA5,
  kSetup = 0x2D,
  kData0 = 0xC3,
  kData1 = 0x4B,
  kAck = 0xD2,
  kNak = 0x5A,
  kStall = 0x1E,
};

// Little-endian 16- and 32-bit values appended to a message (pcap headers,
// USBTMC headers).
void put_le16(std::vector<uint8_t>& out, uint16_t v);
void put_le32(std::vector<uint8_t>& out, uint32_t v);

// CRC5 of the 11 bits of a token's address and endpoint (USB 2.0 §8.3.5.1).
uint8_t crc5(uint16_t eleven_bits);
// CRC16 of a data packet's payload (USB 2.0 §8.3.5.2), as sent (low byte first).
uint16_t crc16(std::span<const uint8_t> data);

std::vector<uint8_t> token_packet(Pid pid, uint8_t address, uint8_t endpoint);
std::vector<uint8_t> data_packet(bool data1, std::span<const uint8_t> payload);
std::vector<uint8_t> handshake_packet(Pid pid);

// LINKTYPE_USB_2_0_FULL_SPEED (tcpdump.org link-layer header types).
constexpr uint32_t kLinkTypeUsb20FullSpeed = 294;

class UsbPcapWriter {
 public:
  UsbPcapWriter() = default;
  ~UsbPcapWriter();
  UsbPcapWriter(const UsbPcapWriter&) = delete;
  UsbPcapWriter& operator=(const UsbPcapWriter&) = delete;

  // Create the file and write the pcap global header. False on an error.
  bool open(const std::string& path);
  void close();
  bool is_open() const { return m_file != nullptr; }

  // One packet; its time stamp advances with the packet's time on a 12 Mbit/s
  // bus (8 bits of SYNC, the bytes, 3 bits of EOP, rounded up to 1 µs).
  void write(std::span<const uint8_t> packet);
  uint64_t packets() const { return m_packets; }

 private:
  std::FILE* m_file = nullptr;
  uint64_t m_microseconds = 0;  // time stamp of the next packet
  uint64_t m_packets = 0;
};

}  // namespace usbhost
