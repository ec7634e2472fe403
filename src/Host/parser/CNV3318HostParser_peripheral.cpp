// CNV3318HostParser_peripheral.cpp - the service commands of the ROUTe group
// that address one peripheral device rather than the measurement: a raw
// request over the peripheral link, the memory block of the device at a
// channel, the per-head normalization values of a camera, and the Hall
// sensor of the probe at the path closed now.
//
// Answers are IEEE 488.2 definite-length blocks with a 16-bit byte count:
// "#", the number of the count's digits (1 for an empty block: "#10"), the
// count, the bytes. A block that would not fit the count is refused with
// -223 "Too much data"; once an indefinite answer ended the response, the
// bytes are not added (-225 "Out of memory"). Normalization values are
// 32-bit, least significant byte first, in head order; a block whose length
// is not a multiple of four is refused with -161 "Invalid block data". The
// device memory is addressed with 16-bit addresses, so a block beyond 64 KiB
// is refused with -223. Writing a device's memory deletes the peripheral
// objects (they are rebuilt from the memory at the next topology scan), so
// it is refused with -221 while a measurement that uses them is initiated.
// Every argument is checked before the peripherals are touched.
//
// Context: the parser thread, one unit at a time; the topology monitor may
// rebuild the peripheral objects between two commands. Depends on:
// CPeripheralServices and its device objects, the parameter tree
// (units_parms/selected), Units, CAcquisitionServices (initiated flag).
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Host/CNV3318HostParser.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/CParameterNode.h"
#include "parameters/Units.h"
#include "parameters/eError.h"

namespace NV3318 {

namespace {

constexpr uint16_t kDeviceMemoryBytes = 512;       // read from address 0; write pieces
constexpr size_t kMaxShortBlockBytes = 0xFFFF;     // a 16-bit byte count
constexpr size_t kMaxDeviceMemoryBytes = 0x10000;  // 16-bit addresses

// Instrument byte order of the normalization values: least significant
// byte first.
void StoreU32LittleEndian(uint32_t value, uint8_t* out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t LoadU32LittleEndian(const uint8_t* in) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(in[i]) << (8 * i);
  return value;
}

// "#", the digit count, the 16-bit count ("%d"), then the bytes.
void AppendShortBlock(sParsedCommand& unit, const std::vector<uint8_t>& bytes) {
  const size_t size = bytes.size();
  if (size > kMaxShortBlockBytes) throw kScpiErrorTooMuchData;
  const int digits = size >= 10000 ? 5 : size >= 1000 ? 4 : size >= 100 ? 3 : size >= 10 ? 2 : 1;
  unit.AppendResponse("#" + std::to_string(digits), true);
  unit.AppendNumber(static_cast<uint16_t>(size), "%d", false);
  const std::optional<size_t> at = unit.GrowResponse(size, false);
  if (!at) throw kScpiErrorOutOfMemory225;
  if (size != 0) std::memcpy(unit.response->data() + *at, bytes.data(), size);
}

// The one channel of slot 0; 203 for none or several.
CNV3318Channel OneChannel(const sParsedCommand& unit) {
  const std::vector<CNV3318Channel> channels = unit.GetChannelList(0);
  if (channels.size() != 1) throw kScpiErrorInvalidChannelList;
  return channels.front();
}

// The camera at the channel; 203 for no device or another kind.
CPeripheralDevice* CameraAt(CPeripheralServices& peripherals, const CNV3318Channel& channel) {
  CPeripheralDevice* device = peripherals.FindByChannel(channel);
  if (device == nullptr || device->GetDeviceType() != kDeviceCamera) {
    throw kScpiErrorInvalidChannelList;
  }
  return device;
}

// The probe at the path closed now; its eError when there is none (30 and
// 35 from the peripherals, translated by the dispatcher).
CPeripheralDevice* CurrentProbe(CPeripheralServices& peripherals) {
  CPeripheralDevice* device = nullptr;
  const int status = peripherals.GetCurrentProbePath(device);
  if (status != 0) throw static_cast<eError>(status);
  if (device == nullptr) throw kErrorSelectFailed;
  return device;
}

}  // namespace

// The link's status byte, then the reply (none when bit 0 of the request's
// first byte is clear).
void CNV3318HostParser::CaseLowLevelQuery(sParsedCommand& unit, CNV3318CommandHost&) {
  std::vector<uint8_t> bytes = unit.GetBlock(0);
  if (bytes.empty()) throw kScpiErrorInvalidBlockData;
  uint8_t linkStatus = 0;
  if (m_peripherals.LowLevelQuery(bytes, linkStatus) != 0) throw kScpiErrorDataNotAllAvailable;
  bytes.insert(bytes.begin(), linkStatus);
  AppendShortBlock(unit, bytes);
}

// The device's memory block, through the device object when there is one,
// else at the channel's path.
void CNV3318HostParser::CaseDeviceMemoryQuery(sParsedCommand& unit, CNV3318CommandHost&) {
  const CNV3318Channel channel = OneChannel(unit);
  std::vector<uint8_t> bytes;
  CPeripheralDevice* device = m_peripherals.FindByChannel(channel);
  if (device == nullptr || device->ReadMemory(bytes) != 0) {
    bytes.clear();
    if (m_peripherals.ReadMemory(bytes, channel, 0, 0, 0, kDeviceMemoryBytes) != 0) {
      throw kScpiErrorMemoryError;
    }
  }
  AppendShortBlock(unit, bytes);
}

void CNV3318HostParser::CaseDeviceMemory(sParsedCommand& unit, CNV3318CommandHost&) {
  const CNV3318Channel channel = OneChannel(unit);
  const std::vector<uint8_t> block = unit.GetBlock(1);
  if (block.size() > kMaxDeviceMemoryBytes) throw kScpiErrorTooMuchData;
  if (m_acquisition.AcquisitionInitiated() != 0) throw kScpiErrorSettingsConflict;
  CPeripheralDevice* device = m_peripherals.FindByChannel(channel);
  if (device == nullptr || device->WriteMemory(block) != 0) {
    if (m_peripherals.WriteMemory(block, channel, 0, 0, 0, kDeviceMemoryBytes) != 0) {
      throw kScpiErrorMemoryError;
    }
  }
  m_peripherals.ClearPeripherals();
}

void CNV3318HostParser::CaseNormalizationQuery(sParsedCommand& unit, CNV3318CommandHost&) {
  const CNV3318Channel channel = OneChannel(unit);
  const CPeripheralDevice* camera = CameraAt(m_peripherals, channel);
  std::vector<uint32_t> values;
  if (m_peripherals.GetHeadValues(camera, values) != 0) throw kScpiErrorDataNotAllAvailable;
  std::vector<uint8_t> bytes(values.size() * 4);
  for (size_t i = 0; i < values.size(); ++i) StoreU32LittleEndian(values[i], &bytes[i * 4]);
  AppendShortBlock(unit, bytes);
}

void CNV3318HostParser::CaseNormalization(sParsedCommand& unit, CNV3318CommandHost&) {
  const CNV3318Channel channel = OneChannel(unit);
  const std::vector<uint8_t> block = unit.GetBlock(1);
  CPeripheralDevice* camera = CameraAt(m_peripherals, channel);
  if (block.size() % 4 != 0) throw kScpiErrorInvalidBlockData;
  std::vector<uint32_t> values(block.size() / 4);
  for (size_t i = 0; i < values.size(); ++i) values[i] = LoadU32LittleEndian(&block[i * 4]);
  if (m_peripherals.SetHeadValues(camera, values) != 0) throw kScpiErrorDataNotAllAvailable;
}

// x, y, z and the magnitude in the selected unit, "%g" each, no unit text.
void CNV3318HostParser::CaseHallQuery(sParsedCommand& unit, CNV3318CommandHost&) {
  CPeripheralDevice* probe = CurrentProbe(m_peripherals);
  float reading[5] = {};
  if (probe->ReadCalibratedHall(reading[0], reading[1], reading[2], reading[3], reading[4]) != 0) {
    throw kScpiErrorDataNotAllAvailable;
  }
  const std::string selected = GetNodeStringAttribute(unit, UnitsParmsSelectedNode, Value);
  const int unitIndex = GetUnitIndex(selected);
  for (int i = 0; i < 4; ++i) {
    double value = reading[i];
    ConvertUnits(&value, kUnitTesla, unitIndex, 0.0);
    char buffer[26] = {};
    const int written = std::snprintf(buffer, sizeof buffer, "%g", value);
    if (written <= 0 || written >= static_cast<int>(sizeof buffer)) unit.SetStatus(kUnitFirmware);
    unit.AppendResponse(buffer, true);
  }
}

// One raw reading, or with the Boolean every reading of a series (when the
// probe can deliver one): four integers each.
void CNV3318HostParser::CaseHallRawQuery(sParsedCommand& unit, CNV3318CommandHost&) {
  CParameterNode dummy("DummyNode", Boolean);
  const bool series = GetBooleanArgument(unit, 0, &dummy);
  if (unit.status != 0) return;
  CPeripheralDevice* probe = CurrentProbe(m_peripherals);
  bool canSeries = false;
  if (!probe->GetHallStatus(canSeries)) throw kScpiErrorDataNotAllAvailable;
  std::vector<HallRawReading> readings;
  if (!series || !canSeries) {
    HallRawReading reading{};
    if (probe->ReadRawHall(reading[0], reading[1], reading[2], reading[3]) != 0) {
      throw kScpiErrorDataNotAllAvailable;
    }
    readings.push_back(reading);
  } else if (probe->ReadRawHallSeries(readings) != 0) {
    throw kScpiErrorDataNotAllAvailable;
  }
  for (const HallRawReading& reading : readings) {
    for (const uint16_t value : reading) unit.AppendNumber(value, "%d", true);
  }
}

// The cases of this family by command.
std::span<const CNV3318HostParser::sCommandCaseRow> CNV3318HostParser::PeripheralCases() {
  static constexpr sCommandCaseRow kRows[] = {
      {kCmdRouteLowlevelQuery, &CNV3318HostParser::CaseLowLevelQuery},
      {kCmdRouteMmemoryDataQuery, &CNV3318HostParser::CaseDeviceMemoryQuery},
      {kCmdRouteMmemoryData, &CNV3318HostParser::CaseDeviceMemory},
      {kCmdRouteMmemoryNormalizationQuery, &CNV3318HostParser::CaseNormalizationQuery},
      {kCmdRouteMmemoryNormalization, &CNV3318HostParser::CaseNormalization},
      {kCmdRouteProbeHallCalibratedQuery, &CNV3318HostParser::CaseHallQuery},
      {kCmdRouteProbeHallRawQuery, &CNV3318HostParser::CaseHallRawQuery},
  };
  return kRows;
}

}  // namespace NV3318
