// ScpiCommandRunner.h - test support: runs whole program messages through
// the message engine and the dispatcher, in the calling thread, the way the
// parser thread does: every unit is parsed and its arguments collected
// first (a failing unit posts its error and nothing runs), then the units
// are dispatched in order, each unit's status mapped to its SCPI error,
// query answers joined by ";", and the status records updated at the end.
//
// Context: test thread. Depends on the message engine, CNV3318HostParser.
// Limits: no response hand-over, no request queue, no end-of-message calls
// into the acquisition: those belong to the parser thread.
#pragma once

#include <string>

#include "CFakeCommandHost.h"
#include "Host/CNV3318HostParser.h"

namespace NV3318::test {

class ScpiCommandRunner {
 public:
  ScpiCommandRunner(CNV3318HostParser& parser, CFakeCommandHost& host)
      : m_parser(parser), m_host(host) {}

  // Executes one program message for the host; returns the response text
  // (empty when no query answered), also left in the host's response. Once
  // a case suspended the parser thread (*RST), nothing more runs and
  // nothing is sent: the result is empty.
  std::string Run(const std::string& message);

 private:
  CNV3318HostParser& m_parser;
  CFakeCommandHost& m_host;
};

}  // namespace NV3318::test
