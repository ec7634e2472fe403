// scpi_status_dump.cpp - drives the status registers with a script of
// operations read from stdin and prints the protocol's output lines on
// stdout (PROTOCOL.md beside this file), for the comparison with another
// implementation of the same status model.
//
// Context: a command-line tool, one thread. Exit status 0 once the input
// ends (malformed lines are reported in the output and skipped).
// Depends on: StatusScript (the runner), nv_host_status.
#include <iostream>

#include "StatusScript.h"

int main() {
  std::ios::sync_with_stdio(false);
  NV3318::CStatusScript script(std::cout);
  script.Run(std::cin);
  return 0;
}
