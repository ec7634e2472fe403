// CPeripheralDeviceLink.cpp - the installed device link (see
// CPeripheralDeviceLink.h).
//
// Context: any thread; the installed pointer is atomic.
#include "peripherals/CPeripheralDeviceLink.h"

#include <atomic>

#include "parameters/eError.h"

namespace NV3318 {
namespace {

// Stands in while no link is installed: nothing answers.
class CAbsentDeviceLink final : public CPeripheralDeviceLink {
 public:
  int SelectPath(const CNV3318Channel&, uint16_t, uint32_t) override { return kErrorShortRead; }
  int SendDeviceCommand(const CNV3318Channel&, uint16_t, uint32_t, uint8_t,
                        const std::vector<uint8_t>&, uint32_t&) override {
    return kErrorShortRead;
  }
  int QueryDevice(const CNV3318Channel&, uint16_t, uint32_t, uint8_t, std::vector<uint8_t>& reply,
                  uint32_t&) override {
    reply.clear();
    return kErrorShortRead;
  }
  int ReadPortInfo(uint16_t&, uint8_t&) override { return kErrorShortRead; }
  void SetKeepPolling(bool) override {}
};

CAbsentDeviceLink AbsentDeviceLink;
std::atomic<CPeripheralDeviceLink*> InstalledDeviceLink{nullptr};

}  // namespace

CPeripheralDeviceLink& GetPeripheralDeviceLink() {
  CPeripheralDeviceLink* link = InstalledDeviceLink.load();
  return link != nullptr ? *link : AbsentDeviceLink;
}

CPeripheralDeviceLink* InstallPeripheralDeviceLink(CPeripheralDeviceLink* link) {
  return InstalledDeviceLink.exchange(link);
}

}  // namespace NV3318
