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
// The registry (static operations; CNV3318Peripheral_topology.cpp and
// CNV3318Peripheral_routing.cpp): the topology read from the controller
// becomes one object per device, listed in PeripheralList in the order of
// the topology records, a camera followed by its heads (path of the camera
// plus the head number). Probes and cameras are numbered depth-first in
// port order. Derived lists: the scan list (one record per object), the
// probe channel list (the paths of the measuring objects) and the current
// channel list (the channels last routed). Nodes written:
// "current_probe/current_channel_list" (the address of the current channel
// list), "current_probe/object" (the selected measuring object as its
// CProbeRatioSource, or null) and "current_probe/nmr_path_broken" (false
// after each rebuild).
//
// Object lifetime: the registry hands out std::shared_ptr references. An
// object dropped from the registry (a rebuild, ClearPeripherals) lives on
// while a caller still holds a reference, so a device unplugged during a
// query never leaves a dangling object; a camera head's reference keeps its
// camera alive. The selected object is unpublished from
// "current_probe/object" before the registry lets it go. Operations on an
// object are made under PeripheralLock.
//
// Context: the objects are read and changed under the peripherals' lock
// (PeripheralLock, recursive; every registry operation holds it for its
// whole run); the object operations take no lock of their own except
// ParameterTreeLock for single node reads, and the link's mutex inside each
// link request. Lock order: PeripheralLock, then the link's mutex or
// ParameterTreeLock. The current channel list is changed under both
// PeripheralLock and ParameterTreeLock, so a reader through its node (under
// the tree lock) sees it whole.
// Depends on: CNV3318Channel.h, CPeripheralDeviceLink.h,
// parameters/CRecursiveMutex.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "parameters/CRecursiveMutex.h"
#include "peripherals/CNV3318Channel.h"

namespace NV3318 {

class CNV3318Peripheral;
class CNV3318PwMeasuringPeripheral;
class CTopologyMonitorThread;

// The lock that serialises every peripheral operation (recursive).
extern CRecursiveMutex PeripheralLock;

// A reference to a listed object: it stays valid after the registry drops
// the object.
using PeripheralRef = std::shared_ptr<CNV3318Peripheral>;

// One listed device as the scan list gives it.
struct sScanRecord {
  CNV3318Channel path;
  uint32_t deviceType = 0;  // 2 probe (and camera head), 3 multiplexer, 6 camera
  uint16_t deviceId = 0;
  uint32_t serialNumber = 0;
  uint8_t childCount = 0;  // a multiplexer's outputs, a camera's heads
  uint8_t measuring = 0;   // 1 for probes, cameras and heads
};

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

  virtual uint32_t GetDeviceType() const = 0;                       // slot 2
  virtual uint16_t GetDeviceId() const = 0;                         // slot 3
  virtual uint32_t GetSerialNumber() const = 0;                     // slot 4
  virtual std::string GetName() const = 0;                          // slot 5
  virtual bool IsInitialised() const = 0;                           // slot 6
  virtual int Init() = 0;                                           // slot 7
  virtual bool IsMeasuring() const = 0;                             // slot 8
  virtual uint8_t GetChildCount() const = 0;                        // slot 9
  virtual int ReadMemory(std::vector<uint8_t>& memory) = 0;         // slot 10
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
  static int ReadMemory(std::vector<uint8_t>& data, const CNV3318Channel& path, uint16_t identifier,
                        uint32_t serial, uint16_t start, uint16_t chunkSize);

  // Whether an FCA multiplexer is among `listed` (the caller holds the
  // peripherals' lock while the list cannot change); remembered for
  // IsFCAPresent.
  static void UpdateFCAPresence(const std::vector<const CNV3318Peripheral*>& listed);
  static bool IsFCAPresent();

  // ---------------------------------------------------------- registry ---
  // Start-up (once, after the settings are loaded): the link, the nodes,
  // the controller's reset, the topology monitor and the first topology.
  static void InitCNV3318Peripheral();
  // Stop the topology monitor and empty the registry (shut-down and tests).
  static void ShutdownCNV3318Peripheral();
  // The topology monitor (created on first use, suspended until the
  // start-up starts it); `setter` (null: the SCPI status records) receives
  // its status events when this call creates it.
  static CTopologyMonitorThread& GetTopologyMonitor(void (*setter)(uint32_t event, bool set,
                                                                   bool defer) = nullptr);
  // Rebuild the objects when nothing was listed or the topology changed;
  // the derived lists always. 0, or (registry emptied) 47 when the path
  // state cannot be read, 30 when the change test fails, or the build's
  // error.
  static int RetrieveTopology();
  // Whether the devices changed since they were built: 0, or the link's
  // error with both flags set.
  static int TopologyChanged(bool& changed, bool& secondKind);
  // Read the topology and build one object per device: 0 or the link's
  // error (the objects built until then stay listed).
  static int BuildPeripherals();
  // Unpublish the selection, drop every object and empty every list.
  static void ClearPeripherals();
  // The listed object whose path string is `path` ("1/3/2"), or null.
  static PeripheralRef FindByPath(const std::string& path);
  // Number the measuring objects from `path` down: the next free index.
  static uint16_t NumberMeasuringPeripherals(const std::string& path, uint16_t next);
  static void BuildScanList();
  static void BuildProbeChannels();
  static void UpdateFCAPresence();
  // A copy of every listed object, in list order.
  static std::vector<PeripheralRef> GetPeripherals();
  // A copy of the channels last routed (empty after a failed routing).
  static void GetCurrentChannelList(std::vector<CNV3318Channel>& channels);

  // ----------------------------------------------------------- routing ---
  // The path string of a channel (its length taken at most 5).
  static std::string PathString(const CNV3318Channel& channel);
  static PeripheralRef FindByChannel(const CNV3318Channel& channel);
  // Connect the measuring device at `channel` and publish it as the
  // selected one: 0, 29 (none there, or not measuring) or 30 (connecting
  // failed); `selected` is null on a failure.
  static int SelectChannel(const CNV3318Channel& channel, PeripheralRef& selected);
  // Initialise every device of the list, set the search range to the union
  // of their ranges and select the first: 0, 29, 48, 37 (a device with a
  // gyromagnetic ratio of 0), 30, or an error of the range setter.
  static int RouteToChannel(const std::vector<CNV3318Channel>& channels);
  // The selected device when the controller routes to it: 0, 30 or 35
  // (the last two deselect).
  static int GetCurrentProbePath(PeripheralRef& device);
  static void GetProbeChannels(std::vector<CNV3318Channel>& channels);
  static void GetScanList(std::vector<sScanRecord>& records);
  // Raw exchange with the controller: bit 0 of the first byte set reads at
  // that address (the reply replaces the frame), clear sends the frame (the
  // frame is emptied). 0 with the controller's status byte, 47 for an empty
  // frame, or the link's error (frame emptied).
  static int LowLevelQuery(std::vector<uint8_t>& frame, uint8_t& status);

 protected:
  // Device path of this object.
  CNV3318Channel GetDevicePath() const { return DevicePath(m_path); }

 private:
  CNV3318Channel m_path;
  uint16_t m_measuringIndex = 0;
};

}  // namespace NV3318
