// CEventObserver.cpp - the event observer thread of an interface object.
//
// Context: owner thread (start, stop, destruction); Body in the "MX-Device"
// thread. Depends on: COSThread, CFunctionCallInterface, MxDeviceStatus.
#include "engine/core/CEventObserver.h"

#include "engine/core/CFunctionCallInterface.h"
#include "engine/core/MxDeviceStatus.h"
#include "platform/kernel.h"

CEventObserver::CEventObserver(CFunctionCallInterface* owner) : m_owner(owner) {}

// Stops the loop before the thread object goes (never joins a thread that was
// not told to stop).
CEventObserver::~CEventObserver() {
  if (m_started.load() && !IsOwnThread()) Stop();
}

// Starts the thread at its working priority.
void CEventObserver::StartDispatching(uint32_t* status) {
  if (*status != 0) return;
  uint32_t osStatus = 0;
  Start(kPriority, &osStatus);
  if (osStatus != 0) {
    *status = kMxDriverFault;
    return;
  }
  m_started.store(true);
}

// Ends the loop: stop byte, aborted wait, then join unless called from the thread itself.
void CEventObserver::Stop() {
  m_stop.store(true);
  uint32_t status = 0;
  m_owner->AbortWaitForEvent(&status);
  COSThread::Stop();
}

// Waits for events and dispatches them until told to stop.
void CEventObserver::Body() {
  // Told apart from the transports' "MX-Device" threads in the OS's list.
  plat::thread_set_os_name("MX-Device event");
  SetState(1);
  SignalStarted();
  while (!m_stop.load()) {
    SMxDeviceEvent record;
    uint32_t status = 0;
    m_owner->WaitForEvent(true, &record, &status);
    if (status == 0) {
      if (m_stop.load()) break;
      m_owner->DispatchEvent(&record, &status);
    } else if (status != kMxEventWaitAborted) {
      // The device is gone (or its lock broke): nothing can arrive any more.
      break;
    }
  }
}
