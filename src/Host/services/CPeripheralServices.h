// CPeripheralServices.h - what the SCPI command processor uses of the
// peripherals: topology scans, routing, the scan list and the operations of
// the device objects (probes, cameras, camera heads, multiplexers).
//
// The peripheral subsystem implements CPeripheralServices and derives its
// device classes from CPeripheralDevice; the command processor holds the
// services by reference and reaches devices only through these two.
//
// Context: called from the parser thread. Every operation of the services
// takes the peripherals' own recursive lock, returns a status and throws
// nothing.
// Results: int statuses are 0 or an NV3318::eError value.
// Depends on: CNV3318Channel, CProbeRatioSource ("current_probe/object"
// holds a device as its CProbeRatioSource).
// Limits: a device pointer handed out here is valid only until the
// peripherals rebuild their objects (a topology change); the peripheral
// subsystem states how a caller keeps one across a rebuild.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "parameters/CProbeRatioSource.h"
#include "peripherals/CNV3318Channel.h"

namespace NV3318 {

// Device types reported by the device objects and the scan records.
enum ePeripheralDeviceType : uint32_t {
  kDeviceProbe = 2,
  kDeviceMultiplexer = 3,
  kDeviceCamera = 6,
};

// One peripheral object of the last topology scan.
struct sScanListEntry {
  CNV3318Channel channel;
  uint32_t deviceType = 0;  // 0 to 6
  uint16_t deviceId = 0;
  uint32_t serialNumber = 0;
  uint8_t childCount = 0;
  bool measuring = false;
};

// One raw reading of a Hall sensor: four 16-bit values.
using HallRawReading = std::array<uint16_t, 4>;

// A peripheral device object (probe, camera, camera head or multiplexer).
class CPeripheralDevice : public CProbeRatioSource {
 public:
  ~CPeripheralDevice() override = default;

  virtual uint32_t GetDeviceType() const = 0;  // 2 probe, 3 multiplexer, 6 camera
  virtual uint16_t GetDeviceId() const = 0;
  virtual uint32_t GetSerialNumber() const = 0;
  virtual std::string GetName() const = 0;  // designation
  virtual bool IsInitialized() const = 0;   // the device's information was read
  virtual bool IsMeasuring() const = 0;     // probes, cameras, heads
  // Heads of a camera, channels of a multiplexer, 0 for a probe.
  virtual uint32_t GetChildCount() const = 0;
  virtual double GetMinFreq() const = 0;  // Hz
  virtual double GetMaxFreq() const = 0;  // Hz
  // GetGyroRatio (Hz/T) comes from CProbeRatioSource.

  // The device's own memory through its path: 512 bytes from address 0;
  // writes in pieces of 512.
  virtual int ReadMemory(std::vector<uint8_t>& bytes) = 0;
  virtual int WriteMemory(const std::vector<uint8_t>& bytes) = 0;
  // True when the device has a usable Hall sensor; `series` tells whether it
  // can deliver a series of raw readings.
  virtual bool GetHallStatus(bool& series) = 0;
  virtual int ReadRawHall(uint16_t& a, uint16_t& b, uint16_t& c, uint16_t& d) = 0;
  // Calibrated axis components (T), their magnitude and the calibration
  // byte / 100; 48 without a usable sensor or when the link fails.
  virtual int ReadCalibratedHall(float& x, float& y, float& z, float& magnitude,
                                 float& calibration) = 0;
  virtual int ReadRawHallSeries(std::vector<HallRawReading>& readings) = 0;
};

class CPeripheralServices {
 public:
  virtual ~CPeripheralServices() = default;

  // Routes the input to the channels and stores them as the routed list:
  // 0, 29 (empty list or no measuring device), 48 (a device cannot be
  // prepared), 30 (the path cannot be closed), or a link error.
  virtual int RouteToChannel(const std::vector<CNV3318Channel>& channels) = 0;
  // Reads the path state and rebuilds the peripheral objects when the
  // topology changed: 0, 47, 30 or the builder's error.
  virtual int RetrieveTopology() = 0;
  virtual void GetScanList(std::vector<sScanListEntry>& entries) = 0;
  // The channels of every measuring device of the last scan.
  virtual void GetProbeChannels(std::vector<CNV3318Channel>& channels) = 0;
  // A copy of the routed list (the current channel selection; empty when
  // none), taken under the peripherals' lock.
  virtual void GetCurrentChannelList(std::vector<CNV3318Channel>& channels) = 0;
  // The device the input is routed to now: 0 and the device, or (device
  // none) 30 or 35.
  virtual int GetCurrentProbePath(CPeripheralDevice*& device) = 0;
  virtual void GetChannel(CNV3318Channel& channel, const CPeripheralDevice* device) = 0;
  // The peripheral object at that path, or none.
  virtual CPeripheralDevice* FindByChannel(const CNV3318Channel& channel) = 0;
  // Sends a raw request over the peripheral link; with bit 0 of the first
  // byte set the reply replaces the bytes, otherwise they are emptied.
  virtual int LowLevelQuery(std::vector<uint8_t>& bytes, uint8_t& linkStatus) = 0;
  // Memory of the device at the channel's path (the two words are passed
  // as 0): 0 or 48.
  virtual int ReadMemory(std::vector<uint8_t>& bytes, const CNV3318Channel& channel, uint32_t word1,
                         uint32_t word2, uint16_t start, uint16_t length) = 0;
  virtual int WriteMemory(const std::vector<uint8_t>& bytes, const CNV3318Channel& channel,
                          uint32_t word1, uint32_t word2, uint16_t start, uint16_t pieceSize) = 0;
  // Deletes every peripheral object and publishes that none is present.
  virtual void ClearPeripherals() = 0;
  // A camera's per-head values: 0.
  virtual int GetHeadValues(const CPeripheralDevice* camera, std::vector<uint32_t>& values) = 0;
  // 48 when the count differs from the camera's number of heads, else 0.
  virtual int SetHeadValues(CPeripheralDevice* camera, const std::vector<uint32_t>& values) = 0;
};

}  // namespace NV3318
