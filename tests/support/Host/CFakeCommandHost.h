// CFakeCommandHost.h - test support: a host connection for the dispatcher,
// with its own status record, a scripted response admission and its
// response text.
//
// Context: test threads. Depends on CNV3318CommandHost, CSCPIStatus.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "Host/CNV3318CommandHost.h"

namespace NV3318::test {

class CFakeCommandHost : public CNV3318CommandHost {
 public:
  // Opens the status record (power-on state, no template).
  CFakeCommandHost();
  ~CFakeCommandHost() override;

  uint32_t CheckQueryAllowed() override;
  CSCPIStatus& GetStatusRecord() override { return m_status; }
  std::string& ResponseText() override { return response; }

  // The codes of every queued error, oldest first; the queue is emptied.
  std::vector<int16_t> TakeErrors();
  // After an update of every record: the event register of a set, then
  // cleared (so the next call sees only new events).
  uint16_t TakeEvent(uint32_t set);

  std::atomic<bool> refuseQueries{false};
  std::atomic<uint32_t> queryChecks{0};
  std::string response;

 private:
  CSCPIStatus m_status;
};

}  // namespace NV3318::test
