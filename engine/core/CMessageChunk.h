// CMessageChunk.h - a byte area seen through a descriptor, with a transfer
// window: the unit in which message buffers are handed to the transports.
//
// A chunk either owns its bytes (allocated at construction) or wraps memory
// of others (the application's buffer). The window [first, one-past-last)
// is the part the next transfer may use. For the USB endpoints a chunk also
// carries a cursor (the position a FIFO transfer has reached inside the
// window) and a link to the next chunk of a chain; the engine core leaves
// both alone.
//
// Context: the device's serialisation (application operations under the
// device mutex, bus operations while the transport is not held). Depends on:
// MxDeviceStatus.
// Limits: sizes and offsets are 32-bit; every scan is bounded by the
// descriptor's length.
#pragma once

#include <cstdint>
#include <memory>

// An object that a chunk deletes with itself (set by users of the chunk).
class CMessageChunkAttachment {
 public:
  virtual ~CMessageChunkAttachment() = default;
};

class CMessageChunk {
 public:
  // The pair through which users address the bytes.
  struct SDescriptor {
    unsigned char* data = nullptr;
    uint32_t length = 0;
  };

  // A chunk of `size` bytes of its own, window [0, size).
  explicit CMessageChunk(uint32_t size);
  // An empty chunk (descriptor {null, 0}), ready to wrap memory.
  CMessageChunk();
  ~CMessageChunk();
  CMessageChunk(const CMessageChunk&) = delete;
  CMessageChunk& operator=(const CMessageChunk&) = delete;

  bool InitializationFailed() const { return m_initFailed != 0; }

  // Wraps memory of others: descriptor {data, length}, size = length, window
  // [0, 0), cursor 0, user word 0.
  void Wrap(void* data, uint32_t length, uint32_t* status);
  // Forgets wrapped memory: descriptor {null, 0}, size 0, window [0, 0).
  void Unwrap();

  // Searches bytes [from, from + count) of the data for `byte`; on a match
  // stores its offset relative to `from` and returns true. The scan never
  // passes the end of the data.
  bool FindByte(unsigned char byte, uint32_t from, uint32_t count, uint32_t* offset) const;

  unsigned char* GetData() const { return m_descriptor.data; }
  uint32_t GetLength() const { return m_descriptor.length; }
  uint32_t GetSize() const { return m_size; }
  bool OwnsData() const { return m_ownedData != nullptr; }
  bool WrapsExternal() const { return m_wrapsExternal != 0; }

  // Transfer window: first position and one-past-last position (clipped to the length).
  uint32_t GetWindowStart() const { return m_windowStart; }
  uint32_t GetWindowEnd() const { return m_windowEnd; }
  uint32_t GetWindowLength() const { return m_windowEnd - m_windowStart; }
  void SetWindow(uint32_t start, uint32_t end);
  unsigned char* GetWindowData() const { return m_descriptor.data + m_windowStart; }

  // Position reached inside the window by a transfer (USB FIFO work).
  uint32_t GetCursor() const { return m_cursor; }
  void SetCursor(uint32_t cursor) { m_cursor = cursor; }
  // Next chunk of a chain (USB transfers), or null.
  CMessageChunk* GetNext() const { return m_next; }
  void SetNext(CMessageChunk* next) { m_next = next; }

  uint32_t GetUserWord() const { return m_userWord; }
  void SetUserWord(uint32_t value) { m_userWord = value; }
  // Hands an object to the chunk, which deletes it with itself (a previous one is deleted now).
  void SetAttachedObject(CMessageChunkAttachment* object);
  CMessageChunkAttachment* GetAttachedObject() const { return m_attached; }

 private:
  uint8_t m_initFailed = 1;
  uint32_t m_size = 0;
  std::unique_ptr<unsigned char[]> m_ownedData;
  uint8_t m_wrapsExternal = 0;
  SDescriptor m_descriptor;
  CMessageChunkAttachment* m_attached = nullptr;
  uint32_t m_windowStart = 0;
  uint32_t m_windowEnd = 0;
  uint32_t m_userWord = 0;
  uint32_t m_cursor = 0;
  CMessageChunk* m_next = nullptr;
};
