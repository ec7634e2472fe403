// CUsbDescriptor.cpp - descriptor bytes and the leaf descriptors.
//
// Context: see the header. Depends on: CMessageChunk.
#include "engine/usb/stack/CUsbDescriptor.h"

#include <new>

#include "engine/usb/stack/CUsbEndpoint.h"

// At least two bytes are allocated so that the length and type always have room, and the rest
// starts at zero. If the allocation fails, the capacity stays 0, so reads answer 0 and writes do
// nothing.
CUsbDescriptor::CUsbDescriptor(uint8_t length, uint8_t type, uint32_t* status) {
  if (*status != 0) return;
  m_bytes.reset(new (std::nothrow) uint8_t[length < 2 ? 2 : length]());
  if (!m_bytes) {
    *status = kMxNoMemory;
    return;
  }
  m_capacity = length < 2 ? 2 : length;
  m_bytes[0] = length;
  m_bytes[1] = type;
}

void CUsbDescriptor::SetLength(uint8_t length) {
  Set(0, length <= m_capacity ? length : m_capacity);
}

// With the write position at 60, the window end at 64 and a 7-byte descriptor, 4 bytes are copied
// and the position becomes 64. The cut sets no error; it shows only in the returned count.
uint32_t CUsbDescriptor::CopyTo(CMessageChunk* chunk) const {
  const uint32_t position = chunk->GetUserWord();
  const uint32_t end = chunk->GetWindowEnd();
  if (position >= end || !m_bytes) return 0;
  uint32_t n = GetLength();
  if (n > end - position) n = end - position;
  for (uint32_t i = 0; i < n; ++i) chunk->GetData()[position + i] = m_bytes[i];
  chunk->SetUserWord(position + n);
  return n;
}

CUsbEndpointDescriptor::CUsbEndpointDescriptor(uint32_t kind, uint8_t number,
                                               uint16_t maxPacketSize, uint8_t interval,
                                               uint32_t* status)
    : CUsbDescriptor(7, kUsbDescriptorEndpoint, status) {
  if (*status != 0) return;
  const bool in = kind == kUsbEndpointBulkIn || kind == kUsbEndpointInterruptIn;
  // Bit 7 marks the IN direction: bulk-IN number 1 gives 0x81, bulk-OUT number 2 gives 0x02.
  Set(2, static_cast<uint8_t>((number & 0x0F) | (in ? 0x80 : 0)));
  // The transfer type: 2 for bulk, 3 for interrupt, 0 for control.
  Set(3, kind == kUsbEndpointBulkIn || kind == kUsbEndpointBulkOut ? 2
         : kind == kUsbEndpointInterruptIn                         ? 3
                                                                   : 0);
  SetWord(4, maxPacketSize);
  Set(6, interval);
}

// The text's length in characters, cut at the longest text a descriptor
// holds.
uint8_t CUsbStringDescriptor::LengthOf(const char* text) {
  // A null text counts as empty.
  uint32_t n = 0;
  while (text != nullptr && n < kUsbMaxStringCharacters && text[n] != '\0') ++n;
  return static_cast<uint8_t>(n);
}

// Two header bytes plus two per character: "abc" gives 8, and the longest text of 126 characters
// gives 254, which still fits the length byte.
CUsbStringDescriptor::CUsbStringDescriptor(uint8_t index, uint16_t language, const char* text,
                                           uint32_t* status)
    : CUsbDescriptor(static_cast<uint8_t>((2 * LengthOf(text) + 2) & 0xFE), kUsbDescriptorString,
                     status),
      m_index(index),
      m_language(language) {
  if (*status != 0) return;
  const uint8_t n = LengthOf(text);
  for (uint32_t i = 0; i < n; ++i) {
    Set(2 + 2 * i, static_cast<unsigned char>(text[i]));
    Set(3 + 2 * i, 0);
  }
}

CUsbLanguageIdDescriptor::CUsbLanguageIdDescriptor(uint16_t language, uint32_t* status)
    : CUsbDescriptor(kCapacity, kUsbDescriptorString, status) {
  if (*status != 0) return;
  // The full capacity was allocated, but the length drops to the bare header so that AddLanguage
  // appends at byte 2.
  SetLength(2);
  AddLanguage(language, status);
}

bool CUsbLanguageIdDescriptor::HasLanguage(uint16_t language) const {
  // Identifiers start after the header, and the bound skips a trailing odd byte.
  for (uint32_t i = 2; i + 1 < GetLength(); i += 2) {
    if (GetWord(i) == language) return true;
  }
  return false;
}

void CUsbLanguageIdDescriptor::AddLanguage(uint16_t language, uint32_t* status) {
  if (*status != 0) return;
  const uint8_t length = GetLength();
  // With a capacity of 4 the first identifier takes the length from 2 to 4; a second would need 6
  // and is refused.
  if (length + 2u > GetCapacity()) {
    *status = kMxNoMemory;
    return;
  }
  SetWord(length, language);
  SetLength(static_cast<uint8_t>(length + 2));
}

CUsbDeviceQualifierDescriptor::CUsbDeviceQualifierDescriptor(uint32_t* status)
    : CUsbDescriptor(10, kUsbDescriptorDeviceQualifier, status) {
  if (*status != 0) return;
  // The USB version in binary-coded decimal, 2.00.
  SetWord(2, 0x0200);
}
