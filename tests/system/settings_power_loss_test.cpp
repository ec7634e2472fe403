// settings_power_loss_test.cpp - power lost at any moment of a save never
// leaves a corrupt settings file: a process that saves the last-power-off
// file and a group file in a loop is killed with SIGKILL at a random moment,
// again and again, and after every kill each file must be byte for byte one
// of the two contents the process alternates between, and load.
//
// The kill count is NV_POWER_LOSS_KILLS (200 when unset, as CI runs it);
// NV_POWER_LOSS_SEED fixes the random moments (the seed used is printed).
// The helper's own output goes to "<instance>/loop.log".
//
// Context: the test thread; one helper process at a time. Each kill is
// bounded by a watchdog, each wait for the helper's readiness by its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include "TestWatchdog.h"
#include "nvtools/Instance.h"
#include "parameters/FileReplacement.h"
#include "parameters/SettingsXml.h"
#include "platform/files.h"

namespace {

constexpr const char* kWholePath = "/yaffs/settings/LastPowerOff.xml";
constexpr const char* kGroupPath = "/yaffs/settings/measure_parms/loop";
constexpr int kDefaultKills = 200;
// The latest kill moment after the helper is ready; a save of both files
// takes a few milliseconds, so most moments fall inside one.
constexpr int kLatestKillMicroseconds = 20000;

unsigned long EnvironmentNumber(const char* name, unsigned long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoul(text, nullptr, 10);
}

std::string ReadHost(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SettingsPowerLoss : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/nv-power-loss-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    m_dir = pattern;
    std::string error;
    ASSERT_TRUE(nvtools::MakeInstance(m_dir, NV_ROMFS_SOURCE_DIR, &error)) << error;
  }
  void TearDown() override {
    if (m_child > 0) {
      ::kill(m_child, SIGKILL);
      ::waitpid(m_child, nullptr, 0);
    }
    if (plat::fs::is_mounted("/yaffs")) plat::fs::umount("/yaffs");
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir);
  }

  // Starts the helper and waits until it has saved content A; false when it
  // does not get there within 20 s.
  bool StartHelper() {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return false;
    const std::string log = m_dir + "/loop.log";
    m_child = ::fork();
    if (m_child == 0) {
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 || ::dup2(ready[1], 3) < 0) {
        ::_exit(127);
      }
      ::execl(NV_SAVE_LOOP_PATH, NV_SAVE_LOOP_PATH, m_dir.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ready[1]);
    if (m_child < 0) {
      ::close(ready[0]);
      return false;
    }
    pollfd entry{ready[0], POLLIN, 0};
    char text[8] = {};
    const bool ok = ::poll(&entry, 1, 20000) == 1 && ::read(ready[0], text, sizeof text) == 6 &&
                    std::string(text, 6) == "ready\n";
    ::close(ready[0]);
    return ok;
  }

  // Kills the helper at once (a power loss) and reaps it.
  void PowerLoss() {
    ::kill(m_child, SIGKILL);
    int status = 0;
    ::waitpid(m_child, &status, 0);
    m_child = -1;
    EXPECT_TRUE(WIFSIGNALED(status)) << "the helper ended by itself; see loop.log";
  }

  std::string Host(const std::string& firmwarePath) const { return m_dir + firmwarePath; }

  std::string m_dir;
  pid_t m_child = -1;
};

TEST_F(SettingsPowerLoss, EveryKillLeavesTheOldOrTheNewFile) {
  const unsigned long kills = EnvironmentNumber("NV_POWER_LOSS_KILLS", kDefaultKills);
  const unsigned long seed = EnvironmentNumber("NV_POWER_LOSS_SEED", std::random_device{}());
  std::printf("power-loss test: %lu kills, seed %lu\n", kills, seed);
  std::fflush(stdout);
  std::mt19937 random(static_cast<std::mt19937::result_type>(seed));
  std::uniform_int_distribution<int> moment(0, kLatestKillMicroseconds);

  ASSERT_TRUE(StartHelper()) << "see " << m_dir << "/loop.log";
  const std::string whole[2] = {ReadHost(Host("/yaffs/reference/whole_a")),
                                ReadHost(Host("/yaffs/reference/whole_b"))};
  const std::string group[2] = {ReadHost(Host("/yaffs/reference/group_a")),
                                ReadHost(Host("/yaffs/reference/group_b"))};
  ASSERT_NE(whole[0], whole[1]);
  ASSERT_NE(group[0], group[1]);
  ASSERT_TRUE(plat::fs::set_instance(m_dir));

  unsigned long midSave = 0;  // kills that left a temporary behind
  for (unsigned long kill = 0; kill < kills && !HasFailure(); ++kill) {
    // A bound on each kill, not on the whole run: the run's length follows
    // the kill count and the machine's load, a kill that hangs fails.
    CWatchdog watchdog(std::chrono::seconds(60), "EveryKillLeavesTheOldOrTheNewFile, one kill");
    if (kill > 0 && kill % 50 == 0) {
      std::printf("power-loss test: %lu kills done\n", kill);
      std::fflush(stdout);
    }
    if (kill > 0) {
      ASSERT_TRUE(StartHelper()) << "kill " << kill << "; see loop.log";
    }
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    PowerLoss();

    const std::string nowWhole = ReadHost(Host(kWholePath));
    const std::string nowGroup = ReadHost(Host(kGroupPath));
    EXPECT_TRUE(nowWhole == whole[0] || nowWhole == whole[1])
        << "kill " << kill << ": the last-power-off file is neither content (" << nowWhole.size()
        << " bytes)";
    EXPECT_TRUE(nowGroup == group[0] || nowGroup == group[1])
        << "kill " << kill << ": the group file is neither content (" << nowGroup.size()
        << " bytes)";
    if (std::filesystem::exists(Host(FileReplacementTemporary(kWholePath))) ||
        std::filesystem::exists(Host(FileReplacementTemporary(kGroupPath)))) {
      ++midSave;
    }
    // And each loads as a settings file (the next start reads it so).
    ASSERT_EQ(0, plat::fs::mount("onboard/0", "/yaffs", "yaffs"));
    CParameterNode* loaded = nullptr;
    EXPECT_EQ(0, LoadParameterFile(kWholePath, &loaded, nullptr)) << "kill " << kill;
    delete loaded;
    loaded = nullptr;
    EXPECT_EQ(0, LoadParameterFile(kGroupPath, &loaded, nullptr)) << "kill " << kill;
    delete loaded;
    ASSERT_EQ(0, plat::fs::umount("/yaffs"));
  }
  std::printf(
      "power-loss test: %lu of %lu kills fell between a save's first write and its "
      "rename\n",
      midSave, kills);
  RecordProperty("kills_inside_a_save", static_cast<int>(midSave));
}

}  // namespace
