// CPeripheralDeviceLink.cpp - the installed device link (see
// CPeripheralDeviceLink.h).
//
// Context: any thread; the installed pointer is atomic.
#include "peripherals/CPeripheralDeviceLink.h"

#include <atomic>

#include "peripherals/PeripheralLinkCommands.h"

namespace NV3318 {
namespace {

// The link requests to the peripheral controller.
class CControllerDeviceLink final : public CPeripheralDeviceLink {
 public:
  int SelectPath(const CNV3318Channel& path, uint16_t identifier, uint32_t serial) override {
    return PeripheralLinkSelectPath(path, identifier, serial);
  }
  int SendDeviceCommand(const CNV3318Channel& path, uint16_t identifier, uint32_t serial,
                        uint8_t code, const std::vector<uint8_t>& data,
                        uint32_t& resultCode) override {
    sPeripheralCommandBlock block;
    block.command = code;
    block.data = data;
    return PeripheralLinkSendDeviceCommand(path, identifier, serial, block, resultCode);
  }
  int QueryDevice(const CNV3318Channel& path, uint16_t identifier, uint32_t serial, uint8_t code,
                  std::vector<uint8_t>& reply, uint32_t& resultCode) override {
    sPeripheralCommandBlock block;
    block.command = code;
    const int result = PeripheralLinkQueryDevice(path, identifier, serial, block, resultCode);
    reply = result == 0 ? std::move(block.data) : std::vector<uint8_t>{};
    return result;
  }
  int ReadPortInfo(uint16_t& value, uint8_t& port) override {
    return PeripheralLinkReadPortInfo(value, port);
  }
  void SetKeepPolling(bool keepPolling) override { PeripheralLinkSetKeepPolling(keepPolling); }
};

CControllerDeviceLink ControllerDeviceLink;
std::atomic<CPeripheralDeviceLink*> InstalledDeviceLink{nullptr};

}  // namespace

CPeripheralDeviceLink& GetPeripheralDeviceLink() {
  CPeripheralDeviceLink* link = InstalledDeviceLink.load();
  return link != nullptr ? *link : ControllerDeviceLink;
}

CPeripheralDeviceLink* InstallPeripheralDeviceLink(CPeripheralDeviceLink* link) {
  return InstalledDeviceLink.exchange(link);
}

}  // namespace NV3318
