// CVxi11LinkManager.h - the VXI-11 link table: links created by create_link
// on a core-channel connection, named by their link id (lid) in every later
// call, each forwarded to its device's VXI-11 physical interface.
//
// Every operation takes the calling connection and a status word (the
// engine's convention: nothing is done when *status is already non-zero);
// a lid that is not in the table, or a link of another connection, answers
// kVxi11InvalidLink (VXI-11 error 4) and forwards nothing. Calls of one link are
// serialised by the link's mutex; calls of different links run in parallel.
// The table also keeps each link's service-request handle and sends
// device_intr_srq through the link's connection.
//
// One table exists while the VXI-11 plug-in is up, reached through
// Instance().
//
// Context: the core channels' and abort channels' connection threads, the
// interfaces (service requests, from the engine's threads), the plug-in's
// bring-up and teardown.
// Locks: the manager mutex is held only for short sections (lookups, the
// table's changes) and never while a call waits: a call takes its link's
// mutex after it has released the manager mutex, and a link's mutex may be
// held while the manager mutex is taken (never the other way round).
// Service requests are sent without the manager mutex held.
// Depends on: CVxi11Connection, CVxi11PhysicalInterface,
// CVxi11PhysicalInterfaceManager (device names).
#pragma once

#include <cstdint>
#include <functional>

class CVxi11Connection;
class CVxi11PhysicalInterface;

class CVxi11LinkManager {
 public:
  // Longest service-request handle of device_enable_srq.
  static constexpr uint32_t kMaxHandleBytes = 40;

  // The table of the running plug-in, or null.
  static CVxi11LinkManager* Instance();

  // Sets the process-wide pointer; *status kMxNoMemory when a part could not be
  // created.
  explicit CVxi11LinkManager(uint32_t* status);
  // Removes every link and clears the process-wide pointer.
  ~CVxi11LinkManager();
  CVxi11LinkManager(const CVxi11LinkManager&) = delete;
  CVxi11LinkManager& operator=(const CVxi11LinkManager&) = delete;

  // create_link: the lid (never 0) or 0 on failure (kMxNoDevice unknown or closed
  // device; kMxNoMemory; a failed lock leaves the lock's status).
  uint32_t CreateLink(CVxi11Connection* connection, bool lockDevice, uint32_t lockTimeout,
                      const char* deviceName, uint32_t* status);
  void DestroyLink(CVxi11Connection* connection, uint32_t lid, uint32_t* status);

  // device_write: the bytes the device accepted. With `reply`, a call that
  // reached the link runs reply(accepted, status) before the link's
  // interface lets go of the call and only then wakes the engine for the
  // events the write posted (the caller answers the client first); true is
  // left in *replied then.
  uint32_t DeviceWrite(CVxi11Connection* connection, uint32_t lid, bool waitlock,
                       uint32_t lockTimeout, bool end, uint32_t ioTimeout, uint32_t size,
                       const uint8_t* data, uint32_t* status,
                       const std::function<void(uint32_t, uint32_t)>& reply = {},
                       bool* replied = nullptr);
  // device_read: the bytes written to `destination` (at most requestSize);
  // *reason gets bit 2 (CHR) and bit 4 (END).
  // With `reply`, a read that ends the response (END) runs reply(delivered,
  // reason, status) before the engine is woken for its events, as
  // device_write does, and a thread that holds wakes
  // (CVxi11OperationGuard::CWakesHeldUntilBlock) keeps that wake; a read
  // that leaves part of the response wakes the engine first, which prepares
  // the next piece while the reply goes out. true is left in *replied when
  // the reply ran.
  uint32_t DeviceRead(CVxi11Connection* connection, uint32_t lid, bool waitlock,
                      uint32_t lockTimeout, bool termChrSet, uint8_t termChar, uint32_t ioTimeout,
                      uint32_t requestSize, uint8_t* destination, uint32_t* reason,
                      uint32_t* status,
                      const std::function<void(uint32_t, uint32_t, uint32_t)>& reply = {},
                      bool* replied = nullptr);
  // device_readstb: the reply is sent through the connection in every case
  // (by the interface after its serial poll, or here when the call fails
  // before it, with status byte 0); *status then holds the status the reply
  // carried, and the caller sends no reply of its own.
  void DeviceReadStb(CVxi11Connection* connection, const uint8_t xid[4], uint32_t lid,
                     bool waitlock, uint32_t lockTimeout, uint32_t ioTimeout, uint32_t* status);
  void DeviceTrigger(CVxi11Connection* connection, uint32_t lid, bool waitlock,
                     uint32_t lockTimeout, uint32_t ioTimeout, uint32_t* status);
  void DeviceClear(CVxi11Connection* connection, uint32_t lid, bool waitlock, uint32_t lockTimeout,
                   uint32_t ioTimeout, uint32_t* status);
  void DeviceRemote(CVxi11Connection* connection, uint32_t lid, bool waitlock, uint32_t lockTimeout,
                    uint32_t ioTimeout, uint32_t* status);
  void DeviceLocal(CVxi11Connection* connection, uint32_t lid, bool waitlock, uint32_t lockTimeout,
                   uint32_t ioTimeout, uint32_t* status);
  void DeviceLock(CVxi11Connection* connection, uint32_t lid, bool waitlock, uint32_t lockTimeout,
                  uint32_t* status);
  void DeviceUnlock(CVxi11Connection* connection, uint32_t lid, uint32_t* status);
  // A handle longer than kMaxHandleBytes: kVxi11ParameterError, nothing changed.
  void DeviceEnableSrq(CVxi11Connection* connection, uint32_t lid, bool enable,
                       uint32_t handleLength, const uint8_t* handle, uint32_t* status);
  // device_abort (from the connection's abort channel): ends the link's
  // waiting call with kVxi11Aborted; does not wait for it.
  void DeviceAbort(CVxi11Connection* connection, uint32_t lid, uint32_t* status);
  // device_abort on every link of the connection, the one whose create_link
  // still waits for the lock included (the connection has gone).
  void AbortCallsOfConnection(CVxi11Connection* connection);

  // The interface asserts / withdraws its service request.
  void SendServiceRequest(CVxi11PhysicalInterface* physicalInterface, uint32_t* status);
  void ClearServiceRequest(CVxi11PhysicalInterface* physicalInterface);

  // A connection ends / an interface closes: their links go, each giving up
  // the device lock it holds. Returns once no call of those links and no
  // send to that connection runs any more.
  void DestroyLinksOfConnection(CVxi11Connection* connection);
  void DestroyLinksOfInterface(CVxi11PhysicalInterface* physicalInterface);

  // A link of the connection holds an open exchange on its device (a
  // message of it in progress or executing, or its response unread).
  bool ConnectionHasOpenExchange(CVxi11Connection* connection);
  // Whether a link of the connection holds the device lock or has a message
  // exchange open: the connection is in use even while no call of it runs
  // (the server's connection cap keeps it).
  bool IsConnectionInUse(CVxi11Connection* connection);
  // Whether a link of the connection has service requests enabled (the cap
  // keeps a bounded number of such connections, see
  // CInstrumentServerManager).
  bool WantsServiceRequests(CVxi11Connection* connection);

  // Number of links (diagnostics, tests).
  uint32_t GetLinkCount();

  // The random source of new link ids: three draws in 0..2^31-1 make one
  // (the system's random source by default; null restores it). Tests install
  // a scripted one.
  static void SetRandomSource(int (*source)());

 private:
  struct SState;
  SState* m_state = nullptr;
};
