// CUsbEndpoint.h - the abstract USB endpoint and the endpoint object that a
// controller creates.
//
// An endpoint belongs to (configuration value, interface number, alternate
// setting), has an address (bit 7 set for IN endpoints, USB 2.0 §9.6.6) and
// a kind (0 control, 1 bulk-IN, 2 bulk-OUT, 3 interrupt-IN). Transfers work
// on chains of message chunks and end with a report to the endpoint's
// observer. The transfer state word (0 idle) is kept atomic because the
// engine's threads read it while the "USB Interrupt Handler" thread may
// service the endpoint.
//
// Every operation takes the engine status word last and does nothing when it
// is already set, except where a derived class says otherwise (AbortTransfer,
// Disable).
//
// Context: the "USB Interrupt Handler" thread, or an engine thread that has
// stopped event dispatching (CUsbController). Depends on: CMessageChunk,
// CUsbEventObservers, UsbStatus.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/core/CMessageChunk.h"
#include "engine/usb/stack/CUsbEventObservers.h"
#include "engine/usb/stack/UsbStatus.h"

// Endpoint kinds.
inline constexpr uint32_t kUsbEndpointControl = 0;
inline constexpr uint32_t kUsbEndpointBulkIn = 1;
inline constexpr uint32_t kUsbEndpointBulkOut = 2;
inline constexpr uint32_t kUsbEndpointInterruptIn = 3;

// Bus speeds.
inline constexpr uint32_t kUsbFullSpeed = 2;
inline constexpr uint32_t kUsbHighSpeed = 3;

// Transfer results reported to the observer.
inline constexpr uint32_t kUsbResultNone = 0;
inline constexpr uint32_t kUsbResultCompleted = 1;
inline constexpr uint32_t kUsbResultShortPacket = 2;
inline constexpr uint32_t kUsbResultAborted = 3;
inline constexpr uint32_t kUsbResultNewSetup = 4;

// Bits of the transfer state word.
inline constexpr uint32_t kUsbStateActive = 0x8000;       // packets still to move
inline constexpr uint32_t kUsbStateFinished = 0x4000;     // finished, report pending
inline constexpr uint32_t kUsbStateStatusStage = 0x2000;  // control data queued, status awaited
inline constexpr uint32_t kUsbStateReceive = 0x0800;
inline constexpr uint32_t kUsbStateTransmit = 0x0400;
inline constexpr uint32_t kUsbStateEndedNormally = 0x0080;
inline constexpr uint32_t kUsbStateEndedShort = 0x0040;
inline constexpr uint32_t kUsbStateEndedBySetup = 0x0020;
inline constexpr uint32_t kUsbStateEndedFull = 0x0010;

// Result code of a state word: 0x80 completed, else 0x40 short, else 0x20
// new SETUP, else none.
inline constexpr uint32_t UsbResultFromState(uint32_t state) {
  return (state & kUsbStateEndedNormally) != 0  ? kUsbResultCompleted
         : (state & kUsbStateEndedShort) != 0   ? kUsbResultShortPacket
         : (state & kUsbStateEndedBySetup) != 0 ? kUsbResultNewSetup
                                                : kUsbResultNone;
}

class CUsbEndpoint {
 public:
  // Stores the fields; for kinds 1 and 3 (when the status is clear) the
  // address gets the IN direction bit.
  CUsbEndpoint(uint8_t configuration, uint8_t interfaceNumber, uint8_t alternate, uint8_t address,
               uint32_t kind, CUsbEndpointEventObserver* observer, uint32_t* status);
  virtual ~CUsbEndpoint() = default;
  CUsbEndpoint(const CUsbEndpoint&) = delete;
  CUsbEndpoint& operator=(const CUsbEndpoint&) = delete;

  virtual uint16_t GetMaxPacketSize(uint32_t speed) const = 0;
  virtual void SetMaxPacketSize(uint16_t size, uint32_t speed, uint32_t* status);
  virtual uint8_t GetInterval(uint32_t speed) const = 0;
  virtual void SetInterval(uint8_t interval, uint32_t speed, uint32_t* status);
  // Announces the chain later receptions (transmissions) will use.
  virtual void RegisterReceiveBuffer(CMessageChunk* chain, uint32_t* status);
  virtual void StartReceive(CMessageChunk* chain, uint32_t* status);
  virtual void RegisterTransmitBuffer(CMessageChunk* chain, uint32_t* status);
  virtual void StartTransmit(CMessageChunk* chain, uint32_t* status);
  // Ends the transfer in progress without a report; `count` gets the bytes
  // moved so far.
  virtual void AbortTransfer(uint32_t* count, uint32_t* status) = 0;
  virtual bool IsFifoEmpty() = 0;
  virtual void FlushFifo(uint32_t* status) = 0;
  virtual void CompleteStatusStage(uint32_t* status);
  // Halt on behalf of the interface class (the host cannot clear it).
  virtual void Halt(uint32_t* status) = 0;
  virtual void ClearHalt(uint32_t* status) = 0;

  uint8_t GetConfigurationValue() const { return m_configuration; }
  uint8_t GetInterfaceNumber() const { return m_interface; }
  uint8_t GetAlternateSetting() const { return m_alternate; }
  uint8_t GetAddress() const { return m_address; }
  uint32_t GetKind() const { return m_kind; }
  CUsbEndpointEventObserver* GetObserver() const { return m_observer; }
  uint32_t GetState() const { return m_state.load(std::memory_order_acquire); }
  void SetState(uint32_t state) { m_state.store(state, std::memory_order_release); }

 private:
  uint8_t m_configuration;
  uint8_t m_interface;
  uint8_t m_alternate;
  uint8_t m_address;
  uint32_t m_kind;
  CUsbEndpointEventObserver* m_observer;
  std::atomic<uint32_t> m_state{0};
};

// An endpoint object created by a controller: enabled and disabled as
// configurations change, stalled by the host's requests, serviced by the
// controller's thread-level pass.
class CUsbControllerEndpoint : public CUsbEndpoint {
 public:
  using CUsbEndpoint::CUsbEndpoint;

  virtual void Enable(uint32_t* status) = 0;
  virtual void Disable(uint32_t* status) = 0;
  // An endpoint of a non-zero alternate setting of the new configuration.
  virtual void PrepareAlternate(uint32_t* status) = 0;
  // The host's halt (SET_FEATURE ENDPOINT_HALT, USB 2.0 §9.4.9).
  virtual void SetStall(uint32_t* status) = 0;
  virtual bool IsStalled(uint32_t* status);
  virtual void ClearStall(uint32_t* status) = 0;
  virtual bool ReservedQuery() = 0;
  virtual bool HasPendingInterrupt() = 0;
  virtual void ServiceInterrupt(uint32_t* status) = 0;
};
