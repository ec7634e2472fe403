// CUsb488BulkTransferManager.h - USBTMC message transfers on the bulk
// endpoints (USBTMC 1.0 §3.2, USB488 §3.2): the 12-byte Bulk-OUT header of
// every transfer, DEV_DEP_MSG_OUT payloads received straight into the
// engine's receive chunks, REQUEST_DEV_DEP_MSG_IN answered with one
// DEV_DEP_MSG_IN built around the engine's output piece, and TRIGGER.
//
// At any moment bulk-OUT is armed for exactly one of: a header, a payload
// chunk, or nothing (while a REQUEST_DEV_DEP_MSG_IN is answered). A bad
// header stalls bulk-OUT (USBTMC 1.0 §3.2.2.3) until the host clears the
// halt or aborts.
//
// Context: the "USB Interrupt Handler" thread (completions, class requests)
// and the engine's threads while they hold the USB event dispatching
// (ReceiveInput, SendOutput, the cancels). Depends on: CUsbInterfaceClassIoManager,
// CMessageChunk, CPhysicalInterface (bus-side operations), UsbtmcWire.
// Limits: one message in each direction at a time.
#pragma once

#include <cstdint>

#include "engine/core/CMessageChunk.h"
#include "engine/usb/class/UsbtmcWire.h"

class CUsb488Class;
class CUsbInterfaceClassIoManager;

// The DEV_DEP_MSG_OUT being received.
struct CUsbtmcBulkOutTransfer {
  uint8_t bTag = 0;
  uint8_t padding = 0;
  uint32_t transferSize = 0;
  uint32_t remaining = 0;
  bool active = false;
  bool eom = false;
  bool paddingChained = false;
  CMessageChunk* chunk = nullptr;  // the engine chunk receiving now

  void Reset() { *this = CUsbtmcBulkOutTransfer(); }
};

// The REQUEST_DEV_DEP_MSG_IN being answered.
struct CUsbtmcBulkInTransfer {
  uint8_t bTag = 0;
  uint32_t transferSize = 0;  // the host's maximum
  uint32_t bytesSent = 0;
  bool termCharEnabled = false;
  uint8_t termChar = 0;
  bool headerOnly = false;
  bool requestActive = false;
  bool queued = false;  // a DEV_DEP_MSG_IN is handed to bulk-IN

  void Reset() { *this = CUsbtmcBulkInTransfer(); }
};

class CUsb488BulkTransferManager {
 public:
  CUsb488BulkTransferManager(CUsb488Class* owner, uint32_t maxTransferSize);
  CUsb488BulkTransferManager(const CUsb488BulkTransferManager&) = delete;
  CUsb488BulkTransferManager& operator=(const CUsb488BulkTransferManager&) = delete;

  bool InitializationFailed() const {
    return m_headerChunk.InitializationFailed() || m_paddingChunk.InitializationFailed() ||
           m_inHeaderChunk.InitializationFailed();
  }

  // Registers the header and padding chunks (bulk-OUT) and the DEV_DEP_MSG_IN
  // header chunk (bulk-IN) with the endpoints.
  void Attach(CUsbInterfaceClassIoManager* io, uint32_t* status);
  void Detach() { m_io = nullptr; }

  // Arms the header reception (activation, and after each transfer).
  void StartReception();
  void StopReception();
  // Forgets an open message and a pending request (deactivation).
  void Deactivate();

  void OnBulkOutComplete(uint32_t result, uint32_t count);
  void OnBulkInComplete(uint32_t result, uint32_t count);

  // ---- from the engine ----
  void ReceiveInput(CMessageChunk* chunk, uint32_t* status);
  void CancelInput(uint32_t* count, bool* end, uint32_t* status);
  void SendOutput(CMessageChunk* chunk, bool endsWithTermChar, bool end, uint32_t* status);
  void CancelOutput(uint32_t* count, uint32_t* status);
  void LimitTransfer(CMessageChunk* chunk) const;

  // ---- from the class requests ----
  // Ends the DEV_DEP_MSG_OUT (INITIATE_ABORT_BULK_OUT, INITIATE_CLEAR), drops
  // its message in the engine and re-arms the header; answers the payload
  // bytes that arrived.
  uint32_t AbortBulkOut();
  // Ends the REQUEST_DEV_DEP_MSG_IN (INITIATE_ABORT_BULK_IN): an empty
  // DEV_DEP_MSG_IN when nothing was queued, else the queued transfer is
  // flushed and ended with a short packet (USBTMC 1.0 §4.2.1.4).
  void AbortBulkIn();
  // Ends a REQUEST_DEV_DEP_MSG_IN that no response answered (a clear).
  void EndPendingRequest();
  // Empties bulk-OUT of what the host sent and arms the header reception
  // again (unless a read is pending: its end arms it).
  void DiscardBulkOut();

  bool IsReceptionEnabled() const { return m_receptionEnabled; }
  bool IsMessageOutActive() const { return m_messageOutActive; }
  bool IsRequestInActive() const { return m_requestInActive; }
  bool IsHeaderArmed() const { return m_headerArmed; }
  const CUsbtmcBulkOutTransfer& OutTransfer() const { return m_out; }
  const CUsbtmcBulkInTransfer& InTransfer() const { return m_in; }
  uint8_t GetLastOutTag() const { return m_lastOutTag; }
  uint8_t GetLastInTag() const { return m_lastInTag; }
  // Payload bytes of the last DEV_DEP_MSG_IN that an abort ended.
  uint32_t GetAbortedInBytes() const { return m_abortedInBytes; }

 private:
  void DispatchHeader(uint32_t result, uint32_t count);
  // Stalls bulk-OUT, flushes it, clears the class's halt, re-arms the header.
  void ErrorPath();
  void PayloadComplete(uint32_t result, uint32_t count);
  // Accounts a payload count against the message; returns the data bytes
  // and whether they end the message with END.
  uint32_t Account(uint32_t count, bool* end);
  void ReportInput(uint32_t count, bool end);
  void UnchainPadding();

  CUsb488Class* m_owner;
  CUsbInterfaceClassIoManager* m_io = nullptr;
  uint32_t m_maxTransferSize;
  bool m_messageOutActive = false;
  CUsbtmcBulkOutTransfer m_out;
  bool m_requestInActive = false;
  bool m_headerOnlyPending = false;
  CUsbtmcBulkInTransfer m_in;
  bool m_headerArmed = false;
  bool m_receptionEnabled = false;
  CMessageChunk m_headerChunk{usbtmc::kHeaderBytes};
  CMessageChunk m_paddingChunk{3};
  CMessageChunk m_inHeaderChunk{usbtmc::kHeaderBytes};
  uint8_t m_lastOutTag = 0;
  uint8_t m_lastInTag = 0;
  uint32_t m_abortedInBytes = 0;
};
