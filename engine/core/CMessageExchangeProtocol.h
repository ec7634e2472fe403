// CMessageExchangeProtocol.h - the IEEE 488.2 Message Exchange Protocol block
// of one device (IEEE 488.2 §6.3): states IDLE, READ, QUERY, SEND, RESPONSE,
// DONE and DEADLOCK, and the conditions that decide what the bus side and the
// application side of the device may do.
//
// The block only keeps state. The device object feeds it events (data and END
// from the bus, query found, message processed, response queued and sent,
// read requested, trigger, device clear, deadlock signal...), consults its
// predicates and flags, and reports the UNTERMINATED, INTERRUPTED and DEADLOCK
// conditions it raises. Each event makes its own changes, runs the action of
// the current state once, clears the one-event pulses, then delivers input
// that had to wait (a message start, an END, triggers).
//
// MepStep offers the same block as a pure function over a packed condition
// word (the coding is the one of tests/engine/core/MEP_FORMAT.md) so that an
// independent model of §6.3 can be compared with it.
//
// Context: the owning device's threads, under its serialisation (application
// operations under the device mutex, bus operations while the transport's
// event dispatching excludes the application side). Depends on: nothing.
// Limits: the pending-trigger count saturates at 0xFFFFFFFF.
#pragma once

#include <cstdint>

enum eMepState : uint32_t {
  kMepIdle = 0,
  kMepRead = 1,
  kMepQuery = 2,
  kMepSend = 3,
  kMepResponse = 4,
  kMepDone = 5,
  kMepDeadlock = 6,
};
inline constexpr uint32_t kMepStateCount = 7;

// Events of the block, in the order of the numeric coding of MepStep.
enum eMepEvent : uint32_t {
  kMepDataReceived = 0,
  kMepEndReceived = 1,
  kMepQueryDetected = 2,
  kMepMessageProcessed = 3,
  kMepEndConsumed = 4,
  kMepResponseRequested = 5,
  kMepResponseQueued = 6,
  kMepResponseRequestReported = 7,
  kMepResponseSent = 8,
  kMepTriggerReceived = 9,
  kMepTriggerReported = 10,
  kMepTriggerDone = 11,
  kMepDeviceClearDone = 12,
  kMepDeadlockSignalled = 13,
  kMepInterruptedReported = 14,
  kMepUnterminatedReported = 15,
  kMepUnterminatedHandled = 16,
  kMepReset = 17,
  kMepDeviceClear = 18,
  kMepEnableRelaxedMode = 19,
  kMepDisableRelaxedMode = 20,
  kMepClearRelaxedRequestReport = 21,
};
inline constexpr uint32_t kMepEventCount = 22;

// Bits of the packed condition word (bits 24-31: pending-trigger count, saturated at 255).
enum eMepFlag : uint32_t {
  kMepFlagMessageActive = 1u << 0,
  kMepFlagMessageStartPending = 1u << 1,
  kMepFlagResponseRequested = 1u << 2,
  kMepFlagEndReceived = 1u << 3,
  kMepFlagEndPending = 1u << 4,
  kMepFlagRequestToReport = 1u << 5,
  kMepFlagRequestReported = 1u << 6,
  kMepFlagResponseQueued = 1u << 7,
  kMepFlagResponseSent = 1u << 8,
  kMepFlagDeviceClearActive = 1u << 9,
  kMepFlagTriggerActive = 1u << 10,
  kMepFlagTriggerReported = 1u << 11,
  kMepFlagInterruptedToReport = 1u << 12,
  kMepFlagUnterminatedDetected = 1u << 13,
  kMepFlagUnterminatedReported = 1u << 14,
  kMepFlagRelaxedMode = 1u << 15,
};
inline constexpr uint32_t kMepFlagMask = 0x0000FFFFu;
inline constexpr uint32_t kMepPendingTriggerShift = 24;

// Bits of the action word of one step.
enum eMepAction : uint32_t {
  kMepActionInterruptedRaised = 1u << 0,
  kMepActionUnterminatedRaised = 1u << 1,
  kMepActionDeadlockEntered = 1u << 2,
  kMepActionRequestToReport = 1u << 3,
  kMepActionResponseDiscarded = 1u << 4,
  kMepActionMessageStarted = 1u << 5,
  kMepActionEndDelivered = 1u << 6,
  kMepActionTriggerDelivered = 1u << 7,
  kMepActionMayQueue = 1u << 8,
  kMepActionMaySend = 1u << 9,
};

// Result of one pure step.
struct SMepStep {
  uint32_t state = 0;
  uint32_t flags = 0;
  uint32_t action = 0;
};

class CMessageExchangeProtocol {
 public:
  CMessageExchangeProtocol() = default;

  // Back to IDLE with every condition and the pending triggers cleared (the
  // interface opened); relaxed mode is kept.
  void Reset();
  // As Reset, then device clear active (IEEE 488.2 §5.8 dcas).
  void DeviceClear();
  void EnableRelaxedMode() {
    m_deliveries = 0;
    m_relaxedMode = true;
  }
  void DisableRelaxedMode() {
    m_deliveries = 0;
    m_relaxedMode = false;
  }
  // In relaxed mode in DONE, or in IDLE without UNTERMINATED, clears request reported.
  void ClearRelaxedRequestReport();

  // The seventeen protocol events.
  void DataReceived();
  void EndReceived();
  void QueryDetected();
  void MessageProcessed();
  void EndConsumed();
  void ResponseRequested();
  void ResponseQueued();
  void ResponseRequestReported();
  void ResponseSent();
  void TriggerReceived();
  void TriggerReported();
  void TriggerDone();
  void DeviceClearDone();
  void DeadlockSignalled();
  void InterruptedReported();
  void UnterminatedReported();
  void UnterminatedHandled();

  // Applies one event by its numeric code (false for an unknown code).
  bool ApplyEvent(uint32_t event);

  // A response may be placed in the output queue now.
  bool MayQueueResponse() const;
  // A queued response may be sent to the controller now.
  bool MaySendResponse() const;

  eMepState GetState() const { return m_state; }
  bool IsMessageActive() const { return m_messageActive; }
  bool IsEndReceived() const { return m_endReceived; }
  bool IsRequestToReport() const { return m_requestToReport; }
  bool IsRequestReported() const { return m_requestReported; }
  bool IsResponseQueued() const { return m_responseQueued; }
  bool IsResponseSent() const { return m_responseSent; }
  bool IsDeviceClearActive() const { return m_deviceClearActive; }
  bool IsTriggerActive() const { return m_triggerActive; }
  bool IsTriggerReported() const { return m_triggerReported; }
  uint32_t GetPendingTriggers() const { return m_pendingTriggers; }
  bool IsInterruptedToReport() const { return m_interruptedToReport; }
  bool IsUnterminatedDetected() const { return m_unterminatedDetected; }
  bool IsUnterminatedReported() const { return m_unterminatedReported; }
  bool IsRelaxedMode() const { return m_relaxedMode; }
  bool IsMessageStartPending() const { return m_messageStartPending; }
  bool IsEndPending() const { return m_endPending; }
  bool IsResponseRequested() const { return m_responseRequested; }

  // What the last event delivered: bits kMepActionMessageStarted,
  // kMepActionEndDelivered and kMepActionTriggerDelivered.
  uint32_t GetLastDeliveries() const { return m_deliveries; }

  // Packed condition word (MEP_FORMAT.md coding) and its inverse.
  uint32_t GetFlags() const;
  // Presets state and conditions (pulses cleared); false for an invalid state or word.
  bool Preset(uint32_t state, uint32_t flags);

 private:
  using StateAction = void (CMessageExchangeProtocol::*)();

  // Runs the action of the current state once.
  void RunState();
  void RunIdle();
  void RunRead();
  void RunQuery();
  void RunSend();
  void RunResponse();
  void RunDone();
  void RunDeadlock();
  // The state action, the end of the pulses, then the delivery of waiting input.
  void Finish();
  void ClearPulses();
  void DeliverPendingInput();

  // Input is waiting: a message start or triggers.
  bool HasPendingInput() const { return m_pendingTriggers != 0 || m_messageStartPending; }
  // Nothing more of the message can come without a new start (§6.3.2.2).
  bool UnterminatedConditionHolds() const;
  // Sets UNTERMINATED detected when the condition holds and it is not set yet.
  void DetectUnterminated();
  // INTERRUPTED (§6.3.2.3): READ, the queued response dropped; optionally the
  // response request forgotten too.
  void RaiseInterrupted(bool clearRequest);
  // Request to report unless a response is queued or the request was reported.
  void SetRequestToReport();
  // Relaxed mode in DONE, or in IDLE without UNTERMINATED detected.
  bool RelaxedAfterMessage() const;

  static const StateAction kStateActions[kMepStateCount];

  eMepState m_state = kMepIdle;
  bool m_messageActive = false;
  bool m_messageStartPending = false;
  bool m_responseRequested = false;
  bool m_endReceived = false;
  bool m_endPending = false;
  bool m_requestToReport = false;
  bool m_requestReported = false;
  bool m_responseQueued = false;
  bool m_responseSent = false;
  bool m_deviceClearActive = false;
  bool m_triggerActive = false;
  bool m_triggerReported = false;
  uint32_t m_pendingTriggers = 0;
  bool m_interruptedToReport = false;
  bool m_unterminatedDetected = false;
  bool m_unterminatedReported = false;
  bool m_relaxedMode = false;
  bool m_messageProcessedPulse = false;
  bool m_queryDetectedPulse = false;
  bool m_requestPulse = false;
  bool m_deadlockSignalPulse = false;
  uint32_t m_deliveries = 0;
};

// One step of the block as a pure function: preset state and condition word,
// apply the event, return the new state, word and the action word. False for
// an invalid state, word or event.
bool MepStep(uint32_t state, uint32_t flags, uint32_t event, SMepStep* out);
