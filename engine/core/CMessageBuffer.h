// CMessageBuffer.h - a device's input or output message buffer over
// application memory, handed to the transport chunk by chunk.
//
// The transport works either straight on the application's memory (wrapped
// in the wrapper chunk) or on a chunk of the engine's own of the size the
// transport prefers (the owned chunk, allocated when the interface opens). A
// response no longer than the owned chunk travels from a copy; a longer one
// is sent from the application's memory. Input lands in the owned chunk when
// the application's buffer fits, and is copied back on Release.
//
// Context: the owning device's serialisation. Depends on: CMessageChunk,
// MxDeviceStatus.
// Limits: the transferred count never exceeds the total length.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/core/CMessageChunk.h"

class CMessageBuffer {
 public:
  enum eKind : uint32_t { kInput = 1, kOutput = 2 };

  explicit CMessageBuffer(eKind kind);
  ~CMessageBuffer() = default;
  CMessageBuffer(const CMessageBuffer&) = delete;
  CMessageBuffer& operator=(const CMessageBuffer&) = delete;

  bool InitializationFailed() const { return m_initFailed != 0; }

  // Creates (or replaces) the owned chunk of the transport's preferred size.
  void AllocateChunk(uint32_t size, uint32_t* status);
  // Installs application memory: `length` is the buffer's size for input,
  // the response's length for output.
  void Install(void* data, uint32_t length, bool end, uint32_t* status);
  // Hands the memory back, copying received bytes out of the owned chunk first.
  void Release();
  // Clears the installation without copying anything.
  void Drop();
  // Starts the installed transfer again from count 0 without END (device clear).
  void Restart();

  eKind GetKind() const { return m_kind; }
  bool IsInstalled() const { return m_current != nullptr; }
  CMessageChunk* GetCurrentChunk() const { return m_current; }
  CMessageChunk* GetOwnedChunk() const { return m_owned.get(); }
  CMessageChunk* GetWrapperChunk() const { return m_wrapper.get(); }
  uint32_t GetOwnedChunkSize() const { return m_ownedSize; }
  void* GetApplicationData() const { return m_applicationData; }
  bool HasEnd() const { return m_end; }
  void SetEnd(bool end) { m_end = end; }
  // The controller whose input completed the buffer (the transport's
  // InputOrigin; 0 where the transport has one controller).
  uint32_t GetOrigin() const { return m_origin.load(); }
  void SetOrigin(uint32_t origin) { m_origin.store(origin); }
  uint32_t GetTotalLength() const { return m_totalLength; }
  uint32_t GetTransferred() const { return m_transferred; }
  // Adds transferred bytes (clipped to the total length).
  void AddTransferred(uint32_t count);
  // Everything was transferred.
  bool IsComplete() const { return m_transferred >= m_totalLength; }

 private:
  // Clears the installation; `copyInput` copies received bytes back first.
  void Uninstall(bool copyInput);

  uint8_t m_initFailed = 1;
  eKind m_kind;
  CMessageChunk* m_current = nullptr;
  std::unique_ptr<CMessageChunk> m_owned;
  uint32_t m_ownedSize = 0;
  std::unique_ptr<CMessageChunk> m_wrapper;
  void* m_applicationData = nullptr;
  bool m_end = false;
  std::atomic<uint32_t> m_origin{0};
  uint32_t m_totalLength = 0;
  uint32_t m_transferred = 0;
};
