// ScpiCommandRunner.h - test support: runs whole program messages in the
// calling thread through the parser's own message execution
// (CNV3318HostParser::ExecuteMessage): every unit parsed first, then
// executed in order, the answers joined, the end-of-message calls made and
// the status records updated. The fake host admits queries without a
// pending response, so no response is handed over: the answer stays in the
// host's response text, which Run returns.
//
// Context: test thread (the parser thread stays idle: nothing is posted to
// it). Depends on CNV3318HostParser, CFakeCommandHost.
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
