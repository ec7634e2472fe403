// sim/src/DeviceImage.cpp - encoders of the peripherals' records and memory
// blocks (big-endian, PeripheralBytes.h).
//
// Context: pure functions.

#include "sim/DeviceImage.h"

#include "sim/PeripheralBytes.h"

namespace sim {
namespace {

// Serialises structs that describe a peripheral into byte vectors. The small encoders each write
// one record, and the two block builders wrap several encoded records in a header and a directory.
// A block starts with put_header_start, may gain extra header fields, and ends in build_block,
// which fills in the length, the check byte and the item offsets. No state is shared between
// calls, and the order of the put calls is the byte layout, so swapping two of them changes the
// format.
void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_string(std::vector<uint8_t>& out, const std::string& text) {
  // The 16-bit byte count stands in for a terminator: "ab" becomes 00 02 61 62.
  be::put16(out, static_cast<uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

// A block: the header (its check byte last, making its XOR 0), the
// directory (count, then tag and offset per item) and the items.
std::vector<uint8_t> build_block(std::vector<uint8_t> header,
                                 const std::vector<std::vector<uint8_t>>& items) {
  // The extra byte is the check byte, which is appended only further down but already shifts
  // everything behind it.
  const size_t header_bytes = header.size() + 1;
  // Offsets count from the start of the block, so the first item lies behind the header, the
  // 2-byte count and 3 directory bytes per item. With a 10-byte header and 3 items it starts at 10
  // + 2 + 9 = 21; if it is 5 bytes long, the second starts at 26.
  size_t at = header_bytes + 2 + 3 * items.size();
  std::vector<uint8_t> directory;
  be::put16(directory, static_cast<uint32_t>(items.size()));
  for (size_t i = 0; i < items.size(); ++i) {
    be::put8(directory, static_cast<uint32_t>(i));  // tag: the entry's position
    be::put16(directory, static_cast<uint32_t>(at));
    // After the last item this has reached the end of the block, so the same variable supplies the
    // total length below.
    at += items[i].size();
  }
  // The block length (bytes 4-5) counts everything, header included.
  header[4] = static_cast<uint8_t>(at >> 8);
  header[5] = static_cast<uint8_t>(at);
  // Has to follow the two length bytes, because they are part of the XOR. The directory and the
  // items are not covered by it.
  header.push_back(be::xor_of(header));
  std::vector<uint8_t> block = std::move(header);
  append(block, directory);
  for (const auto& item : items) append(block, item);
  return block;
}

// Version and second word take bytes 0-3, which puts the length placeholder at bytes 4-5, where
// build_block writes it. Further header fields must therefore be appended after this call.
void put_header_start(std::vector<uint8_t>& out, uint16_t version, const BlockHeader& header) {
  be::put16(out, version);
  be::put16(out, header.second_word);
  be::put16(out, 0);  // the block length, filled in by build_block
  out.insert(out.end(), header.stored.begin(), header.stored.end());
}

}  // namespace

std::vector<uint8_t> encode_physical_record(const PhysicalRecord& r) {
  std::vector<uint8_t> out;
  be::put16(out, r.version);
  for (const double d : {r.min_freq, r.max_freq, r.min_if, r.max_if, r.freq_multiplier,
                         r.gyro_ratio, r.pulse_period, r.t2, r.sample_length}) {
    be::put_double(out, d);
  }
  be::put8(out, r.dead_time);
  // The number of curves is not written, only each curve's own point count, so an empty curve
  // still takes its two count bytes.
  for (const auto& curve : r.curves) {
    be::put16(out, static_cast<uint32_t>(curve.size()));
    for (const uint16_t v : curve) be::put16(out, v);
  }
  return out;
}

// Only the number of records is stored, in one byte. The records follow without offsets or
// lengths, so the start of one is known only by working through the curve counts of those before
// it.
std::vector<uint8_t> encode_record_set(const std::vector<PhysicalRecord>& records) {
  std::vector<uint8_t> out;
  be::put8(out, static_cast<uint32_t>(records.size()));
  for (const auto& r : records) append(out, encode_physical_record(r));
  return out;
}

std::vector<uint8_t> encode_limits(const LimitsRecord& l) {
  std::vector<uint8_t> out;
  be::put16(out, l.version);
  for (const double d : {l.min_freq, l.max_freq, l.min_if, l.max_if, l.multiplier_factor}) {
    be::put_double(out, d);
  }
  be::put16(out, l.spare);
  return out;
}

std::vector<uint8_t> encode_identity(const IdentityStrings& identity) {
  std::vector<uint8_t> out;
  put_string(out, identity.first);
  put_string(out, identity.name);
  return out;
}

// The version selects one of two layouts. The single layout has a configuration word and no count;
// the other has a count, and a selector in front of each record. Both end each record with the
// same fields, written by put_axes.
std::vector<uint8_t> encode_hall_table(const HallTable& table) {
  std::vector<uint8_t> out;
  be::put16(out, table.version);
  be::put8(out, table.header);
  auto put_axes = [&out](const HallRecord& r) {
    for (const uint16_t o : r.offset) be::put16(out, o);
    for (const float g : r.gain) be::put_float(out, g);
    be::put16(out, r.reference_temperature);
    for (const float c : r.temperature_offset) be::put_float(out, c);
    for (const float c : r.temperature_gain) be::put_float(out, c);
  };
  if (table.version == HallTable::kSingle) {
    // An empty table still yields a complete layout, filled from a default record. Records after
    // the first are left out of this form.
    const HallRecord r = table.records.empty() ? HallRecord{} : table.records.front();
    be::put16(out, r.configuration);
    be::put8(out, r.scale);
    put_axes(r);
  } else {
    be::put8(out, static_cast<uint32_t>(table.records.size()));
    for (const HallRecord& r : table.records) {
      be::put8(out, r.selector);
      be::put8(out, r.scale);
      put_axes(r);
    }
  }
  return out;
}

std::vector<uint8_t> encode_head_table(const HeadTable& table) {
  std::vector<uint8_t> out;
  be::put16(out, table.version);
  be::put16(out, table.second_word);
  be::put8(out, static_cast<uint32_t>(table.entries.size()));
  for (const HeadEntry& e : table.entries) {
    be::put16(out, e.stored);
    be::put8(out, e.record);
  }
  return out;
}

std::vector<uint8_t> encode_head_list(const std::vector<uint8_t>& heads) {
  std::vector<uint8_t> out;
  out.reserve(heads.size() + 1);
  be::put8(out, static_cast<uint32_t>(heads.size()));
  for (const uint8_t head : heads) out.push_back(head);
  return out;
}

std::vector<uint8_t> encode_camera_information(const CameraInformation& info) {
  std::vector<uint8_t> out;
  be::put16(out, info.version);
  for (const double d : info.values) be::put_double(out, d);
  // The text length is one byte here, unlike the 16-bit count that put_string writes.
  be::put8(out, static_cast<uint32_t>(info.text.size()));
  out.insert(out.end(), info.text.begin(), info.text.end());
  be::put8(out, static_cast<uint32_t>(info.normalisation.size()));
  for (const uint32_t v : info.normalisation) be::put32(out, v);
  return out;
}

std::vector<uint8_t> build_probe_block(const ProbeBlock& block) {
  std::vector<uint8_t> header;
  put_header_start(header, 2, block.header);
  // The position in this list becomes the directory tag: identity 0, physical record 1, hall table
  // 2. Inserting or reordering items renumbers them.
  return build_block(std::move(header),
                     {encode_identity(block.identity), encode_physical_record(block.physical),
                      encode_hall_table(block.hall)});
}

std::vector<uint8_t> build_camera_block(const CameraBlock& block) {
  std::vector<uint8_t> header;
  put_header_start(header, 1, block.header);
  be::put16(header, block.presence);
  be::put8(header, block.type);
  be::put16(header, block.identifier);
  // Keeps the low 24 bits to match the three-byte field: 0x12345678 is stored as 34 56 78.
  be::put24(header, block.serial & 0xFFFFFFu);
  be::put32(header, block.capability);
  // Tags run from 0 for the identity to 5 for the record set, following this order.
  return build_block(
      std::move(header),
      {encode_identity(block.identity), encode_head_table(block.heads),
       encode_head_list(block.limited_list), encode_head_list(block.full_list),
       encode_camera_information(block.information), encode_record_set(block.records)});
}

}  // namespace sim
