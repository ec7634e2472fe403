// CAbsentPeripheralServices.h - the peripherals as the SCPI command
// processor sees them while the instrument has no peripheral subsystem: no
// device on the input, none reachable.
//
// The scan lists are empty and no device is found; routing answers 29 (no
// usable channel or probe), the topology scan and the current probe 30 (no
// device can be selected), the link query 12 (no valid link frame), the
// device memories and camera heads 48. Outputs are never filled with made-up
// values.
//
// Context: any thread (no state). Depends on: CPeripheralServices.
#pragma once

#include "Host/CPeripheralServices.h"

namespace NV3318 {

class CAbsentPeripheralServices : public CPeripheralServices {
 public:
  int RouteToChannel(const std::vector<CNV3318Channel>& channels) override;
  int RetrieveTopology() override;
  void GetScanList(std::vector<sScanListEntry>& entries) override { entries.clear(); }
  void GetProbeChannels(std::vector<CNV3318Channel>& channels) override { channels.clear(); }
  void GetCurrentChannelList(std::vector<CNV3318Channel>& channels) override { channels.clear(); }
  int GetCurrentProbePath(CPeripheralDevice*& device) override;
  void GetChannel(CNV3318Channel&, const CPeripheralDevice*) override {}
  CPeripheralDevice* FindByChannel(const CNV3318Channel&) override { return nullptr; }
  int LowLevelQuery(std::vector<uint8_t>& bytes, uint8_t& linkStatus) override;
  int ReadMemory(std::vector<uint8_t>& bytes, const CNV3318Channel& channel, uint32_t word1,
                 uint32_t word2, uint16_t start, uint16_t length) override;
  int WriteMemory(const std::vector<uint8_t>& bytes, const CNV3318Channel& channel, uint32_t word1,
                  uint32_t word2, uint16_t start, uint16_t pieceSize) override;
  void ClearPeripherals() override {}
  int GetHeadValues(const CPeripheralDevice* camera, std::vector<uint32_t>& values) override;
  int SetHeadValues(CPeripheralDevice* camera, const std::vector<uint32_t>& values) override;
};

}  // namespace NV3318
