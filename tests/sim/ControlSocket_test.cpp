// tests/sim/ControlSocket_test.cpp - the control commands (one row per
// line: reply and effect on the board) and a round trip through the real
// Unix socket DIR/sim.sock, including a line longer than the limit.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "BoardFixture.h"
#include "IicMaster.h"
#include "sim/BoardMap.h"
#include "sim/ControlCommands.h"
#include "sim/IdentityImage.h"

namespace {

using namespace simtest;

struct CommandCase {
  const char* line;
  const char* reply;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << '"' << c.line << '"'; }

class Commands : public BoardTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(Commands, AnswerOkOrAnError) {
  sim::ControlCommands commands(board());
  const std::string reply = commands.execute(GetParam().line);
  EXPECT_EQ(0u, reply.rfind(GetParam().reply, 0)) << reply;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Commands,
    ::testing::Values(CommandCase{"button press", "ok"}, CommandCase{"button  release\r", "ok"},
                      CommandCase{"temperature 85", "ok"}, CommandCase{"temperature -5.5", "ok"},
                      CommandCase{"nack 0x54 3", "ok"}, CommandCase{"nack 84 0", "ok"},
                      CommandCase{"adc 0 1023", "ok"}, CommandCase{"stuck off", "ok"},
                      CommandCase{"", "error"}, CommandCase{"button", "error"},
                      CommandCase{"button hold", "error"}, CommandCase{"temperature hot", "error"},
                      CommandCase{"temperature 1e3", "error"},
                      CommandCase{"temperature 200", "error"}, CommandCase{"nack 0x80 1", "error"},
                      CommandCase{"nack 0x54", "error"}, CommandCase{"nack 0x54 -1", "error"},
                      CommandCase{"adc 8 1", "error"}, CommandCase{"adc 0 1024", "error"},
                      CommandCase{"eeprom load /nonexistent/eeprom.bin", "error"},
                      CommandCase{"reboot", "error unknown command"}));

class ControlSocketTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    char pattern[] = "/tmp/nv-sim-sock-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    m_dir = pattern;
    std::string error;
    ASSERT_TRUE(board().start_control_socket(m_dir, error)) << error;
    m_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = m_dir + "/sim.sock";
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(0, ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
  }
  void TearDown() override {
    if (m_fd >= 0) ::close(m_fd);
    BoardTest::TearDown();
    EXPECT_FALSE(std::filesystem::exists(m_dir + "/sim.sock")) << "socket file removed";
    std::filesystem::remove_all(m_dir);
  }

  void send_text(const std::string& text) {
    ASSERT_EQ(static_cast<ssize_t>(text.size()), ::send(m_fd, text.data(), text.size(), 0));
  }
  // One reply line, waiting at most ten seconds.
  std::string reply() {
    std::string line;
    for (;;) {
      const size_t end = m_pending.find('\n');
      if (end != std::string::npos) {
        line = m_pending.substr(0, end);
        m_pending.erase(0, end + 1);
        return line;
      }
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return "(no reply)";
      char buffer[256];
      const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
      if (n <= 0) return "(closed)";
      m_pending.append(buffer, static_cast<size_t>(n));
    }
  }

  std::string m_dir;
  int m_fd = -1;
  std::string m_pending;
};

TEST_F(ControlSocketTest, CommandsRoundTripAndActOnTheBoard) {
  send_text("button press\n");
  EXPECT_EQ("ok", reply());
  EXPECT_FALSE(board().pin_level(sim::map::kPortF, sim::map::kLinePowerButton));

  send_text("temperature 85\nnack 0x54 1\n");  // two commands in one segment
  EXPECT_EQ("ok", reply());
  EXPECT_EQ("ok", reply());
  EXPECT_FALSE(board().pin_level(sim::map::kPortF, sim::map::kLineTemperatureAlarm));
  IicMaster master(sim::map::kIicBase);
  const uint8_t pointer[] = {0};
  EXPECT_FALSE(master.write(0x54, pointer)) << "NACKed once";
  EXPECT_TRUE(master.write(0x54, pointer));

  sim::IdentityImage image = sim::default_identity_image(99);
  std::string error;
  ASSERT_TRUE(sim::write_identity_image(m_dir + "/id.bin", image, error)) << error;
  send_text("eeprom load " + m_dir + "/id.bin\n");
  EXPECT_EQ("ok", reply());
  {
    auto lock = board().lock();
    EXPECT_EQ(99, board().eeprom().contents()[76]);
  }

  send_text("button rel");  // a command split across segments
  send_text("ease\n");
  EXPECT_EQ("ok", reply());
  EXPECT_TRUE(board().pin_level(sim::map::kPortF, sim::map::kLinePowerButton));
}

TEST_F(ControlSocketTest, OverlongLineIsRefusedAndTheConnectionGoesOn) {
  send_text(std::string(1000, 'x') + "\n");
  EXPECT_EQ("error line too long", reply());
  send_text("button press\n");
  EXPECT_EQ("ok", reply());
}

}  // namespace
