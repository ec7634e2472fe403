// Vxi11Exchange.h - the exchange of one VXI-11 interface as a state
// machine: which link's message is in the engine device, how far it has
// come, and what ends it. One table (Vxi11Exchange.cpp) holds every
// transition; CVxi11LockQueue keeps the state, the holder and the waiters
// and applies the table's actions.
//
// An exchange is an implicit, temporary device lock: a link takes it with
// the first byte of a program message (its device_write claims it) and
// keeps it while that message and its answer are in the device, so that
// another link's bytes never join the message and another link's read never
// takes its answer (IEEE 488.2 expects one controller's well-formed
// sequence).
//
// The states:
//   kFree       no message of a link in the device.
//   kClaimed    the holder's first write of a message runs; nothing delivered.
//   kInput      the message is unfinished: the device waits for the holder's
//               next piece.
//   kExecuting  the message has ended (END delivered) and the device works
//               on it; nothing to read yet.
//   kAnswer     an answer waits to be read.
//   kAnswered   the holder has read its answer through END; the device is
//               finishing the message.
//   kReclaimed  the holder's write of a new message runs while the one
//               before is still in the device (the device's reports of the
//               one before must not end the new one).
//   kOrphaned   the holder went; the device drops what was left.
//   kTriggered  the holder's device_trigger (GET) is in the device, with no
//               message: no link's message may begin before the device has
//               done with it, or the GET would land inside that message.
//   kRetriggered  the holder's next device_trigger runs while its GET before
//               is in the device (the end of that one must not let another
//               link in before the next GET is sent).
//
// The idle rule (README.md in this folder: "idle rule, allowance") ends an
// exchange that waits on its holder while another link waits: an unfinished
// message is dropped (kDropMessage; its rest is refused), an unread answer
// given up (kGiveUpAnswer). CVxi11IdleAllowance keeps the allowance.
//
// Context: a pure table and predicates; the caller serialises.
// Depends on: nothing.
#pragma once

#include <cstddef>
#include <cstdint>

enum class eVxi11Exchange : uint8_t {
  kFree,
  kClaimed,
  kInput,
  kExecuting,
  kAnswer,
  kAnswered,
  kReclaimed,
  kOrphaned,
  kTriggered,
  kRetriggered,
};
inline constexpr size_t kVxi11ExchangeStates = 10;

enum class eVxi11ExchangeEvent : uint8_t {
  kClaim,         // a write of the holder is admitted
  kClaimDone,     // that write ends having delivered nothing
  kDelivered,     // the holder's bytes reached the device, the message goes on
  kDeliveredEnd,  // the message's last bytes (END) reached the device
  kAnswerRead,    // the holder read its answer through END
  kDeviceBusy,    // the device: working on the message, nothing to read
  kDeviceAnswer,  // the device: an answer waits to be read
  kDeviceIdle,    // the device: finished, nothing left of the message
  kLinkGone,      // the holder's link was destroyed
  kIdleBound,     // the holder's allowance is spent while another link waits
  kTurn,          // the holder writes a new message while another link waits
  kHolderClear,   // the holder's own device_clear
  kOtherClear,    // another link's device_clear
  kTriggerSent,   // the claiming device_trigger hands its GET to the device
};
inline constexpr size_t kVxi11ExchangeEvents = 14;

enum class eVxi11ExchangeAction : uint8_t {
  kNone,
  kRefill,        // the holder's allowance becomes the whole limit
  kEnd,           // the exchange ends (nothing to drop)
  kGiveUpAnswer,  // ends; the device drops the answer left unread (interrupted)
  kDropMessage,   // ends; the device drops the unfinished message (timed out)
  kRefuseRest,    // ends; the device dropped the unfinished message: its rest is refused
  kAbandon,       // the device drops what the gone holder left, then reports
};

struct SVxi11ExchangeRow {
  eVxi11Exchange state;
  eVxi11ExchangeEvent event;
  eVxi11Exchange next;
  eVxi11ExchangeAction action;
};

// Every transition. A state and event with no row leave the state as it is
// and do nothing (a device report while a claim runs, say).
extern const SVxi11ExchangeRow kVxi11ExchangeTable[];
extern const size_t kVxi11ExchangeRows;

// The row of `state` and `event`, nullptr when there is none.
const SVxi11ExchangeRow* Vxi11ExchangeFind(eVxi11Exchange state, eVxi11ExchangeEvent event);

// The holder's message is in the device: its read may take the answer.
constexpr bool Vxi11ExchangeHasMessage(eVxi11Exchange state) {
  return state == eVxi11Exchange::kInput || state == eVxi11Exchange::kExecuting ||
         state == eVxi11Exchange::kAnswer || state == eVxi11Exchange::kAnswered;
}

// The exchange waits on its holder: the idle rule spends its allowance.
constexpr bool Vxi11ExchangeAwaitsHolder(eVxi11Exchange state) {
  return state == eVxi11Exchange::kInput || state == eVxi11Exchange::kAnswer ||
         state == eVxi11Exchange::kOrphaned;
}

// Names for logs and test messages.
const char* Vxi11ExchangeStateName(eVxi11Exchange state);
const char* Vxi11ExchangeEventName(eVxi11ExchangeEvent event);
