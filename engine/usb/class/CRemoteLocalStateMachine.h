// CRemoteLocalStateMachine.h - the USB488 remote/local state of the
// interface (USBTMC-USB488 subclass §4.3, the IEEE 488.1 RL
// function's states as USB488 maps them onto REN_CONTROL, GO_TO_LOCAL,
// LOCAL_LOCKOUT and messages addressed to the device).
//
// Five state objects, one per state, are created with the machine; each
// answers the events it reacts to by moving the machine to another state.
// A change is reported to the observer (the interface class, which passes it
// to the engine) only while reporting is enabled, and only for the
// transitions that USB488 makes visible (a move between Local and
// LocalWithRen is not).
//
// Context: the "USB Interrupt Handler" thread (REN_CONTROL, GO_TO_LOCAL,
// LOCAL_LOCKOUT, message headers, activation, suspend) and the engine's
// threads while they hold the USB event dispatching (RequestLocalControl,
// enabling and disabling the reports); the hold keeps the two apart, so the
// machine has no lock of its own.
// Depends on: nothing.
#pragma once

#include <cstdint>

// Receives the new state's id after a reported transition.
class CRemoteLocalStateMachineObserver {
 public:
  virtual ~CRemoteLocalStateMachineObserver() = default;
  virtual void RemoteLocalChanged(uint32_t stateId) = 0;
};

class CRemoteLocalStateMachine;

// One state: each event does nothing unless the state reacts to it.
class CRemoteLocalState {
 public:
  explicit CRemoteLocalState(CRemoteLocalStateMachine* machine) : m_machine(machine) {}
  virtual ~CRemoteLocalState() = default;
  CRemoteLocalState(const CRemoteLocalState&) = delete;
  CRemoteLocalState& operator=(const CRemoteLocalState&) = delete;

  virtual void RenAsserted() {}
  virtual void RenDeasserted() {}
  virtual void GoRemote() {}
  virtual void LocalControl() {}
  virtual void LocalLockout() {}
  virtual void GoToLocal() {}
  virtual uint32_t GetStateId() const = 0;

 protected:
  CRemoteLocalStateMachine* Machine() const { return m_machine; }

 private:
  CRemoteLocalStateMachine* m_machine;
};

class CLocalState : public CRemoteLocalState {
 public:
  using CRemoteLocalState::CRemoteLocalState;
  void RenAsserted() override;
  uint32_t GetStateId() const override { return 0; }
};

class CLocalWithRenState : public CRemoteLocalState {
 public:
  using CRemoteLocalState::CRemoteLocalState;
  void RenDeasserted() override;
  void GoRemote() override;
  void LocalLockout() override;
  uint32_t GetStateId() const override { return 0; }
};

class CRemoteState : public CRemoteLocalState {
 public:
  using CRemoteLocalState::CRemoteLocalState;
  void RenDeasserted() override;
  void LocalControl() override;
  void LocalLockout() override;
  void GoToLocal() override;
  uint32_t GetStateId() const override { return 1; }
};

class CLocalWithLockoutState : public CRemoteLocalState {
 public:
  using CRemoteLocalState::CRemoteLocalState;
  void RenDeasserted() override;
  void GoRemote() override;
  uint32_t GetStateId() const override { return 2; }
};

class CRemoteWithLockoutState : public CRemoteLocalState {
 public:
  using CRemoteLocalState::CRemoteLocalState;
  void RenDeasserted() override;
  void GoToLocal() override;
  uint32_t GetStateId() const override { return 3; }
};

class CRemoteLocalStateMachine {
 public:
  // Starts in Local with reporting disabled. The observer
  // outlives the machine.
  explicit CRemoteLocalStateMachine(CRemoteLocalStateMachineObserver* observer);
  ~CRemoteLocalStateMachine();
  CRemoteLocalStateMachine(const CRemoteLocalStateMachine&) = delete;
  CRemoteLocalStateMachine& operator=(const CRemoteLocalStateMachine&) = delete;

  // The events, forwarded to the current state.
  void RenAsserted() { m_current->RenAsserted(); }
  void RenDeasserted() { m_current->RenDeasserted(); }
  void GoRemote() { m_current->GoRemote(); }
  void LocalControl() { m_current->LocalControl(); }
  void LocalLockout() { m_current->LocalLockout(); }
  void GoToLocal() { m_current->GoToLocal(); }

  uint32_t GetStateId() const { return m_current->GetStateId(); }
  const CRemoteLocalState* GetState() const { return m_current; }
  // Reports from now on (true) or no more (false).
  void EnableReporting(bool enabled) { m_reporting = enabled; }
  bool IsReportingEnabled() const { return m_reporting; }

  // For the states: move to `next`; tell the observer the current state
  // (while reporting is enabled).
  void SetState(CRemoteLocalState* next) { m_current = next; }
  void NotifyObserver();

  CRemoteLocalState* Local() { return &m_local; }
  CRemoteLocalState* LocalWithRen() { return &m_localWithRen; }
  CRemoteLocalState* Remote() { return &m_remote; }
  CRemoteLocalState* LocalWithLockout() { return &m_localWithLockout; }
  CRemoteLocalState* RemoteWithLockout() { return &m_remoteWithLockout; }

 private:
  CRemoteLocalStateMachineObserver* m_observer;
  CLocalState m_local{this};
  CLocalWithRenState m_localWithRen{this};
  CRemoteState m_remote{this};
  CLocalWithLockoutState m_localWithLockout{this};
  CRemoteWithLockoutState m_remoteWithLockout{this};
  CRemoteLocalState* m_current = &m_local;
  bool m_reporting = false;
};
