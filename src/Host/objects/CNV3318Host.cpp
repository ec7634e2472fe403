// CNV3318Host.cpp - the host part shared by the VXI-11 and USB host objects.
//
// Context: engine callbacks in the observer thread, the parser thread's calls,
// construction and destruction in start-up or module code.
// Depends on: C4882Device, CNV3318HostParser, CSCPIStatus, the lock node.
#include "Host/CNV3318Host.h"

#include <cstring>
#include <new>

#include "engine/core/MxDeviceStatus.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/CLogger.h"
#include "parameters/CRecursiveMutex.h"

namespace NV3318 {

CNV3318Host::CNV3318Host(C4882Device& device, CNV3318HostParser& parser,
                         CSCPIStatus* templateRecord, CAcquisitionServices& acquisition)
    : m_device(device), m_parser(parser), m_acquisition(acquisition) {
  m_response.reserve(kResponseReserve);
  CSCPIStatus::Open(m_status, CServiceRequestTarget(m_device),
                    CMessageAvailableSource(m_queuedResponse), templateRecord);
  m_hostPartValid = m_input.IsValid();
  m_response.clear();
}

CNV3318Host::~CNV3318Host() {
  // The transport's destructor retired the host already; a host part whose
  // transport part never enabled anything retires here.
  Retire();
  CSCPIStatus::Close(m_status);
  delete m_queuedResponse.exchange(nullptr);
}

void CNV3318Host::Retire() {
  {
    HostHold hold(m_lock);
    if (m_retired) return;
    m_retired = true;  // nothing new reaches the parser from here on
  }
  // The parser finishes a message of this host before the engine side goes.
  m_parser.ReleaseHost(*this);
  m_device.Disable();
  // A request posted before the flag was set and after the release is gone
  // with this second pass.
  m_parser.RemoveRequests(*this);
  SetValid(false);
  ReleaseRemoteLock();
}

void CNV3318Host::HandleControllerEnded(uint32_t origin, uint32_t error) {
  // The gone controller's unfinished message will not be completed. The
  // remote lock is the interface's and stays.
  HostHold hold(m_lock);
  if ((!m_partial.empty() || m_overrun) && m_partialOrigin == origin) {
    std::string().swap(m_partial);
    m_overrun = false;
  }
  if (error != 0) CSCPIStatus::PostError(m_status, error, false);
}

void CNV3318Host::ReleaseRemoteLock() {
  CParameterNode* node = HostIfParametersLockNode;
  if (node == nullptr) return;
  CRecursiveMutexGuard guard(ParameterTreeLock);
  void* owner = nullptr;
  if (node->GetAttribute(Value, owner) == 0 && owner == LockOwnerValue()) {
    node->SetAttribute(Value, nullptr);
  }
}

// ------------------------------------------------------ parser thread ---

uint32_t CNV3318Host::CheckQueryAllowed() {
  HostHold hold(m_lock);
  if (m_queryPending.load() != 0) return 0;
  if (m_device.QueryDetected() != 0) return kQueryRefused;
  m_queryPending.store(1);
  return 0;
}

void CNV3318Host::ClearQueryPending() {
  HostHold hold(m_lock);
  m_queryPending.store(0);
}

uint32_t CNV3318Host::SendResponse() {
  // A new message interrupts the response still unread (IEEE 488.2
  // INTERRUPTED), and the engine may report that after the new message has
  // reached the parser: the previous record comes back with that report.
  // The new response waits for it (without the host lock, which the report
  // takes), bounded.
  const plat::tick_t deadline = plat::now_ticks() + plat::ms_to_ticks(kPreviousResponseWaitMs);
  while (m_queuedResponse.load() != nullptr && m_responseReturned.timed_wait(deadline)) {
  }
  HostHold hold(m_lock);
  // A device clear since the message was posted: the response is not wanted.
  if (m_clears != m_clearsAtPost || m_retired) return 0;
  if (m_queuedResponse.load() != nullptr) return kQueueFailed;
  const size_t length = m_response.size();
  // The engine's record: the next multiple of four, with 1 to 4 zero bytes.
  const size_t padded = length + (4 - length % 4);
  if (length == 0 || padded > UINT32_MAX) return kQueueFailed;
  C4882DeviceBuffer* record =
      new (std::nothrow) C4882DeviceBuffer(static_cast<uint32_t>(padded), nullptr);
  if (record == nullptr) return kQueueFailed;
  if (!record->IsValid()) {
    delete record;
    return kMxBufferInvalid;
  }
  std::memcpy(record->GetData(), m_response.data(), length);
  std::memset(record->GetData() + length, 0, padded - length);
  record->SetLength(static_cast<uint32_t>(length));
  m_queuedResponse.store(record);
  if (m_device.QueueResponse(record, true) != 0) {
    m_queuedResponse.store(nullptr);
    delete record;
    return kQueueFailed;
  }
  return 0;
}

uint32_t CNV3318Host::CompleteMessage() {
  HostHold hold(m_lock);
  const uint32_t acknowledged = m_device.AcknowledgeOperation();
  m_device.SetInputBuffer(&m_input);
  return acknowledged != 0 ? kAcknowledgeFailed : 0;
}

void CNV3318Host::ReturnMessageText(std::string&& text) {
  HostHold hold(m_lock);
  // Kept only when it is more room than the reassembly has and within the
  // bound; a next message already begun meanwhile moves into it.
  if (m_retired || text.capacity() > kKeptMessageRoom || text.capacity() <= m_partial.capacity()) {
    return;  // the parser frees it with its request
  }
  text.assign(m_partial);
  m_partial.swap(text);
}

void CNV3318Host::AcknowledgeAndReinstall() {
  m_device.AcknowledgeOperation();
  m_device.SetInputBuffer(&m_input);
}

// ----------------------------------------------------- engine callbacks ---

void CNV3318Host::InputEvent(int32_t kind, C4882DeviceBuffer* record) {
  bool queued = false;
  {
    HostHold hold(m_lock);
    InputEventLocked(kind, record, &queued);
  }
  // The parser's first step with the message takes the host lock: it is
  // woken once the lock is free, not to wait for it.
  if (queued) m_parser.WakeForRequest();
}

void CNV3318Host::InputEventLocked(int32_t kind, C4882DeviceBuffer* record, bool* queued) {
  if (kind == 3) {
    // A trigger message in the input stream (IEEE 488.2 GET).
    if (m_acquisition.SendBusTrigger() != 0) {
      CSCPIStatus::PostError(m_status, kScpiErrorTriggerError, false);
    }
    m_device.AcknowledgeOperation();
    if (record != nullptr) m_device.SetInputBuffer(record);
    return;
  }
  if (kind != 0 && kind != 1 && kind != 2) return;
  if (kind == 2) {
    // Reported with or without input: a read met the end of a message that
    // asked nothing while the input buffer was still out with the parser.
    CSCPIStatus::PostError(m_status, kScpiErrorQueryUnterminated, false);
    // The engine dropped its pending response with the condition: so does
    // the host (the record would otherwise stay out for ever).
    if (m_device.GetQueuedResponse() == nullptr) {
      delete m_queuedResponse.exchange(nullptr);
      m_responseReturned.post();
    }
  }
  if (record == nullptr) return;

  const size_t count = record->GetLength();
  if (kind == 1 && m_partial.empty() && !m_overrun) m_partialOrigin = record->GetOrigin();
  if (!m_overrun && m_partial.size() + count > kMaxProgramMessage) {
    // Too long: refuse it once, then drop what follows up to its END.
    CSCPIStatus::PostError(m_status, kScpiErrorInputBufferOverrun, false);
    m_overrun = true;
    std::string().swap(m_partial);
  }
  if (m_overrun) {
    if (kind == 1) {
      m_device.SetInputBuffer(&m_input);
    } else {
      m_overrun = false;
      AcknowledgeAndReinstall();
    }
    return;
  }
  m_partial.append(reinterpret_cast<const char*>(record->GetData()), count);
  if (kind == 1) {
    m_device.SetInputBuffer(&m_input);
    return;
  }
  // The whole message: to the parser, the input buffer stays out of the
  // engine until the message is complete. The text itself moves to the
  // parser, which gives it back (with its room) after the message.
  if (m_partial.empty() || m_retired) {
    m_partial.clear();
    AcknowledgeAndReinstall();
    return;
  }
  m_clearsAtPost = m_clears;
  m_parser.QueueRequest(std::move(m_partial), *this);
  *queued = true;
  m_partial.clear();
  if (kind == 2) m_device.AbortResponse();
}

void CNV3318Host::OutputEvent(int32_t kind, C4882DeviceBuffer* record) {
  if (kind != 0 && kind != 2 && kind != 3) return;
  HostHold hold(m_lock);
  DropQueuedResponse(record);
  if (kind == 2) CSCPIStatus::PostError(m_status, kScpiErrorQueryInterrupted, false);
}

void CNV3318Host::DropQueuedResponse(C4882DeviceBuffer* record) {
  C4882DeviceBuffer* queued = m_queuedResponse.exchange(nullptr);
  // The engine gives back the record it was handed; anything else is not ours.
  if (record != nullptr && record != queued) {
    Logger.Printf("CNV3318Host: the engine gave back an unknown response record\n");
  }
  delete queued;
  m_responseReturned.post();
}

void CNV3318Host::HandleDeviceClear() {
  HostHold hold(m_lock);
  ++m_clears;
  // A message still waiting in the parser's queue will never complete: the
  // host takes its input buffer back itself.
  if (m_parser.RemoveRequests(*this) != 0) m_device.SetInputBuffer(&m_input);
  std::string().swap(m_partial);
  m_overrun = false;
  m_queryPending.store(0);
  if (m_acquisition.Clear() != 0) {
    CSCPIStatus::PostError(m_status, kScpiErrorExecutionError, false);
  }
}

void CNV3318Host::HandleDeviceTrigger() {
  HostHold hold(m_lock);
  if (m_acquisition.SendBusTrigger() != 0) {
    CSCPIStatus::PostError(m_status, kScpiErrorTriggerError, false);
  }
  m_device.AcknowledgeOperation();
}

void CNV3318Host::HandleStatusByteRequest() {
  HostHold hold(m_lock);
  m_device.SetStatusByte(CSCPIStatus::ReadStatusByte(m_status, 1));
}

void CNV3318Host::HandleRemoteLocalChanged() { HostHold hold(m_lock); }

}  // namespace NV3318
