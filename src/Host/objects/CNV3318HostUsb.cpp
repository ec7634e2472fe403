// CNV3318HostUsb.cpp - the USBTMC-USB488 host object.
//
// Context: module routine (construction, destruction); engine observer
// thread (callbacks). Depends on: CNV3318Host, CUsbDevice.
#include "Host/CNV3318HostUsb.h"

namespace NV3318 {

namespace {

// An empty optional string is given to the engine as none.
const char* OptionalText(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

}  // namespace

CNV3318HostUsb::CNV3318HostUsb(CNV3318HostParser& parser, CSCPIStatus* templateRecord,
                               CAcquisitionServices& acquisition, const sUsbIdentity& identity)
    : C4882Device(),
      CNV3318Host(static_cast<C4882Device&>(*this), parser, templateRecord, acquisition) {
  if (!IsHostPartValid()) return;
  if (CUsbDevice::Enable(identity.vendorId, identity.productId, identity.release,
                         OptionalText(identity.manufacturer), OptionalText(identity.product),
                         OptionalText(identity.serialNumber), OptionalText(identity.configuration),
                         OptionalText(identity.interfaceString), identity.maxPower,
                         identity.selfPowered, kInterfaceNumber, true) != 0) {
    return;
  }
  if (SetInputBuffer(&InputBuffer()) != 0) return;
  if (EnableTriggerEvent() != 0) return;
  if (EnableReadStatusByteEvent() != 0) return;
  SetValid(true);
}

CNV3318HostUsb::~CNV3318HostUsb() { Retire(); }

void CNV3318HostUsb::InputEvent(int32_t kind, C4882DeviceBuffer* record) {
  CNV3318Host::InputEvent(kind, record);
}

void CNV3318HostUsb::OutputEvent(int32_t kind, C4882DeviceBuffer* record) {
  CNV3318Host::OutputEvent(kind, record);
}

void CNV3318HostUsb::DeviceClear(uint32_t) { HandleDeviceClear(); }

// The host aborted the transfer: the part of its message reassembled so far
// goes, and nothing is posted (the host knows what it aborted).
void CNV3318HostUsb::ControllerEnded(uint32_t origin) { HandleControllerEnded(origin); }

void CNV3318HostUsb::DeviceTrigger(uint32_t) { HandleDeviceTrigger(); }

void CNV3318HostUsb::RemoteLocalChanged(int32_t) { HandleRemoteLocalChanged(); }

void CNV3318HostUsb::StatusByteRequest(uint32_t) { HandleStatusByteRequest(); }

}  // namespace NV3318
