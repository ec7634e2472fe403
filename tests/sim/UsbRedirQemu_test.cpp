// tests/sim/UsbRedirQemu_test.cpp - the usbredir bridge proven against a
// real USB host: a qemu guest running Debian's kernel and its own usbtmc
// driver, given the simulated board's USB device (the scripted device
// firmware, served from its interrupt) through the bridge. One boot serves
// three rounds of the guest client's cases: the first attach, a re-plug by
// a restarted bridge (the socket closed and connected again, as when the
// instrument restarts) and a re-plug by the pull-up dropped and raised.
//
// Skipped (exit 77) when not root, or when qemu, busybox or the guest's
// kernel package are not to be had. Label "qemu".

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BoardFixture.h"
#include "BoardRegisters.h"
#include "InterruptServedDevice.h"
#include "ScriptedUsbDevice.h"
#include "TestWatchdog.h"
#include "sim/UsbRedirBridge.h"

extern char** environ;

namespace {

using namespace simtest;
using Clock = std::chrono::steady_clock;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A child process (bash SCRIPT ARGS...), reaped by wait().
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) m_pid = -1;
  }
  ~Child() {
    if (m_pid > 0 && !m_done) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  bool running() {
    if (m_pid <= 0 || m_done) return false;
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_done = true;
      m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return !m_done;
  }
  int wait() {
    while (running()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return m_status;
  }
  bool started() const { return m_pid > 0; }

 private:
  pid_t m_pid = -1;
  bool m_done = false;
  int m_status = -1;
};

// Waits until `text` is in the console file (or the guest ended).
bool wait_console(const std::string& console, const std::string& text, Child& guest,
                  std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (read_file(console).find(text) != std::string::npos) return true;
    if (!guest.running()) return read_file(console).find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class UsbRedirQemu : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    m_dir = std::filesystem::temp_directory_path() / ("nv-usbredir-" + std::to_string(::getpid()));
    std::filesystem::create_directories(m_dir);
  }
  void TearDown() override {
    std::filesystem::remove_all(m_dir);
    BoardTest::TearDown();
  }
  sim::UsbRedirOptions bridge_options() {
    sim::UsbRedirOptions o;
    o.socket_path = (m_dir / "usbredir.sock").string();
    o.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> hold(m_logLock);
      m_log += line + "\n";
    };
    return o;
  }
  std::string log() {
    std::lock_guard<std::mutex> hold(m_logLock);
    return m_log;
  }

  std::filesystem::path m_dir;
  std::mutex m_logLock;
  std::string m_log;
};

const char* const kCases = "idn,caps,stb,clear,ren,trigger,pulse,stb";

TEST_F(UsbRedirQemu, GuestUsbtmcDriverWorksThroughAttachRestartAndPullupReplug) {
  CWatchdog watchdog(std::chrono::seconds(240), "UsbRedirQemu");
  ScriptedUsbDevice device;
  InterruptServedDevice served(device);
  const std::string console = (m_dir / "console.log").string();

  auto bridge = std::make_unique<sim::UsbRedirBridge>(board().usb(), bridge_options());
  std::string error;
  ASSERT_TRUE(bridge->start(error)) << error;
  Child guest({"/bin/bash", NV_USB_GUEST_DIR "/run-guest.sh", NV_USB_GUEST_OUT,
               (m_dir / "usbredir.sock").string(), console, kCases, "2", "0", "150"});
  ASSERT_TRUE(guest.started());

  // Round 0: first attach.
  ASSERT_TRUE(wait_console(console, "CASES DONE 0", guest, std::chrono::seconds(90)))
      << read_file(console) << log();

  // Round 1: the bridge goes away and comes back (the socket closes).
  bridge.reset();
  bridge = std::make_unique<sim::UsbRedirBridge>(board().usb(), bridge_options());
  ASSERT_TRUE(bridge->start(error)) << error;
  ASSERT_TRUE(wait_console(console, "CASES DONE 1", guest, std::chrono::seconds(60)))
      << read_file(console) << log();
  EXPECT_EQ(bridge->counters().connections, 1u);
  EXPECT_EQ(bridge->counters().attaches, 1u);

  // Round 2: the pull-up drops and rises again on the same socket.
  wr(kGpedat, rd(kGpedat) & ~kUsbPullup);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (bridge->counters().detaches == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(bridge->counters().detaches, 1u) << log();
  // The pull-up rises again once the guest has seen the device go.
  ASSERT_TRUE(wait_console(console, "GUEST GONE 1", guest, std::chrono::seconds(60)))
      << read_file(console) << log();
  wr(kGpedat, rd(kGpedat) | kUsbPullup);
  ASSERT_TRUE(wait_console(console, "CASES DONE 2", guest, std::chrono::seconds(60)))
      << read_file(console) << log();
  EXPECT_EQ(guest.wait(), 0) << read_file(console);
  EXPECT_EQ(bridge->counters().attaches, 2u);
  bridge.reset();

  const std::string out = read_file(console);
  std::printf("%s", out.c_str());  // the guest's case lines, for the test log
  std::vector<std::string> names;
  for (std::stringstream list(kCases); list.good();) {
    std::string name;
    std::getline(list, name, ',');
    names.push_back(name);
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (const std::string& name : names) {
      const std::string pass = "CASE " + std::to_string(round) + " " + name + " PASS";
      EXPECT_NE(out.find(pass), std::string::npos) << pass << "\n" << out;
    }
    // The echo device answers a query with the query itself.
    EXPECT_NE(out.find("CASE " + std::to_string(round) + " idn PASS answer \"*IDN?\""),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("CASES DONE " + std::to_string(round) + " 0"), std::string::npos) << out;
  }
  // Linux's usbtmc caches (b14 & 7) | ((b15 & 0xF) << 4) of GET_CAPABILITIES.
  EXPECT_NE(out.find("caps PASS caps 0xf7"), std::string::npos) << out;
  EXPECT_GE(device.triggers(), 3u);
  size_t queries = 0;
  for (const std::string& m : device.messages()) queries += m == "*IDN?\n";
  EXPECT_GE(queries, 3u * 3u);  // idn, clear and pulse each ask once per round
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::geteuid() != 0) {
    std::printf("skipped: the qemu tests run as root only\n");
    return 77;
  }
  for (const char* tool : {"qemu-system-x86_64", "busybox"}) {
    const std::string probe = std::string("command -v ") + tool + " >/dev/null 2>&1";
    if (std::system(probe.c_str()) != 0) {
      std::printf("skipped: %s is not installed\n", tool);
      return 77;
    }
  }
  const std::string build =
      std::string("bash " NV_USB_GUEST_DIR "/build-guest.sh " NV_USB_GUEST_OUT " ") +
      NV_USB_GUEST_CLIENT;
  const int rc = std::system(build.c_str());
  if (rc != 0) {
    std::printf("skipped: the guest could not be built (%d)\n", rc);
    return 77;
  }
  return RUN_ALL_TESTS();
}
