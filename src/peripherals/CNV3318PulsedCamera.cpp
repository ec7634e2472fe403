// CNV3318PulsedCamera.cpp - a pulsed camera: initialisation, connection,
// sample timing and its heads' tables (see CNV3318PulsedCamera.h).
//
// Context: as CNV3318Peripheral: the caller's thread under the peripherals'
// lock; one link request at a time.
#include "peripherals/CNV3318PulsedCamera.h"

#include <algorithm>

#include "parameters/CParameterNode.h"
#include "parameters/CRecursiveMutex.h"
#include "peripherals/CPeripheralDeviceLink.h"
#include "peripherals/DeviceCommandData.h"
#include "peripherals/PeripheralResults.h"
#include "peripherals/SampleTiming.h"

namespace NV3318 {
namespace {

// Brings a pulsed camera from its stored memory block to a measuring state. Init reads the limits
// and the block, checks that its tables fit together, narrows the records and returns the head
// table to the device; only then is the camera marked as initialised. Connect builds on that:
// route, Init, sample timing, then the chosen heads. A head number leads through the head table to
// a record index, and several heads can share one record. The head objects borrow these records,
// so they must not be replaced while heads exist.
constexpr uint8_t kCommandLimits = 0x01;
constexpr uint8_t kCommandHeadTable = 0x0D;
constexpr uint8_t kCommandHeads = 0x0E;

// Directory entries of a camera's memory block.
enum : size_t {
  // The values are positions in the block's directory of offsets, so their order is part of the
  // memory layout. kEntryCount is the least number of offsets a block must have.
  kEntryIdentity = 0,
  kEntryHeadTable,
  kEntryLimitedList,
  kEntryFullList,
  kEntryInformation,
  kEntryRecords,
  kEntryCount,
};

}  // namespace

uint8_t CNV3318PulsedCamera::GetChildCount() const {
  // Head numbers are one byte, so a table of 300 entries counts as 255 heads.
  return static_cast<uint8_t>(std::min<size_t>(m_headTable.entries.size(), 255));
}

int CNV3318PulsedCamera::Route(const CNV3318Channel& devicePath) const {
  CPeripheralDeviceLink& link = GetPeripheralDeviceLink();
  // The empty path with a zero identity is selected first, and the device path only if that
  // worked. The camera's identity is used for head routes too, since a head has none of its own.
  const int opened = link.SelectPath(CNV3318Channel(), 0, 0);
  if (opened != 0) return opened;
  return link.SelectPath(devicePath, m_identity.deviceId, m_identity.serialNumber);
}

int CNV3318PulsedCamera::RouteToHead(uint8_t head) const {
  const CNV3318Channel devicePath = GetDevicePath();
  // The camera's own path leaves room for the head byte (a head path never
  // exceeds the path's room; such heads are not created).
  if (devicePath.GetLength() >= CNV3318Channel::kMaxPathLength) return kSelectFailed;
  uint8_t bytes[CNV3318Channel::kMaxPathLength] = {};
  for (uint8_t i = 0; i < devicePath.GetLength(); ++i) bytes[i] = devicePath[i];
  bytes[devicePath.GetLength()] = head;
  // The head number becomes the last path byte: device path 2/1 and head 3 give 2/1/3.
  return Route(CNV3318Channel(bytes, static_cast<uint8_t>(devicePath.GetLength() + 1)));
}

int CNV3318PulsedCamera::Init() {
  // The flag is set only after the last step, so a failed attempt is repeated in full by the next
  // call, while a completed one costs no device traffic.
  if (m_initialised.load()) return 0;
  const CNV3318Channel devicePath = GetDevicePath();
  if (ReadInterfaceVersion(devicePath) != 0) return kNoData;
  std::vector<uint8_t> reply;
  // The limits have to be known before Narrow applies them to the records.
  if (QueryCommand(devicePath, kCommandLimits, reply) != 0 ||
      !DecodeShortPhysicalInformation(reply.data(), reply.size(), m_limits)) {
    return kNoData;
  }
  if (ReadMemoryBlock() != 0 || !Consistent()) return kNoData;
  // Comes after the check and once per decoding, because the frequency multiplier is scaled in
  // place. A retry after a failed send does not scale twice, since ReadMemoryBlock has decoded
  // fresh records by then.
  Narrow();
  if (SendCommand(GetDevicePath(), kCommandHeadTable, EncodeHeadTable(m_headTable), kNoData) != 0) {
    return kNoData;
  }
  m_initialised.store(true);
  return 0;
}

int CNV3318PulsedCamera::ReadMemoryBlock() {
  std::vector<uint8_t> block;
  if (ReadMemory(block) != 0) return kNoData;
  sCameraMemoryHeader header;
  if (!DecodeCameraMemoryHeader(block, header)) return kNoData;
  m_header = header;
  // From here on the identity stored in the block replaces the one from the topology record, and
  // later routes and memory transfers use it.
  m_identity.presence = header.presence;
  m_identity.deviceType = header.deviceType;
  m_identity.deviceId = header.deviceId;
  m_identity.serialNumber = header.serialNumber;
  m_identity.capability = header.capability;

  std::vector<uint16_t> offsets;
  if (!ReadMemoryDirectory(block, kCameraHeaderSize, offsets) || offsets.size() < kEntryCount) {
    return kNoData;
  }
  const auto item = [&](size_t entry) { return block.data() + offsets[entry]; };
  // The size runs to the end of the block, not to the next item: in a block of 100 bytes an item
  // at offset 40 gets 60 bytes.
  const auto itemSize = [&](size_t entry) { return block.size() - offsets[entry]; };
  // A repeated Init decodes the records anew instead of adding to them.
  for (sPwPhysicalInformation* record : m_records.Records) delete record;
  // The deleted pointers must leave the set before any decoder can fail, or the next attempt would
  // delete them again.
  m_records.Records.clear();
  // The first item that cannot be decoded stops the chain; members decoded before it keep their
  // new values, but Init does not mark the camera as initialised.
  if (!StoreIdentityStrings(item(kEntryIdentity), itemSize(kEntryIdentity)) ||
      !DecodeHeadTable(item(kEntryHeadTable), itemSize(kEntryHeadTable), m_headTable) ||
      !DecodeHeadList(item(kEntryLimitedList), itemSize(kEntryLimitedList), m_limitedHeads) ||
      !DecodeHeadList(item(kEntryFullList), itemSize(kEntryFullList), m_fullHeads) ||
      !DecodeCameraInformation(item(kEntryInformation), itemSize(kEntryInformation),
                               m_information) ||
      !DecodeCameraPhysicalInformation(item(kEntryRecords), itemSize(kEntryRecords), m_records)) {
    return kNoData;
  }
  return 0;
}

// Guards the indexing done later: one normalisation value per head, and each record index below
// the record count, so with two records 0 and 1 pass and 2 fails. An empty head table passes if
// the values and both lists are empty too.
bool CNV3318PulsedCamera::Consistent() const {
  const size_t heads = m_headTable.entries.size();
  if (m_information.normalisation.size() != heads) return false;
  // The head numbers in the lists are not compared with the head count:
  // GetMeasurementChannels leaves out those that name no head.
  for (const std::vector<uint8_t>* list : {&m_limitedHeads, &m_fullHeads}) {
    if (list->size() > heads) return false;
  }
  return std::all_of(m_headTable.entries.begin(), m_headTable.entries.end(),
                     [this](const sHeadTableEntry& entry) {
                       return entry.recordIndex < m_records.Records.size();
                     });
}

void CNV3318PulsedCamera::Narrow() {
  for (sPwPhysicalInformation* record : m_records.Records) {
    // Limits only tighten a range: a record of 10 to 100 with limits 20 to 80 becomes 20 to 80,
    // while limits 5 to 200 leave it unchanged.
    if (record->MinFreq < m_limits.MinFreqLimit) record->MinFreq = m_limits.MinFreqLimit;
    if (record->MaxFreq > m_limits.MaxFreqLimit) record->MaxFreq = m_limits.MaxFreqLimit;
    if (record->MinIF < m_limits.MinIFLimit) record->MinIF = m_limits.MinIFLimit;
    if (record->MaxIF > m_limits.MaxIFLimit) record->MaxIF = m_limits.MaxIFLimit;
    record->FreqMultiplier *= m_limits.FreqMultiplierFactor;
  }
}

int CNV3318PulsedCamera::ReadMemory(std::vector<uint8_t>& memory) {
  return ReadMemory(memory, GetChannel(), m_identity.deviceId, m_identity.serialNumber, 0,
                    kMemoryChunkSize);
}

int CNV3318PulsedCamera::WriteMemory(const std::vector<uint8_t>& memory) {
  return WriteMemory(memory, GetChannel(), m_identity.deviceId, m_identity.serialNumber, 0,
                     kMemoryChunkSize);
}

const std::vector<uint8_t>& CNV3318PulsedCamera::ChosenHeads() const {
  // The setting is asked on each call, so a change reaches the device only with the next Connect,
  // whereas GetMeasurementChannels follows it at once.
  return ReadLimitedListSetting() ? m_limitedHeads : m_fullHeads;
}

int CNV3318PulsedCamera::Connect() {
  int result = Route(GetDevicePath());
  // Must precede the choice of heads, because both head lists are filled by Init.
  if (result == 0) result = Init();
  if (result == 0) result = SendSampleTiming();
  if (result != 0) return result;
  const std::vector<uint8_t>& heads = ChosenHeads();
  // Without a head to measure, Connect fails, although the route and the sample timing are already
  // set.
  if (heads.empty()) return kNotAllowed;
  std::vector<uint8_t> data(heads.size() + 1);
  // The count goes in front of the numbers: heads 1 and 3 are sent as 2, 1, 3.
  data[0] = static_cast<uint8_t>(heads.size());
  std::copy(heads.begin(), heads.end(), data.begin() + 1);
  return SendCommand(GetDevicePath(), kCommandHeads, data, kWriteFailed);
}

int CNV3318PulsedCamera::SendSampleTiming() {
  if (m_records.Records.empty()) return kNotAllowed;
  std::vector<double> lengths;
  for (const sPwPhysicalInformation* record : m_records.Records) {
    // A missing record still contributes a length of 0, so the positions of the others keep
    // matching their record indexes.
    lengths.push_back(record != nullptr ? record->SampleLength : 0.0);
  }
  // One count byte names the pairs.
  if (lengths.size() > 255) lengths.resize(255);
  uint32_t timing = 0;
  std::vector<uint32_t> samples;
  const int computed = ComputeSampleTiming(lengths, OmitsPhysicalInformation(), timing, samples);
  if (computed != 0) return computed;
  std::vector<uint8_t> data;
  // The message has one pair per sample word, each repeating the common timing word: two samples
  // give 1 + 2 * 8 = 17 bytes.
  data.push_back(static_cast<uint8_t>(samples.size()));
  for (const uint32_t sample : samples) {
    AppendBigEndian32(data, timing);
    AppendBigEndian32(data, sample);
  }
  return SendCommand(GetDevicePath(), kCommandSampleTiming, data, kWriteFailed);
}

std::vector<sMeasurementChannel> CNV3318PulsedCamera::GetMeasurementChannels() const {
  std::vector<sMeasurementChannel> channels;
  for (const uint8_t head : ChosenHeads()) {
    // A head number that names no head of the table is left out.
    if (head < 1 || head > m_headTable.entries.size()) continue;
    channels.push_back(
        {head, m_headTable.entries[head - 1u].recordIndex, GetHeadNormalisation(head)});
  }
  return channels;
}

int CNV3318PulsedCamera::GetPortInfo(uint16_t& value, uint8_t& port) {
  return GetPeripheralDeviceLink().ReadPortInfo(value, port);
}

bool CNV3318PulsedCamera::HasHallSensor(bool& newerInterface) const {
  // Set from its own capability bit, also when the result is false.
  newerInterface = (m_identity.capability & kCapabilityHallNewer) != 0;
  return (m_identity.capability & kCapabilityHall) != 0;
}

// The four outputs are left untouched, so a caller must look at the result first.
int CNV3318PulsedCamera::ReadHallRaw(uint16_t&, uint16_t&, uint16_t&, uint16_t&) { return kNoData; }

int CNV3318PulsedCamera::ReadHallCalibrated(float& x, float& y, float& z, float& magnitude,
                                            float& scale) {
  // The outputs are zeroed although the call reports no data, so zeros here are not a reading.
  x = y = z = magnitude = scale = 0.0f;
  return kNoData;
}

int CNV3318PulsedCamera::ReadAllHallRaw(std::vector<sHallRawReading>&) { return kNoData; }

// The normalisation values go into the DSP's description of a selected head,
// built under ParameterTreeLock without PeripheralLock: they are replaced
// under the tree lock.
int CNV3318PulsedCamera::SetHeadValues(const std::vector<uint32_t>& values) {
  // A wrong count is refused before anything is changed, which keeps one value per head as
  // Consistent demanded.
  if (values.size() != GetChildCount()) return kNoData;
  CRecursiveMutexGuard tree(ParameterTreeLock);
  m_information.normalisation = values;
  return 0;
}

int CNV3318PulsedCamera::GetHeadValues(std::vector<uint32_t>& values) const {
  values = m_information.normalisation;
  return 0;
}

// The record stays the camera's property. For head 3, entry 2 of the table is read; if its record
// index is 1, the second record is returned.
sPwPhysicalInformation* CNV3318PulsedCamera::GetHeadRecord(uint8_t head) const {
  if (head < 1 || head > m_headTable.entries.size()) return nullptr;
  const uint8_t index = m_headTable.entries[head - 1u].recordIndex;
  return index < m_records.Records.size() ? m_records.Records[index] : nullptr;
}

uint32_t CNV3318PulsedCamera::GetHeadNormalisation(uint8_t head) const {
  // The size of the value list is checked as well as the head count, so a camera whose Init
  // stopped between the two tables still gets kNoNormalisation instead of a read past the end.
  if (head < 1 || head > GetChildCount() || head > m_information.normalisation.size()) {
    return kNoNormalisation;
  }
  return m_information.normalisation[head - 1u];
}

}  // namespace NV3318
