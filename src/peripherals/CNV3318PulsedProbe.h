// CNV3318PulsedProbe.h - a pulsed NMR probe on the measurement input, with
// its physical information (one record after Init) and, when it has one,
// its Hall sensor.
//
// Init (once; a failed Init can be repeated and leaves no record behind):
// opens every route and closes the one to the probe, reads the interface
// version (0x0B); below 0x200 it reads the identity strings (0x02), the
// record (0x01) and, with a Hall sensor, the calibration table (0x08); from
// 0x200 on it reads the memory block (version 2) and takes the identity
// strings, the record and the calibration table from its directory. A
// newer-interface Hall sensor adds device command 0x10 (u16 version 1, u16
// Hall value, u8 selector count); every calibration record's selector must
// lie below that count. When a probe parameter file was loaded its values
// replace the record's.
//
// Connect: routes to the probe, Init, tells a Hall sensor its configuration
// (older interface: 0x0F with the first record's configuration word, which
// must exist; newer: 0x11 with the selector list at address 0x2000) and
// sends the sample timing (0x07 with {u32 timing word, u32 sample word}).
//
// Hall operations: ReadHallRaw (0x09), ReadHallCalibrated (0x09 and the
// record of the selector in use), ReadAllHallRaw (one reading per selector,
// the selector list written back at the end); a probe without a usable Hall
// sensor answers 48 to the last two.
//
// Context: as CNV3318Peripheral.
// Depends on: CNV3318PwMeasuringPeripheral.h, CNV3318RealPeripheral.h,
// HallCalibration.h, PeripheralMemoryBlock.h.
#pragma once

#include <vector>

#include "peripherals/CNV3318PwMeasuringPeripheral.h"
#include "peripherals/CNV3318RealPeripheral.h"
#include "peripherals/HallCalibration.h"
#include "peripherals/PeripheralMemoryBlock.h"

namespace NV3318 {

class CNV3318PulsedProbe : public CNV3318PwMeasuringPeripheral, public CNV3318RealPeripheral {
 public:
  static constexpr uint16_t kMemoryInterfaceVersion = 0x200;
  static constexpr uint16_t kHallSelectorAddress = 0x2000;

  CNV3318PulsedProbe(const CNV3318Channel& path, const sDeviceIdentity& identity)
      : CNV3318PwMeasuringPeripheral(path), CNV3318RealPeripheral(identity) {}

  uint32_t GetDeviceType() const override { return m_identity.deviceType; }
  uint16_t GetDeviceId() const override { return m_identity.deviceId; }
  uint32_t GetSerialNumber() const override { return m_identity.serialNumber; }
  std::string GetName() const override { return m_name; }
  bool IsInitialised() const override { return m_initialised.load(); }
  int Init() override;
  uint8_t GetChildCount() const override { return 0; }
  int ReadMemory(std::vector<uint8_t>& memory) override;
  int WriteMemory(const std::vector<uint8_t>& memory) override;
  using CNV3318Peripheral::ReadMemory;
  using CNV3318Peripheral::WriteMemory;

  int Connect() override;
  double GetMinFreq() const override { return Record().MinFreq; }
  double GetMaxFreq() const override { return Record().MaxFreq; }
  double GetGyroRatio() const override { return Record().GyroRatio; }
  bool HasHallSensor(bool& newerInterface) const override;
  int ReadHallRaw(uint16_t& x, uint16_t& y, uint16_t& z, uint16_t& temperature) override;
  int ReadHallCalibrated(float& x, float& y, float& z, float& magnitude, float& scale) override;
  int ReadAllHallRaw(std::vector<sHallRawReading>& readings) override;
  std::vector<sMeasurementChannel> GetMeasurementChannels() const override;
  int GetPortInfo(uint16_t& value, uint8_t& port) override;
  const std::vector<sPwPhysicalInformation*>* GetPhysicalInformation() const override {
    return &m_information.Records;
  }
  int SendSampleTiming() override;

  const sProbeMemoryHeader& GetMemoryHeader() const { return m_header; }
  uint8_t GetHallHeaderByte() const { return m_hallHeader; }
  const std::vector<sHallCalibration>& GetHallCalibration() const { return m_hallRecords; }
  uint32_t GetHallValue() const { return m_hallValue; }
  uint8_t GetHallSelectorCount() const { return m_hallSelectorCount; }
  const std::vector<uint8_t>& GetHallSelectors() const { return m_hallSelectors; }

 private:
  // Record 0, or a record with the defaults before Init.
  const sPwPhysicalInformation& Record() const;
  int Route() const;
  int ReadDeviceData(sPwPhysicalInformation& record);
  int ReadMemoryBlock(sPwPhysicalInformation& record);
  int ReadHallSelectors();
  bool DecodeHallTable(const uint8_t* bytes, size_t size);
  // One raw reading; `selector` receives the selector in use.
  int ReadRaw(sHallRawReading& reading, uint8_t& selector);
  int WriteHallSelectors(const std::vector<uint8_t>& selectors);

  sPwPhysicalInformationSet m_information;
  sProbeMemoryHeader m_header;
  uint8_t m_hallHeader = 0;
  std::vector<sHallCalibration> m_hallRecords;
  uint32_t m_hallValue = 0;
  uint8_t m_hallSelectorCount = 0;
  std::vector<uint8_t> m_hallSelectors;
};

}  // namespace NV3318
