// CTestProbe.h - test support: a measuring peripheral whose description to
// the DSP is set by the test (device type, frequency range, ratio, channels,
// physical-information records, whether it omits them). The other slots
// answer "no such data" (48).
//
// Context: test threads. Depends on peripherals/CNV3318PwMeasuringPeripheral.h.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "peripherals/CNV3318PwMeasuringPeripheral.h"

namespace dsptest {

class CTestProbe : public NV3318::CNV3318PwMeasuringPeripheral {
 public:
  using NV3318::CNV3318PwMeasuringPeripheral::CNV3318PwMeasuringPeripheral;

  uint32_t deviceType = 2;
  double minFreq = 1.0e6;
  double maxFreq = 100.0e6;
  double gyroRatio = 42.57747892e6;
  bool omits = false;
  // The Hall sensor: present or not, and its calibrated reading (result 0)
  // or failure (another result).
  bool hasHall = false;
  int hallResult = 48;
  float hallMagnitude = 0.0f;  // tesla
  float hallScale = 0.0f;
  bool noRecordVector = false;
  std::vector<NV3318::sMeasurementChannel> channels{{1, 0, 0}};
  NV3318::sPwPhysicalInformationSet records;

  void ClearRecords() {
    for (NV3318::sPwPhysicalInformation* record : records.Records) delete record;
    records.Records.clear();
  }
  // Append a record with default fields; returns it for the test to fill.
  NV3318::sPwPhysicalInformation& AddRecord() {
    records.Records.push_back(new NV3318::sPwPhysicalInformation);
    return *records.Records.back();
  }

  uint32_t GetDeviceType() const override { return deviceType; }
  uint16_t GetDeviceId() const override { return 0x1234; }
  uint32_t GetSerialNumber() const override { return 4711; }
  std::string GetName() const override { return "test probe"; }
  bool IsInitialised() const override { return true; }
  int Init() override { return 0; }
  uint8_t GetChildCount() const override { return 0; }
  int ReadMemory(std::vector<uint8_t>&) override { return 48; }
  int WriteMemory(const std::vector<uint8_t>&) override { return 48; }

  bool OmitsPhysicalInformation() const override { return omits; }
  int Connect() override { return 0; }
  double GetMinFreq() const override { return minFreq; }
  double GetMaxFreq() const override { return maxFreq; }
  double GetGyroRatio() const override { return gyroRatio; }
  bool HasHallSensor(bool& newer) const override {
    newer = false;
    return hasHall;
  }
  int ReadHallRaw(uint16_t&, uint16_t&, uint16_t&, uint16_t&) override { return 48; }
  int ReadHallCalibrated(float& x, float& y, float& z, float& magnitude, float& scale) override {
    x = y = 0.0f;
    z = magnitude = hallMagnitude;
    scale = hallScale;
    return hallResult;
  }
  int ReadAllHallRaw(std::vector<NV3318::sHallRawReading>&) override { return 48; }
  std::vector<NV3318::sMeasurementChannel> GetMeasurementChannels() const override {
    return channels;
  }
  int GetPortInfo(uint16_t& value, uint8_t& port) override {
    value = 0;
    port = 1;
    return 0;
  }
  const std::vector<NV3318::sPwPhysicalInformation*>* GetPhysicalInformation() const override {
    return noRecordVector ? nullptr : &records.Records;
  }
  int SendSampleTiming() override { return 0; }
};

}  // namespace dsptest
