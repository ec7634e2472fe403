// ScpiCommandRunner.cpp - test support: program messages through the
// message engine and the dispatcher.
//
// Context: test thread.
#include "ScpiCommandRunner.h"

#include <vector>

#include "Host/scpi_arguments.h"
#include "Host/scpi_message.h"

namespace NV3318::test {

std::string ScpiCommandRunner::Run(const std::string& message) {
  // A suspended parser thread takes no message any more.
  if (m_parser.IsSuspendRequested()) return std::string();
  std::vector<uint8_t> bytes(message.begin(), message.end());
  bytes.push_back(0);
  CSCPIStatus& status = m_host.GetStatusRecord();

  // Phase 1: parse every unit.
  std::vector<sParsedCommand> units;
  sParsedCommand unit(m_host.response);
  uint32_t cursor = 0;
  bool parsed = true;
  for (bool first = true;; first = false) {
    int32_t index = -1;
    sScpiParameter records[kScpiParameterSlots];
    uint32_t suffixCount = 0;
    uint32_t suffixes[kScpiMaxSuffixes] = {};
    const uint8_t split = scpi_split_message(bytes.data(), static_cast<uint32_t>(bytes.size()),
                                             cursor, first, index, records, suffixCount, suffixes);
    unit.Reset();
    unit.commandIndex = static_cast<uint8_t>(index);
    if (suffixCount > 0) unit.suffixes.push_back(suffixes[0] & 0xFF);
    unit.status = split;
    if (split == kScpiEmptyUnit) break;
    if (split == kScpiOk) scpi_collect_arguments(records, unit);
    if (unit.status != 0) {
      CNV3318HostParser::MapEngineStatus(status, unit);
      parsed = false;
      break;
    }
    units.push_back(unit);
  }

  // Phase 2: execute in order.
  m_host.response.clear();
  if (parsed) {
    bool firstQuery = true;
    bool indefinite = false;
    for (sParsedCommand& work : units) {
      const bool query = CNV3318HostParser::IsQuery(work);
      if (query) {
        if (indefinite) {
          CSCPIStatus::PostError(status, kScpiErrorQueryUnterminatedAfterIndefiniteResponse, true);
          break;
        }
        if (!firstQuery) m_host.response.push_back(';');
        work.responseMark = static_cast<uint32_t>(m_host.response.size());
      }
      m_parser._DispatchCommand(work, m_host);
      // The case suspended the parser thread: nothing more runs, nothing
      // is posted or sent.
      if (m_parser.IsSuspendRequested()) return std::string();
      CNV3318HostParser::MapEngineStatus(status, work);
      if (work.stop != 0) break;
      if (query) {
        firstQuery = false;
        indefinite = indefinite || work.indefiniteResponse != 0;
      }
    }
  }
  CSCPIStatus::UpdateAll();
  return m_host.response;
}

}  // namespace NV3318::test
