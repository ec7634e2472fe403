// tests/sim/ControlSocket_test.cpp - the control commands (one row per
// line: reply and effect on the board) and the real Unix socket
// DIR/sim.sock: a round trip, a line longer than the limit, an EEPROM image
// that is a FIFO, clients that hold a slot without sending a line, and
// bursts whose replies outgrow the socket's buffers.

#include "sim/ControlSocket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BoardFixture.h"
#include "IicMaster.h"
#include "ParamNames.h"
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
                      CommandCase{"button press 200", "ok"}, CommandCase{"button press 0x10", "ok"},
                      CommandCase{"keepalive stop", "ok"}, CommandCase{"keepalive run", "ok"},
                      CommandCase{"button press 0", "error"},
                      CommandCase{"button press 3600001", "error"},
                      CommandCase{"button press -5", "error"},
                      CommandCase{"button release 5", "error"}, CommandCase{"keepalive", "error"},
                      CommandCase{"keepalive pause", "error"}, CommandCase{"", "error"},
                      CommandCase{"button", "error"}, CommandCase{"button hold", "error"},
                      CommandCase{"temperature hot", "error"},
                      CommandCase{"temperature 1e3", "error"},
                      CommandCase{"temperature 200", "error"}, CommandCase{"nack 0x80 1", "error"},
                      CommandCase{"nack 0x54", "error"}, CommandCase{"nack 0x54 -1", "error"},
                      CommandCase{"adc 8 1", "error"}, CommandCase{"adc 0 1024", "error"},
                      CommandCase{"eeprom load /nonexistent/eeprom.bin", "error"},
                      CommandCase{"reboot", "error unknown command"}),
    nvtest::ByPrintout{});

// One connection to the control socket, read line by line.
class SocketClient {
 public:
  explicit SocketClient(const std::string& path) {
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(m_fd);
      m_fd = -1;
    }
  }
  ~SocketClient() {
    if (m_fd >= 0) ::close(m_fd);
  }
  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;

  int fd() const { return m_fd; }

  void send_text(const std::string& text) {
    ASSERT_EQ(static_cast<ssize_t>(text.size()),
              ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL));
  }
  // One reply line, waiting at most ten seconds; "(closed)" once the
  // server has closed the connection.
  std::string reply() {
    for (;;) {
      const size_t end = m_pending.find('\n');
      if (end != std::string::npos) {
        std::string line = m_pending.substr(0, end);
        m_pending.erase(0, end + 1);
        return line;
      }
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return "(no reply)";
      char buffer[4096];
      const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
      if (n <= 0) return "(closed)";
      m_pending.append(buffer, static_cast<size_t>(n));
    }
  }

 private:
  int m_fd = -1;
  std::string m_pending;
};

class ControlSocketTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    char pattern[] = "/tmp/nv-sim-sock-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    m_dir = pattern;
    std::string error;
    ASSERT_TRUE(board().start_control_socket(m_dir, error, idle_ticks())) << error;
    m_client = std::make_unique<SocketClient>(socket_path());
    ASSERT_GE(m_client->fd(), 0) << std::strerror(errno);
  }
  void TearDown() override {
    m_client.reset();
    BoardTest::TearDown();
    EXPECT_FALSE(std::filesystem::exists(socket_path())) << "socket file removed";
    std::filesystem::remove_all(m_dir);
  }

  virtual plat::tick_t idle_ticks() { return sim::ControlSocket::kDefaultIdleTicks; }
  std::string socket_path() const { return m_dir + "/sim.sock"; }

  void send_text(const std::string& text) { m_client->send_text(text); }
  std::string reply() { return m_client->reply(); }

  std::string m_dir;
  std::unique_ptr<SocketClient> m_client;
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

// An image path naming a FIFO that nobody writes: the load is refused at
// once instead of holding the server's only thread (and every client).
TEST_F(ControlSocketTest, EepromLoadOfAFifoIsRefusedWithoutBlocking) {
  const std::string fifo = m_dir + "/image.fifo";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  send_text("eeprom load " + fifo + "\n");
  const std::string answer = reply();
  if (answer == "(no reply)") {
    ADD_FAILURE() << "the server blocked on the FIFO";
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // release it
    if (writer >= 0) ::close(writer);
  }
  EXPECT_EQ(0u, answer.rfind("error ", 0)) << answer;
  send_text("button press\n");
  EXPECT_EQ("ok", reply());
}

// A short idle time-out: 300 ticks of the fixture's 1 ms tick.
class IdleControlSocketTest : public ControlSocketTest {
 protected:
  plat::tick_t idle_ticks() override { return 300; }
};

// Clients that hold a slot without ever completing a line (silent, half a
// line, or a line trickled byte by byte) are closed after the idle time-out,
// so the slots come free for the next client.
TEST_F(IdleControlSocketTest, ClientsWithoutACompleteLineAreClosedAndFreeTheirSlots) {
  std::vector<std::unique_ptr<SocketClient>> holders;
  for (size_t i = 1; i < sim::ControlSocket::kMaxClients; ++i) {
    holders.push_back(std::make_unique<SocketClient>(socket_path()));
    ASSERT_GE(holders.back()->fd(), 0);
    if (i % 2 == 0) holders.back()->send_text("button pre");
  }
  const int trickler = holders.front()->fd();
  std::thread trickle([trickler] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline &&
           ::send(trickler, "b", 1, MSG_NOSIGNAL) == 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  EXPECT_EQ("(closed)", reply()) << "the silent first client";
  for (auto& holder : holders) EXPECT_EQ("(closed)", holder->reply());
  trickle.join();

  SocketClient next(socket_path());
  ASSERT_GE(next.fd(), 0);
  next.send_text("button press\n");
  EXPECT_EQ("ok", next.reply());
}

// A burst of commands sent before reading a single reply: every reply waits
// for the client, none is dropped; commands sent before the client stopped
// writing are all answered before the server closes.
TEST_F(ControlSocketTest, BurstIsAnsweredInFullWhenTheClientReadsLate) {
  constexpr int kCommands = 1000;
  std::string burst;
  for (int i = 1; i < kCommands; ++i) burst += "button release\n";
  burst += "button press\n";
  send_text(burst);
  ASSERT_EQ(0, ::shutdown(m_client->fd(), SHUT_WR));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (board().pin_level(sim::map::kPortF, sim::map::kLinePowerButton) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(board().pin_level(sim::map::kPortF, sim::map::kLinePowerButton))
      << "the last command was carried out";
  for (int i = 0; i < kCommands; ++i) ASSERT_EQ("ok", reply()) << "reply " << i;
  EXPECT_EQ("(closed)", reply());
}

// Replies far larger than the socket's buffers, read while the commands
// are still being sent: the server holds back instead of dropping the client.
TEST_F(ControlSocketTest, RepliesBeyondTheSocketBuffersFlowAsTheClientReads) {
  constexpr int kCommands = 20000;  // 20000 x 22 reply bytes
  const int fd = m_client->fd();
  std::thread writer([fd] {
    std::string lines;
    for (int i = 0; i < 500; ++i) lines += "x\n";
    for (int sent = 0; sent < kCommands; sent += 500) {
      size_t done = 0;
      while (done < lines.size()) {
        const ssize_t n = ::send(fd, lines.data() + done, lines.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;  // closed by the server: the reader sees it
        done += static_cast<size_t>(n);
      }
    }
  });
  int answered = 0;
  for (; answered < kCommands; ++answered) {
    const std::string line = reply();
    if (line != "error unknown command") {
      ADD_FAILURE() << "reply " << answered << ": " << line;
      break;
    }
  }
  if (answered < kCommands) ::shutdown(fd, SHUT_RDWR);  // release the writer
  writer.join();
  EXPECT_EQ(kCommands, answered);
}

}  // namespace
