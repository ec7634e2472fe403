// tests/sim/PeripheralDevices_test.cpp - the simulated devices behind the
// peripheral controller, reached through its frames: the probe's short
// command set and its Hall sensor (older and newer interface, calibrated
// back by the calibration arithmetic of the table's layout), the camera's
// limits, memory block and routed heads, the FCA's remote status, the
// path-state line, the change latch, the status knobs and the reset line.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <ostream>
#include <string>

#include "BoardFixture.h"
#include "PeripheralLinkHost.h"
#include "sim/DeviceImage.h"
#include "sim/MultiplexerModel.h"
#include "sim/PeripheralBytes.h"
#include "sim/PeripheralController.h"
#include "sim/PulsedCameraModel.h"
#include "sim/PulsedProbeModel.h"

namespace {

using namespace simtest;
using sim::PortPath;

// Plugs simulated devices into the board's controller by direct calls, talks to them through link
// frames, and compares the replies with the device's configuration. The helper send() writes a
// command frame and returns the status read after it; query() writes a request, reads the status
// and then fetches the reply's data. Where a reply can't show the outcome, a test takes the
// board's lock and looks into the model itself. The last tests set the controller's own knobs and
// work the reset line through port registers.
class DeviceTest : public BoardTest {
 protected:
  // The board must be up first, because the host's constructor already reads and writes a port
  // register.
  void SetUp() override {
    BoardTest::SetUp();
    host = std::make_unique<PeripheralLinkHost>();
  }
  // The reverse order of SetUp: the host goes while the board still exists.
  void TearDown() override {
    host.reset();
    BoardTest::TearDown();
  }
  sim::PeripheralController& controller() { return board().peripherals(); }

  // A device command; the status byte after it.
  unsigned send(uint16_t id, uint32_t serial, const Bytes& command, const PortPath& path = {}) {
    // EXPECT and not ASSERT, since a fatal assertion can't be used in a function that returns a
    // value. A failed write is recorded and the status is still read.
    EXPECT_TRUE(host->send(addressed(0x2A, path, id, serial, command)));
    return host->status();
  }
  // A device query's data; `status` receives the status byte.
  Bytes query(uint16_t id, uint32_t serial, uint8_t code, unsigned* status = nullptr,
              const PortPath& path = {}) {
    EXPECT_TRUE(host->send(addressed(0x2C, path, id, serial, {code})));
    // The status is read before the data, so a caller sees the outcome of the request itself even
    // when no data follows.
    const unsigned s = host->status();
    if (status != nullptr) *status = s;
    const Bytes reply = host->read(0x16);
    // Nine leading bytes and the final check byte are cut off. A reply of exactly 10 bytes
    // therefore gives an empty vector, as a shorter or missing one does; callers that need to tell
    // these apart look at the status.
    return reply.size() >= 10 ? Bytes(reply.begin() + 9, reply.end() - 1) : Bytes{};
  }
  uint16_t adc_path_state() {
    auto hold = board().lock();
    return board().adc().input(sim::map::kAdcPathState);
  }

  std::unique_ptr<PeripheralLinkHost> host;
};

// The calibration of one axis as the Hall table's layout defines it (single
// precision, signed temperature difference).
float calibrate(uint16_t raw, uint16_t temperature, const sim::HallRecord& r, size_t axis) {
  const float dt = static_cast<float>(static_cast<int32_t>(temperature) -
                                      static_cast<int32_t>(r.reference_temperature));
  // Offset and gain both drift linearly with dt. At the reference temperature dt is 0 and this is
  // just (raw - offset) * gain; a reading 10 counts below it gives dt = -10, so both corrections
  // change sign.
  return (static_cast<float>(static_cast<int32_t>(raw) - static_cast<int32_t>(r.offset[axis])) -
          dt * r.temperature_offset[axis]) *
         (r.gain[axis] + dt * r.temperature_gain[axis]);
}

// High byte first: 0x01, 0x05 gives 0x0105. There is no range check, so callers assert the size of
// the data beforehand.
uint16_t word(const Bytes& b, size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }

// ----------------------------------------------------------- Hall sensor --

struct sHallCase {
  const char* name;
  bool newer;
  uint8_t selector;       // selected through 0x2000 (newer interface)
  int temperature_delta;  // raw temperature minus the reference
};
// GoogleTest finds this by its name and argument type and prints the case's name in place of its
// raw bytes.
void PrintTo(const sHallCase& c, std::ostream* os) { *os << c.name; }

class HallTable : public DeviceTest, public ::testing::WithParamInterface<sHallCase> {};

// Goes the whole way round: a known field is set, the raw words are read over the link, and
// calibrate() has to recover the field from them with the record in use.
TEST_P(HallTable, RawWordsCalibrateBackToTheField) {
  const sHallCase& c = GetParam();
  const sim::ProbeConfig config =
      sim::proton_probe_config(1001, c.newer ? 0x0200 : 0x0100, c.newer);
  auto probe = std::make_shared<sim::PulsedProbeModel>(config);
  // The temperature counts from record 0's reference whichever selector is chosen; calibrate()
  // then takes the difference to the selected record's own reference.
  const uint16_t temperature =
      static_cast<uint16_t>(config.hall.records[0].reference_temperature + c.temperature_delta);
  {
    auto hold = board().lock();
    probe->set_hall_temperature(temperature);
  }
  controller().plug({}, probe);
  // Comes after plug(), because the field is set on the device found at that path.
  ASSERT_TRUE(controller().set_hall_field({}, 1.0f, -2.0f, 0.5f));
  if (c.newer) {
    EXPECT_EQ(0x01u, send(0x0201, 1001, {0x11, 0x20, 0x00, 0x01, c.selector}));
  }

  unsigned status = 0;
  const Bytes data = query(0x0201, 1001, 0x09, &status);
  ASSERT_EQ(0x01u, status);
  // The older reply is a leading word, three axis words and the temperature: 2 + 6 + 2 = 10 bytes.
  // The newer one has the selector byte after the leading word, which makes 11 and moves the axes
  // from offset 2 to 3.
  size_t at = 2;
  if (c.newer) {
    ASSERT_EQ(11u, data.size());
    EXPECT_EQ(0x0101, word(data, 0));
    EXPECT_EQ(c.selector, data[2]) << "the selector in use";
    at = 3;
  } else {
    ASSERT_EQ(10u, data.size());
    EXPECT_EQ(0x0001, word(data, 0));
  }
  // The temperature follows the three axis words, at offset 8 or 9.
  EXPECT_EQ(temperature, word(data, at + 6));
  const sim::HallRecord& record = config.hall.records[c.newer ? c.selector : 0];
  const float field[3] = {1.0f, -2.0f, 0.5f};
  for (size_t a = 0; a < 3; ++a) {
    const float value = calibrate(word(data, at + 2 * a), temperature, record, a);
    // A raw word is a whole number of counts, and one count is worth about |gain| in field units,
    // so the tolerance is just over one count. The absolute value keeps it positive for an axis
    // with a negative gain.
    EXPECT_NEAR(field[a], value, std::fabs(record.gain[a]) * 1.01) << "axis " << a;
  }
}

// The cases at -10 and +25 run the temperature terms with both signs; the cases at 0 leave offset
// and gain alone. The names become part of the test names, so they must be unique and purely
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(Interfaces, HallTable,
                         ::testing::Values(sHallCase{"Older", false, 0, 0},
                                           sHallCase{"OlderColder", false, 0, -10},
                                           sHallCase{"NewerSelector0", true, 0, 0},
                                           sHallCase{"NewerSelector1Warmer", true, 1, 25}),
                         [](const auto& info) { return info.param.name; });

// Nothing is plugged here: the queries go to the probe the default board starts with, serial
// number 1001.
TEST_F(DeviceTest, NewerHallInterfaceReportsItsSelectorsAndValue) {
  EXPECT_EQ(hex({0x00, 0x01, 0x00, 0x40, 0x02}), hex(query(0x0201, 1001, 0x10)));
  unsigned status = 0;
  query(0x0201, 1001, 0x08, &status);
  EXPECT_EQ(0x09u, status) << "the table lies in the memory block, not behind 0x08";
}

// ------------------------------------------------ the short command set ---

TEST_F(DeviceTest, OlderInterfaceProbeAnswersTheShortCommandSet) {
  const sim::ProbeConfig config = sim::proton_probe_config(1001, 0x01FF, false);
  // Takes the place of the default probe, which has the same identifier and serial number, so the
  // queries below reach this one.
  controller().plug({}, std::make_shared<sim::PulsedProbeModel>(config));
  EXPECT_EQ(hex({0x01, 0xFF}), hex(query(0x0201, 1001, 0x0B)));
  // The expected bytes come from encoding the same configuration, so a change of the encoders
  // moves the expectation too.
  EXPECT_EQ(hex(sim::encode_physical_record(config.physical)), hex(query(0x0201, 1001, 0x01)));
  EXPECT_EQ(hex(sim::encode_identity(config.identity)), hex(query(0x0201, 1001, 0x02)));
  const Bytes table = query(0x0201, 1001, 0x08);
  ASSERT_EQ(50u, table.size()) << "a version-2 table, one record";
  EXPECT_EQ(0x0105, word(table, 3)) << "the configuration word";
  unsigned status = 0;
  query(0x0201, 1001, 0x10, &status);
  EXPECT_EQ(0x09u, status) << "no selectors on the older Hall interface";
  EXPECT_EQ(0x09u, send(0x0201, 1001, {0x0C, 0x00, 0x00, 0x02, 0x00})) << "no memory block";

  EXPECT_EQ(0x01u, send(0x0201, 1001, {0x0F, 0x01, 0x05}));
  // Two 32-bit words follow the code, high byte first: 0x0294 is 660, the timing word, and 0x0906
  // is 2310, the sample word.
  EXPECT_EQ(0x01u, send(0x0201, 1001, {0x07, 0x00, 0x00, 0x02, 0x94, 0x00, 0x00, 0x09, 0x06}));
  auto hold = board().lock();
  auto probe = std::dynamic_pointer_cast<sim::PulsedProbeModel>(controller().device_at({}));
  EXPECT_EQ(0x0105, probe->hall_configuration());
  EXPECT_EQ(660u, probe->timing_word());
  EXPECT_EQ(2310u, probe->sample_word());
}

// ------------------------------------------------------------------ camera

TEST_F(DeviceTest, CameraAnswersLimitsMemoryBlockAndRoutesHeads) {
  // The test keeps its own pointer to the camera so that it can read what the commands left in the
  // model.
  auto camera = std::make_shared<sim::PulsedCameraModel>();
  controller().plug({}, camera);
  const Bytes limits = query(0x0601, 6001, 0x01);
  ASSERT_EQ(44u, limits.size());
  // 5e6 as a double begins 41 53 12 D0; the four bytes after these are not compared.
  EXPECT_EQ(hex({0x00, 0x01, 0x41, 0x53, 0x12, 0xD0}),
            hex(Bytes(limits.begin(), limits.begin() + 6)))
      << "version 1, then 5 MHz as a big-endian double";

  // Must come before the query with the same code, which returns the block asked for here. The
  // last two bytes, 0x0200, are its 512 bytes.
  ASSERT_EQ(0x01u, send(0x0601, 6001, {0x0C, 0x00, 0x00, 0x02, 0x00}));
  const Bytes block = query(0x0601, 6001, 0x0C);
  ASSERT_EQ(512u, block.size());
  EXPECT_EQ(0x0001, word(block, 0)) << "camera block version 1";
  // The XOR is zero when the header contains a check byte equal to the XOR of its other bytes. The
  // directory's count follows directly at offset 29.
  EXPECT_EQ(0, sim::be::xor_of(std::span<const uint8_t>(block).first(29)));
  // Read as 0x0001, 0x06, 0x0601 and the three-byte serial number 0x001771, which is 6001.
  EXPECT_EQ(hex({0x00, 0x01, 0x06, 0x06, 0x01, 0x00, 0x17, 0x71}),
            hex(Bytes(block.begin() + 16, block.begin() + 24)))
      << "presence, type, identifier, serial number in the header";
  EXPECT_EQ(6, word(block, 29)) << "six directory entries";

  // A count, then that many head numbers. The three refused commands below must leave this route
  // as it is, in the order given and not sorted; the check of routed_heads() at the end relies on
  // that.
  EXPECT_EQ(0x01u, send(0x0601, 6001, {0x0E, 3, 1, 3, 2}));
  EXPECT_EQ(0x09u, send(0x0601, 6001, {0x0E, 1, 4})) << "no head 4";
  EXPECT_EQ(0x09u, send(0x0601, 6001, {0x0E, 1, 0})) << "no head 0";
  EXPECT_EQ(0x09u, send(0x0601, 6001, {0x0E, 2, 1})) << "count beyond the bytes";
  EXPECT_EQ(0x01u, send(0x0601, 6001, {0x0D, 0x00, 0x02, 0x00, 0x00, 0x01, 0x10, 0x01, 0x00}));
  // A count of 2, then two pairs of 32-bit words: (1, 2) and (3, 4). The second word of the second
  // pair is the 4 checked below.
  EXPECT_EQ(0x01u, send(0x0601, 6001, {0x07, 2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4}));
  auto hold = board().lock();
  EXPECT_EQ(hex({1, 3, 2}), hex(camera->routed_heads()));
  EXPECT_EQ(8u, camera->head_table_sent().size()) << "version, second word, one entry";
  ASSERT_EQ(2u, camera->timing().size());
  EXPECT_EQ(4u, camera->timing()[1].second);
}

TEST_F(DeviceTest, CameraHeadPathAddressesTheCameraWithItsHeadNumber) {
  auto camera = std::make_shared<sim::PulsedCameraModel>();
  controller().plug({}, std::make_shared<sim::MultiplexerModel>());
  controller().plug({1}, camera);
  // The camera sits at path {1}, but the frame goes to {1, 2}: the first step is the multiplexer's
  // port, and the one left over at the camera is the head number.
  EXPECT_EQ(0x01u, send(0x0601, 6001, {0x0E, 1, 2}, {1, 2}));
  auto hold = board().lock();
  ASSERT_FALSE(camera->received().empty());
  EXPECT_EQ(2, camera->received().back().head);
}

// --------------------------------------------------------------------- FCA

TEST_F(DeviceTest, FcaRemoteStatusShowsTheUnitsInputOnlyWhileItIsPlugged) {
  // Set before any FCA is plugged. The value is kept, so it shows up as soon as the unit is there,
  // without being set again.
  controller().set_fca_input(0x01);
  ASSERT_TRUE(host->send(link_frame(0x30, {0x00})));
  // at() throws on a frame that is too short, so a failed read fails the test instead of reading
  // past the end.
  EXPECT_EQ(0x00, host->read(0x18).at(3)) << "no FCA on the input";
  controller().plug({}, std::make_shared<sim::MultiplexerModel>(
                            sim::MultiplexerConfig{sim::MultiplexerModel::kFcaIdentifier, 9, 4}));
  EXPECT_EQ(0x01, host->read(0x18).at(3));
  ASSERT_TRUE(host->send(link_frame(0x30, {0x02})));
  // 0x02 from the host and 0x01 from the input give 0x03, while the host's own value stays 0x02.
  EXPECT_EQ(0x03, host->read(0x18).at(3)) << "what the host wrote, and the input";
  EXPECT_EQ(0x02, controller().fca_host_value());
}

// -------------------------------------------- path state and change latch

struct sPathCase {
  const char* name;
  uint8_t type;  // 0: nothing on the input
  uint16_t code;
};
void PrintTo(const sPathCase& c, std::ostream* os) { *os << c.name; }

class PathStateTable : public DeviceTest, public ::testing::WithParamInterface<sPathCase> {};

// The case's type selects what to plug. A type that matches no branch plugs nothing, so that case
// checks the line as clear() left it.
TEST_P(PathStateTable, InputLineFollowsTheDeviceOnTheInput) {
  const sPathCase& c = GetParam();
  controller().clear();
  EXPECT_EQ(sim::PeripheralController::kPathNothing, adc_path_state());
  if (c.type == sim::PeripheralDevice::kProbe) {
    controller().plug({}, std::make_shared<sim::PulsedProbeModel>());
  } else if (c.type == sim::PeripheralDevice::kCamera) {
    controller().plug({}, std::make_shared<sim::PulsedCameraModel>());
  } else if (c.type == sim::PeripheralDevice::kMultiplexer) {
    controller().plug({}, std::make_shared<sim::MultiplexerModel>());
    // A camera behind the multiplexer must not show: the line has to give the multiplexer's 321
    // and not the camera's 564.
    controller().plug({1}, std::make_shared<sim::PulsedCameraModel>());
  }
  EXPECT_EQ(c.code, adc_path_state());
}

INSTANTIATE_TEST_SUITE_P(Devices, PathStateTable,
                         ::testing::Values(sPathCase{"Nothing", 0, 1023},
                                           sPathCase{"Probe", 2, 788}, sPathCase{"Camera", 6, 564},
                                           sPathCase{"Multiplexer", 3, 321}),
                         [](const auto& info) { return info.param.name; });

TEST_F(DeviceTest, ChangeLatchTellsAChangeBehindAMultiplexerFromOneAtTheInput) {
  controller().plug({}, std::make_shared<sim::MultiplexerModel>());
  // This request takes the latch: the status carries the notice once and the record shows the
  // change. The same request again finds nothing and reads 0x00.
  ASSERT_TRUE(host->send(link_frame(0x22, {})));
  EXPECT_EQ(0x03u, host->status());
  EXPECT_EQ(0x11, host->read(0x11).at(3));
  ASSERT_TRUE(host->send(link_frame(0x22, {})));
  EXPECT_EQ(0x01u, host->status()) << "taken: no notice";
  EXPECT_EQ(0x00, host->read(0x11).at(3));

  controller().plug({2}, std::make_shared<sim::PulsedProbeModel>());
  ASSERT_TRUE(host->send(link_frame(0x22, {})));
  // Only 0x01 here, against 0x11 for the change at the input: the 0x10 bit makes the difference.
  EXPECT_EQ(0x01, host->read(0x11).at(3)) << "behind the multiplexer";
  EXPECT_EQ(sim::PeripheralController::kPathMultiplexer, adc_path_state());
}

// ------------------------------------------------------------ status knobs

TEST_F(DeviceTest, StatusKnobsBusyFlagsAndForcedResult) {
  // The next two status reads give 0x00 and the third gives the real result. The count is set back
  // to 0 afterwards so that the later steps start clean.
  controller().set_busy_reads(2);
  ASSERT_TRUE(host->send(link_frame(0x24, {})));
  EXPECT_EQ(0x00u, host->status());
  EXPECT_EQ(0x00u, host->status());
  EXPECT_EQ(0x01u, host->status());
  controller().set_busy_reads(0);

  // The flag is added to one result, 0x01 | 0x10 = 0x11, and is gone from the next.
  controller().set_error_flags(0x10, 1);
  ASSERT_TRUE(host->send(link_frame(0x24, {})));
  EXPECT_EQ(0x11u, host->status());
  ASSERT_TRUE(host->send(link_frame(0x24, {})));
  EXPECT_EQ(0x01u, host->status());

  // 0x13 is the 7-bit form of the route frame's address byte 0x26. Code 4 shows as status 0x05,
  // for two requests; the third is carried out and closes the route.
  controller().force_result(0x13, 4, 2);
  const Bytes route = addressed(0x26, {}, 0x0201, 1001, {});
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(host->send(route));
    EXPECT_EQ(0x05u, host->status());
    EXPECT_FALSE(controller().route().closed) << "a forced result carries nothing out";
  }
  ASSERT_TRUE(host->send(route));
  EXPECT_EQ(0x01u, host->status());
  EXPECT_TRUE(controller().route().closed);
}

TEST_F(DeviceTest, ResetLineHeldLowSilencesTheControllerAndReleasingItResetsIt) {
  constexpr uint32_t kGpbcon = 0x56000010;
  constexpr uint32_t kGpbdat = 0x56000014;
  // Closes the route first, so that the reset has something visible to undo.
  ASSERT_TRUE(host->send(addressed(0x26, {}, 0x0201, 1001, {})));
  ASSERT_TRUE(controller().route().closed);
  // The data bit is cleared before the pin becomes an output, so the line goes straight to low.
  // GPBCON has two bits per pin, at 7 * 2 = 14 for GPB7: 01 is output, 00 input.
  wr(kGpbdat, rd(kGpbdat) & ~(1u << 7));
  wr(kGpbcon, (rd(kGpbcon) & ~(3u << 14)) | (1u << 14));  // GPB7 drives low
  EXPECT_EQ(0x100u, host->status()) << "not acknowledged while in reset";
  wr(kGpbcon, rd(kGpbcon) & ~(3u << 14));  // an input again: pulled up
  EXPECT_EQ(0x01u, host->status());
  EXPECT_FALSE(controller().route().closed) << "the reset opened the route";
}

}  // namespace
