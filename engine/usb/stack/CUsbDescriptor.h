// CUsbDescriptor.h - the standard USB descriptors (USB 2.0 §9.6) as objects
// that each own the bytes of one descriptor, and the leaf descriptors:
// endpoint (§9.6.6), string (§9.6.7), the language-id list (string
// descriptor 0) and the device qualifier (§9.6.2).
//
// Byte 0 of every descriptor is bLength (never above its capacity), byte 1
// bDescriptorType; 16-bit fields are little-endian (USB 2.0 §8.1), written
// and read only through SetWord/GetWord. CopyTo copies the descriptor to a
// chunk's write position (the chunk's user word) and stops at the chunk's
// window end: a descriptor that does not fit is cut.
//
// Context: built in the engine's threads while event dispatching is off,
// read in the "USB Interrupt Handler" thread. Depends on: CMessageChunk,
// UsbStatus.
// Limits: a descriptor is at most 255 bytes; string texts are cut at 126
// characters.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/core/CMessageChunk.h"
#include "engine/usb/stack/UsbStatus.h"

// bDescriptorType values.
inline constexpr uint8_t kUsbDescriptorDevice = 1;
inline constexpr uint8_t kUsbDescriptorConfiguration = 2;
inline constexpr uint8_t kUsbDescriptorString = 3;
inline constexpr uint8_t kUsbDescriptorInterface = 4;
inline constexpr uint8_t kUsbDescriptorEndpoint = 5;
inline constexpr uint8_t kUsbDescriptorDeviceQualifier = 6;

inline constexpr uint16_t kUsbLanguageEnglishUs = 0x0409;
inline constexpr uint32_t kUsbMaxStringCharacters = 126;

class CUsbDescriptor {
 public:
  // Allocates `length` bytes (bLength = length); failure: kMxNoMemory.
  CUsbDescriptor(uint8_t length, uint8_t type, uint32_t* status);
  virtual ~CUsbDescriptor() = default;
  CUsbDescriptor(const CUsbDescriptor&) = delete;
  CUsbDescriptor& operator=(const CUsbDescriptor&) = delete;

  uint8_t GetLength() const { return m_bytes ? m_bytes[0] : 0; }
  void SetLength(uint8_t length);
  void SetType(uint8_t type) { Set(1, type); }
  uint8_t GetByte(uint32_t i) const { return i < m_capacity ? m_bytes[i] : 0; }
  uint8_t* GetBytePointer(uint32_t i) { return i < m_capacity ? &m_bytes[i] : nullptr; }
  uint8_t GetCapacity() const { return m_capacity; }

  static uint8_t LowByte(uint16_t value) { return static_cast<uint8_t>(value & 0xFF); }
  static uint8_t HighByte(uint16_t value) { return static_cast<uint8_t>(value >> 8); }
  static uint16_t MakeWord(uint8_t low, uint8_t high) {
    return static_cast<uint16_t>(low | (high << 8));
  }
  static uint32_t Max(uint32_t a, uint32_t b) { return a > b ? a : b; }

  // Copies the descriptor to the chunk's write position, cut at the window
  // end; answers the bytes written.
  uint32_t CopyTo(CMessageChunk* chunk) const;

 protected:
  void Set(uint32_t i, uint8_t value) {
    if (i < m_capacity) m_bytes[i] = value;
  }
  void SetWord(uint32_t i, uint16_t value) {
    Set(i, LowByte(value));
    Set(i + 1, HighByte(value));
  }
  uint16_t GetWord(uint32_t i) const { return MakeWord(GetByte(i), GetByte(i + 1)); }

 private:
  std::unique_ptr<uint8_t[]> m_bytes;
  uint8_t m_capacity = 0;
};

// Endpoint descriptor, from (endpoint kind, number, packet size, interval).
class CUsbEndpointDescriptor : public CUsbDescriptor {
 public:
  CUsbEndpointDescriptor(uint32_t kind, uint8_t number, uint16_t maxPacketSize, uint8_t interval,
                         uint32_t* status);
  uint8_t GetNumber() const { return GetByte(2) & 0x0F; }
  bool IsAfter(const CUsbEndpointDescriptor& other) const {
    return GetNumber() > other.GetNumber();
  }
};

// A string descriptor: UTF-16LE code units of the text's characters.
class CUsbStringDescriptor : public CUsbDescriptor {
 public:
  CUsbStringDescriptor(uint8_t index, uint16_t language, const char* text, uint32_t* status);
  uint8_t GetIndex() const { return m_index; }
  uint16_t GetLanguage() const { return m_language; }
  bool IsAfter(const CUsbStringDescriptor& other) const {
    return m_index != other.m_index ? m_index > other.m_index : m_language > other.m_language;
  }

 private:
  static uint8_t LengthOf(const char* text);
  uint8_t m_index;
  uint16_t m_language;
};

// String descriptor 0: the supported language identifiers.
class CUsbLanguageIdDescriptor : public CUsbDescriptor {
 public:
  static constexpr uint8_t kCapacity = 4;
  CUsbLanguageIdDescriptor(uint16_t language, uint32_t* status);
  bool HasLanguage(uint16_t language) const;
  // kMxNoMemory when the capacity is used up.
  void AddLanguage(uint16_t language, uint32_t* status);
};

// The device qualifier: created with the set, never filled or sent (the
// controller is full speed only).
class CUsbDeviceQualifierDescriptor : public CUsbDescriptor {
 public:
  explicit CUsbDeviceQualifierDescriptor(uint32_t* status);
};
