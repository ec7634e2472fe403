// sim/DeviceImage.h - the image writer of the simulated peripherals: the
// records that a pulsed probe or camera keeps and sends (physical
// information, the camera's limits, identity strings, Hall calibration
// tables, head tables and lists, camera information) and the self-describing
// memory blocks that hold them, encoded big-endian as the devices carry them.
//
// The values are the sim's own description of a device; a test builds a
// device from them and may also change single bytes afterwards (a one-fault
// image). A block's header ends in a check byte that makes the XOR of the
// header 0; its directory lists each item's offset from the block's start.
//
// Context: pure functions and plain records.
// Limits: a block is at most 65535 bytes (16-bit length and offsets); the
// encoders write what they are given (a curve of 129 values is written with
// its count), so that a test can build a device that breaks the layout.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// One physical-information record of a probe head.
struct PhysicalRecord {
  uint16_t version = 1;
  double min_freq = 0.0;  // Hz
  double max_freq = 0.0;
  double min_if = 0.0;
  double max_if = 0.0;
  double freq_multiplier = 1.0;
  double gyro_ratio = 1.0;  // Hz/T
  double pulse_period = 0.0;
  double t2 = 0.0;
  double sample_length = 0.0;
  uint8_t dead_time = 0;
  // Noise level, tuning, matching, pulse width, frequency step.
  std::array<std::vector<uint16_t>, 5> curves;
};

// The camera's short limits record (44 bytes).
struct LimitsRecord {
  uint16_t version = 1;
  double min_freq = 0.0;
  double max_freq = 0.0;
  double min_if = 0.0;
  double max_if = 0.0;
  double multiplier_factor = 1.0;
  uint16_t spare = 0;
};

// Two identity strings: a first string and the device's name.
struct IdentityStrings {
  std::string first;
  std::string name;
};

// One Hall calibration record.
struct HallRecord {
  uint8_t selector = 0;
  uint16_t configuration = 0;  // only in the one-record table (version 2)
  uint8_t scale = 0;
  std::array<uint16_t, 3> offset{0x8000, 0x8000, 0x8000};
  std::array<float, 3> gain{1.0f, 1.0f, 1.0f};
  uint16_t reference_temperature = 0;
  std::array<float, 3> temperature_offset{};
  std::array<float, 3> temperature_gain{};
};

// A Hall calibration table: version 2 carries one record with its
// configuration word, version 0x0102 a count and records without one.
struct HallTable {
  static constexpr uint16_t kSingle = 2;
  static constexpr uint16_t kSelectors = 0x0102;
  uint16_t version = kSingle;
  uint8_t header = 0x03;  // bit 0 sensor fitted, bit 1 header valid
  std::vector<HallRecord> records;
};

// One head-table entry: two stored bytes and the index of the physical
// record that serves the head.
struct HeadEntry {
  uint16_t stored = 0;
  uint8_t record = 0;
};

struct HeadTable {
  uint16_t version = 2;
  uint16_t second_word = 0;
  std::vector<HeadEntry> entries;  // entry k-1 belongs to head k
};

struct CameraInformation {
  uint16_t version = 2;
  std::array<double, 4> values{};  // minimum frequency, second value, maximum frequency, gyro ratio
  std::string text;
  std::vector<uint32_t> normalisation;  // one per head
};

// Header fields shared by both block kinds.
struct BlockHeader {
  uint16_t second_word = 0;
  std::array<uint8_t, 10> stored{};
};

// A probe's memory block (version 2): identity, one physical record, the
// Hall calibration table.
struct ProbeBlock {
  BlockHeader header;
  IdentityStrings identity;
  PhysicalRecord physical;
  HallTable hall;
};

// A camera's memory block (version 1): the identity of the device in its
// header, then identity strings, head table, limited and full head lists,
// camera information and the physical record set.
struct CameraBlock {
  BlockHeader header;
  uint16_t presence = 1;
  uint8_t type = 6;
  uint16_t identifier = 0;
  uint32_t serial = 0;
  uint32_t capability = 0;
  IdentityStrings identity;
  HeadTable heads;
  std::vector<uint8_t> limited_list;
  std::vector<uint8_t> full_list;
  CameraInformation information;
  std::vector<PhysicalRecord> records;
};

std::vector<uint8_t> encode_physical_record(const PhysicalRecord& record);
// A count byte and the records back to back.
std::vector<uint8_t> encode_record_set(const std::vector<PhysicalRecord>& records);
std::vector<uint8_t> encode_limits(const LimitsRecord& limits);
std::vector<uint8_t> encode_identity(const IdentityStrings& identity);
std::vector<uint8_t> encode_hall_table(const HallTable& table);
std::vector<uint8_t> encode_head_table(const HeadTable& table);
// A count byte and the head numbers.
std::vector<uint8_t> encode_head_list(const std::vector<uint8_t>& heads);
std::vector<uint8_t> encode_camera_information(const CameraInformation& information);

// The blocks as they lie at address 0 of the device's memory.
std::vector<uint8_t> build_probe_block(const ProbeBlock& block);
std::vector<uint8_t> build_camera_block(const CameraBlock& block);

// Header sizes and the directory's place.
constexpr size_t kProbeHeaderBytes = 17;
constexpr size_t kCameraHeaderBytes = 29;

}  // namespace sim
