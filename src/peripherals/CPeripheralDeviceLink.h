// CPeripheralDeviceLink.h - the link requests that the peripheral objects
// send to one device: open or close a route, send a device command, query a
// device, read the port information, and the keep-polling flag that a
// memory write sets around each block.
//
// The device classes reach the peripheral link only through the installed
// CPeripheralDeviceLink. With none installed (the firmware) they use the
// link requests to the peripheral controller (PeripheralLinkCommands.h);
// unit tests install a scripted one.
//
// Paths are device paths (relative to the controller: the input byte is not
// sent); a device is named by its path, its 16-bit identifier and the low 24
// bits of its serial number.
//
// Results: 0, or an NV3318::eError value of the link (11 a refused or failed
// write, 12 no valid reply or status, 30 a refused path). `resultCode`
// receives the device's result code (bits 1 to 3 of the controller's status
// byte) whenever the controller finished the request; a non-zero code means
// the device did not carry the command out.
//
// Context: any thread; the implementation serialises the link (its own
// mutex, held for one request at a time). Install before the peripherals
// start; the installed object must outlive every use.
// Depends on: CNV3318Channel.h.
#pragma once

#include <cstdint>
#include <vector>

#include "peripherals/CNV3318Channel.h"

namespace NV3318 {

class CPeripheralDeviceLink {
 public:
  virtual ~CPeripheralDeviceLink() = default;

  // Route the input to the device at `path` (an empty path with identifier
  // and serial 0 opens every route).
  virtual int SelectPath(const CNV3318Channel& path, uint16_t identifier, uint32_t serial) = 0;
  // Device command `code` with `data`.
  virtual int SendDeviceCommand(const CNV3318Channel& path, uint16_t identifier, uint32_t serial,
                                uint8_t code, const std::vector<uint8_t>& data,
                                uint32_t& resultCode) = 0;
  // Device query `code`; `reply` receives a copy of the reply's data.
  virtual int QueryDevice(const CNV3318Channel& path, uint16_t identifier, uint32_t serial,
                          uint8_t code, std::vector<uint8_t>& reply, uint32_t& resultCode) = 0;
  // The controller's port information: a 16-bit value and a port byte.
  virtual int ReadPortInfo(uint16_t& value, uint8_t& port) = 0;
  // Keep polling for the controller's status through a long device write.
  virtual void SetKeepPolling(bool keepPolling) = 0;
};

// The link the device classes use now (the controller's link requests when
// none is installed).
CPeripheralDeviceLink& GetPeripheralDeviceLink();
// Install `link` (nullptr: none); returns the one installed before.
CPeripheralDeviceLink* InstallPeripheralDeviceLink(CPeripheralDeviceLink* link);

}  // namespace NV3318
