// CUsb488Class.cpp - the USBTMC-USB488 interface class.
//
// Context: see the header.
#include "engine/usb/class/CUsb488Class.h"

#include <new>

#include "engine/core/CPhysicalInterface.h"
#include "engine/core/MxDeviceStatus.h"
#include "engine/usb/class/CUsb488BulkTransferManager.h"
#include "engine/usb/class/CUsb488Capabilities.h"
#include "engine/usb/class/CUsb488ClassRequests.h"
#include "engine/usb/class/CUsbInterfaceAttributes.h"
#include "engine/usb/class/CUsbInterfaceClassIoManager.h"

namespace {
// Joins the device stack to the engine for one USBTMC-USB488 interface and hands nearly all work
// to its parts. Setup packets and control or interrupt completions go to the class requests, bulk
// completions to the bulk manager, and the engine's calls to whichever part holds the state. The
// class itself keeps the trigger, remote/local and new-message flags and mirrors the first two in
// the capabilities block. Attach has to succeed before buffers can be registered or transfers
// started.
constexpr const char* kInterfaceString = "USBTMC-USB488 Interface";
}  // namespace

// The other methods use the parts without checking them, so an object whose constructor set the
// status must not be used.
CUsb488Class::CUsb488Class(uint32_t maxTransferSize, uint32_t* status) {
  if (*status != 0) return;
  m_requests.reset(new (std::nothrow) CUsb488ClassRequests(this));
  m_bulk.reset(new (std::nothrow) CUsb488BulkTransferManager(this, maxTransferSize));
  m_attributes.reset(new (std::nothrow) CUsbInterfaceAttributes);
  m_remoteLocal.reset(new (std::nothrow) CRemoteLocalStateMachine(this));
  m_capabilities.reset(new (std::nothrow) CUsb488Capabilities);
  // The null tests come first, so InitializationFailed is called only on parts that exist.
  if (!m_requests || !m_bulk || !m_attributes || !m_remoteLocal || !m_capabilities ||
      m_requests->InitializationFailed() || m_bulk->InitializationFailed()) {
    *status = kMxNoMemory;
    return;
  }
  CUsbInterfaceAttributes& a = *m_attributes;
  a.SetAttribute(CUsbInterfaceAttributes::kClass, 0xFE, status);
  a.SetAttribute(CUsbInterfaceAttributes::kSubclass, 3, status);
  a.SetAttribute(CUsbInterfaceAttributes::kProtocol, 1, status);
  a.SetString(kInterfaceString, status);
  a.SetAttribute(CUsbInterfaceAttributes::kAddEndpoint, kUsbEndpointBulkOut, status);
  a.SetAttribute(CUsbInterfaceAttributes::kAddEndpoint, kUsbEndpointBulkIn, status);
  a.SetAttribute(CUsbInterfaceAttributes::kAddEndpoint, kUsbEndpointInterruptIn, status);
  // Two bytes hold one USB488 interrupt-IN notification.
  a.SetInterruptParameter(CUsbInterfaceAttributes::kMaxPacketSize, 2, status);
  a.SetInterruptParameter(CUsbInterfaceAttributes::kFullSpeedInterval, 1, status);
  a.SetInterruptParameter(CUsbInterfaceAttributes::kHighSpeedInterval, 2, status);
}

// Defined here because the unique_ptr members need the complete types of the parts, which the
// header only forward-declares.
CUsb488Class::~CUsb488Class() = default;

// USB488 remote/local state ids 0-3 become the engine's codes 1-4.
void CUsb488Class::RemoteLocalChanged(uint32_t stateId) {
  static constexpr uint32_t kCodes[] = {kMxLocal, kMxRemote, kMxLocalWithLockout,
                                        kMxRemoteWithLockout};
  // An id outside the table counts as remote, which also keeps the index within its four entries.
  // Id 2, for example, gives kMxLocalWithLockout.
  const uint32_t code = stateId < 4 ? kCodes[stateId] : static_cast<uint32_t>(kMxRemote);
  if (m_physicalInterface != nullptr) m_physicalInterface->RemoteLocalChanged(code);
}

// Clearing on read makes one RequestNewMessage lead to at most one InputStarted, however many
// chunks the message takes.
bool CUsb488Class::TakeNewMessageRequested() {
  const bool requested = m_newMessageRequested;
  m_newMessageRequested = false;
  return requested;
}

// ------------------------------------------------------ the device stack ---

void CUsb488Class::OnSetup(const SUsbSetupPacket& setup, uint32_t* status) {
  m_requests->Dispatch(setup, status);
}

// The endpoint kind is not looked at: every receive completion is handled as bulk-OUT.
void CUsb488Class::OnReceiveComplete(uint32_t, uint32_t result, uint32_t count, uint32_t*) {
  m_bulk->OnBulkOutComplete(result, count);
}

void CUsb488Class::OnTransmitComplete(uint32_t kind, uint32_t result, uint32_t count, uint32_t*) {
  if (kind == kUsbEndpointBulkIn) {
    m_bulk->OnBulkInComplete(result, count);
  } else if (kind == kUsbEndpointControl) {
    m_requests->OnControlComplete(result);
  } else {
    // Whatever is neither bulk-IN nor control is taken as interrupt-IN.
    m_requests->OnInterruptInComplete(result);
  }
}

void CUsb488Class::OnActivate(uint32_t* status) {
  if (*status != 0) return;
  m_bulk->StartReception();
  m_requests->OnActivate();
  m_remoteLocal->RenDeasserted();
}

void CUsb488Class::OnDeactivate(uint32_t*) {
  // Reception stops first, which aborts an armed header and switches re-arming off. Deactivate
  // then only has to forget the open message and request.
  m_bulk->StopReception();
  m_bulk->Deactivate();
  m_requests->OnDeactivate();
}

void CUsb488Class::OnSuspend(uint32_t*) { m_remoteLocal->GoToLocal(); }

// ------------------------------------------------------------ the engine ---

void CUsb488Class::Attach(CUsbInterfaceClassIoManager* io, uint32_t* status) {
  if (*status != 0) return;
  io->SetObserver(this, status);
  m_bulk->Attach(io, status);
  m_requests->Attach(io, status);
  // The parts take the same status, so one check covers them all. m_io is set only after success,
  // and RegisterInputChunk and RegisterOutputChunk do nothing while it is null.
  if (*status != 0) return;
  // Set here rather than in the constructor, because only the I/O manager knows whether the pulse
  // is supported.
  m_capabilities->SetIndicatorPulse(io->IsIndicatorPulseSupported());
  m_io = io;
}

void CUsb488Class::Detach() {
  m_bulk->Detach();
  m_requests->Detach();
  // m_io is null when Attach never succeeded or Detach already ran, so a repeated call skips this
  // step.
  if (m_io != nullptr) m_io->ClearObserver();
  m_io = nullptr;
}

void CUsb488Class::EnableTrigger(uint32_t* status) {
  if (*status != 0) return;
  // Enabling twice is reported as an error and changes nothing; DisableTrigger has to come in
  // between.
  if (m_triggerEnabled) {
    *status = kMxEventAlreadyEnabled;
    return;
  }
  m_triggerEnabled = true;
  // The host sees the change in the next GET_CAPABILITIES answer built from this block, while the
  // bulk manager checks m_triggerEnabled for each trigger message.
  m_capabilities->SetTrigger(true);
}

void CUsb488Class::DisableTrigger() {
  m_triggerEnabled = false;
  m_capabilities->SetTrigger(false);
}

void CUsb488Class::EnableRemoteLocal(uint32_t* status) {
  if (*status != 0) return;
  if (m_remoteLocalEnabled) {
    *status = kMxEventAlreadyEnabled;
    return;
  }
  m_remoteLocalEnabled = true;
  m_remoteLocal->EnableReporting(true);
  m_capabilities->SetRemoteLocal(true);
  const uint32_t id = m_remoteLocal->GetStateId();
  // Tells an engine that enables reporting late about the state already reached: id 1 arrives as
  // kMxRemote. The local state, id 0, is not reported.
  if (id >= 1 && id <= 3) RemoteLocalChanged(id);
}

void CUsb488Class::DisableRemoteLocal() {
  m_remoteLocalEnabled = false;
  m_remoteLocal->EnableReporting(false);
  m_capabilities->SetRemoteLocal(false);
}

void CUsb488Class::ReadyForInput() { m_requests->ReadyForInput(); }

void CUsb488Class::RegisterInputChunk(CMessageChunk* chunk, uint32_t* status) {
  // Without an attached I/O manager this returns with the status still 0, so success does not
  // prove that the chunk was registered.
  if (*status != 0 || m_io == nullptr) return;
  m_io->RegisterReceiveBuffer(kUsbEndpointBulkOut, chunk, status);
}

void CUsb488Class::ReceiveInput(CMessageChunk* chunk, uint32_t* status) {
  m_bulk->ReceiveInput(chunk, status);
}

void CUsb488Class::CancelInput(uint32_t* count, bool* end, uint32_t* status) {
  m_bulk->CancelInput(count, end, status);
}

void CUsb488Class::RegisterOutputChunk(CMessageChunk* chunk, uint32_t* status) {
  if (*status != 0 || m_io == nullptr) return;
  m_io->RegisterTransmitBuffer(kUsbEndpointBulkIn, chunk, status);
}

void CUsb488Class::SendOutput(CMessageChunk* chunk, uint8_t endsWithTermChar, uint8_t end,
                              uint32_t* status) {
  m_bulk->SendOutput(chunk, endsWithTermChar != 0, end != 0, status);
}

void CUsb488Class::CancelOutput(uint32_t* count, uint32_t* status) {
  m_bulk->CancelOutput(count, status);
}

bool CUsb488Class::IsWriteActive() {
  // Both flags are needed: StopReception leaves an open message marked, yet with reception off it
  // no longer counts as active.
  return m_bulk->IsReceptionEnabled() && m_bulk->IsMessageOutActive();
}

bool CUsb488Class::IsReadActive() {
  return m_bulk->IsReceptionEnabled() && m_bulk->IsRequestInActive();
}

void CUsb488Class::LimitTransfer(CMessageChunk* chunk) { m_bulk->LimitTransfer(chunk); }

// Holds the value of the request being answered. Once that request ends, the reset record gives
// false here and 0 from GetTermChar.
bool CUsb488Class::IsTermCharEnabled() { return m_bulk->InTransfer().termCharEnabled; }

uint8_t CUsb488Class::GetTermChar() { return m_bulk->InTransfer().termChar; }

void CUsb488Class::SetStatusByteResponse(uint8_t statusByte, uint32_t* status) {
  if (*status != 0) return;
  m_requests->SendStatusByteNotification(statusByte);
}

void CUsb488Class::AssertServiceRequest(uint32_t* status) {
  // An earlier error in the caller's status chain suppresses the request, and the call reports no
  // error of its own.
  if (*status == 0) m_requests->AssertServiceRequest();
}

void CUsb488Class::ClearServiceRequest(uint32_t* status) {
  if (*status == 0) m_requests->ClearServiceRequest();
}

void CUsb488Class::RequestLocalControl(uint32_t* status) {
  // Goes to the state machine, not straight to the engine, which hears of changes through
  // RemoteLocalChanged.
  if (*status == 0) m_remoteLocal->LocalControl();
}

void CUsb488Class::RunDeferredWork() { m_requests->StartPendingPoll(); }
