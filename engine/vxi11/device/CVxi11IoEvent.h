// CVxi11IoEvent.h - the one place where the running link operation of a
// VXI-11 interface waits for the engine: a receive target (device_write), a
// response piece (device_read), the status byte (device_readstb) or the end
// of a device clear.
//
// The waiting operation names the event it waits for; the engine's call that
// delivers it (through the interface's ReceiveInput, SendOutput,
// SetStatusByteResponse or ReadyForInput) posts the event, which wakes the
// operation only when it is the awaited one; an event nobody awaits is not
// remembered (the operation looks for what it needs before it waits). While
// it waits, the operation gives the gate back to the engine, and takes it
// again before it returns; an event delivered while the engine holds the
// gate wakes the operation when the last hold ends (the gate keeps the wake),
// not before, when it could only wait for the gate again.
//
// Context: Wait in the running operation's connection thread; Post from the
// engine's threads (or synchronously from the operation's own bus-side
// call); Abort from the abort channel's thread; Enable and Disable from the
// interface's Open and Close.
// Depends on: COSMutex, COSSemaphore, CVxi11EventDispatcherGate,
// CVxi11OperationGuard (budget and gate of the operation), Vxi11DeviceStatus.
// Limits: one waiting operation at a time (the operation queue runs one).
#pragma once

#include <cstdint>

#include "engine/os/COSMutex.h"
#include "engine/os/COSSemaphore.h"

class CVxi11EventDispatcherGate;
class CVxi11OperationGuard;

class CVxi11IoEvent {
 public:
  enum eCode : uint32_t {
    kNone = 0,
    kReadyForInput = 1,
    kReceiveTarget = 2,
    kOutputPiece = 3,
    kStatusByte = 4,
  };

  CVxi11IoEvent();
  ~CVxi11IoEvent();
  CVxi11IoEvent(const CVxi11IoEvent&) = delete;
  CVxi11IoEvent& operator=(const CVxi11IoEvent&) = delete;

  bool InitializationFailed() const {
    return m_mutex.InitializationFailed() || m_semaphore.InitializationFailed();
  }

  // Waits for `code` within the guard's remaining budget, outside the gate.
  // Status 0 when the event came and the gate was entered again; kVxi11IoTimeout
  // when the budget ran out first; kVxi11Aborted after device_abort or closing;
  // the gate's status when the event came but the gate could not be entered
  // within what was left; kMxDriverFault when the wait was broken.
  void Wait(uint32_t lid, uint32_t code, CVxi11OperationGuard* guard, uint32_t* status);

  // Delivers `code`: true when an operation was waiting for it.
  bool Post(uint32_t code);

  // device_abort: ends the wait of `lid`'s operation with kVxi11Aborted.
  void Abort(uint32_t lid);

  void Enable();
  void Disable();

  // The link whose operation waits, 0 when none (diagnostics, tests).
  uint32_t GetAwaitedLink();

 private:
  COSMutex m_mutex;
  COSSemaphore m_semaphore;
  uint32_t m_awaitedLid = 0;
  uint32_t m_awaitedCode = kNone;
  // The gate of the waiting operation: its post waits for the engine's holds.
  CVxi11EventDispatcherGate* m_gate = nullptr;
  bool m_enabled = false;
  bool m_arrived = false;
  bool m_aborted = false;
};
