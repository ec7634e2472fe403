// AcqMailboxMessages.h - the two fixed records that other threads post to the
// acquisition thread through its mailboxes, and their byte layout.
//
//   AbortMsg (8 bytes)   code, completion semaphore handle
//   PipeMsg (16 bytes)   kind, completion semaphore handle, two words of 0
//
// The records keep their fixed sizes: where a semaphore is named, the word
// holds a 32-bit handle of CSemaphoreTable (0 = none), never a pointer. In
// the pipe every word is stored little-endian by the codec below (one helper
// pair for the rule); a record is never copied onto the pipe as raw memory.
//
// Context: any thread (plain values).
// Depends on: nothing but the standard library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/byte_order.h"

namespace NV3318 {

// An abort request (code 0) or an error code to end the running flow with.
struct AbortMsg {
  uint32_t code = 0;
  uint32_t completion = 0;  // CSemaphoreTable handle, posted when handled; 0 = none
};

// Kinds of PipeMsg.
enum ePipeMsgKind : uint32_t {
  kPipeMsgInitiate = 1,
  kPipeMsgBusTrigger = 2,
};

// A request to the acquisition thread.
struct PipeMsg {
  uint32_t kind = 0;
  uint32_t completion = 0;  // CSemaphoreTable handle, posted by the reader; 0 = none
  uint32_t word8 = 0;       // 0 in every message written
  uint32_t word12 = 0;      // 0 in every message written
};

// The abort code that ends the running flow because the NMR path broke.
constexpr uint32_t kAbortCodeNMRPathBroken = 50;

// The little-endian word rule of the mailbox records.
inline void StoreMailboxWord(uint8_t* bytes, uint32_t value) { plat::store_le32(bytes, value); }
inline uint32_t LoadMailboxWord(const uint8_t* bytes) { return plat::load_le32(bytes); }

// How a record type travels through a mailbox: its size in the pipe and its
// codec. Specialised for each record; CMailBox uses nothing else.
template <class Message>
struct sMailboxRecord;

template <>
struct sMailboxRecord<AbortMsg> {
  static constexpr size_t kBytes = 8;
  static void Encode(const AbortMsg& message, uint8_t* bytes) {
    StoreMailboxWord(bytes, message.code);
    StoreMailboxWord(bytes + 4, message.completion);
  }
  static AbortMsg Decode(const uint8_t* bytes) {
    return AbortMsg{LoadMailboxWord(bytes), LoadMailboxWord(bytes + 4)};
  }
};

template <>
struct sMailboxRecord<PipeMsg> {
  static constexpr size_t kBytes = 16;
  static void Encode(const PipeMsg& message, uint8_t* bytes) {
    StoreMailboxWord(bytes, message.kind);
    StoreMailboxWord(bytes + 4, message.completion);
    StoreMailboxWord(bytes + 8, message.word8);
    StoreMailboxWord(bytes + 12, message.word12);
  }
  static PipeMsg Decode(const uint8_t* bytes) {
    return PipeMsg{LoadMailboxWord(bytes), LoadMailboxWord(bytes + 4), LoadMailboxWord(bytes + 8),
                   LoadMailboxWord(bytes + 12)};
  }
};

static_assert(sizeof(AbortMsg) == sMailboxRecord<AbortMsg>::kBytes);
static_assert(sizeof(PipeMsg) == sMailboxRecord<PipeMsg>::kBytes);

}  // namespace NV3318
