// CStatusByteStateMachine.h - the device's status byte for serial polls
// (IEEE 488.2 §11.2), answered either by the machine from the stored byte or
// by the application through its status-byte callback; and the observer
// interfaces of the status-byte and service-request machines.
//
// Context: the owning physical interface's callers (application operations
// under the device mutex, bus operations while the transport is not held).
// Depends on: MxDeviceStatus.
// Limits: one pending requester at a time.
#pragma once

#include <cstdint>

// Told when the application must supply the status byte (the physical interface).
class CStatusByteStateMachineEventObserver {
 public:
  virtual ~CStatusByteStateMachineEventObserver() = default;
  virtual void StatusByteRequested(uint32_t* status) = 0;
};

// Receives the status byte it asked for (the service-request machine).
class CStatusByteEventObserver {
 public:
  virtual ~CStatusByteEventObserver() = default;
  virtual void StatusByteChanged(uint8_t statusByte, uint32_t* status) = 0;
};

// Asserts and withdraws the service request and answers polls (the transport's interface).
class CServiceRequestStateMachineEventObserver {
 public:
  virtual ~CServiceRequestStateMachineEventObserver() = default;
  virtual void AssertServiceRequest(uint32_t* status) = 0;
  virtual void ClearServiceRequest(uint32_t* status) = 0;
  virtual void SetStatusByteResponse(uint8_t statusByte, uint32_t* status) = 0;
};

class CStatusByteStateMachine {
 public:
  static constexpr uint8_t kRqsBit = 0x40;

  explicit CStatusByteStateMachine(CStatusByteStateMachineEventObserver* observer);

  // The application answers polls from now on.
  void EnableApplicationResponse(uint32_t* status);
  // The machine answers; a pending requester gets the stored byte now.
  void DisableApplicationResponse(uint32_t* status);
  // Stores the byte (bit 6 cleared); answers a pending requester when the application answers.
  void SetStatusByte(uint8_t statusByte, uint32_t* status);
  // Asks for the byte: answered at once, or after the application supplied it.
  void RequestStatusByte(CStatusByteEventObserver* requester, uint32_t* status);
  // Forgets the pending requester.
  void CancelRequest(uint32_t* status);

  uint8_t GetStatusByte() const { return m_statusByte; }
  bool IsApplicationResponse() const { return m_applicationAnswers != 0; }
  bool HasPendingRequest() const { return m_pending != nullptr; }

 private:
  CStatusByteStateMachineEventObserver* m_observer;
  CStatusByteEventObserver* m_pending = nullptr;
  uint8_t m_applicationAnswers = 0;
  uint8_t m_statusByte = 0;
};
