// sim/PulsedCameraModel.h - a simulated pulsed camera (device type 6): one
// device with several probe heads, each served by one record of its
// physical-information set.
//
// It answers:
//   query 0x0B interface version (u16); query 0x01 its 44-byte limits
//   record; query 0x02 identity strings;
//   command/query 0x0C its 64 KiB memory (DeviceMemory.h), which holds the
//     version-1 camera block at address 0 (DeviceImage.h: identity, head
//     table, limited and full head lists, camera information, record set);
//   send 0x0D the head table {u16 version, u16 second word, u8 n, n × 3
//     bytes} (kept);
//   send 0x0E the heads to route {u8 n, n head numbers, each 1 to the head
//     count} (kept: the routed heads);
//   send 0x07 the sample timing {u8 n, n × (u32 timing, u32 sample)}.
// A path with a head number behind the camera (1 to the head count)
// addresses the camera too; the controller routes to that head.
//
// Context: the board's lock is held (PeripheralDevice.h).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "sim/DeviceImage.h"
#include "sim/DeviceMemory.h"
#include "sim/PeripheralDevice.h"

namespace sim {

struct CameraConfig {
  uint16_t identifier = 0x0601;
  uint32_t serial = 6001;
  uint16_t interface_version = 0x0200;
  uint32_t capability = 0;
  IdentityStrings identity{"CAM-3", "Pulsed camera"};
  LimitsRecord limits;
  // The memory block; its identity fields (type, identifier, serial number,
  // capability) are taken from the fields above when the camera is built.
  CameraBlock block;
};

// A camera with `heads` heads (1 to 8): two kinds of head record (a proton
// head and a wider one), heads alternating between them; limits that narrow
// the first record's range; limited list {1}, full list 1..heads.
CameraConfig camera_config(uint32_t serial = 6001, uint8_t heads = 3);

class PulsedCameraModel : public PeripheralDevice {
 public:
  explicit PulsedCameraModel(const CameraConfig& config = camera_config());

  uint8_t head_count() const override { return m_heads; }
  const CameraConfig& config() const { return m_config; }
  DeviceMemory& memory() { return m_memory; }

  // What the host sent: the head table (0x0D data), the routed heads
  // (0x0E), the timing pairs (0x07).
  const std::vector<uint8_t>& head_table_sent() const { return m_headTableSent; }
  const std::vector<uint8_t>& routed_heads() const { return m_routedHeads; }
  const std::vector<std::pair<uint32_t, uint32_t>>& timing() const { return m_timing; }

 protected:
  bool on_command(uint8_t head, uint8_t code, std::span<const uint8_t> data) override;
  std::optional<std::vector<uint8_t>> on_query(uint8_t head, uint8_t code) override;

 private:
  CameraConfig m_config;
  uint8_t m_heads = 0;
  DeviceMemory m_memory;
  std::vector<uint8_t> m_headTableSent;
  std::vector<uint8_t> m_routedHeads;
  std::vector<std::pair<uint32_t, uint32_t>> m_timing;
};

}  // namespace sim
