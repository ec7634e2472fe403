// CNV3318HostUsb.h - the host object of the USBTMC-USB488 transport: the
// engine's CUsbDevice bound to the SCPI command processor.
//
// Construction enables the device with the USB identity that start-up
// supplies, the trigger and serial-poll events, and installs the input
// buffer (the USB host reports no remote/local changes); IsValid() tells
// whether every step succeeded.
//
// Context: created and destroyed by the USB module routine; the callbacks
// run in the engine's observer thread. Depends on: CNV3318Host, engine/core
// CUsbDevice.
#pragma once

#include <cstdint>
#include <string>

#include "Host/CNV3318Host.h"
#include "engine/core/CUsbDevice.h"

namespace NV3318 {

// The identity the USB device presents (device and string descriptors).
struct sUsbIdentity {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t release = 0;
  std::string manufacturer;
  std::string product;
  std::string serialNumber;
  std::string configuration;
  std::string interfaceString;
  uint8_t maxPower = 50;  // 2 mA units
  bool selfPowered = true;
};

class CNV3318HostUsb : public CNV3318Host, private CUsbDevice {
 public:
  static constexpr uint32_t kInterfaceNumber = 0;

  CNV3318HostUsb(CNV3318HostParser& parser, CSCPIStatus* templateRecord,
                 CAcquisitionServices& acquisition, const sUsbIdentity& identity);
  ~CNV3318HostUsb() override;

 protected:
  void InputEvent(int32_t kind, C4882DeviceBuffer* record) override;
  void OutputEvent(int32_t kind, C4882DeviceBuffer* record) override;
  void DeviceClear(uint32_t word) override;
  // A Bulk-OUT abort withdrew the message being received.
  void ControllerEnded(uint32_t origin) override;
  void DeviceTrigger(uint32_t word) override;
  void RemoteLocalChanged(int32_t kind) override;
  void StatusByteRequest(uint32_t word) override;
};

}  // namespace NV3318
