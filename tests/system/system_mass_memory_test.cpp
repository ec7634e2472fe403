// system_mass_memory_test.cpp - the MMEMory commands on the system's own
// file helpers and settings groups, over a scratch instance's flash: what a
// host reads back is what it wrote, byte for byte; what the rules refuse
// never reaches the file layer; a stored settings group loads back.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "CFakeAcquisitionServices.h"
#include "CFakeCommandHost.h"
#include "CFakePeripheralServices.h"
#include "Host/CNV3318HostParser.h"
#include "ScopedFactoryTree.h"
#include "ScpiCommandRunner.h"
#include "parameters/BoundParameterNodes.h"
#include "platform/files.h"
#include "system/CNV3318SystemServices.h"
#include "system/system_shutdown.h"

namespace NV3318 {
namespace {

using namespace std::string_literals;
using test::CFakeAcquisitionServices;
using test::CFakeCommandHost;
using test::CFakePeripheralServices;
using test::ScopedFactoryTree;
using test::ScpiCommandRunner;

class MassMemoryOnTheFlash : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_tree.Loaded());
    ASSERT_EQ(0, plat::fs::mount("onboard/0", "/yaffs", "yaffs"));
  }
  void TearDown() override {
    if (plat::fs::is_mounted("/yaffs")) plat::fs::umount("/yaffs");
  }

  std::string Run(const std::string& message) { return m_run.Run(message); }

  ScopedFactoryTree m_tree;
  CFakeAcquisitionServices m_acquisition;
  CFakePeripheralServices m_peripherals;
  CNV3318SystemServices m_system;
  CNV3318HostParser m_parser{m_acquisition, m_peripherals, m_system};
  CFakeCommandHost m_host;
  ScpiCommandRunner m_run{m_parser, m_host};
};

TEST_F(MassMemoryOnTheFlash, BlockWrittenAndReadBackWhole) {
  const std::string bytes = "\x00\x0A\r\n#6000003\xFF"s;
  EXPECT_EQ("", Run("MMEM:DATA '/yaffs/user/a.bin',#2" + std::to_string(bytes.size()) + bytes));
  EXPECT_EQ(bytes, Run("MMEM:DATA? '/yaffs/user/a.bin'"));
  EXPECT_EQ(std::vector<int16_t>{}, m_host.TakeErrors());
  const std::string catalogue = Run("MMEM?");
  EXPECT_NE(std::string::npos, catalogue.find(",/yaffs/user/a.bin,,13")) << catalogue;
}

TEST_F(MassMemoryOnTheFlash, RefusedPathsTouchNothing) {
  ASSERT_EQ(0, m_system.MakeDirectoryPath("/yaffs/user", 0777));
  EXPECT_EQ("", Run("MMEM:DATA '/yaffs/user/../settings/x.xml',#11z"));
  EXPECT_EQ("", Run("MMEM:DATA? '/yaffs/user'"));       // a directory
  EXPECT_EQ("", Run("MMEM:DATA? '/yaffs/user/none'"));  // nothing there
  EXPECT_EQ("", Run("MMEM:DEL '/yaffs/../romfs/factory.xml'"));
  EXPECT_EQ((std::vector<int16_t>{-257, -311, -311, -257}), m_host.TakeErrors());
  plat::fs::FileStat stat;
  EXPECT_NE(0, plat::fs::stat("/yaffs/settings/x.xml", &stat));
  EXPECT_EQ(0, plat::fs::stat("/romfs/factory.xml", &stat));
}

// A full flash refuses the write: -311, and no part of the file is left.
TEST_F(MassMemoryOnTheFlash, FullFlashIsAMemoryError) {
  plat::fs::inject_fault(plat::fs::Fault::kPartitionFull);
  EXPECT_EQ("", Run("MMEM:DATA '/yaffs/user/a.bin',#14abcd"));
  plat::fs::clear_faults();
  EXPECT_EQ(std::vector<int16_t>{-311}, m_host.TakeErrors());
  EXPECT_EQ("", Run("MMEM:DATA? '/yaffs/user/a.bin'"));
  EXPECT_EQ(std::vector<int16_t>{-311}, m_host.TakeErrors());
}

// A group stored under a name loads back into its subtree.
TEST_F(MassMemoryOnTheFlash, SettingsGroupStoredAndLoaded) {
  EXPECT_EQ("", Run("UNIT:PPMR 1.25;:MMEM:STOR 0,'u.xml',UNIT"));
  EXPECT_EQ("", Run("UNIT:PPMR 2.5"));
  EXPECT_EQ("", Run("MMEM:LOAD 0,'/yaffs/settings/units_parms/u.xml'"));
  EXPECT_EQ("1.25 T", Run("UNIT:PPMR?"));
  EXPECT_EQ(std::vector<int16_t>{}, m_host.TakeErrors());
  // The units file in the measurement group's directory does not load.
  uint32_t size = 0;
  ASSERT_EQ(0, m_system.GetFileSize("/yaffs/settings/units_parms/u.xml", size));
  std::vector<char> content(size);
  ASSERT_EQ(0, m_system.ReadWholeFile("/yaffs/settings/units_parms/u.xml", content.data(), size, 1,
                                      size));
  ASSERT_EQ(0, m_system.MakeDirectoryPath("/yaffs/settings/measure_parms", 0777));
  ASSERT_EQ(0, m_system.WriteWholeFile("/yaffs/settings/measure_parms/u.xml", content.data(), 1,
                                       size, "w"));
  EXPECT_EQ("", Run("MMEM:LOAD 0,'/yaffs/settings/units_parms/../measure_parms/u.xml'"));
  EXPECT_EQ(std::vector<int16_t>{-311}, m_host.TakeErrors());
  EXPECT_EQ("1.25 T", Run("UNIT:PPMR?"));
}

// The communication settings need a restart to take effect: loading them
// asks main for one, with the settings saved.
TEST_F(MassMemoryOnTheFlash, CommunicationSettingsRequestARestart) {
  EXPECT_EQ("", Run("MMEM:STOR 0,'c.xml',COMM"));
  EXPECT_EQ("", Run("MMEM:LOAD 0,'/yaffs/settings/comm_parms/c.xml'"));
  EXPECT_EQ(std::vector<int16_t>{}, m_host.TakeErrors());
  auto reason = std::async(std::launch::async, [] { return WaitForShutdownRequest(); });
  if (reason.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "no shut-down request";
    RequestShutdown(kShutdownProcessEnd);  // lets the waiter go
  }
  EXPECT_EQ(static_cast<uint32_t>(kShutdownRestart), reason.get());
}

}  // namespace
}  // namespace NV3318
