// CNV3318PeripheralServices.h - the peripherals' services to the SCPI
// command processor (Host/CPeripheralServices.h) on the registry and the
// device objects of this subsystem.
//
// The command processor reaches a device through CPeripheralDevice; each
// listed object it is given is wrapped in one adapter that holds a
// reference to the object, so a device handed out stays usable (it answers
// from what it read) even when the registry dropped it. The processor's
// names map onto this subsystem's: IsInitialized -> IsInitialised,
// GetHallStatus -> HasHallSensor (the series flag: the newer Hall
// interface, whose selector list gives the series), ReadRawHall ->
// ReadHallRaw, ReadCalibratedHall -> ReadHallCalibrated, ReadRawHallSeries
// -> ReadAllHallRaw. A multiplexer answers 0 for its frequencies and ratio
// and 48 (or false) to the Hall operations.
//
// Adapters are kept until a topology retrieval or a clearing finds their
// object no longer listed: a device pointer handed out stays valid until
// the peripherals rebuild their objects, as the interface states.
//
// Context: the parser thread (any thread); every operation takes
// PeripheralLock, except the gyromagnetic ratio (read under
// ParameterTreeLock, a value fixed for the object's life). Nothing throws.
// Depends on: Host/CPeripheralServices.h, CNV3318Peripheral.h.
#pragma once

#include <memory>
#include <vector>

#include "Host/CPeripheralServices.h"
#include "peripherals/CNV3318Peripheral.h"

namespace NV3318 {

class CNV3318PeripheralServices : public CPeripheralServices {
 public:
  CNV3318PeripheralServices();
  ~CNV3318PeripheralServices() override;

  int RouteToChannel(const std::vector<CNV3318Channel>& channels) override;
  int RetrieveTopology() override;
  void GetScanList(std::vector<sScanListEntry>& entries) override;
  void GetProbeChannels(std::vector<CNV3318Channel>& channels) override;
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

  // The object behind a device handed out here (null for none or another's).
  static PeripheralRef ObjectOf(const CPeripheralDevice* device);

 private:
  class CDevice;
  // The adapter of a listed object (made on first use), or null.
  CPeripheralDevice* Adapt(const PeripheralRef& object);
  // Let go the adapters whose objects are no longer listed.
  void Purge();

  std::vector<std::unique_ptr<CDevice>> m_devices;  // under PeripheralLock
};

}  // namespace NV3318
