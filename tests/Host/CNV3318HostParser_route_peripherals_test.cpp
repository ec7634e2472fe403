// CNV3318HostParser_route_peripherals_test.cpp - the routing, topology and
// probe information commands on the real peripherals of the simulated
// board (a multiplexer with a proton probe on port 1 and a camera of three
// heads on port 3): what the command processor answers once the
// peripherals' own lists, routed list and device objects stand behind it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CFakeAcquisitionServices.h"
#include "CFakeCommandHost.h"
#include "CFakeSystemServices.h"
#include "RegistryFixture.h"
#include "ScpiCommandRunner.h"
#include "peripherals/CNV3318PeripheralServices.h"

namespace NV3318::test {
namespace {

class RouteOnThePeripherals : public registry_test::RegistryOnSimulatedBoard {
 protected:
  void SetUp() override {
    RegistryOnSimulatedBoard::SetUp();
    if (HasFatalFailure()) return;
    // The vocabulary tree holds the nodes without values: the text format
    // and the unit of the probe's frequencies.
    ASSERT_EQ(0, HostIfParametersFormatNode->SetAttribute(Value, std::string("ASCii")));
    ASSERT_EQ(0, UnitsParmsSelectedNode->SetAttribute(Value, std::string("HZ")));
    PlugMultiplexerWithProbeAndCamera();
    StartPeripherals();
  }

  CFakeAcquisitionServices m_acquisition;
  CNV3318PeripheralServices m_peripherals;
  CFakeSystemServices m_system;
  CNV3318HostParser m_parser{m_acquisition, m_peripherals, m_system};
  CFakeCommandHost m_host;
  ScpiCommandRunner m_exec{m_parser, m_host};
};

TEST_F(RouteOnThePeripherals, RoutedListAndActivePath) {
  EXPECT_EQ(m_exec.Run("ROUT:CLOS:STAT?;ACT?"), "(@);(@)");
  m_exec.Run("ROUT:CLOS (@1!1,1!3!2)");
  EXPECT_EQ(m_host.TakeErrors(), std::vector<int16_t>{});
  EXPECT_EQ(m_exec.Run("ROUT:CLOS:STAT?;ACT?"), "(@1!1,1!3!2);(@1!1)");
  ASSERT_EQ(0, HostIfParametersFormatNode->SetAttribute(Value, std::string("INTeger")));
  EXPECT_EQ(m_exec.Run("ROUT:CLOS:STAT?"), std::string("#6000006\x01\x01\x00\x01\x03\x02", 14));
}

// A multiplexer measures nothing: 203, and the routed list is empty.
TEST_F(RouteOnThePeripherals, RouteToTheMultiplexerRefused) {
  m_exec.Run("ROUT:CLOS (@1!1)");
  m_exec.Run("ROUT:CLOS (@1)");
  EXPECT_EQ(m_host.TakeErrors(), std::vector<int16_t>{203});
  EXPECT_EQ(m_exec.Run("ROUT:CLOS:STAT?"), "(@)");
}

TEST_F(RouteOnThePeripherals, ScanAndProbeInformation) {
  const std::string records = m_exec.Run("ROUT:ESC?");
  EXPECT_EQ(records.rfind("(1,Multiplexer,", 0), 0u) << records;
  EXPECT_NE(records.find("(1!1,SinglePulsed,"), std::string::npos) << records;
  EXPECT_NE(records.find("(1!3,CameraPulsed,"), std::string::npos) << records;
  EXPECT_EQ(m_exec.Run("ROUT:PROB:SCAN?"), "(@1!1,1!3,1!3!1,1!3!2,1!3!3)");
  // The frequency range is read with the device's information (routing).
  m_exec.Run("ROUT:CLOS (@1!1)");
  EXPECT_EQ(m_exec.Run("ROUT:PROB:SER? (@1!1,1!3);MIN? (@1!1);MAX? (@1!1)"),
            "1111,6060;4200000 HZ;127700000 HZ");
  EXPECT_EQ(m_host.TakeErrors(), std::vector<int16_t>{});
}

// A camera head answers its range from the camera's record for that head
// from the moment it is listed: no zeros before it was ever routed to, and
// the same values after.
TEST_F(RouteOnThePeripherals, CameraHeadsAnswerTheirRangeBeforeAnyRouting) {
  const std::string heads = "(@1!3!1,1!3!2,1!3!3)";
  const std::string before = m_exec.Run("ROUT:PROB:MIN? " + heads + ";MAX? " + heads);
  EXPECT_EQ(m_host.TakeErrors(), std::vector<int16_t>{});
  size_t values = 0;
  for (size_t at = 0; at < before.size();) {
    const size_t end = before.find_first_of(",;", at);
    const std::string value = before.substr(at, end - at);
    EXPECT_GT(std::stod(value), 0.0) << before;
    EXPECT_EQ(value.substr(value.size() - 3), " HZ") << before;
    ++values;
    at = end == std::string::npos ? before.size() : end + 1;
  }
  EXPECT_EQ(values, 6u) << before;
  m_exec.Run("ROUT:CLOS (@1!3!2)");
  EXPECT_EQ(m_exec.Run("ROUT:PROB:MIN? " + heads + ";MAX? " + heads), before);
  EXPECT_EQ(m_host.TakeErrors(), std::vector<int16_t>{});
}

}  // namespace
}  // namespace NV3318::test
