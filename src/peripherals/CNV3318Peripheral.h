// CNV3318Peripheral.h - the root of the peripheral class family: one object
// per device found on the measurement input (pulsed probe, pulsed camera and
// its heads, multiplexer), with the virtual interface through which the rest
// of the firmware routes to it, initialises it and reads and writes its
// memory.
//
// Slots in order (0 and 1 the destructors): 2 GetDeviceType, 3 GetDeviceId,
// 4 GetSerialNumber, 5 GetName, 6 IsInitialised, 7 Init, 8 IsMeasuring,
// 9 GetChildCount, 10 ReadMemory, 11 WriteMemory. Int results are 0 or an
// error number.
//
// Device type codes: 2 pulsed probe (and camera head), 3 multiplexer,
// 6 pulsed camera.
//
// Context: the objects are read and changed under the peripherals' lock.
// Depends on: the standard library only.
// Limits: this header declares the interface only; the classes that
// implement it (and the object's path and measuring index) come with the
// peripherals.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace NV3318 {

class CNV3318Peripheral {
 public:
  static constexpr uint32_t kPulsedProbe = 2;
  static constexpr uint32_t kMultiplexer = 3;
  static constexpr uint32_t kPulsedCamera = 6;

  virtual ~CNV3318Peripheral() = default;

  virtual uint32_t GetDeviceType() const = 0;                   // slot 2
  virtual uint16_t GetDeviceId() const = 0;                     // slot 3
  virtual uint32_t GetSerialNumber() const = 0;                 // slot 4
  virtual std::string GetName() const = 0;                      // slot 5
  virtual bool IsInitialised() const = 0;                       // slot 6
  virtual int Init() = 0;                                       // slot 7
  virtual bool IsMeasuring() const = 0;                         // slot 8
  virtual uint8_t GetChildCount() const = 0;                    // slot 9
  virtual int ReadMemory(std::vector<uint8_t>& memory) = 0;     // slot 10
  virtual int WriteMemory(const std::vector<uint8_t>& memory) = 0;  // slot 11
};

}  // namespace NV3318
