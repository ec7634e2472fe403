// CFakePeripheralServices.h - test support: the peripherals' services and
// device objects as the command processor sees them, recorded and scripted.
//
// The fake keeps a list of devices, each at a channel path; FindByChannel,
// the scan list and the probe channels are answered from it. RouteToChannel
// succeeds for a non-empty list of paths that all name measuring devices
// (29 otherwise, as the peripherals answer), unless a status is scripted;
// like the peripherals it publishes the routed list through
// "current_probe/current_channel_list" (a vector of channels, changed under
// ParameterTreeLock). GetCurrentProbePath answers the device of the first
// routed channel (30 when there is none), unless a status is scripted.
// Every operation enters the call log first (see CFakeCallLog).
//
// Context: test threads. Statuses are atomics; the device list and device
// fields are set before the fake is used from another thread.
// Depends on: CPeripheralServices, CFakeCallLog.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CFakeCallLog.h"
#include "Host/CPeripheralServices.h"

namespace NV3318::test {

class CFakePeripheralDevice : public CPeripheralDevice {
 public:
  uint32_t GetDeviceType() const override { return deviceType; }
  uint16_t GetDeviceId() const override { return deviceId; }
  uint32_t GetSerialNumber() const override { return serialNumber; }
  std::string GetName() const override { return name; }
  bool IsInitialized() const override { return initialized; }
  bool IsMeasuring() const override { return deviceType != kDeviceMultiplexer; }
  uint32_t GetChildCount() const override { return childCount; }
  double GetMinFreq() const override { return minFreq; }
  double GetMaxFreq() const override { return maxFreq; }
  double GetGyroRatio() const override { return gyroRatio; }
  int ReadMemory(std::vector<uint8_t>& bytes) override;
  int WriteMemory(const std::vector<uint8_t>& bytes) override;
  bool GetHallStatus(bool& series) override;
  int ReadRawHall(uint16_t& a, uint16_t& b, uint16_t& c, uint16_t& d) override;
  int ReadCalibratedHall(float& x, float& y, float& z, float& magnitude,
                         float& calibration) override;
  int ReadRawHallSeries(std::vector<HallRawReading>& readings) override;

  uint32_t deviceType = kDeviceProbe;
  uint16_t deviceId = 0;
  uint32_t serialNumber = 0;
  std::string name = "fake probe";
  bool initialized = true;
  uint32_t childCount = 0;
  double minFreq = 1e6;
  double maxFreq = 1e8;
  double gyroRatio = 42577478.0;  // protons, Hz/T
  std::vector<uint8_t> memory = std::vector<uint8_t>(512, 0);
  bool hall = false;
  bool hallSeries = false;
  HallRawReading hallRaw{};
  float hallCalibrated[5] = {};
  std::vector<HallRawReading> hallRawSeries;
  std::vector<uint32_t> headValues;
};

class CFakePeripheralServices : public CPeripheralServices {
 public:
  int RouteToChannel(const std::vector<CNV3318Channel>& channels) override;
  int RetrieveTopology() override;
  void GetScanList(std::vector<sScanListEntry>& entries) override;
  void GetProbeChannels(std::vector<CNV3318Channel>& channels) override;
  // The routed list.
  void GetCurrentChannelList(std::vector<CNV3318Channel>& channels) override;
  int GetCurrentProbePath(CPeripheralDevice*& device) override;
  void GetChannel(CNV3318Channel& channel, const CPeripheralDevice* device) override;
  CPeripheralDevice* FindByChannel(const CNV3318Channel& channel) override;
  int LowLevelQuery(std::vector<uint8_t>& bytes, uint8_t& linkStatus) override;
  int ReadMemory(std::vector<uint8_t>& bytes, const CNV3318Channel& channel, uint32_t word1,
                 uint32_t word2, uint16_t start, uint16_t length) override;
  int WriteMemory(const std::vector<uint8_t>& bytes, const CNV3318Channel& channel, uint32_t word1,
                  uint32_t word2, uint16_t start, uint16_t pieceSize) override;
  void ClearPeripherals() override;
  int GetHeadValues(const CPeripheralDevice* camera, std::vector<uint32_t>& values) override;
  int SetHeadValues(CPeripheralDevice* camera, const std::vector<uint32_t>& values) override;

  // Plugs a device in at a path ("1", "1!2", ...: numbers joined by "!").
  CFakePeripheralDevice& AddDevice(const std::string& path);

  // ---- script ----
  std::atomic<int> routeResult{-1};  // -1: decide from the device list
  std::atomic<int> topologyResult{0};
  std::atomic<int> probePathResult{-1};  // -1: decide from the routed list
  std::atomic<int> linkResult{0};        // LowLevelQuery, ReadMemory, WriteMemory
  // GetCurrentProbePath: -1 the device at the first routed path (30 for
  // none); another value is answered with no device.
  std::atomic<int> currentProbeResult{-1};
  std::vector<uint8_t> lowLevelReply;
  uint8_t lowLevelStatus = 0;

  // ---- state and what was asked ----
  CFakeCallLog log;
  std::vector<CNV3318Channel> routed;  // the routed list
  std::vector<uint8_t> lastWritten;    // of the last WriteMemory

 private:
  void DropDevices();
  // Replaces the routed list and publishes it in the parameter tree.
  void SetRouted(const std::vector<CNV3318Channel>& channels);

  struct sPlugged {
    CNV3318Channel channel;
    std::unique_ptr<CFakePeripheralDevice> device;
  };
  std::vector<sPlugged> m_devices;
  std::vector<std::unique_ptr<CFakePeripheralDevice>> m_released;  // let go by ClearPeripherals
};

// A channel from its path text ("1!2!3").
CNV3318Channel MakeChannel(const std::string& path);

}  // namespace NV3318::test
