// CRemoteLocalStateMachine.cpp - the transitions of the USB488 remote/local
// states (USBTMC-USB488 subclass §4.3, Table 21).
//
// Context: see the header.
#include "engine/usb/class/CRemoteLocalStateMachine.h"

namespace {

// Moves the machine and reports the new state (a visible transition).
void MoveAndReport(CRemoteLocalStateMachine* machine, CRemoteLocalState* next) {
  machine->SetState(next);
  machine->NotifyObserver();
}

}  // namespace

// Local: REN asserted leaves the device local, now ready to go remote
// (not visible to the engine).
void CLocalState::RenAsserted() { Machine()->SetState(Machine()->LocalWithRen()); }

void CLocalWithRenState::RenDeasserted() { Machine()->SetState(Machine()->Local()); }
void CLocalWithRenState::GoRemote() { MoveAndReport(Machine(), Machine()->Remote()); }
void CLocalWithRenState::LocalLockout() { MoveAndReport(Machine(), Machine()->LocalWithLockout()); }

void CRemoteState::RenDeasserted() { MoveAndReport(Machine(), Machine()->Local()); }
void CRemoteState::LocalControl() { MoveAndReport(Machine(), Machine()->LocalWithRen()); }
void CRemoteState::LocalLockout() { MoveAndReport(Machine(), Machine()->RemoteWithLockout()); }
void CRemoteState::GoToLocal() { MoveAndReport(Machine(), Machine()->LocalWithRen()); }

void CLocalWithLockoutState::RenDeasserted() { MoveAndReport(Machine(), Machine()->Local()); }
void CLocalWithLockoutState::GoRemote() {
  MoveAndReport(Machine(), Machine()->RemoteWithLockout());
}

void CRemoteWithLockoutState::RenDeasserted() { MoveAndReport(Machine(), Machine()->Local()); }
void CRemoteWithLockoutState::GoToLocal() {
  MoveAndReport(Machine(), Machine()->LocalWithLockout());
}

CRemoteLocalStateMachine::CRemoteLocalStateMachine(CRemoteLocalStateMachineObserver* observer)
    : m_observer(observer) {}

CRemoteLocalStateMachine::~CRemoteLocalStateMachine() = default;

void CRemoteLocalStateMachine::NotifyObserver() {
  if (m_reporting && m_observer != nullptr) m_observer->RemoteLocalChanged(GetStateId());
}
