// CNV3318HostEthernet.h - the host object of the VXI-11 transport: the
// engine's CTcpIpDevice bound to the SCPI command processor.
//
// Construction enables the device (asynchronous event delivery, the default
// device name), the remote/local, trigger and serial-poll events, and
// installs the input buffer; IsValid() tells whether every step succeeded
// (the steps after a failing one are not tried).
//
// Context: created and destroyed by the TCP/IP SCPI module routine; the
// callbacks run in the engine's observer thread. Depends on: CNV3318Host,
// engine/core CTcpIpDevice.
#pragma once

#include "Host/CNV3318Host.h"
#include "engine/core/CTcpIpDevice.h"

namespace NV3318 {

class CNV3318HostEthernet : public CNV3318Host, private CTcpIpDevice {
 public:
  // The VXI-11 interface of the instrument ("inst0").
  static constexpr uint32_t kInterfaceNumber = 0;

  CNV3318HostEthernet(CNV3318HostParser& parser, CSCPIStatus* templateRecord,
                      CAcquisitionServices& acquisition);
  ~CNV3318HostEthernet() override;

 protected:
  void InputEvent(int32_t kind, C4882DeviceBuffer* record) override;
  void OutputEvent(int32_t kind, C4882DeviceBuffer* record) override;
  void DeviceClear(uint32_t word) override;
  void ControllerEnded(uint32_t origin) override;
  void ControllerTimedOut(uint32_t origin) override;
  void DeviceTrigger(uint32_t word) override;
  void RemoteLocalChanged(int32_t kind) override;
  void StatusByteRequest(uint32_t word) override;
};

}  // namespace NV3318
