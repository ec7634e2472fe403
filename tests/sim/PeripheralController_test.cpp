// tests/sim/PeripheralController_test.cpp - the peripheral controller on the
// board's slot branch, driven at byte level through the IIC controller's
// registers: golden frames of every function, replies that can be read
// again, the addresses without a read or write function, the corruption
// knob, routing, the device commands that reach a probe, a multiplexer and a
// camera, the status knobs, the reset line, and plugging while a master
// polls.

#include "sim/PeripheralController.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "BoardFixture.h"
#include "PeripheralLinkHost.h"
#include "sim/MultiplexerModel.h"
#include "sim/PeripheralBytes.h"
#include "sim/PulsedCameraModel.h"
#include "sim/PulsedProbeModel.h"

namespace {

using namespace simtest;
using sim::PortPath;

// The default probe on the input: identifier 0x0201, serial 1001 (0x0003E9).
const Bytes kProbeBody = {0x00, 0x02, 0x01, 0x00, 0x03, 0xE9};

// Adds a link host to the board. The host is made after the board's SetUp and dropped before its
// TearDown, since its transfers go through the board's registers. A request sends one frame and
// returns the status byte; a query builds on that to fetch a device's reply data from address
// 0x16.
class PeripheralControllerTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    host = std::make_unique<PeripheralLinkHost>();
  }
  void TearDown() override {
    host.reset();
    BoardTest::TearDown();
  }
  sim::PeripheralController& controller() { return board().peripherals(); }
  std::shared_ptr<sim::PulsedProbeModel> default_probe() {
    return std::dynamic_pointer_cast<sim::PulsedProbeModel>(controller().device_at({}));
  }
  // Send a request and wait for nothing: the controller is ready at once
  // unless a knob says otherwise.
  unsigned request(const Bytes& frame) {
    EXPECT_TRUE(host->send(frame)) << hex(frame);
    // Throughout these tests the status byte is an even code with bit 0 set: 0x01 is success, 0x03
    // notice code 2, 0x05 result code 4 and 0x09 result code 8.
    return host->status();
  }
  // A device query's reply data (after the 6 bytes of identity and command).
  Bytes query(const PortPath& path, uint16_t id, uint32_t serial, uint8_t code) {
    EXPECT_EQ(0x01u, request(addressed(0x2C, path, id, serial, {code})));
    const Bytes reply = host->read(0x16);
    // Three bytes of address and length, five of identity and one of command code precede the
    // data, and a check byte follows it: the 12-byte interface version reply yields bytes 9 and
    // 10. A refused query's reply has 10 bytes and yields nothing.
    return reply.size() >= 10 ? Bytes(reply.begin() + 9, reply.end() - 1) : Bytes{};
  }

  std::unique_ptr<PeripheralLinkHost> host;
};

// ------------------------------------------------------------ golden frames

struct sGoldenCase {
  const char* name;
  Bytes before;   // a request sent first (empty: none)
  Bytes request;  // the request (empty: a read-only function)
  // Frames begin with the address byte as it goes over the wire, the 7-bit address shifted left
  // plus the read bit: 0x16 gives 0x2C for requests and 0x2D for replies.
  uint8_t read_address;
  Bytes reply;
  unsigned status;  // the status byte after the request
};

void PrintTo(const sGoldenCase& c, std::ostream* os) { *os << c.name; }

class GoldenFrames : public PeripheralControllerTest,
                     public ::testing::WithParamInterface<sGoldenCase> {};

TEST_P(GoldenFrames, RequestAndReplyAsOnTheWire) {
  const sGoldenCase& c = GetParam();
  if (!c.before.empty()) {
    ASSERT_TRUE(host->send(c.before));
  }
  if (!c.request.empty()) {
    ASSERT_TRUE(host->send(c.request));
  }
  EXPECT_EQ(hex(c.reply), hex(host->read(c.read_address)));
  EXPECT_EQ(c.status, host->status());
}

// Routes to the default probe: address byte 0x26, total length 0x000A, path length 0, identifier
// 0x0201, serial 0x0003E9 (1001). The last byte makes the XOR of the whole frame zero: 26 ^ 0A ^
// 02 ^ 01 ^ 03 ^ E9 = C5.
const Bytes kRoute = {0x26, 0x00, 0x0A, 0x00, 0x02, 0x01, 0x00, 0x03, 0xE9, 0xC5};

// Each length counts the whole frame, address and check byte included: the reset request is 4
// bytes, the scan reply 0x10 = 16, of which 12 are the device record. Routing and device commands
// have no reply of their own, so DeviceCommand reads the status at 0x10 and the routing rows ask
// for the current path at 0x14.
INSTANTIATE_TEST_SUITE_P(
    EveryFunction, GoldenFrames,
    ::testing::Values(
        sGoldenCase{
            "Reset", {}, {0x20, 0x00, 0x04, 0x24}, 0x10, {0x21, 0x00, 0x05, 0x01, 0x25}, 0x01},
        // A fresh board: the probe was plugged on the input (bits 0 and 4),
        // and a set latch is reported with the notice code 2.
        sGoldenCase{"ChangeLatch",
                    {},
                    {0x22, 0x00, 0x04, 0x26},
                    0x11,
                    {0x23, 0x00, 0x05, 0x11, 0x37},
                    0x03},
        sGoldenCase{"ScanAndRootRecord",
                    {},
                    {0x24, 0x00, 0x04, 0x20},
                    0x12,
                    {0x25, 0x00, 0x10, 0x00, 0x01, 0x02, 0x02, 0x01, 0x00, 0x03, 0xE9, 0x00, 0x00,
                     0x00, 0x03, 0xDC},
                    0x01},
        sGoldenCase{"RouteThenCurrentPath",
                    kRoute,
                    {0x28, 0x00, 0x04, 0x2C},
                    0x14,
                    {0x29, 0x00, 0x0A, 0x00, 0x02, 0x01, 0x00, 0x03, 0xE9, 0xCA},
                    0x01},
        sGoldenCase{"OpenAllThenCurrentPath",
                    {0x26, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2C},
                    {0x28, 0x00, 0x04, 0x2C},
                    0x14,
                    {0x29, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x23},
                    0x01},
        sGoldenCase{"DeviceCommand",
                    {},
                    {0x2A, 0x00, 0x13, 0x00, 0x02, 0x01, 0x00, 0x03, 0xE9, 0x07, 0x00, 0x00, 0x02,
                     0x94, 0x00, 0x00, 0x09, 0x06, 0x4E},
                    0x10,
                    {0x21, 0x00, 0x05, 0x01, 0x25},
                    0x01},
        sGoldenCase{"DeviceQueryInterfaceVersion",
                    {},
                    {0x2C, 0x00, 0x0B, 0x00, 0x02, 0x01, 0x00, 0x03, 0xE9, 0x0B, 0xC5},
                    0x16,
                    {0x2D, 0x00, 0x0C, 0x02, 0x01, 0x00, 0x03, 0xE9, 0x0B, 0x02, 0x00, 0xC1},
                    0x01},
        sGoldenCase{"PortInformationWithoutRoute",
                    {},
                    {},
                    0x17,
                    {0x2F, 0x00, 0x07, 0x00, 0x00, 0x00, 0x28},
                    0x01},
        sGoldenCase{"FcaRemoteStatus",
                    {},
                    {0x30, 0x00, 0x05, 0x01, 0x34},
                    0x18,
                    {0x31, 0x00, 0x05, 0x01, 0x35},
                    0x01}),
    [](const ::testing::TestParamInfo<sGoldenCase>& info) { return info.param.name; });

// ------------------------------------------------------- re-reads, NAKs ---

TEST_F(PeripheralControllerTest, ReplyCanBeReadAgainUntilTheNextRequest) {
  ASSERT_EQ(0x01u, request(addressed(0x2C, {}, 0x0201, 1001, {0x0B})));
  const Bytes first = host->read(0x16);
  ASSERT_EQ(12u, first.size());
  EXPECT_EQ(hex(first), hex(host->read(0x16))) << "a retried read gets the same reply";
  // Replies are kept per address: this request goes to 0x13 and must leave the reply at 0x16
  // alone.
  EXPECT_EQ(0x01u, request(kRoute)) << "a request elsewhere";
  EXPECT_EQ(hex(first), hex(host->read(0x16)));

  // The next query at that address replaces it (the probe's raw Hall words).
  ASSERT_EQ(0x01u, request(addressed(0x2C, {}, 0x0201, 1001, {0x09})));
  const Bytes next = host->read(0x16);
  EXPECT_EQ(0x09, next[8]);
  EXPECT_EQ(4u + 6u + 11u, next.size());
}

TEST_F(PeripheralControllerTest, AddressesWithoutTheFunctionAreNotAcknowledged) {
  board().clear_iic_trace();
  // The master sends the address byte itself, so it is missing from this array, but it still
  // counts in the length of 4 and in the check byte.
  const uint8_t probe[] = {0x00, 0x04, 0x2E ^ 0x04};
  EXPECT_FALSE(host->master().write(0x17, probe)) << "port information is read only";
  EXPECT_TRUE(host->read(0x13).empty()) << "routing has no reply";
  EXPECT_TRUE(host->read(0x15).empty()) << "device commands have no reply";
  EXPECT_EQ("S@97656/1 @2E-/1 P/1 S@97656/1 @27-/1 P/1 S@97656/1 @2B-/1 P/1",
            sim::format_trace(board().iic_trace()));
  EXPECT_EQ(0u, controller().requests());
}

TEST_F(PeripheralControllerTest, CorruptionFlipsOnlyTheTransmittedCopy) {
  ASSERT_EQ(0x01u, request(addressed(0x2C, {}, 0x0201, 1001, {0x0B})));
  const Bytes good = host->read(0x16);
  // One read at 0x16 gets byte 10, the second data byte, XORed with 0x80. That uses up the count,
  // so the read after it shows the kept reply.
  controller().corrupt_reads(0x16, 1, 10, 0x80);
  Bytes bad = host->read(0x16);
  ASSERT_EQ(good.size(), bad.size());
  EXPECT_EQ(good[10] ^ 0x80, bad[10]);
  bad[10] ^= 0x80;
  EXPECT_EQ(hex(good), hex(bad)) << "only that byte differs";
  EXPECT_EQ(hex(good), hex(host->read(0x16))) << "the kept reply is intact";
  EXPECT_EQ(1u, controller().corrupted_reads());

  // Any address, at the length: the host reads another length than sent.
  controller().corrupt_reads(0, 1, 2, 0x01);
  // The port information frame is 7 bytes long and says so in byte 2; flipping bit 0 makes that 6,
  // and 6 ^ 7 is 1.
  EXPECT_EQ(0x01u, host->read(0x17, 64).at(2) ^ 0x07);
}

TEST_F(PeripheralControllerTest, FrameWithBadLengthOrCheckByteIsRefusedAndNotCarriedOut) {
  Bytes route = kRoute;
  route.back() ^= 0x01;
  EXPECT_EQ(0x05u, request(route)) << "result code 4: the host sends it again";
  EXPECT_FALSE(controller().route().closed);
  Bytes longer = kRoute;
  longer[2] = 0x0B;
  EXPECT_EQ(0x05u, request(longer));
  EXPECT_EQ(2u, controller().refused_frames());
  EXPECT_EQ(0x01u, request(kRoute));
  EXPECT_TRUE(controller().route().closed);
}

// ----------------------------------------------------------------- routing

TEST_F(PeripheralControllerTest, EmptyPathWithZeroIdentityOpensEveryRoute) {
  ASSERT_EQ(0x01u, request(kRoute));
  ASSERT_TRUE(controller().route().closed);
  EXPECT_EQ(0x01u, request(addressed(0x26, {}, 0, 0)));
  EXPECT_FALSE(controller().route().closed);
  EXPECT_EQ(0, host->read(0x17).at(5)) << "no port routed";
}

struct sRouteCase {
  const char* name;
  PortPath path;
  uint16_t id;
  uint32_t serial;
  unsigned status;
  PortPath routed;  // the current path afterwards (empty path and open: unchanged)
};
void PrintTo(const sRouteCase& c, std::ostream* os) { *os << c.name; }

// Behind the input: a multiplexer (0x0301, 3001) with a probe (0x0201, 1002)
// on port 2 and a camera with three heads (0x0601, 6001) on port 4.
class RouteTable : public PeripheralControllerTest,
                   public ::testing::WithParamInterface<sRouteCase> {
 protected:
  void SetUp() override {
    PeripheralControllerTest::SetUp();
    // The multiplexer takes the input in place of the default probe, and is plugged first because
    // the paths {2} and {4} lead through its ports.
    controller().plug({}, std::make_shared<sim::MultiplexerModel>());
    controller().plug({2}, std::make_shared<sim::PulsedProbeModel>(sim::proton_probe_config(1002)));
    controller().plug({4}, std::make_shared<sim::PulsedCameraModel>());
  }
};

TEST_P(RouteTable, RoutesOnlyToTheDeviceWithThatIdentity) {
  const sRouteCase& c = GetParam();
  EXPECT_EQ(c.status, request(addressed(0x26, c.path, c.id, c.serial)));
  ASSERT_EQ(0x01u, request(link_frame(0x28, {})));
  const Bytes reply = host->read(0x14);
  ASSERT_GE(reply.size(), 10u);
  // Byte 3 of the reply is the path's length and the path follows it: {4, 3} comes back as 2, 4,
  // 3. The port information gives just the last step, here 3, or 0 for an empty path.
  EXPECT_EQ(hex(c.routed), hex(Bytes(reply.begin() + 4, reply.begin() + 4 + reply[3])));
  EXPECT_EQ(c.routed.empty() ? 0 : c.routed.back(), host->read(0x17).at(5)) << "the routed port";
}

// The identity must match along with the path: {2} with serial 1001 is refused although a probe
// with serial 1002 is there. The last path element can also pick a camera head, so {4, 3} works on
// a camera with three heads and {4, 4} does not. Six path bytes get a status of their own, 0x0B.
INSTANTIATE_TEST_SUITE_P(
    Paths, RouteTable,
    ::testing::Values(sRouteCase{"Multiplexer", {}, 0x0301, 3001, 0x01, {}},
                      sRouteCase{"ProbeBehindPort2", {2}, 0x0201, 1002, 0x01, {2}},
                      sRouteCase{"CameraHead3", {4, 3}, 0x0601, 6001, 0x01, {4, 3}},
                      sRouteCase{"CameraHead4DoesNotExist", {4, 4}, 0x0601, 6001, 0x07, {}},
                      sRouteCase{"WrongSerial", {2}, 0x0201, 1001, 0x07, {}},
                      sRouteCase{"EmptyPort", {3}, 0x0201, 1002, 0x07, {}},
                      sRouteCase{"PathOfSixBytes", {1, 1, 1, 1, 1, 1}, 0, 0, 0x0B, {}}),
    [](const ::testing::TestParamInfo<sRouteCase>& info) { return info.param.name; });

TEST_F(PeripheralControllerTest, UnpluggingTheRoutedDeviceOpensTheRoute) {
  ASSERT_EQ(0x01u, request(kRoute));
  controller().unplug({});
  EXPECT_FALSE(controller().route().closed);
}

// ------------------------------------------------------------------ devices

TEST_F(PeripheralControllerTest, MultiplexerPortTableComesFromTheLastScan) {
  controller().plug({}, std::make_shared<sim::MultiplexerModel>(
                            sim::MultiplexerConfig{sim::MultiplexerModel::kFcaIdentifier, 77, 3}));
  controller().plug({1}, std::make_shared<sim::PulsedProbeModel>(sim::proton_probe_config(1002)));
  controller().plug({3}, std::make_shared<sim::PulsedCameraModel>());
  ASSERT_EQ(0x01u, request(link_frame(0x24, {})));
  controller().plug({2}, std::make_shared<sim::PulsedProbeModel>());  // after the scan

  // Two leading bytes, then 12 for each of the three ports: port 1 has the probe with serial
  // 0x0003EA (1002), port 2 is all zero because its probe came after the scan, and port 3 has the
  // camera with serial 0x001771 (6001).
  const Bytes scanned = {0x01, 0x03, 0x00, 0x01, 0x02, 0x02, 0x01, 0x00, 0x03, 0xEA,
                         0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x06, 0x06,
                         0x01, 0x00, 0x17, 0x71, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(hex(scanned), hex(query({}, 0x1B86, 77, 0x03)));
  ASSERT_EQ(0x01u, request(link_frame(0x24, {})));
  // Index 16 skips the 2 leading bytes and the 12 of port 1, then takes the third byte of port 2's
  // entry, which is 0x02 for a probe and 0x06 for a camera.
  EXPECT_EQ(0x02, query({}, 0x1B86, 77, 0x03).at(2 + 12 + 2)) << "port 2 after a new scan";
  EXPECT_EQ(hex({0x01, 0x00}), hex(query({}, 0x1B86, 77, 0x0B)));
  EXPECT_EQ(hex({0x00, 0x03, 'M', 'U', 'X', 0x00, 0x0B, 'M', 'u', 'l', 't', 'i', 'p', 'l', 'e', 'x',
                 'e', 'r'}),
            hex(query({}, 0x1B86, 77, 0x02)));
}

TEST_F(PeripheralControllerTest, RefusedCommandsEndWithResultCode8) {
  EXPECT_EQ(0x09u, request(addressed(0x2C, {}, 0x0201, 1001, {0x01})))
      << "a probe of interface 0x200 has no short physical-information query";
  EXPECT_EQ(10u, host->read(0x16).size()) << "the reply carries no data";
  // The timing command accepted in the golden frames has 8 bytes after the code 0x07; this one has
  // 3.
  EXPECT_EQ(0x09u, request(addressed(0x2A, {}, 0x0201, 1001, {0x07, 1, 2, 3})))
      << "timing words of the wrong length";
}

TEST_F(PeripheralControllerTest, ProbeMemoryIsReadInChunksFromTheCursor) {
  // Command 0x0C without data sets the cursor and the count for the queries that follow: address
  // 0x0000 and 0x0200 = 512 bytes.
  ASSERT_EQ(0x01u, request(addressed(0x2A, {}, 0x0201, 1001, {0x0C, 0x00, 0x00, 0x02, 0x00})));
  const Bytes first = query({}, 0x0201, 1001, 0x0C);
  ASSERT_EQ(512u, first.size());
  EXPECT_EQ(hex({0x00, 0x02}), hex(Bytes(first.begin(), first.begin() + 2))) << "block version 2";
  EXPECT_EQ(0, sim::be::xor_of(std::span<const uint8_t>(first).first(17))) << "header check";
  EXPECT_LT(static_cast<size_t>((first[4] << 8) | first[5]), 512u) << "one chunk holds it";
  const Bytes second = query({}, 0x0201, 1001, 0x0C);
  Bytes expected;
  {
    // The model's memory is read directly here, past the bus, so the board's lock is held
    // meanwhile.
    auto hold = board().lock();
    expected = default_probe()->memory().read(512, 512);
  }
  EXPECT_EQ(hex(expected), hex(second)) << "the cursor moved on by one chunk";
}

TEST_F(PeripheralControllerTest, MemoryWritesLandAndWrapAt16Bits) {
  // With data after the count, command 0x0C writes instead: A1 goes to 0xFFFE, A2 to 0xFFFF and A3
  // to 0x0000.
  ASSERT_EQ(0x01u, request(addressed(0x2A, {}, 0x0201, 1001,
                                     {0x0C, 0xFF, 0xFE, 0x00, 0x03, 0xA1, 0xA2, 0xA3})));
  // Puts the cursor back at 0xFFFE for 4 bytes; the fourth comes from 0x0001 and is the untouched
  // low byte of the block version, 0x02.
  ASSERT_EQ(0x01u, request(addressed(0x2A, {}, 0x0201, 1001, {0x0C, 0xFF, 0xFE, 0x00, 0x04})));
  EXPECT_EQ(hex({0xA1, 0xA2, 0xA3, 0x02}), hex(query({}, 0x0201, 1001, 0x0C)))
      << "0xFFFF is followed by 0: the third byte replaced the block's first";
  EXPECT_EQ(0x09u, request(addressed(0x2A, {}, 0x0201, 1001, {0x0C, 0x00, 0x10, 0x00, 0x05, 1})))
      << "a count that disagrees with the bytes";
}

}  // namespace
