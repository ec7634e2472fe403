// tests/sim/PeripheralScenario_test.cpp - the scenario of the devices on the
// input: the default board, the "periph" control lines, scenario files, and
// plugging and unplugging while a master polls the controller from another
// thread.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "BoardFixture.h"
#include "ParamNames.h"
#include "PeripheralLinkHost.h"
#include "sim/ControlCommands.h"
#include "sim/MultiplexerModel.h"
#include "sim/PulsedCameraModel.h"
#include "sim/PulsedProbeModel.h"

namespace {

using namespace simtest;

// Feeds text lines to the board's control commands and checks the reply, the listing from "periph
// show" or the plugged models themselves. The file tests put the same kind of lines through the
// board's scenario loader. The last test leaves the text aside and changes the devices directly
// while a second thread reads frames, so it covers the locking between the two sides.
class ScenarioTest : public BoardTest {
 protected:
  // A new ControlCommands for each line: whatever one line leaves for the next has to be held by
  // the board.
  std::string run(const std::string& line) { return sim::ControlCommands(board()).execute(line); }
  std::string show() { return run("periph show"); }
};

TEST_F(ScenarioTest, DefaultBoardHasOneProtonProbeOnInput1) {
  EXPECT_EQ("ok 1 probe 0x0201 1001", show());
  auto hold = board().lock();
  // A control line's path starts with the input's number, which a PortPath leaves out: "1" is {}
  // here, and "1/2" is {2}.
  auto probe =
      std::dynamic_pointer_cast<sim::PulsedProbeModel>(board().peripherals().device_at({}));
  ASSERT_NE(nullptr, probe);
  EXPECT_DOUBLE_EQ(42.577478e6, probe->config().physical.gyro_ratio);
  EXPECT_EQ(788, board().adc().input(0));
}

class EmptyInputTest : public ScenarioTest {
 protected:
  sim::BoardOptions options() override {
    sim::BoardOptions o;
    o.default_peripherals = false;
    return o;
  }
};

TEST_F(EmptyInputTest, BoardWithoutDefaultPeripheralsHasNothingOnItsInput) {
  EXPECT_EQ("ok empty", show());
}

struct sLineCase {
  const char* line;
  const char* reply;  // the reply, or its start when it ends in '*'
};
void PrintTo(const sLineCase& c, std::ostream* os) { *os << c.line; }

class ControlLines : public ScenarioTest, public ::testing::WithParamInterface<sLineCase> {};

// For an expected text ending in '*', the star is dropped and the reply cut to the same length, so
// only the start is compared. A reply shorter than that stays whole and fails.
TEST_P(ControlLines, AnsweredAsDocumented) {
  std::string expected = GetParam().reply;
  std::string reply = run(GetParam().line);
  if (!expected.empty() && expected.back() == '*') {
    expected.pop_back();
    reply = reply.substr(0, expected.size());
  }
  EXPECT_EQ(expected, reply);
}

// The cases don't build on one another: "1/1" is refused because the input holds the default
// probe, in spite of the multiplexer line above it. Several values lie just past a limit:
// 0x1000000 is one more than 24 bits hold, port 256 one more than a byte holds, and 0x19 follows
// the last address, 0x18. Flags 0x11 fail through their low bit, and result code 3 because it is
// odd.
INSTANTIATE_TEST_SUITE_P(
    Periph, ControlLines,
    ::testing::Values(
        sLineCase{"periph plug 1 mux ports=2", "ok"},
        sLineCase{"periph plug 1/1 probe", "error no multiplexer there"},
        sLineCase{"periph plug 2 probe", "error bad path"},
        sLineCase{"periph plug 1/0 probe", "error bad path"},
        sLineCase{"periph plug 1/256 probe", "error bad path"},
        sLineCase{"periph plug 1/1/1/1/1/1/1 probe", "error bad path"},
        sLineCase{"periph plug 1 probe hall=sideways", "error hall must be none, old or new"},
        sLineCase{"periph plug 1 probe colour=red", "error unknown option colour"},
        sLineCase{"periph plug 1 probe serial", "error option must be key=value: serial"},
        sLineCase{"periph plug 1 probe serial=0x1000000", "error serial must be 0 to 16777215"},
        sLineCase{"periph plug 1 camera heads=0", "error heads must be 1 to 8"},
        sLineCase{"periph plug 1 toaster", "error device must be probe, mux, fca or camera"},
        sLineCase{"periph unplug 1", "ok"}, sLineCase{"periph hall 1 1 2 3", "ok"},
        sLineCase{"periph hall 1 1 2", "error unknown command"},
        sLineCase{"periph corrupt 0x16 2 3 0x80", "ok"},
        sLineCase{"periph corrupt 0x19 2", "error address must be 0x10 to 0x18 or any"},
        sLineCase{"periph corrupt any 1 3 0", "error mask must be 1 to 0xff"},
        sLineCase{"periph result 0x13 3", "error code must be 0, 2, 4, ... 14"},
        sLineCase{"periph result any 4 5", "ok"},
        sLineCase{"periph flags 0x11", "error flags must lie within 0xf0"},
        sLineCase{"periph flags 0x30 2", "ok"}, sLineCase{"periph busy 3", "ok"},
        sLineCase{"periph fca 1", "ok"},
        sLineCase{"periph portinfo 0x10000", "error value must be 0 to 0xffff"},
        sLineCase{"periph image 1 /nonexistent/image.bin", "error /nonexistent/image.bin: *"},
        sLineCase{"periph image 1 /dev/null", "error /dev/null: not a regular file"},
        sLineCase{"periph show", "ok 1 probe 0x0201 1001"}),
    nvtest::ByPrintout{});

TEST_F(ScenarioTest, LinesBuildATreeThatShowListsDepthFirst) {
  EXPECT_EQ("ok", run("periph plug 1 fca ports=3 serial=7"));
  EXPECT_EQ("ok", run("periph plug 1/1 probe serial=11 hall=old interface=0x100"));
  // Plugged before 1/2, yet listed after it: the listing goes by port number and not by the order
  // of plugging. An FCA is listed as a mux and is told apart by its identifier, 0x1b86.
  EXPECT_EQ("ok", run("periph plug 1/3 mux serial=12"));
  EXPECT_EQ("ok", run("periph plug 1/3/4 camera serial=13 heads=2"));
  EXPECT_EQ("ok", run("periph plug 1/2 probe serial=14 gamma=6.536e6 min=1e6 max=2e7"));
  EXPECT_EQ(
      "ok 1 mux 0x1b86 7; 1/1 probe 0x0201 11; 1/2 probe 0x0201 14; 1/3 mux 0x0301 12; "
      "1/3/4 camera 0x0601 13",
      show());
  // Unplugging a multiplexer takes what is behind it along, so the camera at 1/3/4 can't be found
  // afterwards.
  EXPECT_EQ("ok", run("periph unplug 1/3"));
  EXPECT_EQ("error nothing there", run("periph unplug 1/3/4"));
  auto hold = board().lock();
  auto probe =
      std::dynamic_pointer_cast<sim::PulsedProbeModel>(board().peripherals().device_at({2}));
  ASSERT_NE(nullptr, probe);
  EXPECT_DOUBLE_EQ(6.536e6, probe->config().physical.gyro_ratio);
}

// A probe plugged by a control line sits in the board's magnet: its Hall
// sensor sees the field the DSP program resonates in at that moment (along
// z), until a "periph hall" line sets another.
TEST_F(ScenarioTest, PluggedProbeSeesTheBoardsFieldUntilAHallLine) {
  // Returns the field by value, so it is copied while the lock is held. Without a probe it gives
  // -1 on each axis, which matches no expectation below, so a missing device fails the comparison
  // instead of being dereferenced.
  const auto field_at = [&](const sim::PortPath& path) {
    auto hold = board().lock();
    auto probe =
        std::dynamic_pointer_cast<sim::PulsedProbeModel>(board().peripherals().device_at(path));
    return probe != nullptr ? probe->hall_field() : std::array<float, 3>{-1, -1, -1};
  };
  // The default probe makes way for one plugged by a control line, since that is the case under
  // test.
  EXPECT_EQ("ok", run("periph unplug 1"));
  EXPECT_EQ("ok", run("periph plug 1 probe serial=77"));
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((std::array<float, 3>{0.0f, 0.0f, 1.0f}), field_at({}));
  EXPECT_EQ("ok", run("dsp field 1.5"));
  // Unplugged after the field was changed, so the probe plugged next has to pick up 1.5, here
  // behind a multiplexer and with the older interface.
  EXPECT_EQ("ok", run("periph unplug 1"));
  EXPECT_EQ("ok", run("periph plug 1 mux ports=2"));
  EXPECT_EQ("ok", run("periph plug 1/2 probe hall=old"));
  EXPECT_EQ((std::array<float, 3>{0.0f, 0.0f, 1.5f}), field_at({2}));
  // Sets all three components: z goes from 1.5 to 0 and is not kept.
  EXPECT_EQ("ok", run("periph hall 1/2 0.25 0 0"));
  EXPECT_EQ((std::array<float, 3>{0.25f, 0.0f, 0.0f}), field_at({2}));
}

TEST_F(ScenarioTest, ImageFileReplacesTheMemoryFromAddress0) {
  // A writable array, because mkstemp replaces the X characters in place with the name it chose.
  char path[] = "/tmp/nv_image_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const uint8_t image[] = {0x00, 0x03, 0xAA, 0xBB};
  ASSERT_EQ(4, ::write(fd, image, sizeof image));
  ::close(fd);
  // The file is closed before this line and deleted right after it, so its bytes must be in the
  // probe's memory by the time the reply comes.
  EXPECT_EQ("ok", run(std::string("periph image 1 ") + path));
  ::unlink(path);
  auto hold = board().lock();
  auto probe =
      std::dynamic_pointer_cast<sim::PulsedProbeModel>(board().peripherals().device_at({}));
  // Reads one byte more than the image has: the fifth, 0x00, comes from the block that was there
  // before.
  EXPECT_EQ((std::vector<uint8_t>{0x00, 0x03, 0xAA, 0xBB, 0x00}), probe->memory().read(0, 5))
      << "the block's bytes behind the image stay";
}

class ScenarioFile : public ScenarioTest {
 protected:
  // Writes the text to a new temporary file and returns its path. The path is noted for TearDown,
  // which runs even when a fatal assertion ends the test early, so the files are removed in that
  // case too.
  std::string write(const std::string& text) {
    char path[] = "/tmp/nv_scenario_XXXXXX";
    const int fd = ::mkstemp(path);
    // Non-fatal, as a function returning a value can't use ASSERT.
    EXPECT_GE(fd, 0);
    EXPECT_EQ(static_cast<ssize_t>(text.size()), ::write(fd, text.data(), text.size()));
    ::close(fd);
    m_paths.push_back(path);
    return path;
  }
  void TearDown() override {
    for (const auto& p : m_paths) ::unlink(p.c_str());
    ScenarioTest::TearDown();
  }
  std::vector<std::string> m_paths;
};

TEST_F(ScenarioFile, LinesRunInOrderWithCommentsAndBlankLinesSkipped) {
  // Covers the forms a line may take: a whole-line comment, an empty line, a comment behind a
  // command, a carriage return before the newline, and a last line without a newline. The field
  // checked at the end shows that this last line ran.
  const std::string path = write(
      "# a multiplexer with a probe and a camera\n"
      "periph clear\n"
      "\n"
      "periph plug 1 mux   # four ports\r\n"
      "periph plug 1/1 probe serial=21\n"
      "periph plug 1/2 camera serial=22\n"
      "dsp field 1.5");
  std::string error;
  ASSERT_TRUE(board().load_scenario_file(path, error)) << error;
  EXPECT_EQ("ok 1 mux 0x0301 3001; 1/1 probe 0x0201 21; 1/2 camera 0x0601 22", show());
  EXPECT_DOUBLE_EQ(1.5, board().dsp().physics().field_tesla);
}

TEST_F(ScenarioFile, StopsAtTheFirstRefusedLineAndNamesIt) {
  // The refused line is the third because the comment counts as a line. The "periph clear" before
  // it stays in effect, and had the fourth line run, the listing would show a probe.
  const std::string path =
      write("periph clear\n# note\nperiph plug 1/2 probe\nperiph plug 1 probe\n");
  std::string error;
  EXPECT_FALSE(board().load_scenario_file(path, error));
  EXPECT_EQ(path + ":3: no multiplexer there", error);
  EXPECT_EQ("ok empty", show()) << "the lines after it were not run";
  EXPECT_FALSE(board().load_scenario_file("/dev/null", error));
}

// ------------------------------------------------------------ concurrency --

// A master polls the root record, the status and the probe's interface
// version while another thread plugs and unplugs: every frame read is whole
// (length and check byte good), and the root record names a device that was
// really on the input (or none).
TEST_F(ScenarioTest, PlugAndUnplugWhileAMasterPolls) {
  board().peripherals().clear();
  std::atomic<bool> stop{false};
  std::atomic<int> polls{0};
  std::atomic<int> bad{0};
  // The poller has its own host, and so its own master. It only counts failures in an atomic; the
  // main thread judges them after the join.
  std::thread poller([&] {
    PeripheralLinkHost host;
    while (!stop.load()) {
      const Bytes root = host.read(0x12, 64);
      uint8_t x = 0;
      for (const uint8_t b : root) x ^= b;
      // The XOR over a frame with its check byte is 0. A torn or missing frame gets type 0xFF
      // below, which matches no known device and so counts as bad.
      const bool whole = root.size() == 16 && x == 0;
      const unsigned type = whole ? root[5] : 0xFFu;
      const unsigned id = whole ? (root[6] << 8) | root[7] : 0u;
      const bool known =
          (type == 0 && root[4] == 0) || (type == 2 && id == 0x0201) || (type == 3 && id == 0x0301);
      if (!known) bad.fetch_add(1);
      // Query 0x0B for identifier 0x0201 and serial number 0x0003E9 = 1001 at the input itself.
      // The write must be acknowledged whatever is plugged; the probe may come or go at any
      // moment, so both 0x01 and 0x07 are accepted as status.
      if (host.send(link_frame(0x2C, {0x00, 0x02, 0x01, 0x00, 0x03, 0xE9, 0x0B}))) {
        const unsigned s = host.status();
        if (s != 0x01 && s != 0x07) bad.fetch_add(1);
      } else {
        bad.fetch_add(1);
      }
      polls.fetch_add(1);
    }
  });
  for (int i = 0; i < 300; ++i) {
    auto& c = board().peripherals();
    // Four steps in turn: a probe, a multiplexer with a probe behind it, the multiplexer alone,
    // nothing. The last round, 299, has remainder 3, so the loop ends with an empty input.
    switch (i % 4) {
      case 0:
        c.plug({}, std::make_shared<sim::PulsedProbeModel>());
        break;
      case 1:
        c.plug({}, std::make_shared<sim::MultiplexerModel>());
        c.plug({1}, std::make_shared<sim::PulsedProbeModel>());
        break;
      case 2:
        c.unplug({1});
        break;
      default:
        c.clear();
        break;
    }
    // Also called when the input holds a multiplexer or nothing; the result is ignored, as only
    // the concurrent access matters here.
    c.set_hall_field({}, static_cast<float>(i), 0.0f, 0.0f);
    std::this_thread::yield();
  }
  // Let the poller see the last state at least once, bounded.
  const int seen = polls.load();
  // Two more polls are awaited because the first to finish may have begun before the last change;
  // the second began after it. The deadline keeps a stuck poller from hanging this loop.
  const plat::tick_t deadline = within_seconds(10);
  while (polls.load() < seen + 2 && plat::now_ticks() < deadline) std::this_thread::yield();
  // The thread must be joined before it goes out of scope, or the program is terminated. The
  // counters are final only after the join.
  stop.store(true);
  poller.join();
  EXPECT_GE(polls.load(), seen + 2);
  EXPECT_EQ(0, bad.load());
}

}  // namespace
