// CNV3318PwMeasuringPeripheral.h - a pulsed-wave measuring peripheral (pulsed
// probe, pulsed camera, camera head): the slots that describe its NMR
// characteristics to the acquisition and the DSP.
//
// Slots 12 to 24 follow the peripheral's slots 0 to 11:
//   12 OmitsPhysicalInformation (false here)   19 ReadHallCalibrated
//   13 Connect                                  20 ReadAllHallRaw
//   14 GetMinFreq                               21 GetMeasurementChannels
//   15 GetMaxFreq                               22 GetPortInfo
//   16 GetGyroRatio                             23 GetPhysicalInformation
//   17 HasHallSensor                            24 SendSampleTiming
//   18 ReadHallRaw
// IsMeasuring (slot 8) answers true here.
//
// The node "current_probe/object" holds the selected one as a
// CProbeRatioSource* (see parameters/CProbeRatioSource.h): GetGyroRatio is
// the ratio the unit conversion uses, fixed for the object's life. Code that
// needs the peripheral behind the node converts back with dynamic_cast,
// under ParameterTreeLock.
//
// The last frequency (NaN until the acquisition stores one) is atomic: the
// acquisition thread writes it while others may read it.
//
// Context: as CNV3318Peripheral; the queries of slots 12, 14 to 16, 21 and
// 23 are also made under ParameterTreeLock (they take no lock of their own,
// except that a camera's channel list reads one node under that lock).
// Depends on: CNV3318MeasuringPeripheral.h, sPwPhysicalInformation.h,
// parameters/CProbeRatioSource.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <vector>

#include "parameters/CProbeRatioSource.h"
#include "peripherals/CNV3318MeasuringPeripheral.h"
#include "peripherals/sPwPhysicalInformation.h"

namespace NV3318 {

// One channel of a measuring peripheral as the DSP requests describe it: a
// probe gives {1, 0, 0}; a camera one entry per head of its chosen head list.
struct sMeasurementChannel {
  uint8_t channel = 0;         // channel (head) number
  uint8_t recordIndex = 0;     // index into GetPhysicalInformation
  uint32_t normalisation = 0;  // normalisation value of the head
};

// One raw reading of a Hall sensor.
struct sHallRawReading {
  uint16_t x = 0;
  uint16_t y = 0;
  uint16_t z = 0;
  uint16_t temperature = 0;
};

class CNV3318PwMeasuringPeripheral : public CNV3318MeasuringPeripheral, public CProbeRatioSource {
 public:
  CNV3318PwMeasuringPeripheral() = default;
  explicit CNV3318PwMeasuringPeripheral(const CNV3318Channel& path)
      : CNV3318MeasuringPeripheral(path) {}

  bool IsMeasuring() const override { return true; }  // slot 8

  virtual bool OmitsPhysicalInformation() const { return false; }  // slot 12
  virtual int Connect() = 0;                                       // slot 13
  virtual double GetMinFreq() const = 0;                           // slot 14
  virtual double GetMaxFreq() const = 0;                           // slot 15
  double GetGyroRatio() const override = 0;                        // slot 16
  virtual bool HasHallSensor(bool& newerInterface) const = 0;      // slot 17
  virtual int ReadHallRaw(uint16_t& x, uint16_t& y, uint16_t& z,
                          uint16_t& temperature) = 0;  // slot 18
  virtual int ReadHallCalibrated(float& x, float& y, float& z, float& magnitude,
                                 float& scale) = 0;                             // slot 19
  virtual int ReadAllHallRaw(std::vector<sHallRawReading>& readings) = 0;       // slot 20
  virtual std::vector<sMeasurementChannel> GetMeasurementChannels() const = 0;  // slot 21
  virtual int GetPortInfo(uint16_t& value, uint8_t& port) = 0;                  // slot 22
  // The physical-information records (owned by the peripheral or borrowed
  // from its camera); nullptr when there are none.
  virtual const std::vector<sPwPhysicalInformation*>* GetPhysicalInformation()
      const = 0;                       // slot 23
  virtual int SendSampleTiming() = 0;  // slot 24

  double GetLastFrequency() const { return m_lastFrequency.load(); }
  void SetLastFrequency(double frequency) { m_lastFrequency.store(frequency); }

 private:
  std::atomic<double> m_lastFrequency{std::numeric_limits<double>::quiet_NaN()};
};

}  // namespace NV3318
