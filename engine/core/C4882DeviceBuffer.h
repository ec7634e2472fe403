// C4882DeviceBuffer.h - a record of application memory handed to the engine:
// an input buffer to receive a program message into, or a response to send.
//
// The data area is 4-byte aligned; its size is 1 or a multiple of 4. Given
// data is used as is; without data the record allocates its own block.
//
// Context: the application's threads. Depends on: MxDeviceStatus.
#pragma once

#include <cstdint>

class C4882DeviceBuffer {
 public:
  // Uses `data` (4-byte aligned) of `size` bytes, or allocates `size` bytes when null.
  C4882DeviceBuffer(uint32_t size, void* data);
  ~C4882DeviceBuffer();
  C4882DeviceBuffer(const C4882DeviceBuffer&) = delete;
  C4882DeviceBuffer& operator=(const C4882DeviceBuffer&) = delete;

  bool IsValid() const { return m_valid != 0; }
  // 0, or the code that made the record invalid (kMxBufferNotAligned, kMxBufferSizeInvalid,
  // kMxNoMemory).
  uint32_t GetStatus() const { return m_status; }
  unsigned char* GetData() const { return m_data; }
  uint32_t GetSize() const { return m_size; }
  // Bytes in use: the received count after input, the response length before output.
  uint32_t GetLength() const { return m_length; }
  void SetLength(uint32_t length) { m_length = length; }
  // After input: the controller that sent it (0 where the transport has one).
  uint32_t GetOrigin() const { return m_origin; }
  void SetOrigin(uint32_t origin) { m_origin = origin; }

 private:
  uint8_t m_valid = 0;
  uint32_t m_status = 0;
  unsigned char* m_data = nullptr;
  uint32_t m_size = 0;
  uint32_t m_length = 0;
  uint32_t m_origin = 0;
  void* m_ownedBlock = nullptr;
};
