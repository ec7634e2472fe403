// CNV3318PulsedProbe.cpp - a pulsed probe: initialisation, connection,
// sample timing and the Hall sensor (see CNV3318PulsedProbe.h).
//
// Context: as CNV3318Peripheral: the caller's thread under the peripherals'
// lock; one link request at a time.
#include "peripherals/CNV3318PulsedProbe.h"

#include <algorithm>
#include <memory>

#include "peripherals/CPeripheralDeviceLink.h"
#include "peripherals/DeviceCommandData.h"
#include "peripherals/PeripheralResults.h"
#include "peripherals/PhysicalInformationDecoders.h"
#include "peripherals/ProbeXml.h"
#include "peripherals/SampleTiming.h"

namespace NV3318 {
namespace {

// Brings a pulsed probe into use over the installed device link and serves its physical record and
// Hall sensor. Connect routes to the probe, runs Init, configures the Hall sensor if there is one,
// then sends sample timing computed from the record. Init picks one of two ways to load the data,
// by interface version, and both fill the same record and Hall table. The Hall methods depend on
// that table and on the capability bits, so they report no sensor until a table has been decoded.
constexpr uint8_t kCommandRecord = 0x01;
constexpr uint8_t kCommandHallTable = 0x08;
constexpr uint8_t kCommandHallRaw = 0x09;
constexpr uint8_t kCommandHallConfiguration = 0x0F;
constexpr uint8_t kCommandHallInfo = 0x10;
constexpr uint8_t kCommandHallSelectors = 0x11;

// Directory entries of a probe's memory block.
constexpr size_t kProbeEntryIdentity = 0;
constexpr size_t kProbeEntryRecord = 1;
constexpr size_t kProbeEntryHall = 2;

// Lets Record return a reference even before Init, so the frequency and ratio getters need no null
// check.
const sPwPhysicalInformation DefaultProbeRecord;

}  // namespace

const sPwPhysicalInformation& CNV3318PulsedProbe::Record() const {
  if (m_information.Records.empty() || m_information.Records.front() == nullptr) {
    return DefaultProbeRecord;
  }
  return *m_information.Records.front();
}

// The empty path with zero identifier and serial opens every route first; the second request then
// narrows the input to this probe. The link's own error code is passed on.
int CNV3318PulsedProbe::Route() const {
  CPeripheralDeviceLink& link = GetPeripheralDeviceLink();
  const int opened = link.SelectPath(CNV3318Channel(), 0, 0);
  if (opened != 0) return opened;
  return link.SelectPath(GetDevicePath(), m_identity.deviceId, m_identity.serialNumber);
}

// The new record stays in a local owner until every step has succeeded, so a failed call leaves
// Records empty and can be repeated. After a success, further calls return 0 without touching the
// link.
int CNV3318PulsedProbe::Init() {
  if (m_initialised.load()) return 0;
  auto record = std::make_unique<sPwPhysicalInformation>();
  int result = Route() != 0 ? kNoData : 0;
  if (result == 0) result = ReadInterfaceVersion(GetDevicePath());
  if (result == 0) {
    // Version 0x1FF still uses separate queries, while 0x200 already reads the memory block.
    result = m_interfaceVersion < kMemoryInterfaceVersion ? ReadDeviceData(*record)
                                                          : ReadMemoryBlock(*record);
  }
  // Must follow the loading of the calibration table, because ReadHallSelectors checks and copies
  // the selectors of m_hallRecords.
  if (result == 0 && (m_identity.capability & kCapabilityHall) != 0 &&
      (m_identity.capability & kCapabilityHallNewer) != 0) {
    result = ReadHallSelectors();
  }
  // A loaded probe parameter file replaces what the probe holds.
  if (result == 0 && UseProbeMemory.load() == 0 &&
      !ApplyProbeFileRecord(ProbeFileRecord, *record)) {
    result = kNoData;
  }
  if (result != 0) return result;
  // Records holds raw pointers, so ownership leaves the unique_ptr here. The flag is set last,
  // once the record is in place.
  m_information.Records.push_back(record.release());
  m_initialised.store(true);
  return 0;
}

int CNV3318PulsedProbe::ReadDeviceData(sPwPhysicalInformation& record) {
  const CNV3318Channel devicePath = GetDevicePath();
  if (ReadIdentityStrings(devicePath) != 0) return kNoData;
  std::vector<uint8_t> reply;
  size_t end = 0;
  if (QueryCommand(devicePath, kCommandRecord, reply) != 0 ||
      !DecodePhysicalInformation(reply.data(), reply.size(), record, end)) {
    return kNoData;
  }
  // Without the Hall capability the table is not requested, and m_hallHeader keeps its initial 0,
  // which HasHallSensor reads as no sensor.
  if ((m_identity.capability & kCapabilityHall) != 0) {
    if (QueryCommand(devicePath, kCommandHallTable, reply) != 0 ||
        !DecodeHallTable(reply.data(), reply.size())) {
      return kNoData;
    }
  }
  return 0;
}

int CNV3318PulsedProbe::ReadMemoryBlock(sPwPhysicalInformation& record) {
  std::vector<uint8_t> block;
  if (ReadMemory(block) != 0) return kNoData;
  sProbeMemoryHeader header;
  if (!DecodeProbeMemoryHeader(block, header)) return kNoData;
  m_header = header;
  std::vector<uint16_t> offsets;
  // The directory must have at least three entries, since the Hall entry has index 2.
  if (!ReadMemoryDirectory(block, kProbeHeaderSize, offsets) || offsets.size() <= kProbeEntryHall) {
    return kNoData;
  }
  const auto item = [&](size_t entry) { return block.data() + offsets[entry]; };
  // The size runs to the end of the block, not to the next entry: in a 1000-byte block an entry at
  // offset 200 is given 800 bytes. Each decoder has to find its own end within that.
  const auto itemSize = [&](size_t entry) { return block.size() - offsets[entry]; };
  if (!StoreIdentityStrings(item(kProbeEntryIdentity), itemSize(kProbeEntryIdentity)))
    return kNoData;
  size_t end = 0;
  if (!DecodePhysicalInformation(item(kProbeEntryRecord), itemSize(kProbeEntryRecord), record,
                                 end)) {
    return kNoData;
  }
  return DecodeHallTable(item(kProbeEntryHall), itemSize(kProbeEntryHall)) ? 0 : kNoData;
}

bool CNV3318PulsedProbe::DecodeHallTable(const uint8_t* bytes, size_t size) {
  return DecodeHallCalibrationTable(bytes, size, m_hallHeader, m_hallRecords);
}

// Builds the selector list that Connect writes to the probe, in record order with duplicates kept.
// With a count of 4, selectors 0 to 3 pass and 4 fails the call, leaving the earlier list in
// place.
int CNV3318PulsedProbe::ReadHallSelectors() {
  std::vector<uint8_t> reply;
  if (QueryCommand(GetDevicePath(), kCommandHallInfo, reply) != 0) return kNoData;
  CBigEndianReader in(reply.data(), reply.size());
  uint16_t version = 0;
  uint16_t value = 0;
  uint8_t count = 0;
  if (!in.U16(version) || version != 1 || !in.U16(value) || !in.U8(count)) return kNoData;
  m_hallValue = value;
  m_hallSelectorCount = count;
  std::vector<uint8_t> selectors;
  for (const sHallCalibration& calibration : m_hallRecords) {
    if (calibration.selector >= count) return kNoData;
    selectors.push_back(calibration.selector);
  }
  m_hallSelectors = std::move(selectors);
  return 0;
}

int CNV3318PulsedProbe::ReadMemory(std::vector<uint8_t>& memory) {
  return ReadMemory(memory, GetChannel(), m_identity.deviceId, m_identity.serialNumber, 0,
                    kMemoryChunkSize);
}

int CNV3318PulsedProbe::WriteMemory(const std::vector<uint8_t>& memory) {
  return WriteMemory(memory, GetChannel(), m_identity.deviceId, m_identity.serialNumber, 0,
                     kMemoryChunkSize);
}

// Routes even when Init has nothing left to do, because another device may have been selected
// since. The first failing step ends the sequence, so the timing is sent only after the Hall
// configuration was accepted.
int CNV3318PulsedProbe::Connect() {
  int result = Route();
  if (result == 0) result = Init();
  bool newer = false;
  if (result == 0 && HasHallSensor(newer)) {
    std::vector<uint8_t> data;
    if (!newer) {
      // The configuration word comes from the first calibration record.
      if (m_hallRecords.empty()) return kNoData;
      AppendBigEndian16(data, m_hallRecords.front().configurationWord);
      result = SendCommand(GetDevicePath(), kCommandHallConfiguration, data, kNoData);
    } else {
      result = WriteHallSelectors(m_hallSelectors);
    }
  }
  if (result == 0) result = SendSampleTiming();
  return result;
}

int CNV3318PulsedProbe::SendSampleTiming() {
  uint32_t timing = 0;
  std::vector<uint32_t> samples;
  // samples receives one entry per sample length passed in; front is read only after the
  // computation reported 0.
  const int computed =
      ComputeSampleTiming({Record().SampleLength}, OmitsPhysicalInformation(), timing, samples);
  if (computed != 0) return computed;
  std::vector<uint8_t> data;
  AppendBigEndian32(data, timing);
  AppendBigEndian32(data, samples.front());
  return SendCommand(GetDevicePath(), kCommandSampleTiming, data, kWriteFailed);
}

std::vector<sMeasurementChannel> CNV3318PulsedProbe::GetMeasurementChannels() const {
  return {sMeasurementChannel{1, 0, 0}};
}

// Answers from the stored path without a link request: the port is the last path byte, or 0 for an
// empty path, and value is always 0.
int CNV3318PulsedProbe::GetPortInfo(uint16_t& value, uint8_t& port) {
  const CNV3318Channel path = GetChannel();
  value = 0;
  port = path.GetLength() > 0 ? path[path.GetLength() - 1u] : 0;
  return 0;
}

// ------------------------------------------------------------ Hall sensor --

bool CNV3318PulsedProbe::HasHallSensor(bool& newerInterface) const {
  // Set before either return, so the caller learns the interface kind even when the answer is
  // false.
  newerInterface = (m_identity.capability & kCapabilityHallNewer) != 0;
  if ((m_identity.capability & kCapabilityHall) == 0) return false;
  // Both low bits are required: 0x03 counts as a sensor, 0x01 or 0x02 alone does not.
  return (m_hallHeader & 0x02) != 0 && (m_hallHeader & 0x01) != 0;
}

int CNV3318PulsedProbe::ReadRaw(sHallRawReading& reading, uint8_t& selector) {
  const bool newer = (m_identity.capability & kCapabilityHallNewer) != 0;
  std::vector<uint8_t> reply;
  if (QueryCommand(GetDevicePath(), kCommandHallRaw, reply) != 0 ||
      !DecodeHallRawReading(reply, newer, reading, selector)) {
    return kNoData;
  }
  return 0;
}

int CNV3318PulsedProbe::ReadHallRaw(uint16_t& x, uint16_t& y, uint16_t& z, uint16_t& temperature) {
  sHallRawReading reading;
  uint8_t selector = 0;
  if (ReadRaw(reading, selector) != 0) return kNoData;
  x = reading.x;
  y = reading.y;
  z = reading.z;
  temperature = reading.temperature;
  return 0;
}

int CNV3318PulsedProbe::ReadHallCalibrated(float& x, float& y, float& z, float& magnitude,
                                           float& scale) {
  // Clears the outputs first, so every failure return leaves zeros instead of old values.
  x = y = z = magnitude = scale = 0.0f;
  bool newer = false;
  if (!HasHallSensor(newer)) return kNoData;
  sHallRawReading reading;
  uint8_t selector = 0;
  if (ReadRaw(reading, selector) != 0) return kNoData;
  const sHallCalibration* record = nullptr;
  if (!newer) {
    if (!m_hallRecords.empty()) record = &m_hallRecords.front();
  } else {
    // The last record of the selector in use holds.
    for (const sHallCalibration& candidate : m_hallRecords) {
      // No break, so a later match replaces an earlier one: with record selectors 0, 1, 1 and
      // selector 1 in use, the third record is taken.
      if (candidate.selector == selector) record = &candidate;
    }
  }
  if (record == nullptr) return kNoData;
  const sHallCalibrated values = CalibrateHall(reading, *record);
  x = values.x;
  y = values.y;
  z = values.z;
  magnitude = values.magnitude;
  scale = values.scale;
  return 0;
}

// The data is a big-endian address, a count byte and the selectors: {2} goes out as 20 00 01 02.
// The count has one byte, so the list is cut at 255 entries.
int CNV3318PulsedProbe::WriteHallSelectors(const std::vector<uint8_t>& selectors) {
  std::vector<uint8_t> data;
  AppendBigEndian16(data, kHallSelectorAddress);
  const size_t count = std::min<size_t>(selectors.size(), 255);
  data.push_back(static_cast<uint8_t>(count));
  data.insert(data.end(), selectors.begin(), selectors.begin() + static_cast<ptrdiff_t>(count));
  return SendCommand(GetDevicePath(), kCommandHallSelectors, data, kNoData);
}

// On the newer interface each selector is written alone, then read. Readings are appended to the
// caller's vector, and those gathered before a failure stay in it.
int CNV3318PulsedProbe::ReadAllHallRaw(std::vector<sHallRawReading>& readings) {
  bool newer = false;
  if (!HasHallSensor(newer)) return kNoData;
  if (!newer) {
    sHallRawReading reading;
    uint8_t selector = 0;
    if (ReadRaw(reading, selector) != 0) return kNoData;
    readings.push_back(reading);
    return 0;
  }
  for (unsigned s = 0; s < m_hallSelectorCount; ++s) {
    int failure = WriteHallSelectors({static_cast<uint8_t>(s)});
    sHallRawReading reading;
    uint8_t selector = 0;
    if (failure == 0 && ReadRaw(reading, selector) != 0) failure = kNoData;
    // A reading reported under another selector would be filed at the wrong index, so it ends the
    // loop.
    if (failure == 0 && selector != s) failure = kNotAllowed;
    if (failure != 0) {
      // Leave the probe on its own selectors again.
      return WriteHallSelectors(m_hallSelectors) != 0 ? kNotAllowed : failure;
    }
    readings.push_back(reading);
  }
  // The loop leaves the probe on a single selector; this restores the full list, and its result
  // becomes the method's.
  return WriteHallSelectors(m_hallSelectors);
}

}  // namespace NV3318
