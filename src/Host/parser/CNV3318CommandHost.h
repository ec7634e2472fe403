// CNV3318CommandHost.h - the host connection that sent a program message,
// as the command dispatcher sees it.
//
// Every host object (the VXI-11 and the USBTMC connection) derives from this
// class. The dispatcher needs three things of the host whose message it
// executes: its status registers and error queue, the IEEE 488.2 response
// admission for each query (IEEE 488.2 §6.1.4: a query may be answered only
// when the host's message exchange allows a response), and its identity for
// the remote lock.
//
// Remote lock: the Pointer node "host_if/parameters/lock" holds the value
// LockOwnerValue() of the host that holds the lock, or none. Whoever writes
// the node (SYSTem:LOCK, a host's destructor) writes this value, so the
// dispatcher's comparison holds whatever the host's class layout. One host
// object serves every controller of its interface (each VXI-11 link), so
// the lock belongs to the interface as a whole: any of its controllers
// holds it and may release it, and the end of one of them changes nothing.
// The host gives it up only when the host itself goes.
//
// The parser thread also needs the host's part of the message exchange: the
// response text it builds (the parser thread's alone: only the parser thread
// reads or writes it), the hand-over of a finished response and the
// completion of each program message. A host without an engine (a test
// double) answers them with the defaults below.
//
// Context: the parser thread calls every operation here; the host object
// guards what its engine callbacks share with it under its own lock.
// Depends on: CSCPIStatus.
#pragma once

#include <cstdint>
#include <string>

#include "Host/CSCPIStatus.h"

namespace NV3318 {

class CNV3318CommandHost {
 public:
  // Status of CheckQueryAllowed when the engine refuses a response.
  static constexpr uint32_t kQueryRefused = 18;

  virtual ~CNV3318CommandHost() = default;

  // Admits the current program message's queries: 0 when a response may be
  // sent (always 0 once one query of the message was admitted), 18 when the
  // engine refuses.
  virtual uint32_t CheckQueryAllowed() = 0;

  // The connection's status registers and error/event queue.
  virtual CSCPIStatus& GetStatusRecord() = 0;

  // The value "host_if/parameters/lock" holds while this host holds the lock.
  void* LockOwnerValue() { return static_cast<void*>(this); }

  // The lock value `owner` is this host's.
  bool HoldsLock(const void* owner) { return owner == LockOwnerValue(); }

  // ---- the message exchange, for the parser thread ----
  // The response text of the message being executed.
  virtual std::string& ResponseText() = 0;
  // A query of the current message was admitted (a response is expected).
  virtual bool IsQueryPending() { return false; }
  // Hands the response text over to the engine; 0, or a non-zero status
  // when it could not be queued.
  virtual uint32_t SendResponse() { return 0; }
  virtual void ClearQueryPending() {}
  // The message has ended: the host may receive its next one. 0, or a
  // non-zero status when the engine refused the acknowledgement.
  virtual uint32_t CompleteMessage() { return 0; }
  // The parser is done with the text of the message it executed (after
  // CompleteMessage): a host may keep its room for the next message.
  virtual void ReturnMessageText(std::string&& text) { (void)text; }
};

}  // namespace NV3318
