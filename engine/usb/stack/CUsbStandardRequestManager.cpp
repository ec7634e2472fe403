// CUsbStandardRequestManager.cpp - the standard device requests (USB 2.0
// §9.4).
//
// Context: see the header. Depends on: CUsbController, CUsbDescriptorSet.
#include "engine/usb/stack/CUsbStandardRequestManager.h"

#include <new>

// Answers standard control requests on endpoint 0, one SETUP packet at a time. HandleRequest picks
// a handler from this table by bRequest, and the handler checks the packet's fields before it
// touches the controller. A request without data ends in CompleteStatusStage at once. One that
// returns data fills the shared m_response chunk and goes through SendData, and OnTransmitComplete
// finishes the status stage later. Handlers report a bad request through the status word, which
// HandleRequest turns into a halt of the control endpoint. Initialize must have succeeded first,
// or every request is refused.
const CUsbStandardRequestManager::Handler CUsbStandardRequestManager::kHandlers[kUsbSynchFrame] = {
    &CUsbStandardRequestManager::GetStatus,         // 0
    &CUsbStandardRequestManager::ClearFeature,      // 1
    nullptr,                                        // 2 reserved
    &CUsbStandardRequestManager::SetFeature,        // 3
    nullptr,                                        // 4 reserved
    &CUsbStandardRequestManager::SetAddress,        // 5
    &CUsbStandardRequestManager::GetDescriptor,     // 6
    nullptr,                                        // 7 SET_DESCRIPTOR
    &CUsbStandardRequestManager::GetConfiguration,  // 8
    &CUsbStandardRequestManager::SetConfiguration,  // 9
    &CUsbStandardRequestManager::GetInterface,      // 10
    &CUsbStandardRequestManager::SetInterface,      // 11
};

CUsbStandardRequestManager::CUsbStandardRequestManager(CUsbController* controller,
                                                       CUsbControllerEndpoint* controlEndpoint,
                                                       uint32_t*)
    : m_controller(controller), m_control(controlEndpoint) {}

CUsbStandardRequestManager::~CUsbStandardRequestManager() = default;

// On an allocation failure m_response goes back to null, which HandleRequest tests, so later
// requests are refused and no handler dereferences a missing chunk. The chunk stays owned here;
// the control endpoint is only given a pointer to it.
void CUsbStandardRequestManager::Initialize(CUsbDescriptorSet* descriptors, uint32_t* status) {
  if (*status != 0) return;
  m_descriptors = descriptors;
  m_response.reset(new (std::nothrow) CMessageChunk(descriptors->GetMaxDescriptorLength()));
  if (!m_response || m_response->InitializationFailed()) {
    m_response.reset();
    *status = kMxNoMemory;
    return;
  }
  m_control->RegisterTransmitBuffer(m_response.get(), status);
}

// Clearing both pointers makes HandleRequest refuse whatever arrives until Initialize runs again.
void CUsbStandardRequestManager::Release() {
  m_descriptors = nullptr;
  m_response.reset();
  m_inProgress.store(false);
}

void CUsbStandardRequestManager::SetPowerSource(uint32_t source, uint32_t* status) {
  if (*status != 0) return;
  m_controller->SetPowerSource(source, status);
}

// The halt gets its own status word, so a failure of Halt is dropped and does not reach the caller
// as a failure of the request.
void CUsbStandardRequestManager::Refuse() {
  uint32_t local = 0;
  m_control->Halt(&local);
}

void CUsbStandardRequestManager::HandleRequest(const SUsbSetupPacket& setup, uint32_t* status) {
  if (*status != 0) return;
  // The bound is tested before the table is read: it has 12 entries, so bRequest 11 is the last
  // valid index and 12 or above gives null, the same result as a reserved slot. The request type
  // bits play no part here; each handler checks bmRequestType itself.
  const Handler handler = setup.bRequest < kUsbSynchFrame ? kHandlers[setup.bRequest] : nullptr;
  if (handler == nullptr || !m_response || m_descriptors == nullptr) {
    Refuse();
    return;
  }
  (this->*handler)(setup, status);
  // Only the four codes 0x543A1 to 0x543A4 are answered with a halt and cleared. Any other code
  // stays in *status for the caller, and the endpoint is not halted for it.
  if (MxUsbIsRefusal(*status)) {
    *status = 0;
    Refuse();
  }
}

// A data stage that was aborted or cut short by a new SETUP packet gets no status stage, but the
// flag is cleared for every result so that later completions on endpoint 0 are not taken for this
// manager's.
void CUsbStandardRequestManager::OnTransmitComplete(uint32_t result, uint32_t, uint32_t* status) {
  if (result == kUsbResultCompleted) m_control->CompleteStatusStage(status);
  m_inProgress.store(false);
}

// An error already in the status word is kept, so the first cause is the one reported.
void CUsbStandardRequestManager::OnReceiveComplete(uint32_t, uint32_t, uint32_t* status) {
  if (*status == 0) *status = kMxDriverFault;
}

void CUsbStandardRequestManager::SendData(uint32_t length, uint32_t* status) {
  m_response->SetWindow(0, length);
  m_control->StartTransmit(m_response.get(), status);
  // The flag is raised only when the transfer has started; after a failed start no completion
  // would come to lower it.
  if (*status == 0) m_inProgress.store(true);
}

void CUsbStandardRequestManager::GetStatus(const SUsbSetupPacket& setup, uint32_t* status) {
  // The mask 0xE0 keeps direction and type and leaves the recipient to the switch below. A class
  // request 0xA1 gives 0xA0, not 0x80, and is refused.
  if ((setup.bmRequestType & (kUsbRequestDirectionIn | kUsbRequestTypeMask)) !=
          kUsbRequestDirectionIn ||
      setup.wValue != 0 || setup.wLength != 2) {
    *status = kMxUsbRequestRefused;
    return;
  }
  uint8_t first = 0;
  switch (setup.bmRequestType) {
    case 0x80:
      first = m_descriptors->GetDeviceStatus(setup.wIndex, m_controller->GetSpeed());
      break;
    case 0x81:
      break;
    case 0x82:
      // wIndex carries the endpoint address with its direction bit, so 0x0081 asks about IN
      // endpoint 1. If the lookup sets an error, the return below leaves before anything is sent.
      first = m_controller->IsEndpointStalled(static_cast<uint8_t>(setup.wIndex & 0xFF), status)
                  ? 1
                  : 0;
      if (*status != 0) return;
      break;
    default:
      *status = kMxUsbRequestRefused;
      return;
  }
  m_response->SetUserWord(0);
  m_response->GetData()[0] = first;
  m_response->GetData()[1] = 0;
  m_response->SetUserWord(2);
  SendData(2, status);
}

// Accepts only recipient endpoint (0x02) with feature selector 0, ENDPOINT_HALT. The comparison
// uses the endpoint number without its direction bit, so both 0x00 and 0x80 are refused when the
// control endpoint is number 0.
bool CUsbStandardRequestManager::IsEndpointHaltRequest(const SUsbSetupPacket& setup) const {
  return setup.bmRequestType == 0x02 && setup.wValue == 0 &&
         (setup.wIndex & 0x0F) != (m_control->GetAddress() & 0x0F) && setup.wLength == 0;
}

void CUsbStandardRequestManager::ClearFeature(const SUsbSetupPacket& setup, uint32_t* status) {
  if (!IsEndpointHaltRequest(setup)) {
    *status = kMxUsbRequestRefused;
    return;
  }
  // The mask 0x8F keeps the direction bit and the number, so wIndex 0x0082 names IN endpoint 2.
  // The status stage shares the status word, so it is left undone when clearing the stall fails.
  m_controller->ClearEndpointStall(static_cast<uint8_t>(setup.wIndex & 0x8F), status);
  m_control->CompleteStatusStage(status);
}

void CUsbStandardRequestManager::SetFeature(const SUsbSetupPacket& setup, uint32_t* status) {
  if (!IsEndpointHaltRequest(setup)) {
    *status = kMxUsbRequestRefused;
    return;
  }
  m_controller->StallEndpoint(static_cast<uint8_t>(setup.wIndex & 0x8F), status);
  m_control->CompleteStatusStage(status);
}

// The address register is written before the status stage; the controller
// takes the address when that stage has ended (USB 2.0 §9.4.6).
void CUsbStandardRequestManager::SetAddress(const SUsbSetupPacket& setup, uint32_t* status) {
  // A device address has 7 bits: 127 is the last value accepted, and 128 is refused. Address 0
  // passes the check.
  if (setup.bmRequestType != 0 || setup.wLength != 0 || setup.wIndex != 0 || setup.wValue > 127) {
    *status = kMxUsbRequestRefused;
    return;
  }
  m_controller->SetAddress(setup.wValue);
  m_control->CompleteStatusStage(status);
}

void CUsbStandardRequestManager::GetDescriptor(const SUsbSetupPacket& setup, uint32_t* status) {
  // The high byte of wValue holds the type and the low byte the index: 0x0302 gives type 3, a
  // string, and index 2.
  const uint32_t type = (setup.wValue >> 8) & 0x0F;
  const uint8_t index = static_cast<uint8_t>(setup.wValue & 0x0F);
  if (setup.bmRequestType != 0x80) {
    *status = kMxUsbRequestRefused;
    return;
  }
  switch (type) {
    case kUsbDescriptorDevice:
      if (index != 0 || setup.wIndex != 0) *status = kMxUsbRequestRefused;
      break;
    case kUsbDescriptorConfiguration:
      if (setup.wIndex != 0) *status = kMxUsbRequestRefused;
      break;
    case kUsbDescriptorString:
      // For strings wIndex is a language ID, so it is not required to be 0 and is handed on to
      // CopyStringDescriptor.
      break;
    default:
      *status = kMxUsbRequestRefused;
  }
  if (*status != 0) return;
  // A request for zero bytes has no data stage, so it goes straight to the status stage.
  if (setup.wLength == 0) {
    m_control->CompleteStatusStage(status);
    return;
  }
  const uint32_t size = m_response->GetSize();
  // The window is the smaller of what the host asked for and what the chunk holds: wLength 255
  // with a 64-byte chunk gives 64, wLength 9 gives 9. It must be set before the copy, and SendData
  // then narrows it to the count the copy reported.
  m_response->SetWindow(0, setup.wLength < size ? setup.wLength : size);
  uint32_t count = 0;
  if (type == kUsbDescriptorDevice) {
    m_descriptors->CopyDeviceDescriptor(m_controller->GetSpeed(), m_response.get(), &count, status);
  } else if (type == kUsbDescriptorConfiguration) {
    m_descriptors->CopyConfigurationDescriptor(m_controller->GetSpeed(), index, m_response.get(),
                                               &count, status);
  } else {
    m_descriptors->CopyStringDescriptor(index, setup.wIndex, m_response.get(), &count, status);
  }
  if (*status != 0) return;
  SendData(count, status);
}

void CUsbStandardRequestManager::GetConfiguration(const SUsbSetupPacket& setup, uint32_t* status) {
  if (setup.bmRequestType != 0x80 || setup.wValue != 0 || setup.wIndex != 0 || setup.wLength != 1) {
    *status = kMxUsbRequestRefused;
    return;
  }
  m_response->GetData()[0] = m_controller->GetConfiguration();
  SendData(1, status);
}

void CUsbStandardRequestManager::SetConfiguration(const SUsbSetupPacket& setup, uint32_t* status) {
  const uint8_t value = static_cast<uint8_t>(setup.wValue & 0x0F);
  if (setup.bmRequestType != 0 || !m_controller->IsConfigurationValid(value) || setup.wIndex != 0 ||
      setup.wLength != 0) {
    *status = kMxUsbRequestRefused;
    return;
  }
  // Controller first, status stage second: the host takes the status stage as success, so it must
  // not be completed before the configuration is in place.
  m_controller->SetConfiguration(value, status);
  m_control->CompleteStatusStage(status);
}

void CUsbStandardRequestManager::GetInterface(const SUsbSetupPacket& setup, uint32_t* status) {
  const uint8_t interfaceNumber = static_cast<uint8_t>(setup.wIndex & 0x0F);
  // The interface must be active before its alternate setting is read below; otherwise the request
  // is refused.
  if (setup.bmRequestType != 0x81 || setup.wValue != 0 ||
      !m_controller->IsInterfaceActive(interfaceNumber) || setup.wLength != 1) {
    *status = kMxUsbRequestRefused;
    return;
  }
  m_response->GetData()[0] = m_controller->GetAlternateSetting(interfaceNumber);
  SendData(1, status);
}

void CUsbStandardRequestManager::SetInterface(const SUsbSetupPacket& setup, uint32_t* status) {
  const uint8_t configuration = m_controller->GetConfiguration();
  const uint8_t interfaceNumber = static_cast<uint8_t>(setup.wIndex & 0x0F);
  const uint8_t alternate = static_cast<uint8_t>(setup.wValue & 0x0F);
  // Configuration 0 means the device is not configured. It is tested first, so IsInterfaceValid is
  // not asked about it.
  if (setup.bmRequestType != 0x01 || configuration == 0 ||
      !m_controller->IsInterfaceValid(configuration, interfaceNumber, alternate) ||
      setup.wLength != 0) {
    *status = kMxUsbRequestRefused;
    return;
  }
  m_controller->SetInterface(configuration, interfaceNumber, alternate, status);
  m_control->CompleteStatusStage(status);
}
