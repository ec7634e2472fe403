// CInstrumentServerManager.h - the VXI-11 server's front door: the
// core-channel listener, its entry in the portmapper, and one
// CInstrumentServer per accepted connection.
//
// Start-up: the listener takes a port of the stack's choice on the network
// mode's address (127.0.0.1 in loopback mode, the namespace's addresses in
// eth0 mode). Then the local portmapper is asked for DEVICE_CORE:
//   * nobody answers: the built-in portmapper (CMiniPortMapper) is started
//     on the portmapper port; when it cannot take the port (111 needs root)
//     one console line says so and what to do, and the server runs on
//     without a portmapper;
//   * no mapping: UNSET, then SET with the listener's port, its result
//     checked (a refusal is reported in one line; the server runs on);
//   * a mapping that answers the NULL procedure: another server runs, and
//     start-up fails; a mapping nobody answers on was left by a run that
//     ended without withdrawing it: it is replaced (UNSET, SET).
// Any other failure of the portmapper fails start-up.
//
// The accept loop polls the listener and every served connection. A
// connection whose peer has gone (end of stream, a half-close or a reset;
// a next call waiting in the stream is not an end) is ended at once, also
// while one of its calls waits: that call is aborted as device_abort would,
// again every kAbortRoundMs until it has returned, and the connection's
// thread then destroys its links as destroy_link does (their lock, exchange
// and turn given up).
//
// At most NV_ENGINE_VXI11_MAX_CONNECTIONS connections are served at once. A
// new connection beyond that takes the place of the connection idle longest
// among those that may be taken, by the rule of Vxi11ConnectionCap.h: a
// connection is in use, and kept, while a call of it runs or one of its
// links holds the lock or has an exchange open; one whose links wait for
// service requests (enabled, with an interrupt channel) is kept too, but at
// most NV_ENGINE_VXI11_SRQ_KEPT_PER_HOST of one client address and
// NV_ENGINE_VXI11_SRQ_KEPT in all, the most recently active first; an
// interrupt channel alone keeps nothing. When every connection is kept the
// new one is closed at once. Both are logged. Finished servers are reaped at least every
// NV_ENGINE_VXI11_REAP_INTERVAL_MS; running short of descriptors or memory
// closes the one connection and keeps the listener; only a broken listener
// ends the loop, which then posts engine event 53 through the owner's hook.
//
// Context: constructed and destroyed by the VXI-11 plug-in (start-up and
// module routines); the accept loop in its "MX-Device" thread (priority
// 15); AddServer and MarkServerFinished from the servers' threads.
// Depends on: COSThread, COSTcpSocket, COSMutex, CInstrumentServer,
// CMiniPortMapper, CPortMapperClient, Vxi11ConnectionCap, Vxi11Log,
// MxDeviceOptions.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/os/COSMutex.h"
#include "engine/os/COSTcpSocket.h"
#include "engine/os/COSThread.h"
#include "engine/vxi11/network/CPortMapperClient.h"
#include "engine/vxi11/network/PortMapper.h"

class CInstrumentServer;
class CMiniPortMapper;

class CInstrumentServerManager : private COSThread {
 public:
  static constexpr int kPriority = 15;

  // Receives engine event 53 when the listener fails for good.
  using EventHook = void (*)(void* context, uint32_t code);

  // Starts the listener, its thread and the portmapper entry. *status 0, or
  // kMxNoMemory, kMxDriverFault (no listener or thread), kMxDeviceAlreadyAttached (another
  // server is registered and answers), kVxi11StatusPortMapperFailed (the portmapper failed).
  // `portMapperPort` 0 asks no portmapper and starts the built-in one on a
  // port of the stack's choice (tests).
  explicit CInstrumentServerManager(uint32_t* status, uint16_t portMapperPort = kPmapPort,
                                    EventHook hook = nullptr, void* hookContext = nullptr);
  // Withdraws the portmapper entry (or stops the built-in portmapper), ends
  // the accept loop and every server.
  ~CInstrumentServerManager() override;

  bool InitializationFailed() const override { return m_initFailed; }

  // The manager of the running plug-in, or null.
  static CInstrumentServerManager* Instance();

  // The servers' entries in the list (newest first).
  void AddServer(CInstrumentServer* server, uint32_t* status);
  void MarkServerFinished(CInstrumentServer* server, uint32_t* status);

  // The core channel's TCP port.
  uint16_t GetPort() const { return m_listener.GetLocalPort(); }
  // Connections served now (diagnostics, tests).
  uint32_t GetActiveServerCount();
  // Servers not yet deleted: those in the list, finished ones not yet
  // reaped and those being reaped (tests).
  uint32_t GetServerCount();
  // Whether the built-in portmapper runs.
  bool HasBuiltInPortMapper() const { return m_portMapper != nullptr; }
  // The port of the portmapper the server is announced at (the built-in
  // one's when it runs).
  uint16_t GetPortMapperPort() const;

 protected:
  void Body() override;

 private:
  struct SEntry {
    bool active = true;
    CInstrumentServer* server = nullptr;
    SEntry* next = nullptr;
  };

  // Announces the listener to the portmapper; the construction's status.
  void Register(uint32_t* status);
  // Polls the listener and the connections until a connection is waiting
  // to be accepted (true) or the time-out passes; ends the connections whose
  // peers have gone.
  bool Watch(uint32_t timeoutMs);
  // Aborts again the calls of ended connections that still run.
  void AbortLostCalls();
  // Room for one more connection: true when below the cap or when an idle
  // connection was ended for it.
  bool MakeRoom(const COSTcpSocket& accepted);
  // Stops and deletes the servers whose connections ended.
  void Reap();
  // Stops and deletes every server.
  void StopAllServers();

  bool m_initFailed = true;
  bool m_threadStarted = false;
  bool m_registered = false;  // SET succeeded at an external portmapper
  EventHook m_hook;
  void* m_hookContext;
  COSTcpSocket m_listener;
  CPortMapperClient m_portMapperClient;
  std::unique_ptr<CMiniPortMapper> m_portMapper;
  COSMutex m_lock;  // guards the list
  SEntry* m_servers = nullptr;
  uint32_t m_reaping = 0;   // servers taken off the list and not yet deleted (under m_lock)
  uint32_t m_starting = 0;  // servers created and not yet in the list (under m_lock)
  // The accept thread's own: ended connections whose call still runs.
  std::vector<CInstrumentServer*> m_lostInCall;
  uint64_t m_lastRefusalLogUs = 0;
  uint32_t m_refusedSinceLog = 0;
};
