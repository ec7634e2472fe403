// sim/IdentityImage.h - the identity EEPROM's content for a board: the
// default image of a new instance, and the instance's own image file.
//
// Record layout (bytes 0-139; numbers little-endian, texts NUL-padded in
// their fields): 8 record version "2.0"; 16 date made; 24 time made;
// 36 manufacturer; 68 model; 76 serial number (32-bit); 80 manufacturing
// date; 88 calibration date; 96 hardware version (letter third, digit
// fourth, e.g. "HWB3"); 104 option bits; 108 and 112 lowest and highest RF
// frequency (Hz); 116 Ethernet station address (6 bytes, locally
// administered, derived from the serial number); 124 USB vendor id;
// 126 USB product id; 128 USB version text; 136 USB version in BCD.
// Bytes 0-7, 122-123, 138-139 and 140-255 are left erased (0xFF).
//
// The file <instance>/eeprom.bin, when present, holds the whole 256-byte
// content and is used instead of the default.
//
// Context: plain functions, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace sim {

constexpr size_t kIdentityImageBytes = 256;
constexpr const char* kIdentityImageFile = "eeprom.bin";
constexpr uint32_t kDefaultSerialNumber = 12345;

using IdentityImage = std::array<uint8_t, kIdentityImageBytes>;

// The default identity of a board with the given serial number.
IdentityImage default_identity_image(uint32_t serial_number = kDefaultSerialNumber);

// Read an image file: a regular file of exactly 256 bytes (opened without
// blocking: a FIFO or a device is refused at once), else false with a reason.
bool read_identity_image(const std::string& path, IdentityImage& image, std::string& error);
// Write an image file (replacing it).
bool write_identity_image(const std::string& path, const IdentityImage& image, std::string& error);

// The image of an instance: its eeprom.bin when present, else the default.
// False (with a reason) when the file is present but unusable.
bool instance_identity_image(const std::string& instance_dir, IdentityImage& image,
                             std::string& error);

}  // namespace sim
