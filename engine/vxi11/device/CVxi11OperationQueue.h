// CVxi11OperationQueue.h - the order in which the link operations of one
// VXI-11 interface run: one at a time, the head of a priority list.
//
// An operation registers on entry (priority 0), passes the device lock, is
// promoted (priority 1: it moves ahead of operations still waiting for the
// lock, behind those promoted before it) and waits for its turn; it
// unregisters when it ends, which wakes the next head. So an operation of the
// lock holder that arrives while another link waits for the lock runs before
// that link's operation.
//
// device_abort reaches the operation of a link wherever it waits: for the
// lock, its turn, the gate or an I/O event. The abort also marks the
// operation (its entry's abort mark): every later wait of that operation
// ends at once with kVxi11Aborted, so an abort that comes while the operation is
// between two waits is not lost. An operation that is copying is not
// interrupted.
//
// The entries live in the operations' own frames (CVxi11OperationGuard); a
// semaphore is created only for an entry that has to wait.
//
// Context: connection threads (Register ... Unregister), the abort channel's
// thread (Abort), the interface's Open and Close (Enable, Disable).
// Lock order: the queue's mutex, then the lock queue's, the gate's or the I/O
// event's (Abort only).
// Depends on: CPriorityList, CVxi11LockQueue, CVxi11EventDispatcherGate,
// CVxi11IoEvent, COSMutex, COSSemaphore, Vxi11DeviceStatus.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/os/COSMutex.h"
#include "engine/os/COSSemaphore.h"
#include "engine/vxi11/device/CPriorityList.h"

class CVxi11LockQueue;
class CVxi11EventDispatcherGate;
class CVxi11IoEvent;

// One registered operation.
struct SVxi11OperationEntry {
  uint32_t lid = 0;
  uint32_t priority = 0;  // 0 registered, 1 past the lock
  std::atomic<bool> aborted{false};
  bool waiting = false;
  bool linked = false;
  COSSemaphore semaphore;  // created by the first wait
  SVxi11OperationEntry* next = nullptr;
};

class CVxi11OperationQueue {
 public:
  static constexpr uint32_t kPriorityRegistered = 0;
  static constexpr uint32_t kPriorityAdmitted = 1;

  CVxi11OperationQueue(CVxi11LockQueue& lockQueue, CVxi11EventDispatcherGate& gate,
                       CVxi11IoEvent& ioEvent);
  ~CVxi11OperationQueue();
  CVxi11OperationQueue(const CVxi11OperationQueue&) = delete;
  CVxi11OperationQueue& operator=(const CVxi11OperationQueue&) = delete;

  bool InitializationFailed() const { return m_mutex.InitializationFailed(); }

  // Appends the operation of `lid` (kVxi11Aborted while disabled).
  void Register(SVxi11OperationEntry* entry, uint32_t lid, uint32_t* status);
  // The operation passed the lock.
  void Promote(SVxi11OperationEntry* entry);
  // Waits up to `timeout` ms until the entry is the head: 0, kVxi11IoTimeout,
  // kVxi11Aborted (aborted or disabled), kMxNoMemory, kMxDriverFault (the wait was broken).
  void WaitTurn(SVxi11OperationEntry* entry, uint32_t timeout, uint32_t* status);
  // Removes the entry; the new head, if it waits, is woken.
  void Unregister(SVxi11OperationEntry* entry);
  // device_abort for `lid`: kicks its lock wait, marks its operation and
  // ends its wait for the turn, the gate or an I/O event.
  void Abort(uint32_t lid);

  // The interface opens / closes; Disable wakes every waiting entry (kVxi11Aborted).
  void Enable();
  void Disable();

  // Registered operations (diagnostics, tests).
  uint32_t GetCount();

 private:
  CVxi11LockQueue& m_lockQueue;
  CVxi11EventDispatcherGate& m_gate;
  CVxi11IoEvent& m_ioEvent;
  COSMutex m_mutex;
  bool m_enabled = false;
  CPriorityList<SVxi11OperationEntry> m_list;
};
