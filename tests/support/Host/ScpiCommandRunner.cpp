// ScpiCommandRunner.cpp - test support: program messages through the
// parser's message execution, in the test thread.
//
// Context: test thread.
#include "ScpiCommandRunner.h"

namespace NV3318::test {

std::string ScpiCommandRunner::Run(const std::string& message) {
  // A suspended parser (the instrument restarts) executes nothing more.
  if (m_parser.IsSuspendRequested()) return std::string();
  m_parser.ExecuteMessage(message, m_host);
  if (m_parser.IsSuspendRequested()) return std::string();
  return m_host.response;
}

}  // namespace NV3318::test
