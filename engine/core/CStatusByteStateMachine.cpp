// CStatusByteStateMachine.cpp - status byte of serial polls.
//
// Context: see the header. Depends on: MxDeviceStatus.
#include "engine/core/CStatusByteStateMachine.h"

CStatusByteStateMachine::CStatusByteStateMachine(CStatusByteStateMachineEventObserver* observer)
    : m_observer(observer) {}

// The application answers polls.
void CStatusByteStateMachine::EnableApplicationResponse(uint32_t* status) {
  if (*status != 0) return;
  m_applicationAnswers = 1;
}

// The machine answers polls; a waiting poll is answered now.
void CStatusByteStateMachine::DisableApplicationResponse(uint32_t* status) {
  if (*status != 0) return;
  m_applicationAnswers = 0;
  if (m_pending != nullptr) {
    CStatusByteEventObserver* requester = m_pending;
    m_pending = nullptr;
    requester->StatusByteChanged(m_statusByte, status);
  }
}

// Stores the byte without RQS.
void CStatusByteStateMachine::SetStatusByte(uint8_t statusByte, uint32_t* status) {
  if (*status != 0) return;
  m_statusByte = static_cast<uint8_t>(statusByte & ~kRqsBit);
  if (m_applicationAnswers != 0 && m_pending != nullptr) {
    CStatusByteEventObserver* requester = m_pending;
    m_pending = nullptr;
    requester->StatusByteChanged(m_statusByte, status);
  }
}

// Asks for the status byte.
void CStatusByteStateMachine::RequestStatusByte(CStatusByteEventObserver* requester,
                                                uint32_t* status) {
  if (*status != 0) return;
  if (m_applicationAnswers != 0) {
    m_pending = requester;
    if (m_observer != nullptr) m_observer->StatusByteRequested(status);
    return;
  }
  requester->StatusByteChanged(m_statusByte, status);
}

void CStatusByteStateMachine::CancelRequest(uint32_t* status) {
  if (*status != 0) return;
  m_pending = nullptr;
}
