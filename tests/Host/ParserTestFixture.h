// ParserTestFixture.h - the common set-up of the dispatcher and parameter
// tests: the factory tree, the service fakes, a parser whose command cases
// are recorded instead of run (the cases are those of other command
// families), two host connections and a runner for each.
//
// Context: test thread. Depends on nv_host_fakes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "CFakeAcquisitionServices.h"
#include "CFakeCommandHost.h"
#include "CFakePeripheralServices.h"
#include "CFakeSystemServices.h"
#include "Host/CNV3318HostParser.h"
#include "Host/scpi_command_table.h"
#include "ScopedFactoryTree.h"
#include "ScpiCommandRunner.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/Units.h"

namespace NV3318::test {

// A parser whose command cases are recorded; a test may give the case a body
// (for instance one that throws).
class RecordingParser : public CNV3318HostParser {
 public:
  using CNV3318HostParser::CNV3318HostParser;

  std::vector<int> casesRun;
  std::function<void(sParsedCommand&)> caseBody;

 protected:
  void RunCommandCase(sParsedCommand& unit, CNV3318CommandHost&) override {
    casesRun.push_back(unit.commandIndex);
    if (caseBody) caseBody(unit);
  }
};

class ParserTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_tree.Loaded()); }

  // The node's value as the generic query formats it (without unit).
  static std::string ValueText(CParameterNode* node, int attribute = Value) {
    char buffer[64] = {};
    switch (node->GetType()) {
      case Boolean: {
        bool v = false;
        node->GetAttribute(attribute, v);
        return v ? "1" : "0";
      }
      case Int32: {
        int32_t v = 0;
        node->GetAttribute(attribute, v);
        std::snprintf(buffer, sizeof buffer, "%d", v);
        return buffer;
      }
      case Float64: {
        double v = 0;
        node->GetAttribute(attribute, v);
        std::snprintf(buffer, sizeof buffer, "%.15g", v);
        return buffer;
      }
      case String:
        return node->GetStringAttribute(attribute);
      default:
        return "?";
    }
  }

  // The status event's bit in its register set, as the host's record latched
  // it (cleared by reading).
  bool EventRaised(CFakeCommandHost& host, uint32_t event) {
    const sStatusEvent& row = StatusEventTable[event];
    return (host.TakeEvent(row.registerSet) & row.bitMask) != 0;
  }

  static int IndexOf(const std::string& pattern) {
    for (int i = 0; i < kScpiCommandCount; ++i) {
      if (pattern == SCPICommandPatterns[i]) return i;
    }
    return -1;
  }

  ScopedFactoryTree m_tree;
  CFakeAcquisitionServices m_acquisition;
  CFakePeripheralServices m_peripherals;
  CFakeSystemServices m_system;
  RecordingParser m_parser{m_acquisition, m_peripherals, m_system};
  CFakeCommandHost m_host;
  CFakeCommandHost m_otherHost;
  ScpiCommandRunner m_run{m_parser, m_host};
  ScpiCommandRunner m_runOther{m_parser, m_otherHost};
};

// A probe for the frequency units, published in "current_probe/object".
class ScopedProbe {
 public:
  explicit ScopedProbe(double gyroRatio) {
    m_probe.gyroRatio = gyroRatio;
    PublishSelectedProbe(&m_probe);
  }
  ~ScopedProbe() { PublishSelectedProbe(nullptr); }

 private:
  CFakePeripheralDevice m_probe;
};

}  // namespace NV3318::test
