// CVxi11PhysicalInterface.h - the engine's physical interface of one VXI-11
// device ("inst<number>", plus a configured device name): any number of
// links reach one engine device through it.
//
// Towards the engine it implements the operations of CPhysicalInterface: it
// takes the receive targets and response pieces the device hands it, holds
// and releases its bus side (the event dispatcher gate, with counted holds),
// and raises service requests through the link table. Towards the network it
// offers the link operations of the VXI-11 core channel (VXI-11 standard B.6:
// device_write, device_read, device_readstb, device_trigger, device_clear,
// device_remote, device_local, device_lock, device_unlock) and device_abort
// (B.6.18, from the abort channel), which the link table calls with the
// link's id. Each operation but lock, unlock and abort is admitted by a
// CVxi11OperationGuard and copies directly between the caller's buffer and
// the engine's chunk while it holds the gate; it waits for the engine only
// outside the gate (CVxi11IoEvent), within its io_timeout.
//
// A transfer answers kVxi11IoTimeout (VXI-11 error 15) only when it is incomplete
// when its time runs out: an operation that found everything it needed
// succeeds whatever its io_timeout (also 0).
//
// Context: link operations in connection threads (one operation of the
// interface runs at a time; device_abort from the abort channel's thread at
// any time); engine operations from the engine's threads, and synchronously
// from inside a link operation's bus-side call; Open and Close from the
// engine; PostBusEvent and Shutdown from the plug-in.
// Lifetime: created and deleted by CVxi11PhysicalInterfaceManager; the link
// table pins the interface (BeginCall/EndCall) for every call it makes on it,
// and the manager deletes it only after Shutdown has waited for those.
// Depends on: CPhysicalInterface, CVxi11LockQueue, CVxi11OperationQueue,
// CVxi11EventDispatcherGate, CVxi11IoEvent, CVxi11OperationGuard,
// CVxi11LinkManager, CVxi11PhysicalInterfaceManager, CVxi11Connection.
// Limits: a write piece is at most kMaxWritePiece bytes (the maxRecvSize
// create_link announces); a read piece at most the read's request.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/core/CPhysicalInterface.h"
#include "engine/os/COSMutex.h"
#include "engine/os/COSSemaphore.h"
#include "engine/vxi11/device/CVxi11EventDispatcherGate.h"
#include "engine/vxi11/device/CVxi11IoEvent.h"
#include "engine/vxi11/device/CVxi11LockQueue.h"
#include "engine/vxi11/device/CVxi11OperationGuard.h"
#include "engine/vxi11/device/CVxi11OperationQueue.h"
#include "engine/vxi11/device/CVxi11ReadsHoldingNothing.h"

class CVxi11Connection;
class CVxi11PhysicalInterfaceManager;

class CVxi11PhysicalInterface : public CPhysicalInterface {
 public:
  // The largest piece a device_write hands the device at once.
  static constexpr uint32_t kMaxWritePiece = 4096;
  // device_read reason bits (VXI-11 B.6.12): CHR and END (REQCNT is the core channel's).
  static constexpr uint32_t kReasonChr = 2;
  static constexpr uint32_t kReasonEnd = 4;
  static constexpr size_t kNameBytes = 16;

  // Pieces moved so far (diagnostics).
  struct SStatistics {
    uint32_t inputPieces = 0;
    uint32_t largestInputPiece = 0;
    uint32_t inputPiecesWithEnd = 0;
    uint32_t outputPieces = 0;
    uint32_t largestOutputPiece = 0;
  };

  // Builds the lock queue, operation queue, I/O event and gate (closed).
  // When one of them could not be made, GetSecondaryFlag() is 0.
  CVxi11PhysicalInterface(CVxi11PhysicalInterfaceManager* manager, uint32_t interfaceNumber,
                          uint32_t* status);
  ~CVxi11PhysicalInterface() override;

  // ---- the engine's contract ----
  bool IsOpen() override;
  void Open(const void* settings, uint32_t* status) override;
  void Close(uint32_t* status) override;
  void EnableEventDispatching(uint32_t* status) override;
  void DisableEventDispatching(uint32_t* status) override;
  bool DefersEventWakes() override;
  void EnableTrigger(uint32_t* status) override;
  void DisableTrigger(uint32_t* status) override;
  void EnableRemoteLocal(uint32_t* status) override;
  void DisableRemoteLocal(uint32_t* status) override;
  void RequestNewMessage(uint32_t* status) override;
  void ReadyForInput(uint32_t* status) override;
  void RequestLocalControl(uint32_t* status) override;
  void ReceiveInput(CMessageChunk* chunk, uint32_t* status) override;
  void CancelInput(uint32_t* count, bool* end, uint32_t* status) override;
  void SendOutput(CMessageChunk* chunk, bool endsWithTermChar, bool end, uint32_t* status) override;
  void CancelOutput(uint32_t* count, uint32_t* status) override;
  bool IsWriteActive() override;
  bool IsReadActive() override;
  void LimitTransfer(CMessageChunk* chunk) override;
  bool IsTermCharEnabled() override;
  uint8_t GetTermChar() override;
  // The link whose device_write hands the input over.
  uint32_t InputOrigin() override { return m_writeLink.load(); }
  // Where the device stands with the exchange in progress.
  void ExchangeReport(eExchange state) override;
  uint32_t GetSecondaryFlag() override;
  void AssertServiceRequest(uint32_t* status) override;
  void ClearServiceRequest(uint32_t* status) override;
  void SetStatusByteResponse(uint8_t statusByte, uint32_t* status) override;

  // ---- link operations (the link table, with the link's id) ----
  // device_write: the bytes the device accepted.
  uint32_t Write(uint32_t lid, bool waitlock, uint32_t lockTimeout, bool end, uint32_t ioTimeout,
                 uint32_t size, const uint8_t* data, uint32_t* status);
  // device_read: the bytes written to `destination` (at most requestSize);
  // *reason gets kReasonChr and kReasonEnd. Only the answer to the link's
  // own message: a read of a link with none in the device asks the device
  // for a response when no other link's message is in it (the protocol
  // reports a query UNTERMINATED from IDLE), and then, or when another
  // link's message is in it, holds nothing for its io_timeout
  // (CVxi11ReadsHoldingNothing).
  uint32_t Read(uint32_t lid, bool waitlock, uint32_t lockTimeout, bool termChrSet,
                uint8_t termChar, uint32_t ioTimeout, uint32_t requestSize, uint8_t* destination,
                uint32_t* reason, uint32_t* status);
  // device_readstb: sends the reply through the connection in every case
  // (status byte 0 when admission failed, else the last status byte stored);
  // *status becomes the status that the reply carried.
  void ReadStatusByte(CVxi11Connection* connection, const uint8_t xid[4], uint32_t lid,
                      bool waitlock, uint32_t lockTimeout, uint32_t ioTimeout, uint32_t* status);
  // device_trigger; kVxi11NotSupported while the application takes no triggers.
  void Trigger(uint32_t lid, bool waitlock, uint32_t lockTimeout, uint32_t ioTimeout,
               uint32_t* status);
  // device_clear: returns once the device is ready for input again.
  void Clear(uint32_t lid, bool waitlock, uint32_t lockTimeout, uint32_t ioTimeout,
             uint32_t* status);
  // device_remote / device_local; kVxi11NotSupported while the application takes no
  // remote/local changes.
  void Remote(uint32_t lid, bool waitlock, uint32_t lockTimeout, uint32_t ioTimeout,
              uint32_t* status);
  void Local(uint32_t lid, bool waitlock, uint32_t lockTimeout, uint32_t ioTimeout,
             uint32_t* status);
  // device_lock (kVxi11DeviceLocked when another link holds it and the wait ran out or
  // was not asked for), device_unlock, device_abort; kMxInterfaceNotOpen while closed.
  void Lock(uint32_t lid, bool waitlock, uint32_t lockTimeout, uint32_t* status);
  void Unlock(uint32_t lid, uint32_t* status);
  void Abort(uint32_t lid, uint32_t* status);
  // The link has gone (destroy_link, its connection ended), after its calls
  // have ended and its device lock was given up: its exchange ends, and a
  // message or response it left in the device is dropped without an error.
  void LinkGone(uint32_t lid);
  // `lid` holds an exchange: a message of it is in progress or executing,
  // or its response waits to be read.
  bool HasOpenExchange(uint32_t lid);

  // ---- the plug-in and the link table ----
  // "inst<number>".
  const char* GetName() const { return m_name; }
  // Posts an engine bus event to the device: 48 and 52 as they are (outside
  // any bus-side call), 49 and 53 as a bus action inside the gate (waiting
  // until the engine lets go; nothing once the interface is closed).
  void PostBusEvent(uint32_t code);
  // A call of the link table on this interface begins / ends.
  void BeginCall();
  void EndCall();
  // Before deletion: closes the interface if it is open, removes its links
  // and waits until no call of the link table runs on it.
  void Shutdown();
  // Sets the open flag; returns its former value (the manager, under its mutex).
  bool SetOpenFlag(bool open) { return m_open.exchange(open); }

  // ---- inspection (diagnostics, tests) ----
  SStatistics GetStatistics() const;
  CVxi11LockQueue& GetLockQueue() { return m_lockQueue; }
  CVxi11OperationQueue& GetOperationQueue() { return m_operationQueue; }
  CVxi11EventDispatcherGate& GetGate() { return m_gate; }
  CVxi11IoEvent& GetIoEvent() { return m_ioEvent; }
  CVxi11ReadsHoldingNothing& GetReadsHoldingNothing() { return m_readsHoldingNothing; }

 private:
  enum eOperationKind : uint32_t { kNone = 0, kWrite = 1, kRead = 2 };

  // A claim that delivered nothing goes back when the call ends.
  struct SClaimEnd {
    CVxi11LockQueue& queue;
    uint32_t lid;
    ~SClaimEnd() { queue.ClaimDone(lid); }
  };

  CVxi11OperationGuard::SInterfaceObjects Objects();
  // The bus work left for the next operation, done before it works on the
  // device: the end of a serial poll that had lost the gate, and the drop of
  // what an exchange given up left (its unfinished message, or its answer).
  void RunDeferredBusWork();
  // Read's part inside the device: the answer to the link's own message.
  // False, with nothing taken, when the message ended without an answer.
  bool TakeOwnAnswer(uint32_t lid, CVxi11OperationGuard& guard, uint32_t requestSize,
                     uint8_t* destination, uint32_t* delivered, uint32_t* reason, uint32_t* status);
  // A read that takes nothing: it leaves its admission (and the device) and
  // waits out what is left of its io_timeout.
  void WaitHoldingNothing(uint32_t lid, CVxi11OperationGuard& guard, uint32_t* status);
  // The admission and body shared by trigger, clear, remote and local.
  template <typename TBody>
  void RunSimpleOperation(uint32_t lid, bool waitlock, uint32_t lockTimeout, uint32_t ioTimeout,
                          uint32_t* status, CVxi11LockQueue::eAdmission admission, TBody body);
  static void CountPiece(std::atomic<uint32_t>* pieces, std::atomic<uint32_t>* largest,
                         uint32_t size);

  CVxi11PhysicalInterfaceManager* m_manager;
  char m_name[kNameBytes] = {};
  CVxi11LockQueue m_lockQueue;
  CVxi11EventDispatcherGate m_gate;
  CVxi11IoEvent m_ioEvent;
  CVxi11OperationQueue m_operationQueue;
  CVxi11ReadsHoldingNothing m_readsHoldingNothing;
  bool m_constructed = false;
  std::atomic<bool> m_open{false};

  // The piece of the running transfer and how it ends (the gate's holder).
  std::atomic<CMessageChunk*> m_piece{nullptr};
  std::atomic<bool> m_pieceEndsWithTermChar{false};
  std::atomic<bool> m_pieceEnd{false};
  // Written by the running operation, also when it gives up outside the gate.
  std::atomic<uint32_t> m_operationKind{kNone};
  // The link of the device_write handing input over (InputOrigin).
  std::atomic<uint32_t> m_writeLink{0};
  std::atomic<uint32_t> m_remainingRead{0};
  std::atomic<bool> m_termCharEnabled{false};
  std::atomic<uint8_t> m_termChar{10};
  // What the application allows (set whether open or not).
  std::atomic<bool> m_triggerAllowed{false};
  std::atomic<bool> m_remoteLocalAllowed{false};
  // Events the engine delivers synchronously, looked at before a wait.
  std::atomic<bool> m_newMessageRequested{false};
  std::atomic<bool> m_readyForInput{false};
  std::atomic<bool> m_statusByteArrived{false};
  std::atomic<bool> m_pollExpired{false};
  std::atomic<bool> m_pollEndPending{false};
  std::atomic<uint8_t> m_statusByte{0};

  // Calls of the link table in progress.
  COSMutex m_callsMutex;
  COSSemaphore m_callsDrained;
  uint32_t m_calls = 0;
  bool m_drainWaiting = false;

  std::atomic<uint32_t> m_inputPieces{0};
  std::atomic<uint32_t> m_largestInputPiece{0};
  std::atomic<uint32_t> m_inputPiecesWithEnd{0};
  std::atomic<uint32_t> m_outputPieces{0};
  std::atomic<uint32_t> m_largestOutputPiece{0};
};
