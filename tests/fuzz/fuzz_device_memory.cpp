// fuzz_device_memory.cpp - libFuzzer target for the decoders of what
// devices send: the physical-information record, a camera's record set and
// its limits record, each over the whole input; then the input as a memory
// block read from a probe and from a camera: its header, its directory and
// every item decoder at every offset the directory names (identity strings,
// head table, head lists, camera information, Hall calibration table,
// physical information). libFuzzer hands over a heap block of exactly the
// input's size, so ASan sees any read past it.
//
// Checks: a decoded record re-encodes to exactly the bytes it was read from
// (its end position included) and holds at most 128 values per curve; a
// refused record leaves the target alone; a record set holds only whole
// records that lie inside the input; the limits record is accepted exactly
// when 44 bytes with version 1 are present.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "peripherals/HallCalibration.h"
#include "peripherals/PeripheralByteOrder.h"
#include "peripherals/PeripheralMemoryBlock.h"
#include "peripherals/PhysicalInformationDecoders.h"

namespace {

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz_device_memory: %s\n", what);
    std::abort();
  }
}

// The device encoding of a record, written independently of the decoder.
std::vector<uint8_t> Encode(const NV3318::sPwPhysicalInformation& r) {
  std::vector<uint8_t> out(2 + 9 * 8 + 1);
  plat::store_be16(out.data(), 1);
  const double doubles[] = {r.MinFreq,   r.MaxFreq,     r.MinIF, r.MaxIF,       r.FreqMultiplier,
                            r.GyroRatio, r.PulsePeriod, r.T2,    r.SampleLength};
  for (size_t i = 0; i < 9; ++i) NV3318::PutBigEndianDouble(out.data() + 2 + 8 * i, doubles[i]);
  out[74] = r.DeadTime;
  for (const std::vector<uint16_t>* curve : {&r.NoiseLevelCurve, &r.TuningCurve, &r.MatchingCurve,
                                             &r.PulseWidthCurve, &r.FreqStepCurve}) {
    uint8_t word[2];
    plat::store_be16(word, static_cast<uint16_t>(curve->size()));
    out.insert(out.end(), word, word + 2);
    for (uint16_t v : *curve) {
      plat::store_be16(word, v);
      out.insert(out.end(), word, word + 2);
    }
  }
  return out;
}

bool CurvesFit(const NV3318::sPwPhysicalInformation& r) {
  for (const std::vector<uint16_t>* curve : {&r.NoiseLevelCurve, &r.TuningCurve, &r.MatchingCurve,
                                             &r.PulseWidthCurve, &r.FreqStepCurve}) {
    if (curve->size() > NV3318::sPwPhysicalInformation::kMaxCurveValues) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One record.
  NV3318::sPwPhysicalInformation record;
  record.NoiseLevelCurve = {0xDEAD};
  record.DeadTime = 0xA5;
  size_t end = 0x5A5A;
  if (NV3318::DecodePhysicalInformation(data, size, record, end)) {
    Check(end <= size, "the end lies past the input");
    Check(CurvesFit(record), "a curve holds more than 128 values");
    const std::vector<uint8_t> again = Encode(record);
    Check(again.size() == end && std::memcmp(again.data(), data, end) == 0,
          "the record does not re-encode to the bytes it came from");
  } else {
    Check(end == 0x5A5A && record.DeadTime == 0xA5 && record.NoiseLevelCurve.size() == 1 &&
              record.NoiseLevelCurve[0] == 0xDEAD,
          "a refused record changed the target");
  }

  // A record set: whole records only, lying inside the input.
  NV3318::sPwPhysicalInformationSet set;
  const bool setOk = NV3318::DecodeCameraPhysicalInformation(data, size, set);
  size_t used = size > 0 ? 1 : 0;
  for (const NV3318::sPwPhysicalInformation* r : set.Records) {
    Check(CurvesFit(*r), "a set's curve holds more than 128 values");
    used += Encode(*r).size();
  }
  Check(used <= size, "the set's records lie past the input");
  if (setOk) Check(size > 0 && set.Records.size() == data[0], "an accepted set lacks records");
  if (!setOk && size > 0) Check(set.Records.size() < data[0], "a refused set holds every record");

  // The limits record.
  NV3318::sPhysicalLimits limits;
  const bool limitsOk = NV3318::DecodeShortPhysicalInformation(data, size, limits);
  Check(limitsOk == (size >= NV3318::kPhysicalLimitsBytes && data[0] == 0 && data[1] == 1),
        "the limits record's acceptance");

  // The input as a memory block: header, directory, then every item decoder
  // at every offset the directory gives.
  const std::vector<uint8_t> block(data, data + size);
  NV3318::sProbeMemoryHeader probeHeader;
  NV3318::sCameraMemoryHeader cameraHeader;
  const bool probe = NV3318::DecodeProbeMemoryHeader(block, probeHeader);
  const bool camera = NV3318::DecodeCameraMemoryHeader(block, cameraHeader);
  Check(!(probe && camera), "a block is both a probe's and a camera's");
  if (!probe && !camera) return 0;
  std::vector<uint16_t> offsets;
  if (!NV3318::ReadMemoryDirectory(
          block, probe ? NV3318::kProbeHeaderSize : NV3318::kCameraHeaderSize, offsets)) {
    return 0;
  }
  for (uint16_t offset : offsets) {
    Check(offset < size, "a directory offset lies outside the block");
    const uint8_t* item = data + offset;
    const size_t left = size - offset;
    std::string first, name;
    NV3318::DecodeIdentityStrings(item, left, first, name);
    NV3318::sPwPhysicalInformation one;
    size_t oneEnd = 0;
    if (NV3318::DecodePhysicalInformation(item, left, one, oneEnd))
      Check(oneEnd <= left, "record end");
    if (probe) {
      uint8_t headerByte = 0;
      std::vector<NV3318::sHallCalibration> records;
      NV3318::DecodeHallCalibrationTable(item, left, headerByte, records);
      Check(records.size() <= 255, "more Hall records than a table can announce");
    } else {
      NV3318::sHeadTable table;
      if (NV3318::DecodeHeadTable(item, left, table)) {
        Check(5 + 3 * table.entries.size() <= left, "head table entries past the block");
      }
      std::vector<uint8_t> heads;
      if (NV3318::DecodeHeadList(item, left, heads)) Check(1 + heads.size() <= left, "head list");
      NV3318::sCameraInformation information;
      NV3318::DecodeCameraInformation(item, left, information);
      NV3318::sPwPhysicalInformationSet records;
      NV3318::DecodeCameraPhysicalInformation(item, left, records);
    }
  }
  return 0;
}
