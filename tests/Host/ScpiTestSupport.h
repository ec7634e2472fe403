// ScpiTestSupport.h - runs whole program messages through the SCPI message
// engine for the tests: every unit's status, index, suffix and records, and
// optionally its collected arguments.
//
// Context: test thread. Depends on: nv_host_scpi.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Host/sParsedCommand.h"
#include "Host/scpi_arguments.h"
#include "Host/scpi_message.h"

namespace NV3318::test {

struct sUnitResult {
  uint8_t status = 0;
  int32_t index = -1;
  uint32_t suffixCount = 0;
  uint32_t suffix = 0;
  sScpiParameter records[kScpiParameterSlots];
};

// A program message as a transport delivers it: its bytes and a NUL.
class ProgramMessage {
 public:
  explicit ProgramMessage(const std::string& bytes) : m_bytes(bytes.begin(), bytes.end()) {
    m_bytes.push_back(0);
  }
  const uint8_t* Data() const { return m_bytes.data(); }
  uint32_t Length() const { return static_cast<uint32_t>(m_bytes.size()); }

  // Splits the whole message: every unit up to status 10 (not listed) or up
  // to the first failing unit (listed last).
  std::vector<sUnitResult> Split() const {
    std::vector<sUnitResult> units;
    uint32_t cursor = 0;
    for (bool first = true;; first = false) {
      sUnitResult unit;
      uint32_t values[kScpiMaxSuffixes] = {};
      unit.status = scpi_split_message(Data(), Length(), cursor, first, unit.index, unit.records,
                                       unit.suffixCount, values);
      unit.suffix = values[0];
      if (unit.status == kScpiEmptyUnit) break;
      units.push_back(unit);
      if (unit.status != kScpiOk) break;
    }
    return units;
  }

 private:
  std::vector<uint8_t> m_bytes;
};

// The first unit of a message, split and collected into a parsed unit.
struct sCollected {
  uint8_t splitStatus = 0;
  std::unique_ptr<std::string> response = std::make_unique<std::string>();
  std::unique_ptr<sParsedCommand> unit = std::make_unique<sParsedCommand>(*response);
};

inline sCollected CollectFirstUnit(const std::string& text) {
  // The records refer into the message: keep it alive while collecting.
  ProgramMessage message(text);
  sCollected result;
  const std::vector<sUnitResult> units = message.Split();
  if (units.empty()) {
    result.splitStatus = kScpiEmptyUnit;
    return result;
  }
  result.splitStatus = units[0].status;
  if (units[0].status != kScpiOk) return result;
  result.unit->commandIndex = static_cast<uint8_t>(units[0].index);
  if (units[0].suffixCount > 0) result.unit->suffixes.push_back(units[0].suffix);
  scpi_collect_arguments(units[0].records, *result.unit);
  return result;
}

inline std::string Bytes(const sScpiParameter& record) {
  return std::string(reinterpret_cast<const char*>(record.text), record.length);
}

}  // namespace NV3318::test
