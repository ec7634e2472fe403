// CServiceRequestStateMachine.cpp - service request and serial poll states.
//
// Context: see the header. Depends on: CStatusByteStateMachine, MxDeviceStatus.
#include "engine/core/CServiceRequestStateMachine.h"

#include <new>

#include "engine/core/MxDeviceStatus.h"

// ------------------------------------------------------------ machine -----

CServiceRequestStateMachine::CServiceRequestStateMachine(
    CServiceRequestStateMachineEventObserver* observer, CStatusByteStateMachine* statusByteMachine,
    uint32_t* status)
    : m_observer(observer), m_statusByteMachine(statusByteMachine) {
  m_idle.reset(new (std::nothrow) CServiceRequestIdleState(this));
  m_active.reset(new (std::nothrow) CServiceRequestActiveState(this));
  m_serialPollActive.reset(new (std::nothrow) CServiceRequestSerialPollActiveState(this));
  m_wait.reset(new (std::nothrow) CServiceRequestWaitState(this));
  if (!m_idle || !m_active || !m_serialPollActive || !m_wait) {
    if (*status == 0) *status = kMxNoMemory;
    static CServiceRequestState s_inert(nullptr);
    m_current = &s_inert;
    return;
  }
  Enter(kIdle);
}

void CServiceRequestStateMachine::Enter(eState state) {
  m_stateId = state;
  switch (state) {
    case kIdle:
      m_current = m_idle.get();
      break;
    case kActive:
      m_current = m_active.get();
      break;
    case kSerialPollActive:
      m_current = m_serialPollActive.get();
      break;
    case kWait:
      m_current = m_wait.get();
      break;
  }
}

void CServiceRequestStateMachine::EnterIdle() {
  m_rqs = 0;
  Enter(kIdle);
}

void CServiceRequestStateMachine::EnterActive() {
  m_rqs = 1;
  Enter(kActive);
}

void CServiceRequestStateMachine::EnterSerialPollActive() { Enter(kSerialPollActive); }

void CServiceRequestStateMachine::EnterWait() { Enter(kWait); }

void CServiceRequestStateMachine::AssertRequest(uint32_t* status) {
  if (*status != 0) return;
  m_observer->AssertServiceRequest(status);
}

void CServiceRequestStateMachine::WithdrawRequest(uint32_t* status) {
  if (*status != 0) return;
  m_observer->ClearServiceRequest(status);
}

void CServiceRequestStateMachine::RequestStatusByte(uint32_t* status) {
  m_statusByteMachine->RequestStatusByte(this, status);
}

void CServiceRequestStateMachine::CancelStatusByteRequest(uint32_t* status) {
  m_statusByteMachine->CancelRequest(status);
}

// Answers the running poll with the byte and the RQS bit.
void CServiceRequestStateMachine::StatusByteChanged(uint8_t statusByte, uint32_t* status) {
  if (*status != 0) return;
  uint8_t answer = statusByte;
  if (m_rqs != 0) answer = static_cast<uint8_t>(answer | CStatusByteStateMachine::kRqsBit);
  m_observer->SetStatusByteResponse(answer, status);
}

// ------------------------------------------------------------- states -----

// Idle: a request asserts the service request, then sets RQS. A failed
// assert leaves the machine in Idle, so that the next request asserts again
// instead of finding the request active while the bus never saw it.
void CServiceRequestIdleState::RequestService(uint32_t* status) {
  if (*status != 0) return;
  m_machine->AssertRequest(status);
  if (*status == 0) m_machine->EnterActive();
}

// Idle: a poll is answered without RQS.
void CServiceRequestIdleState::SerialPollBegin(uint32_t* status) {
  if (*status != 0) return;
  m_machine->EnterSerialPollActive();
  m_machine->RequestStatusByte(status);
}

// Active: the request is withdrawn. A failed withdraw leaves the request
// active (it is still asserted), so that the next clear withdraws again.
void CServiceRequestActiveState::ClearRequest(uint32_t* status) {
  if (*status != 0) return;
  m_machine->WithdrawRequest(status);
  if (*status == 0) m_machine->EnterIdle();
}

// Active: the poll withdraws the request and is answered with RQS.
void CServiceRequestActiveState::SerialPollBegin(uint32_t* status) {
  if (*status != 0) return;
  m_machine->EnterSerialPollActive();
  m_machine->WithdrawRequest(status);
  m_machine->RequestStatusByte(status);
}

// During a poll a request waits for its end.
void CServiceRequestSerialPollActiveState::RequestService(uint32_t* status) {
  if (*status != 0) return;
  m_machine->EnterWait();
}

// End of the poll: back to Idle without RQS.
void CServiceRequestSerialPollActiveState::SerialPollEnd(uint32_t* status) {
  if (*status != 0) return;
  m_machine->EnterIdle();
  m_machine->CancelStatusByteRequest(status);
}

// The kept request is dropped.
void CServiceRequestWaitState::ClearRequest(uint32_t* status) {
  if (*status != 0) return;
  m_machine->EnterSerialPollActive();
}

// End of the poll: the kept request is asserted now. When the poll's end or
// the assert fails the machine goes back to Idle (nothing asserted), where
// the next request asserts again.
void CServiceRequestWaitState::SerialPollEnd(uint32_t* status) {
  if (*status != 0) return;
  m_machine->CancelStatusByteRequest(status);
  m_machine->AssertRequest(status);
  if (*status == 0) {
    m_machine->EnterActive();
  } else {
    m_machine->EnterIdle();
  }
}
