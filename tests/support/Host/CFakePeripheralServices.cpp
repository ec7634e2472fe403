// CFakePeripheralServices.cpp - test support: scripted peripherals.
//
// Context: test threads. Depends on CFakeCallLog, eError.
#include "CFakePeripheralServices.h"

#include <sstream>

#include "parameters/BoundParameterNodes.h"
#include "parameters/CRecursiveMutex.h"
#include "parameters/eError.h"

namespace NV3318::test {

// The peripherals are played from a list of plugged devices, each a channel with a fake device of
// its own. AddDevice fills the list, and routing, scan lists and memory access work on it, with
// FindByChannel leading from a channel to its device. The routed channels are replaced only
// through SetRouted, which also informs the parameter node. Channel paths are written as text:
// "1!2" becomes the bytes 1 and 2, and numbers after the eighth are ignored.
CNV3318Channel MakeChannel(const std::string& path) {
  uint8_t bytes[8] = {};
  uint8_t count = 0;
  std::stringstream in(path);
  std::string number;
  while (std::getline(in, number, '!') && count < sizeof bytes) {
    bytes[count++] = static_cast<uint8_t>(std::stoi(number));
  }
  return CNV3318Channel(bytes, count);
}

int CFakePeripheralDevice::ReadMemory(std::vector<uint8_t>& bytes) {
  bytes = memory;
  return 0;
}

// The whole memory is replaced here, while the WriteMemory of the services writes at an offset.
int CFakePeripheralDevice::WriteMemory(const std::vector<uint8_t>& bytes) {
  memory = bytes;
  return 0;
}

bool CFakePeripheralDevice::GetHallStatus(bool& series) {
  // The series flag is reported even when the device has no Hall data.
  series = hallSeries;
  return hall;
}

int CFakePeripheralDevice::ReadRawHall(uint16_t& a, uint16_t& b, uint16_t& c, uint16_t& d) {
  if (!hall) return kErrorNoData;
  a = hallRaw[0];
  b = hallRaw[1];
  c = hallRaw[2];
  d = hallRaw[3];
  return 0;
}

int CFakePeripheralDevice::ReadCalibratedHall(float& x, float& y, float& z, float& magnitude,
                                              float& calibration) {
  if (!hall) return kErrorNoData;
  x = hallCalibrated[0];
  y = hallCalibrated[1];
  z = hallCalibrated[2];
  magnitude = hallCalibrated[3];
  calibration = hallCalibrated[4];
  return 0;
}

int CFakePeripheralDevice::ReadRawHallSeries(std::vector<HallRawReading>& readings) {
  if (!hall || !hallSeries) return kErrorNoData;
  readings = hallRawSeries;
  return 0;
}

// The returned reference stays valid when more devices are added, because the list owns each
// device through a pointer and growing it moves only the pointers.
CFakePeripheralDevice& CFakePeripheralServices::AddDevice(const std::string& path) {
  m_devices.push_back({MakeChannel(path), std::make_unique<CFakePeripheralDevice>()});
  return *m_devices.back().device;
}

int CFakePeripheralServices::RouteToChannel(const std::vector<CNV3318Channel>& channels) {
  log.Enter("RouteToChannel", std::to_string(channels.size()));
  int result = routeResult.load();
  // A negative routeResult means that the result is worked out from the devices: an empty list
  // fails, and one unknown or non-measuring channel fails the whole list. Any other value is
  // returned as it stands, without looking at the channels.
  if (result < 0) {
    result = channels.empty() ? static_cast<int>(kErrorNoUsableChannel) : 0;
    for (const CNV3318Channel& channel : channels) {
      const CPeripheralDevice* device = FindByChannel(channel);
      if (device == nullptr || !device->IsMeasuring()) result = kErrorNoUsableChannel;
    }
  }
  // A failed routing also clears the previous route.
  SetRouted(result == 0 ? channels : std::vector<CNV3318Channel>{});
  return result;
}

void CFakePeripheralServices::SetRouted(const std::vector<CNV3318Channel>& channels) {
  if (CurrentProbeCurrentChannelListNode != nullptr) {
    // The node is handed the address of the member, so that pointer is good only while this fake
    // exists.
    CurrentProbeCurrentChannelListNode->SetAttribute(Value, static_cast<void*>(&routed));
  }
  // The list is replaced under the tree lock, so code that reads it while holding that lock cannot
  // see it half changed.
  CRecursiveMutexGuard tree(ParameterTreeLock);
  routed = channels;
}

// A failed scan leaves no devices, as the peripherals' own does.
int CFakePeripheralServices::RetrieveTopology() {
  log.Enter("RetrieveTopology");
  const int result = topologyResult.load();
  if (result != 0) DropDevices();
  return result;
}

void CFakePeripheralServices::GetScanList(std::vector<sScanListEntry>& entries) {
  log.Enter("GetScanList");
  entries.clear();
  for (const sPlugged& plugged : m_devices) {
    sScanListEntry entry;
    entry.channel = plugged.channel;
    entry.deviceType = plugged.device->deviceType;
    entry.deviceId = plugged.device->deviceId;
    entry.serialNumber = plugged.device->serialNumber;
    entry.childCount = static_cast<uint8_t>(plugged.device->childCount);
    entry.measuring = plugged.device->IsMeasuring();
    entries.push_back(entry);
  }
}

void CFakePeripheralServices::GetProbeChannels(std::vector<CNV3318Channel>& channels) {
  log.Enter("GetProbeChannels");
  channels.clear();
  for (const sPlugged& plugged : m_devices) {
    if (plugged.device->IsMeasuring()) channels.push_back(plugged.channel);
  }
}

void CFakePeripheralServices::GetCurrentChannelList(std::vector<CNV3318Channel>& channels) {
  log.Enter("GetCurrentChannelList");
  channels = routed;
}

int CFakePeripheralServices::GetCurrentProbePath(CPeripheralDevice*& device) {
  log.Enter("GetCurrentProbePath");
  // This script goes first: any value from 0 up is returned with a null device, even 0.
  if (currentProbeResult.load() >= 0) {
    device = nullptr;
    return currentProbeResult.load();
  }
  const int scripted = probePathResult.load();
  // A positive probePathResult gives no device. With 0 the call succeeds, yet the device is still
  // null when nothing is routed. A negative value leaves the result to the lookup of the first
  // routed channel.
  device = routed.empty() || scripted > 0 ? nullptr : FindByChannel(routed.front());
  if (scripted >= 0) return scripted;
  return device != nullptr ? 0 : static_cast<int>(kErrorSelectFailed);
}

// For a device that is not plugged, channel keeps the caller's value.
void CFakePeripheralServices::GetChannel(CNV3318Channel& channel, const CPeripheralDevice* device) {
  log.Enter("GetChannel");
  for (const sPlugged& plugged : m_devices) {
    if (plugged.device.get() == device) channel = plugged.channel;
  }
}

// The lookup is not logged, so its use by other operations leaves no trace in the call record. The
// device remains owned by the fake.
CPeripheralDevice* CFakePeripheralServices::FindByChannel(const CNV3318Channel& channel) {
  for (const sPlugged& plugged : m_devices) {
    if (plugged.channel == channel) return plugged.device.get();
  }
  return nullptr;
}

int CFakePeripheralServices::LowLevelQuery(std::vector<uint8_t>& bytes, uint8_t& linkStatus) {
  log.Enter("LowLevelQuery", std::to_string(bytes.size()));
  // The request must be examined before bytes is overwritten with the reply. The lowest bit of its
  // first byte decides: 0x03 gets lowLevelReply, 0x02 an empty reply. Both outputs are set even
  // when linkResult reports a failure.
  const bool wantsReply = !bytes.empty() && (bytes[0] & 1) != 0;
  bytes = wantsReply ? lowLevelReply : std::vector<uint8_t>{};
  linkStatus = lowLevelStatus;
  return linkResult.load();
}

int CFakePeripheralServices::ReadMemory(std::vector<uint8_t>& bytes, const CNV3318Channel& channel,
                                        uint32_t, uint32_t, uint16_t start, uint16_t length) {
  log.Enter("ReadMemory", channel.GetText());
  if (linkResult.load() != 0) return linkResult.load();
  CFakePeripheralDevice* device = static_cast<CFakePeripheralDevice*>(FindByChannel(channel));
  if (device == nullptr) return kErrorNoData;
  bytes.clear();
  // The end is computed in 32 bits, so a start near 65535 does not wrap. Reading stops at the end
  // of the memory without an error: start 250 and length 10 on 256 bytes return six bytes.
  for (uint32_t a = start; a < static_cast<uint32_t>(start) + length && a < device->memory.size();
       ++a) {
    bytes.push_back(device->memory[a]);
  }
  return 0;
}

int CFakePeripheralServices::WriteMemory(const std::vector<uint8_t>& bytes,
                                         const CNV3318Channel& channel, uint32_t, uint32_t,
                                         uint16_t start, uint16_t) {
  log.Enter("WriteMemory", channel.GetText());
  if (linkResult.load() != 0) return linkResult.load();
  CFakePeripheralDevice* device = static_cast<CFakePeripheralDevice*>(FindByChannel(channel));
  if (device == nullptr) return kErrorNoData;
  // Reached only once the link and the device have been accepted, so a refused write leaves the
  // previous lastWritten in place.
  lastWritten = bytes;
  // The memory grows to fit and never shrinks: two bytes written at 6 into a memory of four make
  // it eight long, with zeros at 4 and 5. The size of bytes counts, as the length argument is
  // ignored.
  if (device->memory.size() < start + bytes.size()) device->memory.resize(start + bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) device->memory[start + i] = bytes[i];
  return 0;
}

void CFakePeripheralServices::ClearPeripherals() {
  log.Enter("ClearPeripherals");
  DropDevices();
}

// A device handed out stays usable after it is let go, as with the
// peripherals' own adapters: kept until the fake ends.
void CFakePeripheralServices::DropDevices() {
  for (sPlugged& plugged : m_devices) m_released.push_back(std::move(plugged.device));
  m_devices.clear();
  // The route goes too, since its channels no longer lead to a plugged device.
  SetRouted({});
}

int CFakePeripheralServices::GetHeadValues(const CPeripheralDevice* camera,
                                           std::vector<uint32_t>& values) {
  log.Enter("GetHeadValues");
  // The camera must be one of this fake's devices and not null, as the cast is unchecked.
  values = static_cast<const CFakePeripheralDevice*>(camera)->headValues;
  return 0;
}

int CFakePeripheralServices::SetHeadValues(CPeripheralDevice* camera,
                                           const std::vector<uint32_t>& values) {
  log.Enter("SetHeadValues", std::to_string(values.size()));
  CFakePeripheralDevice* fake = static_cast<CFakePeripheralDevice*>(camera);
  // There must be one value per child: with childCount 3, a list of two is refused and the old
  // values stay.
  if (values.size() != fake->childCount) return kErrorNoData;
  fake->headValues = values;
  return 0;
}

}  // namespace NV3318::test
