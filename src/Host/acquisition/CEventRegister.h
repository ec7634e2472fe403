// CEventRegister.h - the one wait of the acquisition: for a message from
// another thread, the DSP's interrupt, an abort request or a time-out.
//
// The three event sources are the acquisition's own objects, built once in
// this order: the abort mailbox ("/dev/pipeHostAcqAbort", AbortMsg), the
// message mailbox ("/dev/pipeHostAcqMsg", PipeMsg) and the DSP interrupt
// ("/dev/dsp-int"). They live until program exit.
//
// WaitForEvent(sourceMask, timeoutMs, abortable):
//   sourceMask bit 0 (kSourceMessage): the message mailbox; bit 1
//   (kSourceDspInterrupt): the DSP interrupt; other bits are ignored, so 0
//   or 4 watch neither (an abortable sleep). abortable: the abort mailbox is
//   watched too. timeoutMs: negative waits without end; the time-out is
//   carried in 32 bits (a trigger timer of 40 s does not wrap).
//   Results: kEventMessage (0) a message waits in the message mailbox, not
//   read; kEventDspInterrupt (1) a DSP interrupt, already acknowledged to
//   the DSP; kEventTimeout (3).
//   Throws CAbortException for an abort request (code 0, with its
//   completion semaphore), CAcqError with the code for any other abort
//   code, CFatalAcqException when select fails. A wait that Destroy
//   releases to end the thread throws sAcqThreadStop, without an error
//   line.
// When several sources are ready at once the abort mailbox wins, then the
// DSP interrupt, then the message mailbox. A DSP interrupt that select
// reported together with a winning abort is acknowledged before the abort
// is thrown: the reply it announced belongs to the exchange being aborted,
// and the DSP's next reply (to ABORT) must not be taken for it.
//
// Context: the acquisition thread; the parser thread's own DSP exchanges
// wait on the DSP interrupt alone (never abortable), kept apart from the
// acquisition thread's by the DSP lock.
// Depends on: CMailBox, CDspIntr, CAcqException.h, dsp/CNV3318DSP.h,
// platform/devices.h.
#pragma once

#include <cstdint>
#include <vector>

#include "Host/acquisition/AcqMailboxMessages.h"
#include "Host/acquisition/CDspIntr.h"
#include "Host/acquisition/CMailBox.h"
#include "platform/kernel.h"

namespace NV3318 {

// The acquisition's event sources, in the order they are built.
struct sAcqEventSources {
  CMailBox<AbortMsg> abortMailBox{kPipeDeviceHostAcqAbort};
  CMailBox<PipeMsg> messageMailBox{kPipeDeviceHostAcqMsg};
  CDspIntr dspIntr;
};

// The sources, built on first use (the board's devices must be in the
// device table by then) and kept until program exit.
sAcqEventSources& AcqEventSources();

// Source mask bits of WaitForEvent.
constexpr uint8_t kSourceMessage = 1;
constexpr uint8_t kSourceDspInterrupt = 2;

// Results of WaitForEvent.
constexpr int32_t kEventMessage = 0;
constexpr int32_t kEventDspInterrupt = 1;
constexpr int32_t kEventTimeout = 3;

// Source line of the wait's fatal site in the location texts.
constexpr uint32_t kWaitForEventSelectLine = 369;

class CEventRegister {
 public:
  CEventRegister();
  ~CEventRegister() = default;
  CEventRegister(const CEventRegister&) = delete;
  CEventRegister& operator=(const CEventRegister&) = delete;

  // Add an object to watch (the registration order is the priority order).
  void Register(CRegistrableObject& object);

  static int32_t WaitForEvent(uint8_t sourceMask, int32_t timeoutMs, uint8_t abortable);

  // The select time-out in kernel ticks for a time-out in milliseconds:
  // rounded up, so that a short positive time-out still waits;
  // plat::kSelectForever for a negative one.
  static int64_t TimeoutTicks(int32_t timeoutMs);

 private:
  int32_t Wait(int32_t timeoutMs);

  plat::Mutex m_mutex;  // guards m_objects
  std::vector<CRegistrableObject*> m_objects;
};

}  // namespace NV3318
