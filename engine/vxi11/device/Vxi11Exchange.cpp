// Vxi11Exchange.cpp - the transitions of a VXI-11 interface's exchange.
//
// Context: see the header. Depends on: nothing.
#include "engine/vxi11/device/Vxi11Exchange.h"

namespace {

using S = eVxi11Exchange;
using E = eVxi11ExchangeEvent;
using A = eVxi11ExchangeAction;

}  // namespace

// Read a row as: in `state`, `event` leads to `next`, doing `action`.
const SVxi11ExchangeRow kVxi11ExchangeTable[] = {
    // No message in the device; the holder, if any, holds the device lock.
    {S::kFree, E::kClaim, S::kClaimed, A::kRefill},
    {S::kFree, E::kLinkGone, S::kFree, A::kEnd},

    // A write takes the exchange; a write that delivers nothing gives it back.
    {S::kClaimed, E::kClaimDone, S::kFree, A::kEnd},
    {S::kClaimed, E::kDelivered, S::kInput, A::kNone},
    {S::kClaimed, E::kDeliveredEnd, S::kExecuting, A::kNone},
    {S::kClaimed, E::kLinkGone, S::kFree, A::kEnd},
    {S::kClaimed, E::kTriggerSent, S::kTriggered, A::kNone},

    // An unfinished message: only its next pieces go ahead of other links.
    {S::kInput, E::kClaim, S::kInput, A::kNone},
    {S::kInput, E::kDelivered, S::kInput, A::kNone},
    {S::kInput, E::kDeliveredEnd, S::kExecuting, A::kNone},
    {S::kInput, E::kDeviceIdle, S::kFree, A::kEnd},  // found UNTERMINATED
    {S::kInput, E::kHolderClear, S::kFree, A::kEnd},
    {S::kInput, E::kOtherClear, S::kFree, A::kRefuseRest},
    {S::kInput, E::kLinkGone, S::kOrphaned, A::kAbandon},
    {S::kInput, E::kIdleBound, S::kFree, A::kDropMessage},

    // The device executes the message: the holder is not idle. A new
    // message of the holder (nobody waiting) interrupts the one before.
    {S::kExecuting, E::kClaim, S::kReclaimed, A::kNone},
    {S::kExecuting, E::kAnswerRead, S::kAnswered, A::kNone},
    {S::kExecuting, E::kDeviceAnswer, S::kAnswer, A::kRefill},
    {S::kExecuting, E::kDeviceIdle, S::kFree, A::kEnd},
    {S::kExecuting, E::kLinkGone, S::kOrphaned, A::kAbandon},
    {S::kExecuting, E::kTurn, S::kFree, A::kGiveUpAnswer},

    // The answer waits for the holder's read.
    {S::kAnswer, E::kClaim, S::kReclaimed, A::kNone},
    {S::kAnswer, E::kAnswerRead, S::kAnswered, A::kNone},
    {S::kAnswer, E::kDeviceBusy, S::kExecuting, A::kNone},
    {S::kAnswer, E::kDeviceIdle, S::kFree, A::kEnd},
    {S::kAnswer, E::kLinkGone, S::kOrphaned, A::kAbandon},
    {S::kAnswer, E::kIdleBound, S::kFree, A::kGiveUpAnswer},
    {S::kAnswer, E::kTurn, S::kFree, A::kGiveUpAnswer},

    // The answer was read through END; the device finishes the message.
    {S::kAnswered, E::kClaim, S::kReclaimed, A::kNone},
    {S::kAnswered, E::kDeviceAnswer, S::kAnswer, A::kRefill},
    {S::kAnswered, E::kDeviceIdle, S::kFree, A::kEnd},
    {S::kAnswered, E::kLinkGone, S::kOrphaned, A::kAbandon},
    {S::kAnswered, E::kTurn, S::kFree, A::kEnd},  // nothing left to give up

    // The holder writes a new message while the one before is in the
    // device: the new message starts with its first bytes. Once the device
    // has finished with the one before, the write holds a plain claim. A
    // write that delivers nothing leaves the answer of the one before to be
    // read, bound by the idle rule (the device's next report corrects it).
    {S::kReclaimed, E::kClaimDone, S::kAnswer, A::kRefill},
    {S::kReclaimed, E::kDelivered, S::kInput, A::kRefill},
    {S::kReclaimed, E::kDeliveredEnd, S::kExecuting, A::kRefill},
    {S::kReclaimed, E::kDeviceIdle, S::kClaimed, A::kNone},
    {S::kReclaimed, E::kLinkGone, S::kOrphaned, A::kAbandon},

    // The holder went: the device drops what it left, then reports idle.
    {S::kOrphaned, E::kDeviceIdle, S::kFree, A::kEnd},
    {S::kOrphaned, E::kIdleBound, S::kFree, A::kGiveUpAnswer},

    // A GET of the holder is in the device until the device has done with
    // it (its own further triggers go on while nobody waits).
    {S::kTriggered, E::kClaim, S::kRetriggered, A::kNone},
    {S::kTriggered, E::kDeviceIdle, S::kFree, A::kEnd},
    {S::kTriggered, E::kLinkGone, S::kOrphaned, A::kAbandon},
    {S::kRetriggered, E::kTriggerSent, S::kTriggered, A::kNone},
    {S::kRetriggered, E::kClaimDone, S::kTriggered, A::kNone},
    {S::kRetriggered, E::kDeviceIdle, S::kClaimed, A::kNone},
    {S::kRetriggered, E::kLinkGone, S::kOrphaned, A::kAbandon},
};

const size_t kVxi11ExchangeRows = sizeof kVxi11ExchangeTable / sizeof kVxi11ExchangeTable[0];

const SVxi11ExchangeRow* Vxi11ExchangeFind(eVxi11Exchange state, eVxi11ExchangeEvent event) {
  for (const SVxi11ExchangeRow& row : kVxi11ExchangeTable) {
    if (row.state == state && row.event == event) return &row;
  }
  return nullptr;
}

const char* Vxi11ExchangeStateName(eVxi11Exchange state) {
  static const char* const kNames[kVxi11ExchangeStates] = {
      "free",     "claimed",   "input",    "executing", "answer",
      "answered", "reclaimed", "orphaned", "triggered", "retriggered"};
  const size_t index = static_cast<size_t>(state);
  return index < kVxi11ExchangeStates ? kNames[index] : "?";
}

const char* Vxi11ExchangeEventName(eVxi11ExchangeEvent event) {
  static const char* const kNames[kVxi11ExchangeEvents] = {
      "claim",       "claim-done",    "delivered",   "delivered-end", "answer-read",
      "device-busy", "device-answer", "device-idle", "link-gone",     "idle-bound",
      "turn",        "holder-clear",  "other-clear", "trigger-sent"};
  const size_t index = static_cast<size_t>(event);
  return index < kVxi11ExchangeEvents ? kNames[index] : "?";
}
