// CNV3318PulsedCamera.h - a pulsed camera: one device with several probe
// heads. It keeps its memory block (version 1): the head table (one entry
// per head: two stored bytes and the index of the physical-information
// record that serves the head), the limited and the full head list, the
// camera information with one normalisation value per head, and one
// physical-information record per kind of head, narrowed by the limits the
// camera reports with device command 0x01.
//
// Init (once; no route is switched): interface version (0x0B), limits
// (0x01), the memory block and its items; neither head list may be longer
// than the head table, the normalisation values must be one per head and
// every head's record index must name a record (the head numbers in the
// lists are not compared with the head count: the measurement channels
// leave out those that name no head); then the records are narrowed and
// the head table is sent back (0x0D).
//
// Connect: routes to the camera, Init, sample timing (0x07 with a count and
// one {timing word, sample word} pair per record), then the heads to measure
// (0x0E with the limited list while "current_probe/limited_list" is true,
// else the full list).
//
// The heads (CNV3318PulsedCameraHead) are separate objects that borrow the
// camera's records: the camera and its heads are created and deleted
// together.
//
// Context: as CNV3318Peripheral.
// Depends on: CNV3318PwMeasuringPeripheral.h, CNV3318RealPeripheral.h,
// PeripheralMemoryBlock.h, PhysicalInformationDecoders.h.
#pragma once

#include <vector>

#include "peripherals/CNV3318PwMeasuringPeripheral.h"
#include "peripherals/CNV3318RealPeripheral.h"
#include "peripherals/PeripheralMemoryBlock.h"
#include "peripherals/PhysicalInformationDecoders.h"

namespace NV3318 {

class CNV3318PulsedCamera : public CNV3318PwMeasuringPeripheral, public CNV3318RealPeripheral {
 public:
  // Normalisation of a head number that names no head.
  static constexpr uint32_t kNoNormalisation = 0x7FFFFFFF;

  CNV3318PulsedCamera(const CNV3318Channel& path, const sDeviceIdentity& identity)
      : CNV3318PwMeasuringPeripheral(path), CNV3318RealPeripheral(identity) {}

  uint32_t GetDeviceType() const override { return m_identity.deviceType; }
  uint16_t GetDeviceId() const override { return m_identity.deviceId; }
  uint32_t GetSerialNumber() const override { return m_identity.serialNumber; }
  std::string GetName() const override { return m_name; }
  bool IsInitialised() const override { return m_initialised.load(); }
  int Init() override;
  uint8_t GetChildCount() const override;
  int ReadMemory(std::vector<uint8_t>& memory) override;
  int WriteMemory(const std::vector<uint8_t>& memory) override;
  using CNV3318Peripheral::ReadMemory;
  using CNV3318Peripheral::WriteMemory;

  int Connect() override;
  double GetMinFreq() const override { return m_information.values[0]; }
  double GetMaxFreq() const override { return m_information.values[2]; }
  double GetGyroRatio() const override { return m_information.values[3]; }
  bool HasHallSensor(bool& newerInterface) const override;
  int ReadHallRaw(uint16_t&, uint16_t&, uint16_t&, uint16_t&) override;
  int ReadHallCalibrated(float& x, float& y, float& z, float& magnitude, float& scale) override;
  int ReadAllHallRaw(std::vector<sHallRawReading>& readings) override;
  std::vector<sMeasurementChannel> GetMeasurementChannels() const override;
  int GetPortInfo(uint16_t& value, uint8_t& port) override;
  const std::vector<sPwPhysicalInformation*>* GetPhysicalInformation() const override {
    return &m_records.Records;
  }
  int SendSampleTiming() override;

  // Replace the normalisation values (one per head): 0, or 48 for another
  // count.
  int SetHeadValues(const std::vector<uint32_t>& values);
  int GetHeadValues(std::vector<uint32_t>& values) const;

  // The record that serves head `head` (1 .. head count), or nullptr.
  sPwPhysicalInformation* GetHeadRecord(uint8_t head) const;
  // Normalisation value of head `head`, kNoNormalisation for no such head.
  uint32_t GetHeadNormalisation(uint8_t head) const;
  // The route to head `head`: the camera's device path with the head
  // number appended.
  int RouteToHead(uint8_t head) const;

  const sCameraMemoryHeader& GetMemoryHeader() const { return m_header; }
  const sHeadTable& GetHeadTable() const { return m_headTable; }
  const std::vector<uint8_t>& GetLimitedHeadList() const { return m_limitedHeads; }
  const std::vector<uint8_t>& GetFullHeadList() const { return m_fullHeads; }
  const sCameraInformation& GetCameraInformation() const { return m_information; }
  const sPhysicalLimits& GetLimits() const { return m_limits; }

 private:
  int Route(const CNV3318Channel& devicePath) const;
  int ReadMemoryBlock();
  bool Consistent() const;
  void Narrow();
  // The head list that the setting chooses.
  const std::vector<uint8_t>& ChosenHeads() const;

  sCameraMemoryHeader m_header;
  sHeadTable m_headTable;
  std::vector<uint8_t> m_limitedHeads;
  std::vector<uint8_t> m_fullHeads;
  sCameraInformation m_information;
  sPwPhysicalInformationSet m_records;
  sPhysicalLimits m_limits;
};

}  // namespace NV3318
