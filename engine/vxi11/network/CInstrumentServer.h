// CInstrumentServer.h - the thread of one core-channel connection of the
// VXI-11 server: it owns the connection's core channel, its abort channel
// and its interrupt channel, and is the connection the link table keys the
// connection's links by (CVxi11Connection).
//
// Life: created by CInstrumentServerManager for an accepted connection; its
// body enters itself in the manager's list, serves the core channel until
// the connection ends, destroys the connection's links, deletes its
// channels and marks itself finished; the manager reaps it. Stop (from the
// manager) closes the connection, aborts the calls of the connection's
// links that wait, and joins the body.
//
// Context: the body runs in its "MX-Device" thread (priority 15); Stop and
// destruction in the manager's thread; SendServiceRequest and
// SendReadStbReply from the link table's callers while the connection's
// links exist.
// Depends on: COSThread, COSMutex, COSSemaphore, CVxi11CoreChannel,
// CVxi11AbortChannel, CVxi11InterruptChannel, CVxi11LinkManager,
// CVxi11Connection.
#pragma once

#include <cstdint>

#include "engine/os/COSMutex.h"
#include "engine/os/COSSemaphore.h"
#include "engine/os/COSTcpSocket.h"
#include "engine/os/COSThread.h"
#include "engine/vxi11/device/CVxi11Connection.h"
#include "engine/vxi11/network/Vxi11ConnectionCap.h"

class CInstrumentServerManager;
class CVxi11AbortChannel;
class CVxi11CoreChannel;
class CVxi11InterruptChannel;

class CInstrumentServer : private COSThread, public CVxi11Connection {
 public:
  static constexpr int kPriority = 15;

  // Builds the channels for the accepted connection and starts the thread.
  CInstrumentServer(const COSTcpSocket& accepted, CInstrumentServerManager* manager);
  ~CInstrumentServer() override;

  // Set until every part exists and the thread runs.
  bool InitializationFailed() const override { return m_initFailed; }

  // Closes the connection, ends the waiting calls of its links and waits for
  // the body.
  void Stop() override;

  // abortPort of create_link.
  uint16_t GetAbortPort() const;

  // The manager's watch over the connection (its accept thread):
  // The handle to watch for the peer's end; -1 once the connection has
  // ended or been given up.
  int GetWatchHandle();
  // The peer has gone (end of stream or reset): the connection is ended and
  // a call that waits is ended as device_abort would; the body then destroys
  // the connection's links. True while that call still runs (the manager
  // calls AbortWaitingCall again until it has returned).
  bool ConnectionLost();
  // Aborts the calls of the connection's links again; true while the
  // connection's call still runs.
  bool AbortWaitingCall();
  // How the connection stands for the cap (Vxi11ConnectionCap.h): in use
  // (a call runs that does more than wait, a link holds the lock or has an
  // exchange open), waiting for service requests (a link has them enabled
  // and an interrupt channel exists) or idle; with the end of its last call
  // (or the start of the wait of a call that only waits) and the client's
  // address. False when the connection has ended.
  bool GetUse(SVxi11ConnectionUse* use);
  // Ends the connection for a new client when it is still not in use (as
  // above; service requests do not keep it: the cap's rule has weighed
  // them); the body then destroys its links. A call that only waits is
  // ended as device_abort would (error 23, answered before the connection
  // closes): *callRuns is true while it still runs (the manager aborts it
  // again until it has returned). False when it is in use.
  bool Retire(bool* callRuns);

  // create_intr_chan and destroy_intr_chan, on the interrupt channel.
  void CreateIntrChan(uint32_t hostAddress, uint16_t hostPort, uint32_t protocol, uint32_t* status);
  void DestroyIntrChan(uint32_t* status);

  // CVxi11Connection.
  void SendServiceRequest(uint32_t handleLength, const uint8_t* handle, uint32_t* status) override;
  void SendReadStbReply(const uint8_t xid[4], uint8_t statusByte, uint32_t engineStatus,
                        uint32_t* status) override;

 protected:
  void Body() override;

 private:
  // Whether no link holds the lock or has an exchange open (under m_lock,
  // m_core set).
  bool IsFreeLocked();

  bool m_initFailed = true;
  bool m_ended = false;  // under m_lock: the manager has ended the connection
  CInstrumentServerManager* m_manager;
  uint32_t m_peerAddress;   // the client's IPv4 address, host order
  COSMutex m_lock;          // guards the channel pointers against Stop
  COSSemaphore m_finished;  // posted when the body has let go of the connection
  CVxi11AbortChannel* m_abort = nullptr;
  CVxi11InterruptChannel* m_interrupt = nullptr;
  CVxi11CoreChannel* m_core = nullptr;
};
