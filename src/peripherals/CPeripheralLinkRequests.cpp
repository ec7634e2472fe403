// CPeripheralLinkRequests.cpp - the device link over the peripheral
// controller's requests (see CPeripheralLinkRequests.h).
//
// Context: any thread.
#include "peripherals/CPeripheralLinkRequests.h"

#include "peripherals/PeripheralLinkCommands.h"

namespace NV3318 {

int CPeripheralLinkRequests::SelectPath(const CNV3318Channel& path, uint16_t identifier,
                                        uint32_t serial) {
  return PeripheralLinkSelectPath(path, identifier, serial);
}

int CPeripheralLinkRequests::SendDeviceCommand(const CNV3318Channel& path, uint16_t identifier,
                                               uint32_t serial, uint8_t code,
                                               const std::vector<uint8_t>& data,
                                               uint32_t& resultCode) {
  // The code byte and data travel together in one block, and the controller's result code comes
  // back through `resultCode`, separate from the returned link error.
  sPeripheralCommandBlock block;
  block.command = code;
  block.data = data;
  return PeripheralLinkSendDeviceCommand(path, identifier, serial, block, resultCode);
}

int CPeripheralLinkRequests::QueryDevice(const CNV3318Channel& path, uint16_t identifier,
                                         uint32_t serial, uint8_t code, std::vector<uint8_t>& reply,
                                         uint32_t& resultCode) {
  sPeripheralCommandBlock block;
  block.command = code;
  const int result = PeripheralLinkQueryDevice(path, identifier, serial, block, resultCode);
  // The block goes out with empty data and brings the reply back in the same field. The move
  // happens whatever `result` is, so the caller's old `reply` content is lost even on failure;
  // check the result before using the reply.
  reply = std::move(block.data);
  return result;
}

int CPeripheralLinkRequests::ReadPortInfo(uint16_t& value, uint8_t& port) {
  return PeripheralLinkReadPortInfo(value, port);
}

void CPeripheralLinkRequests::SetKeepPolling(bool keepPolling) {
  PeripheralLinkSetKeepPolling(keepPolling);
}

CPeripheralDeviceLink& PeripheralDeviceLinkOverI2c() {
  // Initialisation of a local static is thread-safe, so concurrent first callers get the same
  // object. No destructor runs at exit, so the reference stays valid for threads still running
  // then.
  static CPeripheralLinkRequests* const link = new CPeripheralLinkRequests;
  return *link;
}

}  // namespace NV3318
