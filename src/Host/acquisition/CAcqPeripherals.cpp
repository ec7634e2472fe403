// CAcqPeripherals.cpp - the registry behind the acquisition's flows.
#include "Host/acquisition/CAcqPeripherals.h"

namespace NV3318 {

namespace {

// Holds no state: each call goes straight to the static functions of CNV3318Peripheral, whose
// result or error number is passed back unchanged.
class CRegistryPeripherals : public CAcqPeripherals {
 public:
  PeripheralRef FindByPath(const std::string& path) override {
    return CNV3318Peripheral::FindByPath(path);
  }
  PeripheralRef FindByChannel(const CNV3318Channel& channel) override {
    return CNV3318Peripheral::FindByChannel(channel);
  }
  int SelectChannel(const CNV3318Channel& channel, PeripheralRef& selected) override {
    return CNV3318Peripheral::SelectChannel(channel, selected);
  }
};

}  // namespace

CAcqPeripherals& RegistryPeripherals() {
  // Built on the first call; every caller shares this one object.
  static CRegistryPeripherals registry;
  return registry;
}

}  // namespace NV3318
