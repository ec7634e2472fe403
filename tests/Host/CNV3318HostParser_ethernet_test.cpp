// CNV3318HostParser_ethernet_test.cpp - the Ethernet address setting: a
// fixed address, or the text AUTO for automatic addressing, through the
// command processor (response bytes, error queue) and the status event
// every accepted setting raises.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HarnessExchangeTable.h"
#include "ParserTestFixture.h"

namespace NV3318::test {
namespace {

class EthernetAddressMessages : public HarnessTable {};

TEST_P(EthernetAddressMessages, ResponsesAndErrorQueue) { RunCase(); }

// The factory settings: automatic addressing, stored address 192.168.1.100.
INSTANTIATE_TEST_SUITE_P(
    Address, EthernetAddressMessages,
    ::testing::Values(sHarnessCase{"FixedAddressEndsAutomaticAddressing",
                                   {},
                                   {{"SYST:COMM:ETH:ADDR 10.0.0.5", ""},
                                    {"SYST:COMM:ETH:ADDR?;AUTO?", "10.0.0.5;0\n"}},
                                   {}},
                      // AUTO is no address: automatic addressing, the address kept.
                      sHarnessCase{"AutoSelectsAutomaticAddressing",
                                   {},
                                   {{"SYST:COMM:ETH:AUTO OFF;ADDR AUTO", ""},
                                    {"SYST:COMM:ETH:ADDR?;AUTO?", "192.168.1.100;1\n"}},
                                   {}},
                      sHarnessCase{"AutoInAnyCase",
                                   {},
                                   {{"SYST:COMM:ETH:ADDR 10.0.0.5;ADDR auto", ""},
                                    {"SYST:COMM:ETH:ADDR?;AUTO?", "10.0.0.5;1\n"}},
                                   {}},
                      sHarnessCase{"OnlyTheWholeWordIsAuto",
                                   {},
                                   {{"SYST:COMM:ETH:ADDR AUTOMATIC", ""},
                                    {"SYST:COMM:ETH:ADDR?;AUTO?", "AUTOMATIC;0\n"}},
                                   {}}),
    [](const ::testing::TestParamInfo<sHarnessCase>& info) { return info.param.name; });

class EthernetAddressCases : public ParserTest {
 protected:
  CNV3318HostParser m_cases{m_acquisition, m_peripherals, m_system};
  ScpiCommandRunner m_exec{m_cases, m_host};
};

TEST_F(EthernetAddressCases, EverySettingRaisesTheCommunicationEvent) {
  for (const char* message : {"SYST:COMM:ETH:ADDR 10.0.0.5", "SYST:COMM:ETH:ADDR AUTO"}) {
    m_exec.Run(message);
    EXPECT_TRUE(EventRaised(m_host, kStatusCommunicationChanged)) << message;
  }
  EXPECT_EQ(m_host.TakeErrors(), std::vector<int16_t>{});
}

}  // namespace
}  // namespace NV3318::test
