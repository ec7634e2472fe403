// CVxi11CoreChannel.h - the VXI-11 core channel (DEVICE_CORE, program
// 0x0607AF version 1, VXI-11 B.6.2) served on one accepted TCP connection.
//
// The connection's thread reads the calls one after the other (ONC RPC
// records, OncRpc.h), checks their headers, dispatches them by procedure
// number through a table of member functions, decodes their XDR arguments
// (Vxi11Wire.h), calls the link table (CVxi11LinkManager) or the owning
// server's interrupt channel, maps the engine status to a VXI-11 error and
// sends exactly one reply per call, in one send.
//
// Beyond the procedures of VXI-11 the table answers the NULL procedure (0),
// as every ONC RPC program does (clients such as rpcinfo ping it). A record
// longer than the receive buffer is read to its end and answered with its
// own xid: device_write with error 5 and size 0 (the data exceeds
// maxRecvSize), any other procedure with GARBAGE_ARGS.
//
// Replies are sent under a send lock: the device_readstb reply may come from
// the thread that ran the serial poll.
//
// Context: the connection's thread (Serve and the handlers); Close and the
// link list from the thread that stops the server; the watch (GetHandle,
// InCall, EndConnection, EndIfIdle) from the server manager's thread;
// SendReadStbReply from the link table's callers. Depends on: COSTcpSocket, COSMutex,
// CRpcRecordReader, CXdrDecoder, OncRpc, Vxi11Wire, CVxi11LinkManager,
// CInstrumentServer.
// Limits: a call of at most kReceiveBytes bytes is read whole (the largest
// device_write with credential and verifier of 400 bytes each).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "engine/os/COSMutex.h"
#include "engine/os/COSTcpSocket.h"
#include "engine/vxi11/device/Vxi11CallWait.h"
#include "engine/vxi11/network/CRpcRecordReader.h"
#include "engine/vxi11/network/CRpcSocketSource.h"
#include "engine/vxi11/network/OncRpc.h"
#include "engine/vxi11/network/Vxi11Wire.h"

class CInstrumentServer;
class CXdrDecoder;

class CVxi11CoreChannel {
 public:
  // Receive buffer: a device_write of maxRecvSize bytes behind the largest
  // call header (lid, io_timeout, lock_timeout, flags, data length: 20 bytes).
  static constexpr size_t kReceiveBytes = kRpcMaxCallHeaderBytes + 20 + kVxi11MaxRecvSize;
  // device_read reply: record mark, reply header, error, reason, data length
  // and up to maxRecvSize bytes of data.
  static constexpr size_t kReadReplyHeaderBytes = kRpcSuccessHeaderBytes + 12;
  static constexpr size_t kReplyBytes = kReadReplyHeaderBytes + kVxi11MaxRecvSize;

  // Takes the accepted connection (the channel closes it) for the owner.
  CVxi11CoreChannel(const COSTcpSocket& connection, CInstrumentServer* owner);
  ~CVxi11CoreChannel();
  CVxi11CoreChannel(const CVxi11CoreChannel&) = delete;
  CVxi11CoreChannel& operator=(const CVxi11CoreChannel&) = delete;

  // Set until both buffers and the record reader exist.
  bool InitializationFailed() const { return m_initFailed; }

  // The connection's loop: receives and answers calls until a receive fails
  // (the peer closed, a socket error, or Close).
  void Serve();

  // Closes the connection (a blocked Serve returns); from the thread that
  // stops the server. Later calls do nothing.
  void Close();
  bool IsClosed() const { return m_closed; }

  // Sends the device_readstb reply of the call `xid`: the VXI-11 error of
  // the engine status and the status byte.
  void SendReadStbReply(const uint8_t xid[4], uint8_t statusByte, uint32_t engineStatus);

  // The links created on this connection and not destroyed (their calls are
  // aborted when the server stops).
  std::vector<uint32_t> GetLinks();

  // The connection as the server manager watches it. Serve marks each call
  // it runs; the manager ends the connection when its peer has gone (even
  // while a call runs) or when it takes the connection for a new client
  // (while no call runs, or while the call only waits: Vxi11CallWait.h). An
  // ended connection serves no further call (one already received included)
  // and its socket is shut down, so that Serve returns once the running call
  // has; a call that only waited is answered before the shut-down.
  //
  // The socket handle to watch for the peer's end.
  int GetHandle() const { return m_socket.GetDescriptor(); }
  // Whether a call runs now (also on an ended connection).
  bool InCall() const { return m_callRunning.load(); }
  // Since when the running call has only waited (monotonic microseconds);
  // 0 when no call runs or it does more than wait.
  uint64_t GetOnlyWaitingSinceUs() const {
    return m_callRunning.load() ? m_onlyWaitingSinceUs.load() : 0;
  }
  // Since when the connection has been idle: its last reply, or its accept
  // (monotonic microseconds).
  uint64_t GetIdleSinceUs() const { return m_idleSinceUs.load(); }
  // Ends the connection (the peer has gone); true when a call was running.
  bool EndConnection();
  // Ends the connection when no call runs, or the running call only waits,
  // and `stillIdle()` says it may go; false when a call ran or began
  // meanwhile (or stopped only waiting). *callRuns tells whether a call
  // that only waits runs: the caller ends its wait (as device_abort does),
  // and the connection's socket is shut down once its reply is out.
  template <class TCheck>
  bool EndIfIdle(TCheck stillIdle, bool* callRuns) {
    uint64_t seen = m_activity.load();
    for (;;) {
      const uint64_t state = seen & kActivityStateMask;
      *callRuns = state == kActivityInCall;
      if (state == kActivityEnded || !stillIdle()) return false;
      // A running call that only waits is taken: a grant after this finds
      // it taken, one before it left the call holding (no longer waiting).
      uint64_t waitingSince = 0;
      if (*callRuns && !CVxi11CallWait::Take(&m_onlyWaitingSinceUs, &waitingSince)) return false;
      if (m_activity.compare_exchange_strong(seen, (seen & ~kActivityStateMask) | kActivityEnded)) {
        break;
      }
      // The call ended, or another began, meanwhile: look again.
      if (*callRuns) CVxi11CallWait::Untake(&m_onlyWaitingSinceUs, waitingSince);
    }
    if (!*callRuns) m_socket.Shutdown();
    return true;
  }

 private:
  using Procedure = void (CVxi11CoreChannel::*)(const SRpcCall& call, CXdrDecoder& arguments);
  static const Procedure kProcedures[kVxi11CoreProcedureCount];

  // Reads one record into the receive buffer; false when the connection ended.
  bool ReceiveRecord(size_t* length, bool* overLong);
  // Answers one call record.
  void Dispatch(const uint8_t* record, size_t length, bool overLong);
  // Sends a record under the send lock (the result is not examined: a broken
  // connection shows at the next receive).
  void Send(const uint8_t* record, size_t length);
  void SendErrorReply(const uint8_t xid[4], eRpcRefusal code);
  // A success reply of result words.
  void SendResults(const uint8_t xid[4], std::initializer_list<uint32_t> results);

  void NullProcedure(const SRpcCall& call, CXdrDecoder& arguments);
  void DefaultProcedure(const SRpcCall& call, CXdrDecoder& arguments);
  void CreateLink(const SRpcCall& call, CXdrDecoder& arguments);
  void DeviceWrite(const SRpcCall& call, CXdrDecoder& arguments);
  void DeviceRead(const SRpcCall& call, CXdrDecoder& arguments);
  void DeviceReadStb(const SRpcCall& call, CXdrDecoder& arguments);
  void DeviceTrigger(const SRpcCall& call, CXdrDecoder& arguments);
  void DeviceClear(const SRpcCall& call, CXdrDecoder& arguments);
  void DeviceRemote(const SRpcCall& call, CXdrDecoder& arguments);
  void DeviceLocal(const SRpcCall& call, CXdrDecoder& arguments);
  void DeviceLock(const SRpcCall& call, CXdrDecoder& arguments);
  void DeviceUnlock(const SRpcCall& call, CXdrDecoder& arguments);
  void DeviceEnableSrq(const SRpcCall& call, CXdrDecoder& arguments);
  void DeviceDocmd(const SRpcCall& call, CXdrDecoder& arguments);
  void DestroyLink(const SRpcCall& call, CXdrDecoder& arguments);
  void CreateIntrChan(const SRpcCall& call, CXdrDecoder& arguments);
  void DestroyIntrChan(const SRpcCall& call, CXdrDecoder& arguments);

  // device_trigger, _clear, _remote and _local: one link-table operation.
  using GenericOperation = void (CVxi11CoreChannel::*)(const SVxi11GenericParms& parms,
                                                       uint32_t* status);
  void GenericCall(const SRpcCall& call, CXdrDecoder& arguments, GenericOperation operation);
  void Trigger(const SVxi11GenericParms& parms, uint32_t* status);
  void Clear(const SVxi11GenericParms& parms, uint32_t* status);
  void Remote(const SVxi11GenericParms& parms, uint32_t* status);
  void Local(const SVxi11GenericParms& parms, uint32_t* status);

  void RememberLink(uint32_t lid);
  void ForgetLink(uint32_t lid);

  // m_activity: the number of calls begun (upper bits) and the state.
  static constexpr uint64_t kActivityStateMask = 3;
  static constexpr uint64_t kActivityIdle = 0;
  static constexpr uint64_t kActivityInCall = 1;
  static constexpr uint64_t kActivityEnded = 2;
  static constexpr uint64_t kActivityCallStep = 4;

  // Marks a call begun; false when the connection has ended.
  bool BeginCall();
  void EndCall();

  bool m_initFailed = true;
  std::atomic<bool> m_closed{false};
  std::atomic<uint64_t> m_activity{kActivityIdle};
  std::atomic<uint64_t> m_idleSinceUs{0};
  std::atomic<bool> m_callRunning{false};
  std::atomic<uint64_t> m_onlyWaitingSinceUs{0};  // stamped by the call's waits
  CInstrumentServer* m_owner;
  COSTcpSocket m_socket;
  COSMutex m_sendLock;
  COSMutex m_linkLock;  // guards m_links
  std::vector<uint32_t> m_links;
  std::unique_ptr<uint8_t[]> m_receive;
  std::unique_ptr<uint8_t[]> m_reply;
  // The connection's socket as the record reader's source: a receive that
  // would block first gives the wakes the thread holds
  // (CVxi11OperationGuard::CWakesHeldUntilBlock).
  class CSource : public CRpcByteSource {
   public:
    explicit CSource(COSTcpSocket& socket) : m_socket(socket) {}
    size_t Receive(uint8_t* buffer, size_t length, uint32_t timeoutMs, uint32_t* status) override;

   private:
    CRpcSocketSource m_socket;
  };
  CSource m_source;
  std::unique_ptr<CRpcRecordReader> m_reader;
};
