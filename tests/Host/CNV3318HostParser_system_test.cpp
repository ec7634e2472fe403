// CNV3318HostParser_system_test.cpp - the system commands through the
// in-process harness with both connections: the remote lock between them,
// switching an interface, the IP address, power-off and restart, the unit
// list and the ppm reference. Response bytes, each connection's error queue
// and what reached the services.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "HarnessSteps.h"
#include "ParamNames.h"
#include "TestWatchdog.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/Units.h"

namespace NV3318::test {
namespace {

constexpr eLink E = eLink::kEthernet;
constexpr eLink U = eLink::kUsb;

// Both connections up and published as the running host objects of their
// interfaces, as the module routines do.
void PublishBothHosts(HostHarness& h) {
  CNV3318HostUsb& usb = h.AddUsb();
  HostIfCommunicationVxi11ObjectNode->SetAttribute(Value, static_cast<void*>(&h.Ethernet()));
  HostIfCommunicationUsbtmcObjectNode->SetAttribute(Value, static_cast<void*>(&usb));
}

struct sSystemCase {
  const char* name;
  std::function<void(HostHarness&)> setUp;
  std::vector<sHarnessStep> steps;
  std::vector<int16_t> ethernetErrors;
  std::vector<int16_t> usbErrors;
  std::function<void(HostHarness&)> check = {};
};

void PrintTo(const sSystemCase& c, std::ostream* out) { *out << c.name; }

class SystemCommands : public ::testing::TestWithParam<sSystemCase> {
 protected:
  CWatchdog watchdog{std::chrono::seconds(120), "system commands test"};
  HostHarness h;
};

TEST_P(SystemCommands, AnswersAndErrorQueues) {
  ASSERT_TRUE(h.Ready());
  PublishBothHosts(h);
  const sSystemCase& c = GetParam();
  if (c.setUp) c.setUp(h);
  h.system.log.Clear();
  h.acquisition.log.Clear();
  RunSteps(h, c.steps);
  EXPECT_EQ(c.ethernetErrors, h.TakeErrors(h.Ethernet())) << "Ethernet";
  EXPECT_EQ(c.usbErrors, h.TakeErrors(h.AddUsb())) << "USB";
  if (c.check) c.check(h);
}

std::string SystemCaseName(const ::testing::TestParamInfo<sSystemCase>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Lock, SystemCommands,
                         ::testing::Values(
                             // The other connection's settings are refused (-221, an error every
                             // connection's queue receives); its queries
                             // that the lock allows are answered; it cannot release the lock.
                             sSystemCase{"HeldByOneConnection",
                                         {},
                                         {{"SYST:LOCK:REQ?", "1\n", E},
                                          {"SYST:LOCK:REQ?", "0\n", U},
                                          {"SYST:LOCK:REQ?", "1\n", E},
                                          {"UNIT GAUS", "", U},
                                          {"UNIT?", "T\n", U},
                                          {"SYST:LOCK:REL", "", U},
                                          {"SYST:LOCK:REQ?", "0\n", U},
                                          {"SYST:LOCK:REL", "", E},
                                          {"SYST:LOCK:REQ?", "1\n", U},
                                          {"UNIT GAUS;UNIT?", "GAUSs\n", U}},
                                         {-221, -221},
                                         {-221, -221}},
                             sSystemCase{"ReleaseWithoutHolder",
                                         {},
                                         {{"SYST:LOCK:REL", "", U}, {"SYST:LOCK:REQ?", "1\n", E}},
                                         {},
                                         {}}),
                         SystemCaseName);

INSTANTIATE_TEST_SUITE_P(Interfaces, SystemCommands,
                         ::testing::Values(
                             // A connection cannot switch its own interface off: nothing changes
                             // and no event is raised.
                             sSystemCase{"OwnInterfaceStaysOn",
                                         {},
                                         {{"SYST:COMM:USBT OFF", "", U},
                                          {"SYST:COMM:USBT?;:STAT:OPER:BIT11?", "1;0\n", U},
                                          {"SYST:COMM:ETH OFF", "", E},
                                          {"SYST:COMM:ETH?;:STAT:OPER:BIT11?", "1;0\n", E}},
                                         {-221, -221},
                                         {-221, -221}},
                             // The other one is switched (OPERation:BIT11 bit 0); DEFault is the
                             // node's default.
                             sSystemCase{"OtherInterfaceSwitched",
                                         {},
                                         {{"SYST:COMM:USBT OFF;:SYST:COMM:USBT?", "0\n", E},
                                          {"STAT:OPER:BIT11?", "1\n", E},
                                          {"SYST:COMM:USBT DEF;:SYST:COMM:USBT?", "1\n", E},
                                          {"SYST:COMM:ETH 0;:SYST:COMM:ETH?", "0\n", U}},
                                         {},
                                         {}},
                             // No module runs for the interface: it is switched all the same.
                             sSystemCase{"InterfaceWithoutModule",
                                         [](HostHarness&) {
                                           HostIfCommunicationUsbtmcObjectNode->SetAttribute(
                                               Value, nullptr);
                                         },
                                         {{"SYST:COMM:USBT OFF;:SYST:COMM:USBT?", "0\n", U}},
                                         {},
                                         {}}),
                         SystemCaseName);

INSTANTIATE_TEST_SUITE_P(
    Network, SystemCommands,
    ::testing::Values(sSystemCase{"StaticAddress",
                                  {},
                                  {{"SYST:COMM:ETH:ADDR 10.0.0.5;ADDR?;AUTO?", "10.0.0.5;0\n", E},
                                   {"STAT:OPER:BIT11?", "1\n", E}},
                                  {},
                                  {},
                                  [](HostHarness& h) {
                                    EXPECT_EQ(0u, h.system.log.Count("StartNetworkThread"));
                                  }},
                      // "AUTO" selects automatic addressing and keeps the stored address.
                      sSystemCase{"AutomaticAddress",
                                  {},
                                  {{"SYST:COMM:ETH:ADDR 10.0.0.5", "", E},
                                   {"SYST:COMM:ETH:ADDR auto;ADDR?;AUTO?", "10.0.0.5;1\n", E}},
                                  {},
                                  {}},
                      sSystemCase{"Restart",
                                  {},
                                  {{"SYST:COMM:ETH:REST", "", E}},
                                  {},
                                  {},
                                  [](HostHarness& h) {
                                    EXPECT_EQ(std::vector<std::string>{"StartNetworkThread"},
                                              h.system.log.Calls());
                                  }}),
    SystemCaseName);

// The Ethernet address settings take dotted-quad IPv4 addresses only: any
// other text is refused with -222 before anything is written (a stored text
// the network thread cannot use would cost the static set-up at the next
// start). ADDRess checks before it switches automatic addressing off.
struct sAddressCase {
  const char* header;  // the setting; its query is header + "?"
  std::string text;
  bool accepted;
};
void PrintTo(const sAddressCase& c, std::ostream* out) {
  *out << c.header << " " << c.text << (c.accepted ? " taken" : " refused");
}
std::string AddressCaseName(const ::testing::TestParamInfo<sAddressCase>& info) {
  std::string name = std::string(info.param.header).substr(std::string("SYST:COMM:ETH:").size()) +
                     "_" + info.param.text;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name + (info.param.accepted ? "_taken" : "_refused");
}

std::vector<sAddressCase> AddressCases() {
  const char* const settings[] = {"SYST:COMM:ETH:ADDR", "SYST:COMM:ETH:MASK", "SYST:COMM:ETH:BRO",
                                  "SYST:COMM:ETH:GAT", "SYST:COMM:ETH:DNSS"};
  std::vector<sAddressCase> cases;
  for (const char* header : settings) {
    const std::string name(header);
    const bool noneAllowed = name.ends_with("GAT") || name.ends_with("DNSS");
    // A quoted address is stored with its quotes (the text parameter is
    // taken as written): no address either.
    // A part with a leading zero reads two ways (decimal here, octal to a
    // host's common C conversion).
    for (const char* text : {"hello", "300.1.1.1", "1.2.3", "1.2.3.4.5", "1.2.3.0004", "-1.2.3.4",
                             "0x7f.0.0.1", "\"10.2.3.4\"", "''", "010.002.003.004", "10.2.3.04"}) {
      cases.push_back({header, text, false});
    }
    cases.push_back({header, "0.0.0.0", noneAllowed});
    if (!name.ends_with("MASK")) {
      // The address, the gateway and the DNS server name one host: none on
      // 0/8, 224/4 (multicast) or 240/4 (reserved, 255.255.255.255 among
      // them). 127/8 is taken here, in loopback mode, where the lease is
      // 127.0.0.1 and ADDR? answers it. The broadcast address keeps taking
      // any address but 0.0.0.0.
      const bool broadcast = name.ends_with("BRO");
      for (const char* text : {"0.0.0.1", "0.255.255.255", "224.0.0.0", "224.0.0.1",
                               "239.255.255.255", "240.0.0.1", "255.255.255.255"}) {
        cases.push_back({header, text, broadcast});
      }
      for (const char* text : {"1.0.0.0", "126.255.255.255", "127.0.0.1", "127.0.0.5", "128.0.0.0",
                               "223.255.255.255"}) {
        cases.push_back({header, text, true});
      }
    }
    if (name.ends_with("MASK")) {
      // Ones then zeros, with room for hosts: /1 to /30.
      for (const char* mask :
           {"255.0.255.0", "255.255.255.255", "255.255.255.254", "0.255.255.255"}) {
        cases.push_back({header, mask, false});
      }
      for (const char* mask : {"255.255.0.0", "128.0.0.0", "255.255.255.252"}) {
        cases.push_back({header, mask, true});
      }
    } else {
      cases.push_back({header, "10.2.3.4", true});
    }
  }
  return cases;
}

class AddressSettings : public ::testing::TestWithParam<sAddressCase> {
 protected:
  CWatchdog watchdog{std::chrono::seconds(120), "address settings test"};
  HostHarness h;
};

TEST_P(AddressSettings, OnlyDottedQuadsAreStored) {
  ASSERT_TRUE(h.Ready());
  const sAddressCase& c = GetParam();
  const std::string query = std::string(c.header) + "?";
  const std::string before = h.Exchange(h.EthernetBus(), query);
  ASSERT_EQ("1\n", h.Exchange(h.EthernetBus(), "SYST:COMM:ETH:AUTO?"));
  // The setting and the queries in one message: its errors are posted
  // before the answer comes back.
  const std::string answer = h.Exchange(
      h.EthernetBus(), std::string(c.header) + " " + c.text + ";" +
                           query.substr(std::string("SYST:COMM:ETH:").size()) + ";AUTO?");
  if (c.accepted) {
    // A static address switches automatic addressing off.
    const bool address = std::string(c.header).ends_with("ADDR");
    EXPECT_EQ(c.text + (address ? ";0\n" : ";1\n"), answer);
    EXPECT_EQ(std::vector<int16_t>{}, h.TakeErrors(h.Ethernet()));
  } else {
    // The setting keeps its value; automatic addressing stays as it was.
    EXPECT_EQ(before.substr(0, before.size() - 1) + ";1\n", answer);
    EXPECT_EQ(std::vector<int16_t>{-222}, h.TakeErrors(h.Ethernet()));
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, AddressSettings, ::testing::ValuesIn(AddressCases()),
                         AddressCaseName);

// Refused texts among other commands of a message (the errors reach both
// connections' queues); "AUTO" in any case is the ADDRess command's
// keyword, not an address.
INSTANTIATE_TEST_SUITE_P(Unquoted, SystemCommands,
                         ::testing::Values(sSystemCase{
                             "UnquotedAddress",
                             {},
                             {{"SYST:COMM:ETH:ADDR hello", "", E},
                              {"SYST:COMM:ETH:ADDR 10.0.0.7;ADDR?;AUTO?", "10.0.0.7;0\n", E},
                              {"SYST:COMM:ETH:ADDR Auto;ADDR?;AUTO?", "10.0.0.7;1\n", E},
                              {"SYST:COMM:ETH:GAT 999.9.9.9;GAT 0.0.0.0;GAT?", "0.0.0.0\n", E}},
                             {-222, -222},
                             {-222, -222}}),
                         SystemCaseName);

const std::string kOneTesla = "1.000000000000000e+00";
const std::string kNoFactor = "-1.000000000000000e+00";

INSTANTIATE_TEST_SUITE_P(
    Units, SystemCommands,
    ::testing::Values(
        sSystemCase{"TwoUnits",
                    [](HostHarness&) {
                      UnitsParmsSelectedNode->SetAttribute(Choices, std::string("T,MT"));
                    },
                    {{"UNIT:ALL?", "T," + kOneTesla + ",MT,1.000000000000000e+03\n", E}},
                    {},
                    {}},
        // A frequency unit needs the probe's ratio; a text that names no
        // unit has no factor.
        sSystemCase{"NoProbeNoFrequency",
                    [](HostHarness&) {
                      UnitsParmsSelectedNode->SetAttribute(Choices, std::string("GAUSs,HZ,X"));
                    },
                    {{"UNIT:ALL?",
                      "GAUSs,1.000000000000000e+04,HZ," + kNoFactor + ",X," + kNoFactor + "\n", E}},
                    {},
                    {}},
        sSystemCase{"ProbeGivesTheFrequency",
                    [](HostHarness& h) {
                      UnitsParmsSelectedNode->SetAttribute(Choices, std::string("HZ"));
                      PublishSelectedProbe(&h.peripherals.AddDevice("1"));
                    },
                    {{"UNIT:ALL?", "HZ,4.257747800000000e+07\n", E}},
                    {},
                    {},
                    [](HostHarness&) { PublishSelectedProbe(nullptr); }},
        // A new reference empties the results only while they are in PPM.
        sSystemCase{
            "PpmReferenceWhileInPpm",
            {},
            {{"UNIT PPM;UNIT:PPMR 1.5 T", "", E}},
            {},
            {},
            [](HostHarness& h) { EXPECT_EQ(1u, h.acquisition.log.Count("ClearResultStore")); }},
        sSystemCase{
            "PpmReferenceInTesla",
            {},
            {{"UNIT:PPMR 1.5;PPMR?", "1.5 T\n", E}},
            {},
            {},
            [](HostHarness& h) { EXPECT_EQ(0u, h.acquisition.log.Count("ClearResultStore")); }}),
    SystemCaseName);

// Switching the other interface off drops the messages it has queued: none
// of them runs after the switch.
TEST(SystemInterfaces, SwitchingTheOtherOffDropsItsQueuedMessages) {
  CWatchdog watchdog{std::chrono::seconds(120), "system commands test"};
  HostHarness h;
  ASSERT_TRUE(h.Ready());
  PublishBothHosts(h);
  h.acquisition.log.Hold("SendBusTrigger");
  ASSERT_TRUE(h.Send(h.EthernetBus(), "*TRG;:SYST:COMM:USBT OFF"));
  ASSERT_TRUE(h.acquisition.log.WaitForCalls("SendBusTrigger", 1));
  ASSERT_TRUE(h.Send(h.UsbBus(), "SYST:COMM:ETH:AUTO OFF"));
  // Bounded by the watchdog: the USB message waits in the queue.
  while (h.Parser().QueuedRequests() == 0) std::this_thread::yield();
  h.acquisition.log.Release("SendBusTrigger");
  ASSERT_TRUE(h.WaitForMessagesEnded(1));
  EXPECT_EQ(0u, h.Parser().QueuedRequests());
  // A later Ethernet message runs where the dropped one would have run
  // before it.
  EXPECT_EQ("1;0\n", h.Exchange(h.EthernetBus(), "SYST:COMM:ETH:AUTO?;:SYST:COMM:USBT?"));
}

// The lock belongs to a host object: when that host goes, the lock is free.
TEST(SystemLock, ReleasedWhenItsHostGoes) {
  CWatchdog watchdog{std::chrono::seconds(120), "system commands test"};
  HostHarness h;
  ASSERT_TRUE(h.Ready());
  h.AddUsb();
  ASSERT_EQ("1\n", h.Exchange(h.EthernetBus(), "SYST:LOCK:REQ?"));
  ASSERT_EQ("0\n", h.Exchange(h.UsbBus(), "SYST:LOCK:REQ?"));
  h.RemoveEthernet();
  EXPECT_EQ("1\n", h.Exchange(h.UsbBus(), "SYST:LOCK:REQ?"));
}

// One host object serves every VXI-11 link, and the lock belongs to that
// host: every link of the Ethernet interface holds it and may release it,
// the USB interface is refused meanwhile, and the end of a link, also of
// the one whose message took the lock, leaves it held.
TEST(SystemLock, BelongsToTheWholeEthernetInterface) {
  CWatchdog watchdog{std::chrono::seconds(120), "system commands test"};
  HostHarness h;
  ASSERT_TRUE(h.Ready());
  CNV3318HostUsb& usb = h.AddUsb();
  CFakePhysicalInterface& ethernet = h.EthernetBus();
  ethernet.SetInputOrigin(7);
  ASSERT_EQ("1\n", h.Exchange(ethernet, "SYST:LOCK:REQ?"));
  ethernet.SetInputOrigin(9);
  EXPECT_EQ("1\n", h.Exchange(ethernet, "SYST:LOCK:REQ?")) << "another link of the holder";
  EXPECT_EQ("GAUSs\n", h.Exchange(ethernet, "UNIT GAUS;UNIT?"));
  EXPECT_EQ("0\n", h.Exchange(h.UsbBus(), "SYST:LOCK:REQ?"));
  EXPECT_EQ("GAUSs\n", h.Exchange(h.UsbBus(), "UNIT T;UNIT?"));
  EXPECT_EQ((std::vector<int16_t>{-221}), h.TakeErrors(usb));

  ethernet.EndController(7);
  ethernet.EndController(9);
  // The links' ends reach the host before its next message does.
  ethernet.SetInputOrigin(11);
  EXPECT_EQ("GAUSs\n", h.Exchange(ethernet, "UNIT?"));
  EXPECT_EQ("0\n", h.Exchange(h.UsbBus(), "SYST:LOCK:REQ?")) << "the lock went with a link";
  // Commands without a response are sent, not read after: a read with no
  // query is an unterminated query (-420) when it comes before the end.
  // Their end is waited for by count, from the seven messages above (an
  // answer is read before its message counts as ended, so the count read
  // now could still miss the last query).
  ASSERT_TRUE(h.WaitForMessagesEnded(7));
  ASSERT_TRUE(h.Send(h.UsbBus(), "SYST:LOCK:REL"));
  ASSERT_TRUE(h.WaitForMessagesEnded(8));
  EXPECT_EQ((std::vector<int16_t>{-221}), h.TakeErrors(usb));
  // (A settings conflict reaches every host's queue.)
  h.TakeErrors(h.Ethernet());

  // A link that never asked for the lock releases it for the interface.
  ASSERT_TRUE(h.Send(ethernet, "SYST:LOCK:REL"));
  ASSERT_TRUE(h.WaitForMessagesEnded(9));
  EXPECT_EQ((std::vector<int16_t>{}), h.TakeErrors(h.Ethernet()));
  EXPECT_EQ("1\n", h.Exchange(h.UsbBus(), "SYST:LOCK:REQ?"));
  EXPECT_EQ("0\n", h.Exchange(ethernet, "SYST:LOCK:REQ?"));
}

// ---- power-off ----------------------------------------------------------

struct sPowerOffCase {
  const char* message;
  bool initiated;
  uint32_t reason;
  std::vector<std::string> acquisitionCalls;  // before the shut-down request
  std::vector<int16_t> errors;
};

void PrintTo(const sPowerOffCase& c, std::ostream* out) {
  *out << c.message << (c.initiated ? " initiated" : "");
}

class PowerOff : public ::testing::TestWithParam<sPowerOffCase> {};

// The settings are saved after the message: an initiated measurement is
// aborted first (the category rule reports -221 and the case goes on).
TEST_P(PowerOff, RequestsTheShutdown) {
  CWatchdog watchdog{std::chrono::seconds(120), "power-off test"};
  HostHarness h;
  ASSERT_TRUE(h.Ready());
  const sPowerOffCase& c = GetParam();
  h.acquisition.initiated = c.initiated ? 1 : 0;
  h.acquisition.log.Clear();
  h.system.log.Hold("RequestShutdown");
  ASSERT_TRUE(h.Send(h.EthernetBus(), c.message));
  ASSERT_TRUE(h.system.log.WaitForCalls("RequestShutdown", 1));
  const std::vector<std::string> before = h.acquisition.log.Calls();
  h.system.log.Release("RequestShutdown");
  ASSERT_TRUE(h.WaitForMessagesEnded(1));
  EXPECT_EQ(std::vector<uint32_t>{c.reason}, h.system.shutdownReasons);
  EXPECT_EQ(c.acquisitionCalls, before);
  EXPECT_EQ(c.errors, h.TakeErrors(h.Ethernet()));
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, PowerOff,
    ::testing::Values(sPowerOffCase{"SYST:POFF", false, kShutdownPowerOff, {}, {}},
                      sPowerOffCase{"SYST:POFF ON", false, kShutdownRestart, {}, {}},
                      sPowerOffCase{"SYST:POFF OFF", false, kShutdownPowerOff, {}, {}},
                      sPowerOffCase{"SYST:POFF 0", false, kShutdownPowerOff, {}, {}},
                      sPowerOffCase{"SYST:POFF DEF", false, kShutdownPowerOff, {}, {}},
                      sPowerOffCase{"SYST:POFF default", false, kShutdownPowerOff, {}, {}},
                      sPowerOffCase{"SYST:POFF", true, kShutdownPowerOff, {"AbortTrigger"}, {-221}},
                      sPowerOffCase{
                          "SYST:POFF 1", true, kShutdownRestart, {"AbortTrigger"}, {-221}}),
    nvtest::ByPrintout{});

}  // namespace
}  // namespace NV3318::test
