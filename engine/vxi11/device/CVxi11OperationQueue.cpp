// CVxi11OperationQueue.cpp - turn order and aborts of the link operations of
// a VXI-11 interface.
//
// Context: see the header. Depends on: CPriorityList, CVxi11LockQueue,
// CVxi11EventDispatcherGate, CVxi11IoEvent.
#include "engine/vxi11/device/CVxi11OperationQueue.h"

#include "engine/core/MxDeviceStatus.h"
#include "engine/os/OSStatus.h"
#include "engine/vxi11/device/CVxi11EventDispatcherGate.h"
#include "engine/vxi11/device/CVxi11IoEvent.h"
#include "engine/vxi11/device/CVxi11LockQueue.h"
#include "engine/vxi11/device/CVxi11OperationGuard.h"
#include "engine/vxi11/device/Vxi11DeviceStatus.h"

// The queue keeps only references, so the three objects must outlive it. It starts disabled:
// Register refuses operations until Enable is called.
CVxi11OperationQueue::CVxi11OperationQueue(CVxi11LockQueue& lockQueue,
                                           CVxi11EventDispatcherGate& gate, CVxi11IoEvent& ioEvent)
    : m_lockQueue(lockQueue), m_gate(gate), m_ioEvent(ioEvent) {
  m_mutex.Initialize();
}

CVxi11OperationQueue::~CVxi11OperationQueue() { m_mutex.Destroy(); }

// The list links the caller's own entry, which must stay in place until Unregister or Disable
// unlinks it. A refused entry stays unlinked, so its later Unregister does nothing.
void CVxi11OperationQueue::Register(SVxi11OperationEntry* entry, uint32_t lid, uint32_t* status) {
  if (*status != 0) return;
  COSMutexHold hold(m_mutex);
  if (!m_enabled) {
    *status = kVxi11Aborted;
    return;
  }
  entry->lid = lid;
  entry->priority = kPriorityRegistered;
  entry->aborted.store(false);
  entry->waiting = false;
  entry->linked = true;
  m_list.Append(entry);
}

void CVxi11OperationQueue::Promote(SVxi11OperationEntry* entry) {
  COSMutexHold hold(m_mutex);
  // Disable may have emptied the list since Register. With B, then C registered at 0, promoting C
  // gives the order C, B.
  if (entry->linked) m_list.UpdatePriority(entry, kPriorityAdmitted);
}

void CVxi11OperationQueue::WaitTurn(SVxi11OperationEntry* entry, uint32_t timeout,
                                    uint32_t* status) {
  if (*status != 0) return;
  m_mutex.Hold();
  // Checked before the head test, so that an aborted operation does not run even when its turn has
  // come.
  if (!m_enabled || !entry->linked || entry->aborted.load()) {
    *status = kVxi11Aborted;
  } else if (m_list.Head() == entry) {
    // Its turn.
  } else if (timeout == 0) {
    *status = kVxi11IoTimeout;
  } else {
    if (entry->semaphore.InitializationFailed()) entry->semaphore.Initialize(0, 1);
    if (entry->semaphore.InitializationFailed()) {
      *status = kMxNoMemory;
      m_mutex.Unlock();
      return;
    }
    // Set under the mutex, so a post that comes between the unlock and the wait stays in the
    // semaphore and is not lost.
    entry->waiting = true;
    m_mutex.Unlock();
    CVxi11OperationGuard::GiveHeldWakes();  // before the thread blocks
    uint32_t waitStatus = 0;
    entry->semaphore.Wait(timeout, &waitStatus);
    m_mutex.Hold();
    entry->waiting = false;
    // The list decides, not the wait's result: an entry that became the head just as its time ran
    // out still gets its turn.
    if (!m_enabled || !entry->linked || entry->aborted.load()) {
      *status = kVxi11Aborted;
    } else if (m_list.Head() != entry) {
      *status = waitStatus == kOSStatusTimeout ? kVxi11IoTimeout : kMxDriverFault;
    }
  }
  m_mutex.Unlock();
}

void CVxi11OperationQueue::Unregister(SVxi11OperationEntry* entry) {
  COSMutexHold hold(m_mutex);
  if (!entry->linked) return;
  m_list.Remove(entry);
  entry->linked = false;
  SVxi11OperationEntry* head = m_list.Head();
  // A head that is not waiting needs no post, as WaitTurn finds it at the front without blocking.
  if (head != nullptr && head->waiting) head->semaphore.Post();
}

// The mark comes first: a wait that is about to begin sees it (each wait
// reads the mark in the section that queues it), one that has begun is woken.
void CVxi11OperationQueue::Abort(uint32_t lid) {
  COSMutexHold hold(m_mutex);
  SVxi11OperationEntry* entry =
      m_list.Find([lid](const SVxi11OperationEntry& e) { return e.lid == lid; });
  if (entry != nullptr) entry->aborted.store(true);
  // Kicked even without an entry: a device_lock waits in the lock queue without registering here.
  m_lockQueue.Kick(lid);
  if (entry == nullptr) return;
  m_gate.WakeAborted(lid);
  m_ioEvent.Abort(lid);
  if (entry->waiting) entry->semaphore.Post();
}

void CVxi11OperationQueue::Enable() {
  COSMutexHold hold(m_mutex);
  m_enabled = true;
}

void CVxi11OperationQueue::Disable() {
  COSMutexHold hold(m_mutex);
  m_enabled = false;
  for (SVxi11OperationEntry* at = m_list.Head(); at != nullptr;) {
    // Read first, because the link is cleared below. A woken thread needs the mutex to go on, so
    // its entry outlives this pass.
    SVxi11OperationEntry* next = at->next;
    at->linked = false;
    at->next = nullptr;
    if (at->waiting) at->semaphore.Post();
    at = next;
  }
  m_list.Clear();
}

uint32_t CVxi11OperationQueue::GetCount() {
  COSMutexHold hold(m_mutex);
  uint32_t count = 0;
  for (SVxi11OperationEntry* at = m_list.Head(); at != nullptr; at = at->next) ++count;
  return count;
}
