// CVxi11Connection.h - one core-channel connection of the VXI-11 server as
// the device side sees it: the identity that owns links, and the two sends
// the device side asks of it.
//
// The link table keys every link by the connection that created it (a call
// naming a link of another connection is refused) and reaches the client
// through it: the service request (device_intr_srq on the connection's
// interrupt channel) and the device_readstb reply, which the interface's
// serial poll sends itself once the status byte is known.
//
// The instrument server of a connection (CInstrumentServer) implements this
// interface; tests of the device side use a double.
//
// Context: the link table and the interfaces call these from connection
// threads and the engine's threads. A connection stays valid until the link
// table has removed its links (DestroyLinksOfConnection returns only when no
// call on the connection's links and no send to it is running).
// Depends on: nothing.
#pragma once

#include <cstdint>

class CVxi11Connection {
 public:
  virtual ~CVxi11Connection() = default;

  // Sends device_intr_srq with the link's handle (at most 40 bytes) on the
  // connection's interrupt channel; kVxi11NoChannel without a channel, kMxDriverFault when
  // the send failed. Bounded in time: a stalled client never blocks it long.
  virtual void SendServiceRequest(uint32_t handleLength, const uint8_t* handle,
                                  uint32_t* status) = 0;

  // Sends the device_readstb reply of the call `xid` (the four bytes as
  // received) with the status byte and the VXI-11 error of `engineStatus`.
  virtual void SendReadStbReply(const uint8_t xid[4], uint8_t statusByte, uint32_t engineStatus,
                                uint32_t* status) = 0;
};
