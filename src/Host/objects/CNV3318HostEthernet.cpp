// CNV3318HostEthernet.cpp - the VXI-11 host object.
//
// Context: module routine (construction, destruction); engine observer
// thread (callbacks). Depends on: CNV3318Host, CTcpIpDevice.
#include "Host/CNV3318HostEthernet.h"

namespace NV3318 {

CNV3318HostEthernet::CNV3318HostEthernet(CNV3318HostParser& parser, CSCPIStatus* templateRecord,
                                         CAcquisitionServices& acquisition)
    : C4882Device(),
      CNV3318Host(static_cast<C4882Device&>(*this), parser, templateRecord, acquisition) {
  if (!IsHostPartValid()) return;
  if (CTcpIpDevice::Enable(kInterfaceNumber, nullptr, true) != 0) return;
  if (EnableRemoteLocalEvent(1) != 0) return;
  if (SetInputBuffer(&InputBuffer()) != 0) return;
  if (EnableTriggerEvent() != 0) return;
  if (EnableReadStatusByteEvent() != 0) return;
  SetValid(true);
}

CNV3318HostEthernet::~CNV3318HostEthernet() { Retire(); }

void CNV3318HostEthernet::InputEvent(int32_t kind, C4882DeviceBuffer* record) {
  CNV3318Host::InputEvent(kind, record);
}

void CNV3318HostEthernet::OutputEvent(int32_t kind, C4882DeviceBuffer* record) {
  CNV3318Host::OutputEvent(kind, record);
}

void CNV3318HostEthernet::DeviceClear(uint32_t) { HandleDeviceClear(); }

void CNV3318HostEthernet::ControllerEnded(uint32_t origin) { HandleControllerEnded(origin); }

// A link kept its message unfinished while another link waited: the message
// is dropped, and the interface's error queue (every link's) learns it.
void CNV3318HostEthernet::ControllerTimedOut(uint32_t origin) {
  HandleControllerEnded(origin, kScpiErrorCommunicationError);
}

void CNV3318HostEthernet::DeviceTrigger(uint32_t) { HandleDeviceTrigger(); }

void CNV3318HostEthernet::RemoteLocalChanged(int32_t) { HandleRemoteLocalChanged(); }

void CNV3318HostEthernet::StatusByteRequest(uint32_t) { HandleStatusByteRequest(); }

}  // namespace NV3318
