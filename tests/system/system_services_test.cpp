// system_services_test.cpp - the system's services to the SCPI command
// processor beside the test doubles of an acquisition and peripherals that
// are not present (tests/support/system), and the system's file helpers on a
// scratch instance.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "nvtools/Instance.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/eError.h"
#include "platform/files.h"
#include "system/CAbsentAcquisitionServices.h"
#include "system/CAbsentPeripheralServices.h"
#include "system/CNV3318SystemServices.h"

namespace NV3318 {
namespace {

// ------------------------------------------------ absent subsystems ------

struct sAbsentCase {
  const char* name;
  // Takes no arguments, so operations with different signatures fit one table. Each lambda builds
  // its own arguments and also folds any check of an output parameter into the int it returns.
  std::function<int()> call;
  int expected;
};

// Shared by the table's lambdas and by AbsentServicesState. They stand at namespace scope, so the
// lambdas reach them without a capture and no fixture has to own them.
CAbsentAcquisitionServices g_acquisition;
CAbsentPeripheralServices g_peripherals;

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name for a
// parameter instead of its raw bytes. It must stay in the namespace of sAbsentCase to be found.
void PrintTo(const sAbsentCase& row, std::ostream* out) { *out << row.name; }

class AbsentServices : public ::testing::TestWithParam<sAbsentCase> {};

TEST_P(AbsentServices, AnswerTheErrorOfAMissingPart) {
  EXPECT_EQ(GetParam().expected, GetParam().call());
}

// One row per operation. The generator at the end makes the row's name part of the test name, so
// names must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Operations, AbsentServices,
    ::testing::Values(
        sAbsentCase{"InitiateTrigger",
                    [] {
                      std::vector<CNV3318Channel> channels(1);
                      return g_acquisition.InitiateTrigger(StartupStatusSet(), channels, 0.0);
                    },
                    kErrorNotRunning},
        sAbsentCase{"AbortTrigger", [] { return g_acquisition.AbortTrigger(true); },
                    kErrorNotRunning},
        sAbsentCase{"SendBusTrigger", [] { return g_acquisition.SendBusTrigger(); },
                    kErrorNotRunning},
        sAbsentCase{"Clear", [] { return g_acquisition.Clear(); }, kErrorNotRunning},
        sAbsentCase{"ConfigureExtRef", [] { return g_acquisition.ConfigureExtRef("EXTernal"); },
                    kErrorNotRunning},
        sAbsentCase{"TriggerOut", [] { return g_acquisition.TriggerOut(true); }, kErrorNotRunning},
        sAbsentCase{"GetResultCount",
                    [] {
                      // A nonzero start value shows whether the call wrote to the output. If it
                      // did, the row returns -1 in place of the status and the comparison with the
                      // expected code fails.
                      uint32_t count = 7;
                      const int status = g_acquisition.GetResultCount(count);
                      return count == 7 ? status : -1;  // the output stays untouched
                    },
                    kErrorNoData},
        sAbsentCase{"GetFlux",
                    [] {
                      double flux = 0.0;
                      return g_acquisition.GetFlux(0, flux);
                    },
                    kErrorNoData},
        sAbsentCase{"GetNMRSignal",
                    [] {
                      const float* data = nullptr;
                      return g_acquisition.GetNMRSignal(data, 1);
                    },
                    kErrorNoData},
        sAbsentCase{"GetRFFrequency",
                    [] {
                      double frequency = 0.0;
                      return g_acquisition.GetRFFrequency(frequency);
                    },
                    kErrorNoData},
        sAbsentCase{"RouteToChannel",
                    [] { return g_peripherals.RouteToChannel(std::vector<CNV3318Channel>(1)); },
                    kErrorNoUsableChannel},
        sAbsentCase{"RetrieveTopology", [] { return g_peripherals.RetrieveTopology(); },
                    kErrorSelectFailed},
        sAbsentCase{"GetCurrentProbePath",
                    [] {
                      // The pointer starts null, so the check shows that no device was handed out,
                      // not whether the call wrote to it.
                      CPeripheralDevice* device = nullptr;
                      const int status = g_peripherals.GetCurrentProbePath(device);
                      return device == nullptr ? status : -1;
                    },
                    kErrorSelectFailed},
        sAbsentCase{"LowLevelQuery",
                    [] {
                      // Unlike the count above, this buffer must change: the two request bytes
                      // have to be gone after the failure, so that a caller cannot take its own
                      // request for a reply.
                      std::vector<uint8_t> bytes{0x01, 0x02};
                      uint8_t link = 0;
                      const int status = g_peripherals.LowLevelQuery(bytes, link);
                      return bytes.empty() ? status : -1;
                    },
                    kErrorShortRead},
        sAbsentCase{"ReadMemory",
                    [] {
                      std::vector<uint8_t> bytes;
                      return g_peripherals.ReadMemory(bytes, CNV3318Channel(), 0, 0, 0, 512);
                    },
                    kErrorNoData}),
    [](const ::testing::TestParamInfo<sAbsentCase>& info) { return info.param.name; });

TEST(AbsentServicesState, NothingRunsAndNothingIsFound) {
  EXPECT_FALSE(g_acquisition.AcquisitionRunning());
  EXPECT_EQ(0, g_acquisition.AcquisitionInitiated());
  // The outputs start at values other than the expected ones (50 and 1.0, later a list of two
  // entries), so that 0, -1 and an empty list can only come from the calls.
  uint8_t percent = 50;
  float frequency = 1.0f;
  g_acquisition.GetSearchProgress(percent, frequency);
  EXPECT_EQ(0, percent);
  EXPECT_EQ(-1.0f, frequency);
  std::vector<sScanListEntry> scan(2);
  g_peripherals.GetScanList(scan);
  EXPECT_TRUE(scan.empty());
  EXPECT_EQ(nullptr, g_peripherals.FindByChannel(CNV3318Channel()));
}

// ------------------------------------------------ scratch instance -------

class ScratchInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the six X in place.
    char pattern[] = "/tmp/nv-system-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    // Stored before the steps that can still fail: GoogleTest runs TearDown even after a fatal
    // failure in SetUp, and the directory is then removed.
    m_dir = pattern;
    std::string error;
    ASSERT_TRUE(nvtools::MakeInstance(m_dir, NV_ROMFS_SOURCE_DIR, &error)) << error;
    ASSERT_TRUE(plat::fs::set_instance(m_dir));
    ASSERT_EQ(0, plat::fs::mount("", "/romfs", "romfs"));
    ASSERT_EQ(0, plat::fs::mount("onboard/0", "/yaffs", "yaffs"));
  }
  void TearDown() override {
    DropTree();
    // Asked first because SetUp may have stopped before either mount. The unmounts come before
    // remove_all, which deletes the directory behind them.
    if (plat::fs::is_mounted("/yaffs")) plat::fs::umount("/yaffs");
    if (plat::fs::is_mounted("/romfs")) plat::fs::umount("/romfs");
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir);
  }
  static void DropTree() {
    // The bound handles point into the tree, so they are cleared before it is deleted and none is
    // left dangling. Without a tree the delete of a null root does nothing.
    for (const sBoundNode& row : BoundNodeTable) *row.handle = nullptr;
    delete ParameterTreeRoot;
    ParameterTreeRoot = nullptr;
  }
  // Empty until mkdtemp has succeeded; TearDown removes nothing while it is empty.
  std::string m_dir;
};

using FileHelpers = ScratchInstance;

TEST_F(FileHelpers, WriteReadSizeListAndRemoveThroughTheInstance) {
  CNV3318SystemServices system;
  ASSERT_EQ(0, system.MakeDirectoryPath("/yaffs/user/a/b", 0777));
  EXPECT_EQ(0, system.MakeDirectoryPath("/yaffs/user/a/b", 0777));  // existing: fine
  const char text[] = "0123456789";
  ASSERT_EQ(0, system.WriteWholeFile("/yaffs/user/a/b/f.txt", text, 1, 10, "w"));
  // Element size 2 times count 2 writes the four bytes "0123", the size that the listing and the
  // short read below rely on.
  ASSERT_EQ(0, system.WriteWholeFile("/yaffs/user/a/g.txt", text, 2, 2, "w"));

  uint32_t size = 0;
  ASSERT_EQ(0, system.GetFileSize("/yaffs/user/a/b/f.txt", size));
  EXPECT_EQ(10u, size);
  char buffer[10] = {};
  ASSERT_EQ(0, system.ReadWholeFile("/yaffs/user/a/b/f.txt", buffer, sizeof buffer, 1, 10));
  EXPECT_EQ(0, std::memcmp(buffer, text, 10));
  // 4 times 3 asks for 12 bytes, more than the 10 of the buffer. The file's own size is not the
  // cause, as the same file was read whole just before.
  EXPECT_EQ(kErrorBufferTooSmall,
            system.ReadWholeFile("/yaffs/user/a/b/f.txt", buffer, sizeof buffer, 4, 3));
  // Here the 10 bytes asked for fit the buffer, but the file holds only 4.
  EXPECT_EQ(kErrorShortRead, system.ReadWholeFile("/yaffs/user/a/g.txt", buffer, 10, 1, 10));
  EXPECT_EQ(kErrorCannotOpen, system.ReadWholeFile("/yaffs/none", buffer, 10, 1, 1));
  EXPECT_EQ(kErrorCannotOpen, system.GetFileSize("/yaffs/none", size));
  EXPECT_EQ(kErrorCannotOpen, system.WriteWholeFile("/romfs/x", text, 1, 1, "w"));
  EXPECT_EQ(kErrorCannotOpen, system.MakeDirectoryPath("/romfs/new", 0777));

  // The stale entry must vanish: the listing replaces the vector's content instead of appending to
  // it. The directories a and b get no entries of their own, so two files give a size of 2.
  std::vector<sCatalogEntry> entries{sCatalogEntry{"stale", "", 1}};
  ASSERT_EQ(0, system.ListDirectoryRecursive("/yaffs/user", entries, true));
  ASSERT_EQ(2u, entries.size());
  EXPECT_EQ("/yaffs/user/a/b/f.txt", entries[0].path);
  EXPECT_EQ(10u, entries[0].size);
  EXPECT_EQ("/yaffs/user/a/g.txt", entries[1].path);
  EXPECT_EQ(4u, entries[1].size);
  EXPECT_EQ(kErrorCannotOpen, system.ListDirectoryRecursive("/yaffs/none", entries, false));

  uint64_t used = 0;
  uint64_t available = 0;
  uint32_t percent = 0;
  ASSERT_EQ(0, system.GetFileSystemSpace(used, available, percent));
  // 10 bytes of f.txt plus 4 of g.txt. The directories add nothing, and a new instance starts with
  // no bytes used, so a file added to this test changes both sums.
  EXPECT_EQ(14u, used);
  EXPECT_EQ(plat::fs::kDefaultPartitionBytes - 14, available);

  EXPECT_EQ(0, system.RemoveFile("/yaffs/user/a/g.txt"));
  // Removing a missing file is an error, whereas making an existing directory path above is not.
  EXPECT_EQ(kErrorCannotOpen, system.RemoveFile("/yaffs/user/a/g.txt"));
}

TEST_F(FileHelpers, FileKindTellsRegularFilesFromDirectories) {
  CNV3318SystemServices system;
  const char text[] = "x";
  ASSERT_EQ(0, system.MakeDirectoryPath("/yaffs/user/d", 0777));
  ASSERT_EQ(0, system.WriteWholeFile("/yaffs/user/d/f", text, 1, 1, "w"));
  // Starts at a kind that neither check expects. The second call then finds kRegular from the
  // first, so each answer has to be written by its own call.
  eFileKind kind = eFileKind::kOther;
  ASSERT_EQ(0, system.GetFileKind("/yaffs/user/d/f", kind));
  EXPECT_EQ(kind, eFileKind::kRegular);
  ASSERT_EQ(0, system.GetFileKind("/yaffs/user/d", kind));
  EXPECT_EQ(kind, eFileKind::kDirectory);
  EXPECT_EQ(kErrorCannotOpen, system.GetFileKind("/yaffs/user/none", kind));
}

}  // namespace
}  // namespace NV3318
