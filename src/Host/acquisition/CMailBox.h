// CMailBox.h - a pipe device that carries fixed records of one message type
// (AbortMsg or PipeMsg) from other threads to the acquisition thread.
//
// Writers post whole records; the one reader (the acquisition thread) takes
// whole records. The pipe is a byte stream that blocks a writer while it is
// full, so the record boundaries are kept here:
//   * writers of one mailbox are serialised by the mailbox's writer lock, so
//     two writers that both wait for room never interleave their bytes;
//   * a write or read broken by a thread release after a part of the record
//     moved is completed before the call returns (the release is handed on
//     to the thread's next wait), so the stream never holds a partial
//     record; one broken before any byte moved gives up.
// A writer blocks while the pipe is full (256 bytes: 32 abort messages or
// 16 messages wait unread).
//
// Context: Post from any thread; Take and Discard from the reading thread.
// Depends on: CRegistrableObject, AcqMailboxMessages.h (record codecs),
// platform/devices.h, platform/kernel.h.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "Host/acquisition/AcqMailboxMessages.h"
#include "Host/acquisition/CRegistrableObject.h"
#include "board/board_pipe.h"
#include "platform/devices.h"
#include "platform/kernel.h"
#include "platform/lock_hold.h"

namespace NV3318 {

template <class Message>
class CMailBox : public CRegistrableObject {
 public:
  using Record = sMailboxRecord<Message>;
  static constexpr size_t kRecordBytes = Record::kBytes;

  explicit CMailBox(const char* devicePath) : CRegistrableObject(devicePath) {}

  // Write one whole record; false when the mailbox is not open.
  bool Post(const Message& message) {
    if (!m_openSucceeded) return false;
    uint8_t bytes[kRecordBytes];
    Record::Encode(message, bytes);
    plat::ScopedHold<plat::Mutex> hold(m_writerLock);
    return Transfer(bytes, true);
  }

  // Read one whole record (waits until one is there); false when the
  // mailbox is not open or the device refused the read.
  bool Take(Message& message) {
    if (!m_openSucceeded) return false;
    uint8_t bytes[kRecordBytes];
    if (!Transfer(bytes, false)) return false;
    message = Record::Decode(bytes);
    return true;
  }

  // Drop every record the pipe holds.
  void Discard() {
    if (!m_openSucceeded) return;
    size_t length = 0;
    plat::dev_get_config(m_fd, kPipeEmptyKeys[0], nullptr, &length);
  }

 private:
  // Move the whole record. A transfer broken by a release before any byte
  // moved gives up (nothing of the record is in or out of the pipe); one
  // broken after a part moved is completed, so the stream stays whole.
  bool Transfer(uint8_t* bytes, bool write) {
    size_t done = 0;
    bool released = false;
    while (done < kRecordBytes) {
      const long moved = write ? plat::dev_write(m_fd, bytes + done, kRecordBytes - done)
                               : plat::dev_read(m_fd, bytes + done, kRecordBytes - done);
      if (moved > 0) {
        done += static_cast<size_t>(moved);
      } else if (moved < 0 && errno == EINTR) {
        released = true;
        if (done == 0) break;
      } else {
        break;  // refused by the device
      }
    }
    if (released) plat::thread_release(plat::thread_self());
    return done == kRecordBytes;
  }

  plat::Mutex m_writerLock;
};

}  // namespace NV3318
