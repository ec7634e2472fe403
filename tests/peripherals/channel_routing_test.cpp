// tests/peripherals/channel_routing_test.cpp - channel selection and routing
// on the simulated board: the route the controller closes, the routed path
// read back, the search range of a routed set (a camera head's range as its
// camera's limits narrow it, the union of several devices), the refusals
// with their codes and the state they leave, and the raw exchange.

#include <gtest/gtest.h>

#include "RegistryFixture.h"
#include "peripherals/CNV3318PwMeasuringPeripheral.h"
#include "peripherals/PeripheralLinkCommands.h"
#include "peripherals/sPeripheralLinkFrame.h"

namespace {

using namespace registry_test;
using NV3318::CNV3318Peripheral;
using NV3318::PeripheralRef;

constexpr double kProton = 42.577478e6;  // Hz/T, the probe's and the camera's records

double SearchLow() { return MeasureParmsSearchLowNode->GetFloat64Attribute(0); }
double SearchHigh() { return MeasureParmsSearchHighNode->GetFloat64Attribute(0); }

std::vector<CNV3318Channel> Current() {
  std::vector<CNV3318Channel> list;
  CNV3318Peripheral::GetCurrentChannelList(list);
  return list;
}

// A multiplexer with 3 ports: a probe on 1, a probe whose ratio is 0 on 2,
// a camera with three heads on 3.
class Routing : public RegistryOnSimulatedBoard {
 protected:
  void SetUp() override {
    RegistryOnSimulatedBoard::SetUp();
    if (HasFatalFailure()) return;
    controller().clear();
    Plug({}, Multiplexer(3));
    Plug({1}, Probe(1111));
    Plug({2}, Probe(kZeroRatioSerial, 0.0));
    Plug({3}, Camera(6060, 3));
    StartPeripherals();
  }
};

TEST_F(Routing, ProbeBehindTheMultiplexer) {
  ASSERT_EQ(CNV3318Peripheral::RouteToChannel({Channel({1, 1})}), 0);
  // The controller closed the route to port 1 for the probe's identity.
  const sim::PeripheralController::Route route = controller().route();
  EXPECT_TRUE(route.closed);
  EXPECT_EQ(route.path, sim::PortPath({1}));
  EXPECT_EQ(route.identifier, 0x0201);
  EXPECT_EQ(route.serial, 1111u);

  PeripheralRef current;
  ASSERT_EQ(CNV3318Peripheral::GetCurrentProbePath(current), 0);
  EXPECT_EQ(current, CNV3318Peripheral::FindByPath("1/1"));
  auto* probe = dynamic_cast<NV3318::CNV3318PwMeasuringPeripheral*>(current.get());
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(PublishedObject(), static_cast<void*>(static_cast<NV3318::CProbeRatioSource*>(probe)));
  EXPECT_DOUBLE_EQ(SearchLow(), 4.2e6 / kProton);
  EXPECT_DOUBLE_EQ(SearchHigh(), 127.7e6 / kProton);
  ASSERT_EQ(Current().size(), 1u);
  EXPECT_EQ(Current()[0].GetText(), "1/1");
}

struct RangeCase {
  const char* name;
  std::vector<std::vector<uint8_t>> channels;
  double low;  // Hz before the division by the ratio
  double high;
  const char* selected;
  sim::PortPath routed;  // the controller's route (a head adds its number)
};

class RoutedRange : public Routing, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(RoutedRange, SearchRangeAndSelection) {
  const RangeCase& c = GetParam();
  std::vector<CNV3318Channel> channels;
  for (const auto& bytes : c.channels) {
    channels.emplace_back(bytes.data(), static_cast<uint8_t>(bytes.size()));
  }
  ASSERT_EQ(CNV3318Peripheral::RouteToChannel(channels), 0);
  EXPECT_DOUBLE_EQ(SearchLow(), c.low / kProton);
  EXPECT_DOUBLE_EQ(SearchHigh(), c.high / kProton);
  PeripheralRef current;
  ASSERT_EQ(CNV3318Peripheral::GetCurrentProbePath(current), 0);
  EXPECT_EQ(current->GetChannel().GetText(), c.selected);
  EXPECT_EQ(controller().route().path, c.routed);
  EXPECT_EQ(Current().size(), channels.size());
}

// The camera's limits are 5 to 120 MHz; its proton head record (heads 1 and
// 3) spans 4.2 to 110 MHz, its wide one (head 2) 8 to 130 MHz.
const RangeCase kRangeCases[] = {
    {"HeadNarrowedAtTheBottom", {{1, 3, 1}}, 5.0e6, 110.0e6, "1/3/1", {3, 1}},
    {"HeadNarrowedAtTheTop", {{1, 3, 2}}, 8.0e6, 120.0e6, "1/3/2", {3, 2}},
    {"TwoHeadsUnion", {{1, 3, 1}, {1, 3, 2}}, 5.0e6, 120.0e6, "1/3/1", {3, 1}},
    {"ProbeAndHeadFirstSelected", {{1, 3, 2}, {1, 1}}, 4.2e6, 127.7e6, "1/3/2", {3, 2}},
    {"WholeCameraFromItsInformation", {{1, 3}}, 4.2e6, 130.0e6, "1/3", {3}},
};

INSTANTIATE_TEST_SUITE_P(Sets, RoutedRange, ::testing::ValuesIn(kRangeCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
  const char* name;
  std::vector<std::vector<uint8_t>> channels;
  int result;
};

class RoutingRefusal : public Routing, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RoutingRefusal, LeavesNothingSelectedAndNoList) {
  const RefusalCase& c = GetParam();
  ASSERT_EQ(CNV3318Peripheral::RouteToChannel({Channel({1, 3, 3})}), 0);
  const double lowBefore = SearchLow();
  std::vector<CNV3318Channel> channels;
  for (const auto& bytes : c.channels) {
    channels.emplace_back(bytes.data(), static_cast<uint8_t>(bytes.size()));
  }
  EXPECT_EQ(CNV3318Peripheral::RouteToChannel(channels), c.result);
  EXPECT_EQ(PublishedObject(), nullptr);
  EXPECT_TRUE(Current().empty());
  EXPECT_DOUBLE_EQ(SearchLow(), lowBefore) << "no range set";
  PeripheralRef current;
  EXPECT_EQ(CNV3318Peripheral::GetCurrentProbePath(current), 30);
  EXPECT_EQ(current, nullptr);
}

const RefusalCase kRefusalCases[] = {
    {"EmptyList", {}, 29},
    {"NoDeviceThere", {{1, 1}, {1, 3, 7}}, 29},
    {"MultiplexerChannel", {{1, 1}, {1}}, 29},
    {"ZeroGyromagneticRatio", {{1, 1}, {1, 2}}, 37},
    // Nine bytes are looked up as the first five: 1/1/0/0/0, no device.
    {"LengthAboveFiveLooksUpFiveBytes", {{1, 1, 0, 0, 0, 0, 0, 0, 0}}, 29},
};

INSTANTIATE_TEST_SUITE_P(Cases, RoutingRefusal, ::testing::ValuesIn(kRefusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Routing, MultiplexerInTheListIsRefusedBeforeAnyInitialisation) {
  EXPECT_EQ(CNV3318Peripheral::RouteToChannel({Channel({1, 1}), Channel({1})}), 29);
  EXPECT_FALSE(CNV3318Peripheral::FindByPath("1/1")->IsInitialised());
}

TEST_F(Routing, RerouteByTheControllerIsFoundAndDeselects) {
  ASSERT_EQ(CNV3318Peripheral::RouteToChannel({Channel({1, 1})}), 0);
  const uint8_t port2[] = {2};
  ASSERT_EQ(NV3318::PeripheralLinkSelectPath(CNV3318Channel(port2, 1), 0x0201, kZeroRatioSerial),
            0);
  PeripheralRef current;
  EXPECT_EQ(CNV3318Peripheral::GetCurrentProbePath(current), 35);
  EXPECT_EQ(current, nullptr);
  EXPECT_EQ(PublishedObject(), nullptr);
  EXPECT_EQ(CNV3318Peripheral::GetCurrentProbePath(current), 30) << "nothing selected now";
}

TEST_F(Routing, SelectingAHeadSelectsTheHead) {
  PeripheralRef selected;
  ASSERT_EQ(CNV3318Peripheral::SelectChannel(Channel({1, 3, 2}), selected), 0);
  ASSERT_NE(selected, nullptr);
  EXPECT_EQ(selected->GetChannel().GetText(), "1/3/2");
  EXPECT_EQ(selected->GetDeviceType(), 2u);
  EXPECT_EQ(controller().route().path, sim::PortPath({3, 2}));
}

TEST_F(Routing, DeviceGoneSinceTheScanFailsToConnect) {
  controller().unplug({1});
  PeripheralRef selected;
  EXPECT_EQ(CNV3318Peripheral::SelectChannel(Channel({1, 1}), selected), 30);
  EXPECT_EQ(selected, nullptr);
  EXPECT_EQ(PublishedObject(), nullptr);
  EXPECT_EQ(CNV3318Peripheral::RouteToChannel({Channel({1, 1})}), 48)
      << "the probe cannot be initialised";
}

TEST_F(Routing, LowLevelQuery) {
  std::vector<uint8_t> frame;
  uint8_t status = 0xAA;
  EXPECT_EQ(CNV3318Peripheral::LowLevelQuery(frame, status), 47) << "an empty frame";
  EXPECT_EQ(status, 0xAA);

  // A read at the current-path address after routing: the reply frame whole.
  ASSERT_EQ(CNV3318Peripheral::RouteToChannel({Channel({1, 1})}), 0);
  frame = {0x14 << 1 | 1};
  ASSERT_EQ(CNV3318Peripheral::LowLevelQuery(frame, status), 0);
  ASSERT_GE(frame.size(), 4u);
  EXPECT_EQ(frame[0], 0x29);
  EXPECT_TRUE(NV3318::PeripheralLinkChecksumOk(frame.data(), static_cast<uint16_t>(frame.size())));
  EXPECT_EQ(status & 0x01, 0x01) << "ready";

  // A write: the frame is sent and emptied; the status byte comes back.
  frame = NV3318::LinkBuildFrame(0x14 << 1, {});
  EXPECT_EQ(CNV3318Peripheral::LowLevelQuery(frame, status), 0);
  EXPECT_TRUE(frame.empty());
}

}  // namespace
