// CUsb488ClassRequests.h - the class-specific control requests of the
// USBTMC-USB488 interface (USBTMC 1.0 §4.2, USB488 §4.3): the split
// transactions INITIATE_* / CHECK_*_STATUS, GET_CAPABILITIES,
// READ_STATUS_BYTE and the remote/local requests, and the interrupt-IN
// notifications that carry status bytes (USB488 §3.4).
//
// Requests are dispatched through a table indexed by bRequest; unknown ones
// stall endpoint 0 (USB 2.0 §9.2.7). INDICATOR_PULSE is stalled as well
// when the capabilities say that it is not supported (USBTMC 1.0 §4.2.1.9).
//
// Notifications: every READ_STATUS_BYTE gets a serial poll and a
// notification of its own with its own bTag (0x80 | bTag), and every
// service request one with 0x81 (USB488 Table 7); one poll runs at a time,
// the others wait in arrival order (service requests first), and each
// notification waits for the previous one to be taken by the host.
//
// Context: the "USB Interrupt Handler" thread (requests, completions), the
// engine's threads while they hold the USB event dispatching (status byte,
// service requests, ReadyForInput). Depends on: CUsbInterfaceClassIoManager,
// CUsb488BulkTransferManager, CRemoteLocalStateMachine, CPhysicalInterface,
// UsbtmcWire.
// Limits: at most kQueuedReads READ_STATUS_BYTE requests wait for their
// notification; one more is answered FAILED.
#pragma once

#include <cstdint>

#include "engine/core/CMessageChunk.h"
#include "engine/usb/stack/CUsbEndpoint.h"

class CUsb488Class;
class CUsbInterfaceClassIoManager;

class CUsb488ClassRequests {
 public:
  static constexpr uint32_t kQueuedReads = 8;

  explicit CUsb488ClassRequests(CUsb488Class* owner);
  CUsb488ClassRequests(const CUsb488ClassRequests&) = delete;
  CUsb488ClassRequests& operator=(const CUsb488ClassRequests&) = delete;

  bool InitializationFailed() const {
    return m_controlChunk.InitializationFailed() || m_notifyChunk.InitializationFailed();
  }

  void Dispatch(const SUsbSetupPacket& setup, uint32_t* status);
  void Attach(CUsbInterfaceClassIoManager* io, uint32_t* status);
  void Detach() { m_io = nullptr; }
  void OnActivate();
  void OnDeactivate();
  void OnControlComplete(uint32_t result);
  void OnInterruptInComplete(uint32_t result);
  // The engine is ready for input after a device clear.
  void ReadyForInput();
  // Marks a service request to notify; StartPendingPoll starts its poll.
  void AssertServiceRequest();
  void ClearServiceRequest();
  // Starts the poll of a waiting service request or READ_STATUS_BYTE (the
  // engine has finished its operation and still holds the bus side).
  void StartPendingPoll();
  // The status byte of the running poll.
  void SendStatusByteNotification(uint8_t statusByte);
  // Ends every split transaction (deactivation).
  void ClearSplitStates();
  // A new message header ends the abort transactions. A clear stays until
  // its status check reports it done: bulk-OUT is halted towards the host
  // from INITIATE_CLEAR until the host clears the halt after that check.
  void EndAborts();

  // ---- inspection ----
  bool IsClearInProgress() const { return m_clearInProgress; }
  uint32_t GetClearCount() const { return m_clearCount; }
  bool IsNotificationInProgress() const { return m_notificationInProgress; }
  bool IsServiceRequestPending() const { return m_serviceRequestPending; }
  uint32_t GetQueuedReads() const { return m_readCount; }

 private:
  using Handler = void (CUsb488ClassRequests::*)(const SUsbSetupPacket&, uint32_t*);
  enum eSplit : uint32_t { kSplitClear = 1, kSplitAbortIn = 2, kSplitAbortOut = 4 };
  enum ePoll : uint8_t { kPollNone, kPollRead, kPollService };

  void InitiateAbortBulkOut(const SUsbSetupPacket& setup, uint32_t* status);
  void CheckAbortBulkOutStatus(const SUsbSetupPacket& setup, uint32_t* status);
  void InitiateAbortBulkIn(const SUsbSetupPacket& setup, uint32_t* status);
  void CheckAbortBulkInStatus(const SUsbSetupPacket& setup, uint32_t* status);
  void InitiateClear(const SUsbSetupPacket& setup, uint32_t* status);
  void CheckClearStatus(const SUsbSetupPacket& setup, uint32_t* status);
  void GetCapabilities(const SUsbSetupPacket& setup, uint32_t* status);
  void IndicatorPulse(const SUsbSetupPacket& setup, uint32_t* status);
  void ReadStatusByte(const SUsbSetupPacket& setup, uint32_t* status);
  void RenControl(const SUsbSetupPacket& setup, uint32_t* status);
  void GoToLocal(const SUsbSetupPacket& setup, uint32_t* status);
  void LocalLockout(const SUsbSetupPacket& setup, uint32_t* status);
  void Unsupported(const SUsbSetupPacket& setup, uint32_t* status);

  // Settles finished split states; true when one outside `exclude` is still running.
  bool IsBusy(uint32_t exclude);
  void Answer(const unsigned char* bytes, uint32_t count, uint32_t* status);
  void Stall();
  // bmClear bit 0 / CHECK_ABORT_BULK_IN_STATUS bmAbortBulkIn: data queued on bulk-IN.
  bool IsBulkInActive() const;
  // Starts the next poll when none runs and the interface is active.
  void StartNextPoll();

  CUsb488Class* m_owner;
  CUsbInterfaceClassIoManager* m_io = nullptr;
  Handler m_table[255];
  CMessageChunk m_controlChunk{24};
  CMessageChunk m_notifyChunk{2};
  // Split transactions.
  bool m_clearInProgress = false;
  uint32_t m_clearCount = 0;
  bool m_abortInInProgress = false;
  bool m_abortOutInProgress = false;
  uint32_t m_nbytesRxd = 0;
  uint32_t m_nbytesTxd = 0;
  // Notifications.
  bool m_active = false;
  bool m_notificationInProgress = false;
  bool m_serviceRequestPending = false;
  ePoll m_poll = kPollNone;
  uint8_t m_pollTag = 0;
  uint8_t m_reads[kQueuedReads] = {};
  uint32_t m_readHead = 0;
  uint32_t m_readCount = 0;
};
