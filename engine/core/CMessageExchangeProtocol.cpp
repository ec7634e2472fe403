// CMessageExchangeProtocol.cpp - IEEE 488.2 §6.3 Message Exchange Protocol
// state machine of one device.
//
// Context: the owning device's threads (see the header). Depends on: nothing.
#include "engine/core/CMessageExchangeProtocol.h"

// The table maps each state number to the handler that decides the next move, so its order must
// match eMepState. A protocol event method clears m_deliveries, edits the condition flags, may set
// a one-event pulse, and calls Finish. Finish runs the handler of the current state, drops the
// pulses and then lets waiting input in, which can run handlers again. Reset, DeviceClear and the
// relaxed-mode calls change fields directly and skip Finish. The flags are shared by all handlers,
// so an event has to finish its own edits before Finish looks at them. MepStep drives the same
// object from a packed word and reports what changed.
const CMessageExchangeProtocol::StateAction
    CMessageExchangeProtocol::kStateActions[kMepStateCount] = {
        &CMessageExchangeProtocol::RunIdle,     &CMessageExchangeProtocol::RunRead,
        &CMessageExchangeProtocol::RunQuery,    &CMessageExchangeProtocol::RunSend,
        &CMessageExchangeProtocol::RunResponse, &CMessageExchangeProtocol::RunDone,
        &CMessageExchangeProtocol::RunDeadlock,
};

// ------------------------------------------------------------ lifecycle ---

// IDLE, every condition and the pending triggers cleared (pon, §5.12).
void CMessageExchangeProtocol::Reset() {
  // m_relaxedMode is deliberately absent from this list, so the mode survives. The pulses need no
  // clearing either, because an event that sets one passes through Finish, which drops it before
  // returning.
  m_deliveries = 0;
  m_state = kMepIdle;
  m_messageActive = false;
  m_messageStartPending = false;
  m_responseRequested = false;
  m_endReceived = false;
  m_endPending = false;
  m_requestToReport = false;
  m_requestReported = false;
  m_responseQueued = false;
  m_responseSent = false;
  m_deviceClearActive = false;
  m_triggerActive = false;
  m_triggerReported = false;
  m_pendingTriggers = 0;
  m_interruptedToReport = false;
  m_unterminatedDetected = false;
  m_unterminatedReported = false;
}

// Reset with device clear active (dcas, §5.8).
void CMessageExchangeProtocol::DeviceClear() {
  Reset();
  // This must follow Reset, which clears the flag. While it is set, new triggers are only counted
  // and DeliverPendingInput returns early; DeviceClearDone lifts both.
  m_deviceClearActive = true;
}

// Relaxed mode: after the message the reported request may be made again.
void CMessageExchangeProtocol::ClearRelaxedRequestReport() {
  m_deliveries = 0;
  if (RelaxedAfterMessage()) m_requestReported = false;
}

bool CMessageExchangeProtocol::RelaxedAfterMessage() const {
  return m_relaxedMode && (m_state == kMepDone || (m_state == kMepIdle && !m_unterminatedDetected));
}

// ----------------------------------------------------------- predicates ---

// A response may be placed in the output queue.
bool CMessageExchangeProtocol::MayQueueResponse() const {
  if (m_state == kMepQuery || m_state == kMepSend || m_state == kMepResponse) return true;
  // Relaxed mode accepts a response that no query asked for; ResponseQueued then moves the state
  // to RESPONSE, from where it may be sent.
  return RelaxedAfterMessage();
}

// A queued response may be sent now.
bool CMessageExchangeProtocol::MaySendResponse() const {
  // QUERY is the state where the two predicates differ: a response may be queued there, but it has
  // to wait for SEND or RESPONSE before it goes out.
  return MayQueueResponse() && (m_state == kMepSend || m_state == kMepResponse);
}

// No END, no trigger and nothing waiting: the message cannot be completed
// before the controller reads (§6.3.2.2).
bool CMessageExchangeProtocol::UnterminatedConditionHolds() const {
  return !m_endReceived && !m_triggerActive && m_pendingTriggers == 0 && !m_messageStartPending &&
         !m_endPending;
}

void CMessageExchangeProtocol::DetectUnterminated() {
  // The detected flag latches: a repeat neither raises it again nor resets the reported flag, so
  // one occurrence is reported once. It stays set until UnterminatedHandled, Reset or Preset.
  if (!UnterminatedConditionHolds() || m_unterminatedDetected) return;
  m_unterminatedDetected = true;
  m_unterminatedReported = false;
}

void CMessageExchangeProtocol::RaiseInterrupted(bool clearRequest) {
  m_interruptedToReport = true;
  m_state = kMepRead;
  m_responseQueued = false;
  // QUERY passes false and keeps the request flags. SEND and RESPONSE pass true, so a request
  // already reported for the dropped response does not suppress the request for the next one.
  if (clearRequest) {
    m_requestToReport = false;
    m_requestReported = false;
  }
}

void CMessageExchangeProtocol::SetRequestToReport() {
  if (!m_responseQueued && !m_requestReported) m_requestToReport = true;
}

// -------------------------------------------------------------- actions ---

void CMessageExchangeProtocol::RunState() {
  // An out-of-range state falls back to the IDLE handler instead of indexing past the table.
  const StateAction action = kStateActions[m_state < kMepStateCount ? m_state : kMepIdle];
  (this->*action)();
}

// IDLE: new input starts a message; a read with nothing to answer is UNTERMINATED.
void CMessageExchangeProtocol::RunIdle() {
  if (m_messageActive || m_triggerActive) {
    m_state = kMepRead;
  } else if (m_responseRequested && !m_relaxedMode) {
    DetectUnterminated();
  }
}

// READ: the message is parsed until it ends or a query is found.
void CMessageExchangeProtocol::RunRead() {
  // Without a waiting read, the end of the message leads to IDLE and a query leads to QUERY.
  // m_responseSent is cleared on the way so that an earlier response is not taken for the answer
  // to this query.
  if (!m_responseRequested) {
    if (m_messageProcessedPulse) {
      m_state = kMepIdle;
    } else if (m_queryDetectedPulse) {
      m_state = kMepQuery;
      m_responseSent = false;
    }
    return;
  }
  // From here on a read is waiting. MessageProcessed has already cleared END and the trigger, so
  // in strict mode with no input pending the condition holds: UNTERMINATED is detected and the
  // state stays READ. Relaxed mode goes to IDLE instead and asks the application for a response.
  if (m_relaxedMode && m_messageProcessedPulse) {
    m_state = kMepIdle;
    SetRequestToReport();
  } else {
    DetectUnterminated();
  }
  if (!m_queryDetectedPulse) return;
  // With both a trigger and a message active, the query goes to QUERY despite the waiting read,
  // and RunQuery ignores the read for as long as both stay active.
  if (m_triggerActive && m_messageActive) {
    m_state = kMepQuery;
  } else if (HasPendingInput() && !m_unterminatedDetected) {
    // The state is READ already, so only the condition is raised and the queued response dropped;
    // the request flags are left as they are.
    m_interruptedToReport = true;
    m_responseQueued = false;
  } else {
    // The controller is already reading, so QUERY is skipped and the application is asked for the
    // response at once.
    m_state = kMepSend;
    SetRequestToReport();
  }
  m_responseSent = false;
}

// QUERY: the response is being produced; the controller has not read yet.
void CMessageExchangeProtocol::RunQuery() {
  // Pending input at the end of the message means the controller went on without reading. Example:
  // QUERY with a message start pending. MessageProcessed raises INTERRUPTED and sets READ, and the
  // delivery step of the same Finish then makes the waiting message active, unless UNTERMINATED or
  // device clear holds it back.
  if (m_messageProcessedPulse) {
    if (!HasPendingInput()) {
      m_state = kMepResponse;
    } else {
      RaiseInterrupted(false);
    }
    return;
  }
  if (m_responseRequested && !(m_triggerActive && m_messageActive)) {
    DetectUnterminated();
    if (HasPendingInput() && !m_unterminatedDetected) {
      RaiseInterrupted(false);
    } else {
      m_state = kMepSend;
      SetRequestToReport();
    }
    return;
  }
  // The signal counts only in this state; elsewhere the pulse is dropped unused. It is also
  // ignored when a trigger is active without a message.
  if (m_deadlockSignalPulse && (m_messageActive || !m_triggerActive)) {
    m_state = kMepDeadlock;
    m_requestToReport = false;
    m_requestReported = false;
    m_responseQueued = false;
  }
}

// SEND: the controller reads while the message is still executed.
void CMessageExchangeProtocol::RunSend() {
  if (m_messageProcessedPulse) {
    // The response may have gone out before the message ended. If so nothing is left to wait for
    // and the state is DONE; otherwise RESPONSE holds until ResponseSent.
    m_state = m_responseSent ? kMepDone : kMepResponse;
    return;
  }
  if (UnterminatedConditionHolds() && !m_unterminatedDetected) {
    m_unterminatedDetected = true;
    m_unterminatedReported = false;
    return;
  }
  if (HasPendingInput() && !m_unterminatedDetected) RaiseInterrupted(true);
}

// RESPONSE: the message is done; the response waits for the controller.
void CMessageExchangeProtocol::RunResponse() {
  // The sent test comes first so that new input cannot interrupt a response that has already gone
  // out.
  if (m_responseSent) {
    m_state = kMepDone;
  } else if (m_requestPulse && !m_responseQueued && !m_requestReported) {
    m_requestToReport = true;
  } else if (m_messageActive || m_triggerActive) {
    // MessageProcessed cleared both flags on the way into RESPONSE, so one that is set now belongs
    // to newer input, which arrived before the response was read.
    RaiseInterrupted(true);
  }
}

// DONE: the response went out; new input starts the next message.
void CMessageExchangeProtocol::RunDone() {
  if (m_messageActive || m_triggerActive) m_state = kMepRead;
}

// DEADLOCK: the output was discarded; the message ends normally.
void CMessageExchangeProtocol::RunDeadlock() {
  if (m_messageProcessedPulse) m_state = kMepDone;
}

void CMessageExchangeProtocol::ClearPulses() {
  m_messageProcessedPulse = false;
  m_queryDetectedPulse = false;
  m_requestPulse = false;
  m_deadlockSignalPulse = false;
}

void CMessageExchangeProtocol::Finish() {
  // The pulses must be gone before delivery, because DeliverPendingInput runs state handlers
  // again. With m_messageProcessedPulse still set, a message just moved from QUERY to READ would
  // be ended by RunRead and fall to IDLE.
  RunState();
  ClearPulses();
  DeliverPendingInput();
}

// Delivers input that had to wait: a message start, an END, a trigger.
void CMessageExchangeProtocol::DeliverPendingInput() {
  if (m_pendingTriggers == 0 && !m_messageStartPending && !m_endPending) return;
  // Waiting input stays queued while an earlier END or trigger is unfinished, so conditions of two
  // messages do not mix.
  if (m_endReceived || m_triggerActive || m_unterminatedDetected || m_deviceClearActive) return;
  // The start goes before the END and runs the handler itself, so that IDLE or DONE has moved to
  // READ by the time the END is seen.
  if (m_messageStartPending) {
    m_messageStartPending = false;
    m_messageActive = true;
    m_deliveries |= kMepActionMessageStarted;
    RunState();
  }
  if (m_endPending) {
    if (!m_endReceived && !m_triggerActive) {
      m_endPending = false;
      m_endReceived = true;
      m_deliveries |= kMepActionEndDelivered;
    }
    RunState();
    // Triggers stay counted behind a delivered END and get their chance in a later Finish, once
    // that END is cleared.
    return;
  }
  if (m_pendingTriggers != 0) {
    if (!m_endReceived && !m_triggerActive && !m_unterminatedDetected && !m_deviceClearActive) {
      // One trigger is released per pass. It then blocks the next until TriggerDone or
      // MessageProcessed clears it.
      --m_pendingTriggers;
      m_triggerReported = false;
      m_triggerActive = true;
      m_deliveries |= kMepActionTriggerDelivered;
    }
    RunState();
  }
}

// --------------------------------------------------------------- events ---

// Data bytes of a program message arrived.
void CMessageExchangeProtocol::DataReceived() {
  m_deliveries = 0;
  // New data withdraws the controller's read request. If an END or a trigger is still being
  // handled, the data belongs to the next message and is remembered as one pending start, however
  // many data events follow.
  m_responseRequested = false;
  if (!m_endReceived && !m_triggerActive) {
    m_messageActive = true;
  } else {
    m_messageStartPending = true;
  }
  Finish();
}

// END arrived with the last data byte.
void CMessageExchangeProtocol::EndReceived() {
  m_deliveries = 0;
  if (!m_endReceived && !m_triggerActive) {
    m_endReceived = true;
  } else {
    m_endPending = true;
  }
  Finish();
}

// The parser found a query.
void CMessageExchangeProtocol::QueryDetected() {
  m_deliveries = 0;
  m_queryDetectedPulse = true;
  Finish();
}

// The parser finished the message (or the trigger).
void CMessageExchangeProtocol::MessageProcessed() {
  m_deliveries = 0;
  // These are cleared before Finish so that the handler sees the message as over and a waiting
  // start, END or trigger can be delivered in the same call.
  m_endReceived = false;
  m_messageActive = false;
  m_triggerActive = false;
  m_messageProcessedPulse = true;
  Finish();
}

// The parser consumed one END and goes on.
void CMessageExchangeProtocol::EndConsumed() {
  m_deliveries = 0;
  // The message stays active, unlike in MessageProcessed; clearing END alone lets a pending END
  // move up.
  m_endReceived = false;
  Finish();
}

// The controller asked to read.
void CMessageExchangeProtocol::ResponseRequested() {
  m_deliveries = 0;
  if (RelaxedAfterMessage() && !m_responseQueued && !m_requestReported) {
    m_requestToReport = true;
  }
  // The pulse marks this one event, while m_responseRequested persists until new data, a trigger,
  // a relaxed-mode response or a reset clears it.
  m_requestPulse = true;
  m_responseRequested = true;
  Finish();
}

// The application queued a response.
void CMessageExchangeProtocol::ResponseQueued() {
  m_deliveries = 0;
  if (RelaxedAfterMessage()) {
    // The leftovers of the finished message must go before Finish: a set m_responseSent would send
    // RunResponse straight to DONE, and a set m_messageActive would make it raise INTERRUPTED and
    // drop this response.
    m_state = kMepResponse;
    m_endReceived = false;
    m_messageActive = false;
    m_responseRequested = false;
    m_responseSent = false;
  }
  m_requestToReport = false;
  m_requestReported = false;
  m_responseQueued = true;
  Finish();
}

// The request was reported to the application.
void CMessageExchangeProtocol::ResponseRequestReported() {
  m_deliveries = 0;
  m_requestReported = true;
  m_requestToReport = false;
  Finish();
}

// The response went out completely with END.
void CMessageExchangeProtocol::ResponseSent() {
  m_deliveries = 0;
  // In RESPONSE this leads to DONE at once; in SEND the state waits for MessageProcessed, which
  // then finds m_responseSent set.
  m_responseQueued = false;
  m_responseSent = true;
  Finish();
}

// A group execute trigger arrived.
void CMessageExchangeProtocol::TriggerReceived() {
  m_deliveries = 0;
  m_responseRequested = false;
  // These are the same conditions that hold back delivery, so a trigger refused here is counted
  // and released later. The count stops at its maximum, as wrapping to 0 would lose all waiting
  // triggers.
  if (!m_endReceived && !m_triggerActive && !m_unterminatedDetected && !m_deviceClearActive) {
    m_triggerReported = false;
    m_triggerActive = true;
    m_deliveries |= kMepActionTriggerDelivered;
  } else if (m_pendingTriggers != 0xFFFFFFFFu) {
    ++m_pendingTriggers;
  }
  Finish();
}

void CMessageExchangeProtocol::TriggerReported() {
  m_deliveries = 0;
  m_triggerReported = true;
  Finish();
}

void CMessageExchangeProtocol::TriggerDone() {
  m_deliveries = 0;
  // No pulse is set, so this does not count as the end of a message; a message that is active
  // stays active, and the next counted trigger may start in this call.
  m_triggerActive = false;
  Finish();
}

void CMessageExchangeProtocol::DeviceClearDone() {
  m_deliveries = 0;
  m_deviceClearActive = false;
  Finish();
}

void CMessageExchangeProtocol::DeadlockSignalled() {
  m_deliveries = 0;
  m_deadlockSignalPulse = true;
  Finish();
}

void CMessageExchangeProtocol::InterruptedReported() {
  m_deliveries = 0;
  m_interruptedToReport = false;
  Finish();
}

void CMessageExchangeProtocol::UnterminatedReported() {
  m_deliveries = 0;
  // Only the report is noted. The detected flag stays and keeps blocking waiting input until
  // UnterminatedHandled.
  m_unterminatedReported = true;
  Finish();
}

// The application dropped its response after UNTERMINATED.
void CMessageExchangeProtocol::UnterminatedHandled() {
  m_deliveries = 0;
  // Clearing this flag reopens delivery. From DONE, a waiting message start can then move the
  // state to READ within the same Finish.
  m_unterminatedDetected = false;
  m_responseQueued = false;
  m_requestToReport = false;
  m_requestReported = false;
  m_messageActive = false;
  m_state = kMepDone;
  Finish();
}

// Applies one event by its numeric code.
bool CMessageExchangeProtocol::ApplyEvent(uint32_t event) {
  // The result tells whether the code is known, not whether the event changed anything.
  switch (event) {
    case kMepDataReceived:
      DataReceived();
      break;
    case kMepEndReceived:
      EndReceived();
      break;
    case kMepQueryDetected:
      QueryDetected();
      break;
    case kMepMessageProcessed:
      MessageProcessed();
      break;
    case kMepEndConsumed:
      EndConsumed();
      break;
    case kMepResponseRequested:
      ResponseRequested();
      break;
    case kMepResponseQueued:
      ResponseQueued();
      break;
    case kMepResponseRequestReported:
      ResponseRequestReported();
      break;
    case kMepResponseSent:
      ResponseSent();
      break;
    case kMepTriggerReceived:
      TriggerReceived();
      break;
    case kMepTriggerReported:
      TriggerReported();
      break;
    case kMepTriggerDone:
      TriggerDone();
      break;
    case kMepDeviceClearDone:
      DeviceClearDone();
      break;
    case kMepDeadlockSignalled:
      DeadlockSignalled();
      break;
    case kMepInterruptedReported:
      InterruptedReported();
      break;
    case kMepUnterminatedReported:
      UnterminatedReported();
      break;
    case kMepUnterminatedHandled:
      UnterminatedHandled();
      break;
    case kMepReset:
      Reset();
      break;
    case kMepDeviceClear:
      DeviceClear();
      break;
    case kMepEnableRelaxedMode:
      EnableRelaxedMode();
      break;
    case kMepDisableRelaxedMode:
      DisableRelaxedMode();
      break;
    case kMepClearRelaxedRequestReport:
      ClearRelaxedRequestReport();
      break;
    default:
      return false;
  }
  return true;
}

// ------------------------------------------------------------ packing -----

uint32_t CMessageExchangeProtocol::GetFlags() const {
  uint32_t flags = 0;
  const auto put = [&flags](bool value, uint32_t bit) {
    if (value) flags |= bit;
  };
  put(m_messageActive, kMepFlagMessageActive);
  put(m_messageStartPending, kMepFlagMessageStartPending);
  put(m_responseRequested, kMepFlagResponseRequested);
  put(m_endReceived, kMepFlagEndReceived);
  put(m_endPending, kMepFlagEndPending);
  put(m_requestToReport, kMepFlagRequestToReport);
  put(m_requestReported, kMepFlagRequestReported);
  put(m_responseQueued, kMepFlagResponseQueued);
  put(m_responseSent, kMepFlagResponseSent);
  put(m_deviceClearActive, kMepFlagDeviceClearActive);
  put(m_triggerActive, kMepFlagTriggerActive);
  put(m_triggerReported, kMepFlagTriggerReported);
  put(m_interruptedToReport, kMepFlagInterruptedToReport);
  put(m_unterminatedDetected, kMepFlagUnterminatedDetected);
  put(m_unterminatedReported, kMepFlagUnterminatedReported);
  put(m_relaxedMode, kMepFlagRelaxedMode);
  // The count has eight bits in the word, so 300 waiting triggers are packed as 255, and Preset
  // would restore 255.
  const uint32_t triggers = m_pendingTriggers > 255 ? 255 : m_pendingTriggers;
  return flags | (triggers << kMepPendingTriggerShift);
}

bool CMessageExchangeProtocol::Preset(uint32_t state, uint32_t flags) {
  // Both checks come before the first write, so a rejected call leaves the object unchanged. Bits
  // 16-23 carry nothing and must be zero. Example: 0x02000008 means END received with two triggers
  // waiting, while 0x00010000 is refused.
  if (state >= kMepStateCount || (flags & 0x00FF0000u) != 0) return false;
  m_state = static_cast<eMepState>(state);
  m_messageActive = (flags & kMepFlagMessageActive) != 0;
  m_messageStartPending = (flags & kMepFlagMessageStartPending) != 0;
  m_responseRequested = (flags & kMepFlagResponseRequested) != 0;
  m_endReceived = (flags & kMepFlagEndReceived) != 0;
  m_endPending = (flags & kMepFlagEndPending) != 0;
  m_requestToReport = (flags & kMepFlagRequestToReport) != 0;
  m_requestReported = (flags & kMepFlagRequestReported) != 0;
  m_responseQueued = (flags & kMepFlagResponseQueued) != 0;
  m_responseSent = (flags & kMepFlagResponseSent) != 0;
  m_deviceClearActive = (flags & kMepFlagDeviceClearActive) != 0;
  m_triggerActive = (flags & kMepFlagTriggerActive) != 0;
  m_triggerReported = (flags & kMepFlagTriggerReported) != 0;
  m_interruptedToReport = (flags & kMepFlagInterruptedToReport) != 0;
  m_unterminatedDetected = (flags & kMepFlagUnterminatedDetected) != 0;
  m_unterminatedReported = (flags & kMepFlagUnterminatedReported) != 0;
  m_relaxedMode = (flags & kMepFlagRelaxedMode) != 0;
  m_pendingTriggers = flags >> kMepPendingTriggerShift;
  ClearPulses();
  return true;
}

// ------------------------------------------------------------ pure step ---

bool MepStep(uint32_t state, uint32_t flags, uint32_t event, SMepStep* out) {
  // Example: IDLE with word 0 and kMepDataReceived gives READ, word 1 and action 0. The
  // message-started bit stays clear because it reports a start that had to wait, not one taken
  // directly.
  if (event >= kMepEventCount) return false;
  CMessageExchangeProtocol mep;
  if (!mep.Preset(state, flags)) return false;
  const uint32_t before = mep.GetFlags();
  const uint32_t stateBefore = mep.GetState();
  mep.ApplyEvent(event);
  const uint32_t after = mep.GetFlags();
  // The raised bits are edges between the two words, so a condition that was already set and is
  // raised again yields no action bit.
  const auto rose = [&](uint32_t bit) { return (before & bit) == 0 && (after & bit) != 0; };
  const auto fell = [&](uint32_t bit) { return (before & bit) != 0 && (after & bit) == 0; };
  uint32_t action = 0;
  if (rose(kMepFlagInterruptedToReport)) action |= kMepActionInterruptedRaised;
  if (rose(kMepFlagUnterminatedDetected)) action |= kMepActionUnterminatedRaised;
  if (stateBefore != kMepDeadlock && mep.GetState() == kMepDeadlock) {
    action |= kMepActionDeadlockEntered;
  }
  if (rose(kMepFlagRequestToReport)) action |= kMepActionRequestToReport;
  // A queued response that disappears counts as discarded, except on ResponseSent, where it has
  // gone to the controller.
  if (fell(kMepFlagResponseQueued) && event != kMepResponseSent) {
    action |= kMepActionResponseDiscarded;
  }
  // Deliveries cannot be read from edges. If END is both received and pending, MessageProcessed
  // clears it and delivery sets it again, so the bit is 1 before and after although a new END was
  // delivered.
  action |= mep.GetLastDeliveries();
  // These two bits describe the resulting state rather than a change, so they appear on each step
  // that ends where the predicate holds.
  if (mep.MayQueueResponse()) action |= kMepActionMayQueue;
  if (mep.MaySendResponse()) action |= kMepActionMaySend;
  out->state = mep.GetState();
  out->flags = after;
  out->action = action;
  return true;
}
