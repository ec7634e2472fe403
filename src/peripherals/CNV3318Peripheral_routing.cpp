// CNV3318Peripheral_routing.cpp - channel selection and routing: the
// selected measuring device, the routed channel list and the search range
// it sets, the routed path read back from the controller, the copies of the
// channel and scan lists, and the raw exchange with the controller (see
// CNV3318Peripheral.h).
//
// Context: the SCPI parser thread and the acquisition thread, under
// PeripheralLock (LowLevelQuery only under the link's own mutex).
#include <cmath>

#include "parameters/BoundParameterNodes.h"
#include "parameters/CLogger.h"
#include "parameters/CParameterNode.h"
#include "parameters/SearchLimits.h"
#include "parameters/eError.h"
#include "peripherals/CNV3318Peripheral.h"
#include "peripherals/CNV3318PwMeasuringPeripheral.h"
#include "peripherals/PeripheralLink.h"
#include "peripherals/PeripheralLinkCommands.h"
#include "peripherals/PeripheralResults.h"
#include "peripherals/TopologyRegistry.h"

namespace NV3318 {

using namespace registry;

namespace {

constexpr int kNoChannel = 29;  // no channel, no listed device, or not a measuring one
constexpr int kNotRouted = 35;  // the selected device is not the routed one
constexpr int kZeroRatio = 37;  // a gyromagnetic ratio of 0 gives no range

CNV3318PwMeasuringPeripheral* Measuring(const PeripheralRef& device) {
  if (device == nullptr || !device->IsMeasuring()) return nullptr;
  return dynamic_cast<CNV3318PwMeasuringPeripheral*>(device.get());
}

}  // namespace

std::string CNV3318Peripheral::PathString(const CNV3318Channel& channel) {
  return CNV3318Channel(channel).GetText();  // the copy takes at most 5 bytes
}

PeripheralRef CNV3318Peripheral::FindByChannel(const CNV3318Channel& channel) {
  return FindByPath(PathString(channel));
}

int CNV3318Peripheral::SelectChannel(const CNV3318Channel& channel, PeripheralRef& selected) {
  CRecursiveMutexGuard guard(PeripheralLock);
  const std::string path = PathString(channel);
  Logger.Printf("CNV3318Peripheral::SelectChannel %s\n", path.c_str());
  PeripheralRef device = FindByPath(path);
  int result = 0;
  CNV3318PwMeasuringPeripheral* measuring = Measuring(device);
  if (measuring == nullptr) {
    result = kNoChannel;
  } else if (measuring->Connect() != 0) {
    result = kSelectFailed;
  }
  if (result != 0) {
    Unpublish();
    selected = nullptr;
    return result;
  }
  Publish(device);
  selected = std::move(device);
  return 0;
}

int CNV3318Peripheral::RouteToChannel(const std::vector<CNV3318Channel>& channels) {
  CRecursiveMutexGuard guard(PeripheralLock);
  const auto fail = [](int result) {
    SetCurrentChannelList({});
    Unpublish();
    return result;
  };
  if (channels.empty()) return fail(kNoChannel);
  std::vector<PeripheralRef> devices;
  for (const CNV3318Channel& channel : channels) {
    PeripheralRef device = FindByChannel(channel);
    if (Measuring(device) == nullptr) return fail(kNoChannel);
    devices.push_back(std::move(device));
  }
  for (const PeripheralRef& device : devices) {
    if (device->Init() != 0) return fail(kNoData);
  }
  double low = 0.0;
  double high = 0.0;
  for (size_t i = 0; i < devices.size(); ++i) {
    const CNV3318PwMeasuringPeripheral* measuring = Measuring(devices[i]);
    const double ratio = measuring->GetGyroRatio();
    const double deviceLow = measuring->GetMinFreq() / ratio;
    const double deviceHigh = measuring->GetMaxFreq() / ratio;
    // A ratio of 0 (or one that is no number) gives no usable range.
    if (ratio == 0.0 || !std::isfinite(deviceLow) || !std::isfinite(deviceHigh)) {
      return fail(kZeroRatio);
    }
    if (i == 0 || deviceLow < low) low = deviceLow;
    if (i == 0 || deviceHigh > high) high = deviceHigh;
  }
  SetSearchRangeLimits(low, high);
  PeripheralRef selected;
  if (SelectChannel(devices.front()->GetChannel(), selected) != 0) return fail(kSelectFailed);
  SetCurrentChannelList(channels);
  return 0;
}

int CNV3318Peripheral::GetCurrentProbePath(PeripheralRef& device) {
  CRecursiveMutexGuard guard(PeripheralLock);
  device = nullptr;
  const auto fail = [](int result) {
    Unpublish();
    return result;
  };
  CNV3318Channel routed;
  uint16_t identifier = 0;
  uint32_t serial = 0;
  if (PeripheralLinkGetCurrentPath(routed, identifier, serial) != 0) return fail(kSelectFailed);
  // The routed path with the input byte in front; a path that leaves no room
  // for it names no listed device.
  const uint8_t length = routed.GetLength();
  std::string path = "1";
  for (uint8_t i = 0; i < length; ++i) path += "/" + std::to_string(routed[i]);

  void* published = nullptr;
  if (CurrentProbeObjectNode != nullptr) CurrentProbeObjectNode->GetAttribute(0, published);
  if (published == nullptr || SelectedDevice == nullptr) return fail(kSelectFailed);
  CNV3318PwMeasuringPeripheral* measuring = Measuring(SelectedDevice);
  if (measuring == nullptr ||
      static_cast<void*>(static_cast<CProbeRatioSource*>(measuring)) != published ||
      length >= CNV3318Channel::kMaxPathLength || SelectedDevice->GetChannel().GetText() != path) {
    return fail(kNotRouted);
  }
  Logger.Printf("CurrentProbePath \"%s\"\n", path.c_str());
  device = SelectedDevice;
  return 0;
}

void CNV3318Peripheral::GetProbeChannels(std::vector<CNV3318Channel>& channels) {
  CRecursiveMutexGuard guard(PeripheralLock);
  channels = ProbeChannelList;
}

void CNV3318Peripheral::GetScanList(std::vector<sScanRecord>& records) {
  CRecursiveMutexGuard guard(PeripheralLock);
  records = ScanList;
}

int CNV3318Peripheral::LowLevelQuery(std::vector<uint8_t>& frame, uint8_t& status) {
  // An empty frame names no direction.
  if (frame.empty()) return kNotAllowed;
  int result = PeripheralLinkWaitReady(nullptr);
  if (result == 0) {
    if ((frame[0] & 0x01) != 0) {
      std::vector<uint8_t> reply;
      if (PeripheralLinkReadRawReply(frame[0], reply) == 0) {
        frame.swap(reply);
      } else {
        frame.clear();
      }
    } else {
      PeripheralLinkMapResult(frame);  // a failure shows in the status byte
      frame.clear();
    }
    uint8_t after = 0;
    result = PeripheralLinkWaitReady(&after);
    if (result == 0) status = after;
  }
  if (result != 0) frame.clear();
  return result;
}

}  // namespace NV3318
