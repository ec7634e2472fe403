// CServiceRequestStateMachine.h - the device side of service requests and
// serial polls (IEEE 488.2 §11.3.2): whether service is requested, asserting
// and withdrawing the request at the transport, and the RQS bit (bit 6) of
// the status byte a poll returns.
//
// States: Idle, Active (service requested and asserted), SerialPollActive,
// Wait (a request made during a poll, asserted when the poll ends). The first
// poll after a request returns RQS set and withdraws the request.
//
// The machine is Active exactly while the transport has the request asserted:
// it enters Active only after an assert succeeded and leaves it on a clear
// only after the withdraw succeeded. A failed assert (a request, or the end of
// a poll that kept one) leaves it Idle and a failed withdraw leaves it
// Active, with the failure in the status, so that the caller's next request
// or clear reaches the transport again instead of reporting success.
//
// Context: as the status-byte machine. Depends on: CStatusByteStateMachine,
// MxDeviceStatus.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/core/CStatusByteStateMachine.h"

class CServiceRequestStateMachine;

// Base of the four states; every event does nothing unless a state says otherwise.
class CServiceRequestState {
 public:
  explicit CServiceRequestState(CServiceRequestStateMachine* machine) : m_machine(machine) {}
  virtual ~CServiceRequestState() = default;
  virtual void CancelService(uint32_t*) {}
  virtual void RequestService(uint32_t*) {}
  virtual void ClearRequest(uint32_t*) {}
  virtual void SerialPollBegin(uint32_t*) {}
  virtual void SerialPollEnd(uint32_t*) {}

 protected:
  CServiceRequestStateMachine* m_machine;
};

class CServiceRequestIdleState : public CServiceRequestState {
 public:
  using CServiceRequestState::CServiceRequestState;
  void RequestService(uint32_t* status) override;
  void SerialPollBegin(uint32_t* status) override;
};

class CServiceRequestActiveState : public CServiceRequestState {
 public:
  using CServiceRequestState::CServiceRequestState;
  void ClearRequest(uint32_t* status) override;
  void SerialPollBegin(uint32_t* status) override;
};

class CServiceRequestSerialPollActiveState : public CServiceRequestState {
 public:
  using CServiceRequestState::CServiceRequestState;
  void RequestService(uint32_t* status) override;
  void SerialPollEnd(uint32_t* status) override;
};

class CServiceRequestWaitState : public CServiceRequestState {
 public:
  using CServiceRequestState::CServiceRequestState;
  void ClearRequest(uint32_t* status) override;
  void SerialPollEnd(uint32_t* status) override;
};

class CServiceRequestStateMachine : public CStatusByteEventObserver {
 public:
  enum eState { kIdle, kActive, kSerialPollActive, kWait };

  CServiceRequestStateMachine(CServiceRequestStateMachineEventObserver* observer,
                              CStatusByteStateMachine* statusByteMachine, uint32_t* status);
  ~CServiceRequestStateMachine() override = default;

  void RequestService(uint32_t* status) { m_current->RequestService(status); }
  void ClearRequest(uint32_t* status) { m_current->ClearRequest(status); }
  void SerialPollBegin(uint32_t* status) { m_current->SerialPollBegin(status); }
  void SerialPollEnd(uint32_t* status) { m_current->SerialPollEnd(status); }

  // The status byte for the running poll arrived: answer it with RQS when set.
  void StatusByteChanged(uint8_t statusByte, uint32_t* status) override;

  eState GetState() const { return m_stateId; }
  bool IsRqsSet() const { return m_rqs != 0; }

  // Steps used by the states.
  void EnterIdle();
  void EnterActive();
  void EnterSerialPollActive();
  void EnterWait();
  void AssertRequest(uint32_t* status);
  void WithdrawRequest(uint32_t* status);
  void RequestStatusByte(uint32_t* status);
  void CancelStatusByteRequest(uint32_t* status);

 private:
  void Enter(eState state);

  CServiceRequestStateMachineEventObserver* m_observer;
  CStatusByteStateMachine* m_statusByteMachine;
  CServiceRequestState* m_current = nullptr;
  eState m_stateId = kIdle;
  std::unique_ptr<CServiceRequestIdleState> m_idle;
  std::unique_ptr<CServiceRequestActiveState> m_active;
  std::unique_ptr<CServiceRequestSerialPollActiveState> m_serialPollActive;
  std::unique_ptr<CServiceRequestWaitState> m_wait;
  uint8_t m_rqs = 0;
};
