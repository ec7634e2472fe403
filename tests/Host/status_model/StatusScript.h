// StatusScript.h - runs a script of status-register operations (one per
// line, PROTOCOL.md beside this file) against NV3318::CSCPIStatus and writes
// the outputs the protocol defines.
//
// Record 0 is the status module's device record; the script opens the others,
// each host record with a simulated engine device (a scripted RequestService
// result, and an "rsv R" line written at every call) and a simulated
// message-available flag. The runner re-opens the device record when it
// starts and closes every record it opened when it ends, so that runs in one
// process do not see each other.
//
// Context: one thread. Depends on: Host/CSCPIStatus.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Host/CSCPIStatus.h"

namespace NV3318 {

class CStatusScript {
 public:
  explicit CStatusScript(std::ostream& out);
  ~CStatusScript();
  CStatusScript(const CStatusScript&) = delete;
  CStatusScript& operator=(const CStatusScript&) = delete;

  // Runs every line of the input.
  void Run(std::istream& in);
  // Runs one line (without its line end); a malformed line prints "error LINE".
  void Execute(const std::string& line);

 private:
  // The simulated engine device of a host record.
  class CDevice {
   public:
    CDevice(std::ostream& out, uint32_t record) : m_out(out), m_record(record) {}
    uint32_t RequestService();
    void SetResult(uint32_t result) { m_result = result; }

   private:
    std::ostream& m_out;
    uint32_t m_record;
    uint32_t m_result = 0;
  };

  struct sRecord {
    CSCPIStatus status;
    std::unique_ptr<CDevice> device;  // null: device-level record
    std::atomic<bool> messageAvailable{false};
  };

  // False when the line is malformed or names a record that is not open.
  bool Dispatch(const std::vector<std::string>& words);
  CSCPIStatus* Find(uint32_t record);
  sRecord* FindHost(uint32_t record);
  void Dump(uint32_t record, CSCPIStatus& status);

  std::ostream& m_out;
  bool m_deviceRecordOpen = true;  // record 0
  std::map<uint32_t, std::unique_ptr<sRecord>> m_records;
};

}  // namespace NV3318
