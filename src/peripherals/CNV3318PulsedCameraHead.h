// CNV3318PulsedCameraHead.h - one probe head of a pulsed camera. Its path is
// the camera's path with the head number (1 .. the camera's head count)
// appended; it has no identity of its own and answers for the camera (type
// 2, the camera's identifier, serial number, name, port information, sample
// timing and Hall slots). Its memory is not reachable (48).
//
// Init takes the camera's record that head-table entry k serves (no device
// traffic; may run any number of times); the topology runs it when it lists
// the head, so the head's frequency range and ratio are known before it is
// ever routed to. The head counts as initialised once its camera is and it
// holds its record: a head without one reports no range (never the zeros of
// an empty record). Connect routes to the head and prepares the camera (its
// Init and its sample timing).
//
// A head holds plain pointers to its camera and to one of the camera's
// records: the camera and its heads are created and deleted together.
//
// Context: as CNV3318Peripheral.
// Depends on: CNV3318PulsedCamera.h.
#pragma once

#include <memory>
#include <vector>

#include "peripherals/CNV3318PulsedCamera.h"

namespace NV3318 {

class CNV3318PulsedCameraHead : public CNV3318PwMeasuringPeripheral {
 public:
  // Head `head` of `camera`, or nullptr when the head number names no head
  // of the initialised camera or the camera's path leaves no room for it.
  static std::unique_ptr<CNV3318PulsedCameraHead> Create(CNV3318PulsedCamera& camera, uint8_t head);

  uint32_t GetDeviceType() const override { return kPulsedProbe; }
  uint16_t GetDeviceId() const override { return m_camera.GetDeviceId(); }
  uint32_t GetSerialNumber() const override { return m_camera.GetSerialNumber(); }
  std::string GetName() const override { return m_camera.GetName(); }
  bool IsInitialised() const override;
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
  bool HasHallSensor(bool& newerInterface) const override {
    return m_camera.HasHallSensor(newerInterface);
  }
  int ReadHallRaw(uint16_t& x, uint16_t& y, uint16_t& z, uint16_t& temperature) override {
    return m_camera.ReadHallRaw(x, y, z, temperature);
  }
  int ReadHallCalibrated(float& x, float& y, float& z, float& magnitude, float& scale) override {
    return m_camera.ReadHallCalibrated(x, y, z, magnitude, scale);
  }
  int ReadAllHallRaw(std::vector<sHallRawReading>& readings) override {
    return m_camera.ReadAllHallRaw(readings);
  }
  std::vector<sMeasurementChannel> GetMeasurementChannels() const override;
  int GetPortInfo(uint16_t& value, uint8_t& port) override {
    return m_camera.GetPortInfo(value, port);
  }
  const std::vector<sPwPhysicalInformation*>* GetPhysicalInformation() const override {
    return &m_records;
  }
  int SendSampleTiming() override { return m_camera.SendSampleTiming(); }

  uint8_t GetHeadNumber() const { return m_head; }
  CNV3318PulsedCamera& GetCamera() const { return m_camera; }

 private:
  CNV3318PulsedCameraHead(const CNV3318Channel& path, CNV3318PulsedCamera& camera, uint8_t head)
      : CNV3318PwMeasuringPeripheral(path), m_camera(camera), m_head(head) {}
  // The borrowed record, or a record with the defaults before Init.
  const sPwPhysicalInformation& Record() const;

  CNV3318PulsedCamera& m_camera;
  uint8_t m_head;
  std::vector<sPwPhysicalInformation*> m_records;  // borrowed from the camera
};

}  // namespace NV3318
