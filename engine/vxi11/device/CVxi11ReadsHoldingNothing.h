// CVxi11ReadsHoldingNothing.h - the device_reads of one VXI-11 interface
// that hold nothing: reads of a link with no message of its own in the
// device, while another link's is. Such a read takes nothing and delays
// nobody: it waits out its io_timeout outside the order of operations and
// the lock queue, and ends with kVxi11IoTimeout, or kVxi11Aborted when
// device_abort marks it or the interface closes. Its connection's call only
// waits meanwhile (Vxi11CallWait.h): the connection cap may take it.
//
// A read enters before it leaves its admission, so that device_abort, which
// marks the admission first and then the reads here, finds it in one place
// or the other.
//
// Context: connection threads (Enter, Wait), the abort channel's thread
// (Abort), the interface's Open and Close (Enable, Disable).
// Depends on: COSMutex, COSSemaphore, COSClock, Vxi11CallWait,
// Vxi11DeviceStatus.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/os/COSMutex.h"
#include "engine/os/COSSemaphore.h"

class CVxi11ReadsHoldingNothing {
 public:
  // One waiting read, in the read's own frame.
  struct SEntry {
    uint32_t lid = 0;
    std::atomic<bool> aborted{false};
    bool closed = false;
    COSSemaphore semaphore;
    SEntry* next = nullptr;
  };

  CVxi11ReadsHoldingNothing();
  ~CVxi11ReadsHoldingNothing();
  CVxi11ReadsHoldingNothing(const CVxi11ReadsHoldingNothing&) = delete;
  CVxi11ReadsHoldingNothing& operator=(const CVxi11ReadsHoldingNothing&) = delete;

  bool InitializationFailed() const { return m_mutex.InitializationFailed(); }

  // Enters the read of `lid` (kVxi11Aborted while disabled, kMxNoMemory).
  void Enter(SEntry* entry, uint32_t lid, uint32_t* status);
  // Waits up to `timeout` ms (0xFFFFFFFF: for ever) and leaves:
  // kVxi11IoTimeout, or kVxi11Aborted when marked (also before the wait) or
  // closed.
  void Wait(SEntry* entry, uint32_t timeout, uint32_t* status);
  // device_abort for `lid`: marks and wakes its reads.
  void Abort(uint32_t lid);

  // The interface opens / closes; Disable wakes every read (kVxi11Aborted).
  void Enable();
  void Disable();

  // Reads waiting (diagnostics, tests).
  uint32_t GetCount();

 private:
  void Leave(SEntry* entry);

  COSMutex m_mutex;
  bool m_enabled = false;
  SEntry* m_head = nullptr;
};
