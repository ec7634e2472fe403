// CFakeCommandHost.cpp - test support: a host connection for the dispatcher.
//
// Context: test threads. Depends on CSCPIStatus.
#include "CFakeCommandHost.h"

namespace NV3318::test {

// The host keeps its status record open for its whole life, and counts query checks while
// refuseQueries decides their answer. TakeErrors and TakeEvent consume what they report, so a test
// can check one step at a time.
CFakeCommandHost::CFakeCommandHost() {
  CSCPIStatus::Open(m_status, CServiceRequestTarget(), CMessageAvailableSource(), nullptr);
}

CFakeCommandHost::~CFakeCommandHost() { CSCPIStatus::Close(m_status); }

uint32_t CFakeCommandHost::CheckQueryAllowed() {
  ++queryChecks;
  return refuseQueries.load() ? kQueryRefused : 0;
}

std::vector<int16_t> CFakeCommandHost::TakeErrors() {
  std::vector<int16_t> codes;
  for (;;) {
    // The popped value is an index into SCPIErrorTable, not the code itself, and 0 ends the loop.
    const eSCPIErrorEvent error = CSCPIStatus::PopError(m_status);
    if (error == 0) break;
    codes.push_back(SCPIErrorTable[error].code);
  }
  return codes;
}

uint16_t CFakeCommandHost::TakeEvent(uint32_t set) {
  CSCPIStatus::UpdateAll();
  const uint16_t event = CSCPIStatus::ReadEvent(m_status, set);
  CSCPIStatus::ClearEvent(m_status, set);
  return event;
}

}  // namespace NV3318::test
