// CNV3318PeripheralServices.cpp - the peripherals' services to the SCPI
// command processor (see CNV3318PeripheralServices.h).
//
// Context: any thread, under PeripheralLock.
#include "peripherals/CNV3318PeripheralServices.h"

#include <algorithm>

#include "peripherals/CNV3318PulsedCamera.h"
#include "peripherals/CNV3318PwMeasuringPeripheral.h"
#include "peripherals/PeripheralResults.h"

namespace NV3318 {
namespace {

// Run `f` under PeripheralLock and return its result.
template <typename F>
auto Locked(F f) {
  // The guard outlives the return expression, so the result is complete before the lock is
  // released. Plain auto also drops any reference, so the caller gets a value and nothing that
  // points into guarded state.
  CRecursiveMutexGuard guard(PeripheralLock);
  return f();
}

}  // namespace

// Adapter between the command processor's device interface and one registry object. It shares
// ownership of the object and looks up the measuring interface once, at construction; a null
// result there marks a device without frequencies, ratio or Hall sensor, and each measuring call
// tests it first.
class CNV3318PeripheralServices::CDevice final : public CPeripheralDevice {
 public:
  // The cast reads m_object, not the parameter, which has been moved from by then. This relies on
  // m_object being declared before m_measuring.
  explicit CDevice(PeripheralRef object)
      : m_object(std::move(object)),
        m_measuring(dynamic_cast<CNV3318PwMeasuringPeripheral*>(m_object.get())) {}

  const PeripheralRef& Object() const { return m_object; }

  uint32_t GetDeviceType() const override {
    return Locked([&] { return m_object->GetDeviceType(); });
  }
  uint16_t GetDeviceId() const override {
    return Locked([&] { return m_object->GetDeviceId(); });
  }
  uint32_t GetSerialNumber() const override {
    return Locked([&] { return m_object->GetSerialNumber(); });
  }
  std::string GetName() const override {
    return Locked([&] { return m_object->GetName(); });
  }
  bool IsInitialized() const override { return m_object->IsInitialised(); }
  bool IsMeasuring() const override { return m_object->IsMeasuring(); }
  uint32_t GetChildCount() const override {
    return Locked([&] { return m_object->GetChildCount(); });
  }
  double GetMinFreq() const override {
    return Locked([&] { return m_measuring != nullptr ? m_measuring->GetMinFreq() : 0.0; });
  }
  double GetMaxFreq() const override {
    return Locked([&] { return m_measuring != nullptr ? m_measuring->GetMaxFreq() : 0.0; });
  }
  double GetGyroRatio() const override {
    return m_measuring != nullptr ? m_measuring->GetGyroRatio() : 0.0;
  }
  int ReadMemory(std::vector<uint8_t>& bytes) override {
    return Locked([&] { return m_object->ReadMemory(bytes); });
  }
  int WriteMemory(const std::vector<uint8_t>& bytes) override {
    return Locked([&] { return m_object->WriteMemory(bytes); });
  }
  // The flag is cleared before the null test, so a device that does not measure still leaves the
  // caller a defined value.
  bool GetHallStatus(bool& series) override {
    series = false;
    if (m_measuring == nullptr) return false;
    return Locked([&] { return m_measuring->HasHallSensor(series); });
  }
  int ReadRawHall(uint16_t& a, uint16_t& b, uint16_t& c, uint16_t& d) override {
    if (m_measuring == nullptr) return kNoData;
    return Locked([&] { return m_measuring->ReadHallRaw(a, b, c, d); });
  }
  int ReadCalibratedHall(float& x, float& y, float& z, float& magnitude,
                         float& calibration) override {
    if (m_measuring == nullptr) return kNoData;
    return Locked([&] { return m_measuring->ReadHallCalibrated(x, y, z, magnitude, calibration); });
  }
  // The readings go into a local vector under the lock and are converted after it is released. The
  // conversion does not depend on the result, so whatever was collected before an error is passed
  // on together with the error number.
  int ReadRawHallSeries(std::vector<HallRawReading>& readings) override {
    readings.clear();
    if (m_measuring == nullptr) return kNoData;
    std::vector<sHallRawReading> raw;
    const int result = Locked([&] { return m_measuring->ReadAllHallRaw(raw); });
    for (const sHallRawReading& r : raw) readings.push_back({r.x, r.y, r.z, r.temperature});
    return result;
  }

 private:
  PeripheralRef m_object;
  // Not an owner: it points into the object that m_object keeps alive.
  CNV3318PwMeasuringPeripheral* m_measuring;
};

// Constructor and destructor are defined here because destroying the unique_ptr elements needs the
// complete CDevice, which the header only declares.
CNV3318PeripheralServices::CNV3318PeripheralServices() = default;
CNV3318PeripheralServices::~CNV3318PeripheralServices() = default;

// Searches by object identity, so repeated requests for one object give the same device pointer.
// Callers may already hold the lock, as it is recursive.
CPeripheralDevice* CNV3318PeripheralServices::Adapt(const PeripheralRef& object) {
  if (object == nullptr) return nullptr;
  CRecursiveMutexGuard guard(PeripheralLock);
  for (const std::unique_ptr<CDevice>& device : m_devices) {
    if (device->Object() == object) return device.get();
  }
  // Growth of the vector moves only the owning pointers; the adapters stay where they are, so
  // device pointers handed out earlier remain valid.
  m_devices.push_back(std::make_unique<CDevice>(object));
  return m_devices.back().get();
}

// Compares objects, not paths: a device rebuilt at the same path is a new object, and the adapter
// of the old one goes. Erasing an adapter ends its pointer's validity and gives up its reference
// to the object.
void CNV3318PeripheralServices::Purge() {
  CRecursiveMutexGuard guard(PeripheralLock);
  const std::vector<PeripheralRef> listed = CNV3318Peripheral::GetPeripherals();
  std::erase_if(m_devices, [&](const std::unique_ptr<CDevice>& device) {
    return std::find(listed.begin(), listed.end(), device->Object()) == listed.end();
  });
}

// The cast gives null for a null pointer or for another implementation's device. The returned
// reference keeps the object alive independently of the adapter.
PeripheralRef CNV3318PeripheralServices::ObjectOf(const CPeripheralDevice* device) {
  const auto* adapter = dynamic_cast<const CDevice*>(device);
  return adapter != nullptr ? adapter->Object() : nullptr;
}

int CNV3318PeripheralServices::RouteToChannel(const std::vector<CNV3318Channel>& channels) {
  return CNV3318Peripheral::RouteToChannel(channels);
}

int CNV3318PeripheralServices::RetrieveTopology() {
  CRecursiveMutexGuard guard(PeripheralLock);
  const int result = CNV3318Peripheral::RetrieveTopology();
  // Runs on failure too: an error that emptied the registry, such as 47, must also drop every
  // adapter. The lock spans both calls, so no other thread can obtain an adapter in between.
  Purge();
  return result;
}

void CNV3318PeripheralServices::GetScanList(std::vector<sScanListEntry>& entries) {
  std::vector<sScanRecord> records;
  // The registry copies its list under its own lock; the conversion below works on that copy.
  CNV3318Peripheral::GetScanList(records);
  entries.clear();
  for (const sScanRecord& r : records) {
    sScanListEntry entry;
    entry.channel = r.path;
    entry.deviceType = r.deviceType;
    entry.deviceId = r.deviceId;
    entry.serialNumber = r.serialNumber;
    entry.childCount = r.childCount;
    entry.measuring = r.measuring != 0;
    entries.push_back(entry);
  }
}

void CNV3318PeripheralServices::GetProbeChannels(std::vector<CNV3318Channel>& channels) {
  CNV3318Peripheral::GetProbeChannels(channels);
}

void CNV3318PeripheralServices::GetCurrentChannelList(std::vector<CNV3318Channel>& channels) {
  CNV3318Peripheral::GetCurrentChannelList(channels);
}

int CNV3318PeripheralServices::GetCurrentProbePath(CPeripheralDevice*& device) {
  // Held from the query through Adapt, so the object cannot be dropped from the registry before it
  // is wrapped.
  CRecursiveMutexGuard guard(PeripheralLock);
  PeripheralRef object;
  const int result = CNV3318Peripheral::GetCurrentProbePath(object);
  device = result == 0 ? Adapt(object) : nullptr;
  return result;
}

void CNV3318PeripheralServices::GetChannel(CNV3318Channel& channel,
                                           const CPeripheralDevice* device) {
  const PeripheralRef object = ObjectOf(device);
  channel = object != nullptr ? object->GetChannel() : CNV3318Channel();
}

CPeripheralDevice* CNV3318PeripheralServices::FindByChannel(const CNV3318Channel& channel) {
  CRecursiveMutexGuard guard(PeripheralLock);
  return Adapt(CNV3318Peripheral::FindByChannel(channel));
}

int CNV3318PeripheralServices::LowLevelQuery(std::vector<uint8_t>& bytes, uint8_t& linkStatus) {
  return CNV3318Peripheral::LowLevelQuery(bytes, linkStatus);
}

// Addresses the device directly by path, without an adapter. The length serves as the chunk size,
// not as a limit: with 512 and a block header that gives 1300, a successful read returns 1300
// bytes. Only the low 16 bits of word1 are used, so 0x11B86 acts as 0x1B86.
int CNV3318PeripheralServices::ReadMemory(std::vector<uint8_t>& bytes,
                                          const CNV3318Channel& channel, uint32_t word1,
                                          uint32_t word2, uint16_t start, uint16_t length) {
  CRecursiveMutexGuard guard(PeripheralLock);
  return CNV3318Peripheral::ReadMemory(bytes, channel, static_cast<uint16_t>(word1), word2, start,
                                       length);
}

// The lock covers all pieces, so no other locked operation comes between them. For example, 1200
// bytes from address 0 in pieces of 512 go out as 512 at 0, 512 at 512 and 176 at 1024.
int CNV3318PeripheralServices::WriteMemory(const std::vector<uint8_t>& bytes,
                                           const CNV3318Channel& channel, uint32_t word1,
                                           uint32_t word2, uint16_t start, uint16_t pieceSize) {
  CRecursiveMutexGuard guard(PeripheralLock);
  return CNV3318Peripheral::WriteMemory(bytes, channel, static_cast<uint16_t>(word1), word2, start,
                                        pieceSize);
}

void CNV3318PeripheralServices::ClearPeripherals() {
  CRecursiveMutexGuard guard(PeripheralLock);
  CNV3318Peripheral::ClearPeripherals();
  // Must follow the clearing: with the list now empty, every adapter is erased and no device
  // pointer handed out before remains usable.
  Purge();
}

int CNV3318PeripheralServices::GetHeadValues(const CPeripheralDevice* camera,
                                             std::vector<uint32_t>& values) {
  CRecursiveMutexGuard guard(PeripheralLock);
  values.clear();
  // The temporary reference ends with this statement. The raw pointer stays good because the
  // adapter still holds the object, and the lock keeps the adapter from being purged meanwhile.
  const auto* object = dynamic_cast<const CNV3318PulsedCamera*>(ObjectOf(camera).get());
  if (object == nullptr) return kNoData;
  return object->GetHeadValues(values);
}

int CNV3318PeripheralServices::SetHeadValues(CPeripheralDevice* camera,
                                             const std::vector<uint32_t>& values) {
  CRecursiveMutexGuard guard(PeripheralLock);
  // A probe or a multiplexer fails this cast just as a null device does, and gets the same error.
  auto* object = dynamic_cast<CNV3318PulsedCamera*>(ObjectOf(camera).get());
  if (object == nullptr) return kNoData;
  return object->SetHeadValues(values);
}

}  // namespace NV3318
