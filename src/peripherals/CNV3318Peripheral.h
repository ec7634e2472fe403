// CNV3318Peripheral.h - the root of the peripheral class family: one object
// per device found on the measurement input (pulsed probe, pulsed camera and
// its heads, multiplexer), with the virtual interface through which the rest
// of the firmware routes to it, initialises it and reads and writes its
// memory.
//
// Slots in order (0 and 1 the destructors): 2 GetDeviceType, 3 GetDeviceId,
// 4 GetSerialNumber, 5 GetName, 6 IsInitialised, 7 Init, 8 IsMeasuring,
// 9 GetChildCount, 10 ReadMemory, 11 WriteMemory. Int results are 0 or an
// error number (NV3318::eError).
//
// Device type codes: 2 pulsed probe (and camera head), 3 multiplexer,
// 6 pulsed camera. The multiplexer with identifier 0x1B86 is the FCA
// multiplexer (the front-end unit).
//
// Every object carries its routing path: the input byte (channel 1) first,
// then one byte per multiplexer port (or the camera's head number). On the
// link a device is named by its device path, the routing path without the
// input byte (DevicePath).
//
// Device memory (the static ReadMemory and WriteMemory): command 0x0C sent
// with {u16 address, u16 count, count bytes} writes one chunk; sent with
// {u16 address, u16 chunk size} it sets a read up, after which each query of
// 0x0C answers the next chunk of the block at that address. A read collects
// exactly the block length that the block's header gives. Refused (48, no
// traffic): a chunk size of 0, a write that would run past address 0xFFFF;
// refused during a read (48): a first reply shorter than the header it
// announces, a block length shorter than its header, an empty chunk.
//
// Context: the objects are read and changed under the peripherals' lock
// (held by the topology, the selection and the routing around every call
// that changes an object); the operations take no lock of their own except
// ParameterTreeLock for single node reads, and the link's mutex inside each
// link request.
// Depends on: Host/CNV3318Channel.h, CPeripheralDeviceLink.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Host/CNV3318Channel.h"

namespace NV3318 {

class CNV3318Peripheral {
 public:
  static constexpr uint32_t kPulsedProbe = 2;
  static constexpr uint32_t kMultiplexer = 3;
  static constexpr uint32_t kPulsedCamera = 6;
  static constexpr uint16_t kFCAMultiplexerId = 0x1B86;
  // The chunk size of the memory commands of the device classes.
  static constexpr uint16_t kMemoryChunkSize = 512;

  CNV3318Peripheral() = default;
  explicit CNV3318Peripheral(const CNV3318Channel& path) : m_path(path) {}
  virtual ~CNV3318Peripheral() = default;
  CNV3318Peripheral(const CNV3318Peripheral&) = delete;
  CNV3318Peripheral& operator=(const CNV3318Peripheral&) = delete;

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

  // A copy of the object's routing path.
  CNV3318Channel GetChannel() const { return m_path; }
  // The number the topology gives measuring devices (0 until numbered).
  uint16_t GetMeasuringIndex() const { return m_measuringIndex; }
  void SetMeasuringIndex(uint16_t index) { m_measuringIndex = index; }

  // The device path of a routing path: the path without its first byte.
  static CNV3318Channel DevicePath(const CNV3318Channel& path);

  // Write `data` to the memory of the device at routing path `path` from
  // `start`, in chunks of at most `chunkSize` bytes (addresses rising); the
  // link keeps polling through each chunk. 0 (also for no data) or 48; a
  // failed chunk leaves the chunks before it written.
  static int WriteMemory(const std::vector<uint8_t>& data, const CNV3318Channel& path,
                         uint16_t identifier, uint32_t serial, uint16_t start, uint16_t chunkSize);
  // Read the memory block of the device at routing path `path` from
  // `start`: 0 with exactly the block's length in `data`, or 48.
  static int ReadMemory(std::vector<uint8_t>& data, const CNV3318Channel& path,
                        uint16_t identifier, uint32_t serial, uint16_t start, uint16_t chunkSize);

  // Whether an FCA multiplexer is among `listed` (the caller holds the
  // peripherals' lock while the list cannot change); remembered for
  // IsFCAPresent.
  static void UpdateFCAPresence(const std::vector<const CNV3318Peripheral*>& listed);
  static bool IsFCAPresent();

 protected:
  // Device path of this object.
  CNV3318Channel GetDevicePath() const { return DevicePath(m_path); }

 private:
  CNV3318Channel m_path;
  uint16_t m_measuringIndex = 0;
};

}  // namespace NV3318
