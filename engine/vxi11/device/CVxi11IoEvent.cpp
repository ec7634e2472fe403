// CVxi11IoEvent.cpp - the running link operation's wait for the engine.
//
// Context: see the header. Depends on: COSMutex, COSSemaphore,
// CVxi11OperationGuard.
#include "engine/vxi11/device/CVxi11IoEvent.h"

#include "engine/core/MxDeviceStatus.h"
#include "engine/os/OSStatus.h"
#include "engine/vxi11/device/CVxi11EventDispatcherGate.h"
#include "engine/vxi11/device/CVxi11OperationGuard.h"
#include "engine/vxi11/device/Vxi11DeviceStatus.h"
#include "platform/kernel.h"

CVxi11IoEvent::CVxi11IoEvent() {
  m_mutex.Initialize();
  m_semaphore.Initialize(0, 1);
}

CVxi11IoEvent::~CVxi11IoEvent() {
  m_semaphore.Destroy();
  m_mutex.Destroy();
}

void CVxi11IoEvent::Wait(uint32_t lid, uint32_t code, CVxi11OperationGuard* guard,
                         uint32_t* status) {
  if (*status != 0) return;
  {
    COSMutexHold hold(m_mutex);
    if (!m_enabled) {
      *status = kVxi11Aborted;
      return;
    }
    if (m_awaitedLid != 0) {
      *status = kMxDriverFault;  // one waiting operation at a time
      return;
    }
    // The abort mark is read in the section that names the awaited link: an
    // abort either marked the operation before (seen here) or finds it
    // waiting.
    if (guard->IsAborted()) {
      *status = kVxi11Aborted;
      return;
    }
    m_awaitedLid = lid;
    m_awaitedCode = code;
    m_gate = &guard->GetGate();
    m_arrived = false;
    m_aborted = false;
  }
  // The engine delivers while the operation is outside the gate.
  guard->LeaveGate();
  CVxi11OperationGuard::GiveHeldWakes();
  guard->Account();
  uint32_t waitStatus = 0;
  m_semaphore.Wait(guard->GetRemaining(), &waitStatus);
  uint32_t gateStatus = 0;
  guard->EnterGate(&gateStatus);

  COSMutexHold hold(m_mutex);
  if (m_awaitedLid == lid) {
    m_awaitedLid = 0;
    m_awaitedCode = kNone;
  }
  CVxi11EventDispatcherGate* const gate = m_gate;
  m_gate = nullptr;
  if (waitStatus != 0 && m_arrived) {
    // Posted after the wait gave up: the post is taken back from the gate,
    // or consumed here when it was given already. Posts are made after the
    // poster let go of its lock, so one may still be on its way: it is
    // waited for (a thread release met on the way stays pending).
    if (gate == nullptr || !gate->TakeBackDeferredWake(&m_semaphore)) {
      bool released = false;
      for (;;) {
        uint32_t drain = 0;
        m_semaphore.Wait(kOSWaitForever, &drain);
        if (drain == 0) break;
        released = true;
      }
      if (released) plat::thread_release(plat::thread_self());
    }
    waitStatus = 0;
  }
  if (waitStatus == 0) {
    if (!m_enabled || m_aborted) {
      *status = kVxi11Aborted;
    } else if (gateStatus != 0) {
      *status = gateStatus;
    }
  } else {
    *status = waitStatus == kOSStatusTimeout ? kVxi11IoTimeout : kMxDriverFault;
  }
}

bool CVxi11IoEvent::Post(uint32_t code) {
  {
    COSMutexHold hold(m_mutex);
    if (!m_enabled || m_awaitedLid == 0 || m_awaitedCode != code) return false;
    m_arrived = true;
    m_awaitedLid = 0;
    m_awaitedCode = kNone;
    // Delivered under an engine hold: the operation wakes when the hold ends
    // and it can enter the gate again.
    if (m_gate != nullptr && m_gate->DeferWakeUntilReleased(&m_semaphore)) return true;
  }
  // Posted with the mutex free, which the woken operation takes next; an
  // operation that gave up meanwhile finds the event arrived and takes the
  // post (Wait).
  m_semaphore.Post();
  return true;
}

void CVxi11IoEvent::Abort(uint32_t lid) {
  COSMutexHold hold(m_mutex);
  if (lid == 0 || m_awaitedLid != lid) return;
  m_aborted = true;
  m_arrived = true;
  m_awaitedLid = 0;
  m_awaitedCode = kNone;
  m_semaphore.Post();
}

void CVxi11IoEvent::Enable() {
  COSMutexHold hold(m_mutex);
  m_enabled = true;
  m_awaitedLid = 0;
  m_awaitedCode = kNone;
  m_arrived = false;
  m_aborted = false;
  uint32_t drain = 0;
  while (drain == 0) m_semaphore.Wait(0, &drain);
}

void CVxi11IoEvent::Disable() {
  COSMutexHold hold(m_mutex);
  m_enabled = false;
  if (m_awaitedLid != 0) {
    m_awaitedLid = 0;
    m_awaitedCode = kNone;
    m_arrived = true;
    m_semaphore.Post();
  }
}

uint32_t CVxi11IoEvent::GetAwaitedLink() {
  COSMutexHold hold(m_mutex);
  return m_awaitedLid;
}
