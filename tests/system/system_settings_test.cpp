// system_settings_test.cpp - the settings store on a scratch instance and
// the simulated board: which file fills the tree at start-up (and what an
// unfit one leaves behind), the identity record read from the board's
// EEPROM into the "system" nodes, the default host name, the group lookups,
// saves and loads with their restart requests, what the saves do to the
// peripherals, and a full partition during a save.
#include "system/system_settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "ParamNames.h"
#include "TestWatchdog.h"
#include "board/board_devices.h"
#include "board/board_eeprom.h"
#include "nvtools/Instance.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/CLogger.h"
#include "parameters/FileReplacement.h"
#include "parameters/SettingsXml.h"
#include "parameters/eError.h"
#include "peripherals/CNV3318Peripheral.h"
#include "peripherals/CPeripheralLinkRequests.h"
#include "peripherals/PeripheralLink.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "sim/Board.h"
#include "sim/IdentityImage.h"
#include "system/system_shutdown.h"

namespace {

constexpr const char* kFactoryIp = "192.168.1.100";
constexpr const char* kOwnerVariable = "NV_SETTINGS_TEST_OWNER";

// ------------------------------------------------------------ the bench --

class SettingsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    plat::set_tick_microseconds(1000);
    sim::BoardOptions options;
    options.watchdog_timer = false;
    options.default_peripherals = m_probePlugged;
    m_board = std::make_unique<sim::Board>(options);
    m_board->set_fault_handler([](const std::string& message) { ADD_FAILURE() << message; });
    ASSERT_TRUE(board_init());
    // A death test's child runs SetUp again and ends without TearDown: its
    // directory carries the owner's number, and the owner removes it.
    if (std::getenv(kOwnerVariable) == nullptr) {
      ::setenv(kOwnerVariable, std::to_string(::getpid()).c_str(), 1);
    }
    m_owner = std::getenv(kOwnerVariable);
    std::string pattern = "/tmp/nv-settings-" + m_owner + "-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern.data()));
    m_dir = pattern;
    std::string error;
    ASSERT_TRUE(nvtools::MakeInstance(m_dir, NV_ROMFS_SOURCE_DIR, &error)) << error;
    ASSERT_TRUE(plat::fs::set_instance(m_dir));
    ASSERT_EQ(0, plat::fs::mount("", "/romfs", "romfs"));
    ASSERT_EQ(0, plat::fs::mount("onboard/0", "/yaffs", "yaffs"));
  }

  void TearDown() override {
    DropTree();
    if (plat::fs::is_mounted("/yaffs")) plat::fs::umount("/yaffs");
    if (plat::fs::is_mounted("/romfs")) plat::fs::umount("/romfs");
    m_board.reset();
    plat::set_tick_microseconds(plat::kDefaultTickMicroseconds);
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir);
    if (m_owner == std::to_string(::getpid())) {
      const std::string prefix = "nv-settings-" + m_owner + "-";
      for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
        if (entry.path().filename().string().rfind(prefix, 0) == 0) {
          std::filesystem::remove_all(entry.path());
        }
      }
    }
  }

  // A power cycle as far as the tree goes: every node and handle gone.
  static void DropTree() {
    for (const sBoundNode& row : BoundNodeTable) *row.handle = nullptr;
    delete ParameterTreeRoot;
    ParameterTreeRoot = nullptr;
  }

  // The first start of a new instance: the factory file and the default
  // identity.
  void StartFresh() {
    ASSERT_EQ(0, NV3318LoadStartupSettings());
    ASSERT_EQ(kFactoryIp, IpAddress());
  }

  std::string Host(const std::string& firmwarePath) const { return m_dir + firmwarePath; }
  bool Exists(const std::string& firmwarePath) const {
    return std::filesystem::exists(Host(firmwarePath));
  }
  std::string Read(const std::string& firmwarePath) const {
    std::ifstream in(Host(firmwarePath), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void Write(const std::string& firmwarePath, const std::string& bytes) const {
    std::filesystem::create_directories(std::filesystem::path(Host(firmwarePath)).parent_path());
    std::ofstream out(Host(firmwarePath), std::ios::binary | std::ios::trunc);
    out << bytes;
  }

  static std::string IpAddress() {
    return CommParmsEthernetIpAddressNode->GetStringAttribute(Value);
  }
  static std::string Text(const char* path) {
    CParameterNode* node = nullptr;
    if (ParameterTreeRoot == nullptr || ParameterTreeRoot->FindNode(path, &node) != 0) {
      return "<no node>";
    }
    return node->GetStringAttribute(Value);
  }
  static int32_t Number(const char* path) {
    CParameterNode* node = nullptr;
    int32_t value = -1;
    if (ParameterTreeRoot != nullptr && ParameterTreeRoot->FindNode(path, &node) == 0) {
      node->GetAttribute(Value, value);
    }
    return value;
  }

  // The in-memory log from `mark` (a length taken before) on.

  std::unique_ptr<sim::Board> m_board;
  std::string m_owner;
  std::string m_dir;
  bool m_probePlugged = false;  // the board's own probe at channel 1
};

// An identity image with another record version and serial number.
sim::IdentityImage ImageWith(const char* version, uint32_t serial) {
  sim::IdentityImage image = sim::default_identity_image(serial);
  std::memset(image.data() + 8, 0, 8);
  std::memcpy(image.data() + 8, version, std::strlen(version));
  return image;
}

// ------------------------------------------------------ start-up settings --

TEST_F(SettingsStore, TheSavedFileIsTheNextStartsAndRemovalBringsTheFactoryBack) {
  StartFresh();
  EXPECT_EQ(kArmFirmwareVersion, Text("system/versions/arm_firmware"));
  CommParmsEthernetIpAddressNode->SetAttribute(Value, std::string("10.1.2.3"));
  ASSERT_EQ(0, NV3318SaveSettings(kLastPowerOffSettingsPath));
  EXPECT_FALSE(Exists(FileReplacementTemporary(kLastPowerOffSettingsPath)));

  DropTree();
  ASSERT_EQ(0, NV3318LoadStartupSettings());
  EXPECT_EQ("10.1.2.3", IpAddress());

  DropTree();
  ASSERT_EQ(0, RemoveLastPowerOffSettings());
  EXPECT_EQ(9, RemoveLastPowerOffSettings());
  ASSERT_EQ(0, NV3318LoadStartupSettings());
  EXPECT_EQ(kFactoryIp, IpAddress());
}

// A file saved by an older firmware holds the status limit nodes at 32767:
// the start from it keeps its settings and gives the limits the registers
// hold.
TEST_F(SettingsStore, AnOlderSavedFileGetsTheStatusRegistersLimits) {
  StartFresh();
  CommParmsEthernetIpAddressNode->SetAttribute(Value, std::string("10.1.2.3"));
  ASSERT_EQ(0, HostIfStatusBIT11Node->SetAttribute(Value, int32_t{1234}));
  ASSERT_EQ(0, NV3318SaveSettings(kLastPowerOffSettingsPath));
  std::string old = Read(kLastPowerOffSettingsPath);
  const std::string limit = "minimum=\"0\" maximum=\"65535\"";
  for (const char* name : {"OPER", "QUES", "BIT11", "BIT12", "QUESBIT12"}) {
    const size_t at = old.find(std::string("<Int32 name=\"") + name + "\"");
    ASSERT_NE(at, std::string::npos) << name;
    const size_t limitAt = old.find(limit, at);
    ASSERT_NE(limitAt, std::string::npos) << name;
    old.replace(limitAt, limit.size(), "minimum=\"0\" maximum=\"32767\"");
  }
  Write(kLastPowerOffSettingsPath, old);

  DropTree();
  ASSERT_EQ(0, NV3318LoadStartupSettings());
  EXPECT_TRUE(Exists(kLastPowerOffSettingsPath));
  EXPECT_EQ("10.1.2.3", IpAddress());
  EXPECT_EQ(1234, Number("host_if/status/BIT11"));
  for (const char* path : {"host_if/status/OPER", "host_if/status/QUES", "host_if/status/BIT11",
                           "host_if/status/BIT12", "host_if/status/QUESBIT12"}) {
    CParameterNode* node = nullptr;
    ASSERT_EQ(0, ParameterTreeRoot->FindNode(path, &node)) << path;
    int32_t maximum = 0;
    ASSERT_EQ(0, node->GetAttribute(Maximum, maximum)) << path;
    EXPECT_EQ(65535, maximum) << path;
  }
}

// A temporary that a power loss left during a save is no settings file.
TEST_F(SettingsStore, StartUpRemovesWhatAnInterruptedSaveLeft) {
  Write(FileReplacementTemporary(kLastPowerOffSettingsPath), "<Branch name=\"root\">\n<Bool");
  Write(FileReplacementTemporary("/yaffs/settings/units_parms/u"), "<Branch");
  StartFresh();
  std::vector<plat::fs::DirEntry> entries{plat::fs::DirEntry{}};
  ASSERT_EQ(0, plat::fs::list_directory("/yaffs/.staging", &entries));
  EXPECT_TRUE(entries.empty()) << entries.front().name;
}

// An unfit last-power-off file: removed, and the factory file loaded into
// an empty tree. Each file below also changes the address, so a tree that
// kept anything of it would show.
struct sUnfitCase {
  const char* name;
  // Turns the saved text of a good file (address 10.1.2.3) into the unfit one.
  std::string (*spoil)(const std::string& good);
  // The reason the second log line gives.
  const char* reason;
};

void PrintTo(const sUnfitCase& row, std::ostream* out) { *out << row.name; }

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class StartupFallback : public SettingsStore, public ::testing::WithParamInterface<sUnfitCase> {};

TEST_P(StartupFallback, SetsTheFileAsideAndStartsFromTheFactoryFile) {
  StartFresh();
  CommParmsEthernetIpAddressNode->SetAttribute(Value, std::string("10.1.2.3"));
  ASSERT_EQ(0, NV3318SaveSettings(kLastPowerOffSettingsPath));
  const std::string unfit = GetParam().spoil(Read(kLastPowerOffSettingsPath));
  if (unfit.empty()) {
    ASSERT_EQ(0, RemoveLastPowerOffSettings());
  } else {
    Write(kLastPowerOffSettingsPath, unfit);
  }
  // An earlier refused file is replaced: one copy is kept.
  Write(kRefusedSettingsPath, "an earlier refused file");

  DropTree();
  const nvtest::LogCapture capture;
  ASSERT_EQ(0, NV3318LoadStartupSettings());
  EXPECT_EQ(kFactoryIp, IpAddress());
  EXPECT_EQ("3.7", Text("system/versions/parm_file"));
  EXPECT_FALSE(Exists(kLastPowerOffSettingsPath));
  const std::string log = capture.Text();
  EXPECT_NE(std::string::npos, log.find(std::string("LastPowerOff.xml ") + GetParam().reason))
      << log;
  // Nothing is deleted: "deleting" is said only of a file that is removed.
  EXPECT_EQ(std::string::npos, log.find("deleting")) << log;
  if (unfit.empty()) {
    EXPECT_EQ("an earlier refused file", Read(kRefusedSettingsPath));
  } else {
    EXPECT_EQ(unfit, Read(kRefusedSettingsPath));
    EXPECT_NE(std::string::npos, log.find("NV3318LoadStartupSettings: Error in file; keeping "
                                          "/yaffs/settings/LastPowerOff.xml as "
                                          "/yaffs/settings/LastPowerOff.xml.refused\n"))
        << log;
    EXPECT_NE(std::string::npos, log.find("; kept as /yaffs/settings/LastPowerOff.xml.refused\n"))
        << log;
  }
  EXPECT_EQ("<no node>", Text("comm_parms/ethernet/left_over"));
  // The tree is the factory's: it saves again and starts again.
  ASSERT_EQ(0, NV3318SaveSettings(kLastPowerOffSettingsPath));
  DropTree();
  ASSERT_EQ(0, NV3318LoadStartupSettings());
  EXPECT_EQ(kFactoryIp, IpAddress());
}

INSTANTIATE_TEST_SUITE_P(
    Files, StartupFallback,
    ::testing::Values(
        sUnfitCase{"Truncated",
                   [](const std::string& good) { return good.substr(0, good.size() / 2); },
                   "was refused: it is not a well-formed settings file"},
        sUnfitCase{"Missing", [](const std::string&) { return std::string(); },
                   "was not used: it is missing"},
        sUnfitCase{"Version36",
                   [](const std::string& good) {
                     return Replace(good, "name=\"parm_file\" value=\"3.7\"",
                                    "name=\"parm_file\" value=\"3.6\"");
                   },
                   "was refused: its version \"3.6\" is not 3.7"},
        sUnfitCase{"Version38",
                   [](const std::string& good) {
                     return Replace(good, "name=\"parm_file\" value=\"3.7\"",
                                    "name=\"parm_file\" value=\"3.8\"");
                   },
                   "was refused: its version \"3.8\" is not 3.7"},
        // A bound node of the wrong type: the binding refuses the tree, and a
        // factory file merged into that tree would be refused too.
        sUnfitCase{"NodeOfTheWrongType",
                   [](const std::string& good) {
                     return Replace(good, "<String name=\"ip_address\" value=\"10.1.2.3\"",
                                    "<Int32 name=\"ip_address\" value=\"10\"");
                   },
                   "was refused: the node \"comm_parms/ethernet/ip_address\" is not a String"},
        // A group's file in the place of the whole tree's.
        sUnfitCase{
            "AGroupFile",
            [](const std::string&) {
              return std::string(
                  "<Branch name=\"comm_parms\">\n"
                  "<Branch name=\"ethernet\">\n"
                  "<String name=\"ip_address\" value=\"10.1.2.3\" default=\"\" choices=\"\"/>\n"
                  "<String name=\"left_over\" value=\"x\" default=\"\" choices=\"\"/>\n"
                  "</Branch>\n"
                  "</Branch>\n");
            },
            "was refused: the node \"system/manufacturer\" is missing"},
        sUnfitCase{"NotAnXmlFile",
                   [](const std::string&) { return std::string("\x01\x02garbage"); },
                   "was refused: it is not a well-formed settings file"}),
    [](const ::testing::TestParamInfo<sUnfitCase>& info) { return info.param.name; });

// A refused file that cannot be put aside (a directory holds the place of
// the copy) is deleted, and the log says so.
TEST_F(SettingsStore, ARefusedFileThatCannotBeKeptIsDeleted) {
  StartFresh();
  Write(kLastPowerOffSettingsPath, "<Branch name=\"root\">");
  Write(std::string(kRefusedSettingsPath) + "/blocker", "x");
  DropTree();
  const nvtest::LogCapture capture;
  ASSERT_EQ(0, NV3318LoadStartupSettings());
  EXPECT_EQ(kFactoryIp, IpAddress());
  EXPECT_FALSE(Exists(kLastPowerOffSettingsPath));
  const std::string log = capture.Text();
  EXPECT_NE(std::string::npos, log.find("NV3318LoadStartupSettings: Error in file; deleting "
                                        "/yaffs/settings/LastPowerOff.xml\n"))
      << log;
  EXPECT_NE(std::string::npos, log.find("; removed (/yaffs/settings/LastPowerOff.xml.refused: "))
      << log;
  EXPECT_EQ(std::string::npos, log.find("keeping")) << log;
}

TEST_F(SettingsStore, TheVersionNumbersAreComparedNotTheText) {
  StartFresh();
  CommParmsEthernetIpAddressNode->SetAttribute(Value, std::string("10.1.2.3"));
  SystemVersionsParmFileNode->SetAttribute(Value, std::string("03.07"));
  ASSERT_EQ(0, NV3318SaveSettings(kLastPowerOffSettingsPath));
  DropTree();
  ASSERT_EQ(0, NV3318LoadStartupSettings());
  EXPECT_EQ("10.1.2.3", IpAddress());
}

struct sVersionCase {
  const char* text;
  uint16_t major;
  uint16_t minor;
};

void PrintTo(const sVersionCase& c, std::ostream* os) { *os << "\"" << c.text << "\""; }

class VersionText : public ::testing::TestWithParam<sVersionCase> {};

TEST_P(VersionText, SplitsAtTheFirstDot) {
  uint16_t major = 99;
  uint16_t minor = 99;
  SplitVersionText(GetParam().text, &major, &minor);
  EXPECT_EQ(GetParam().major, major);
  EXPECT_EQ(GetParam().minor, minor);
}

INSTANTIATE_TEST_SUITE_P(Texts, VersionText,
                         ::testing::Values(sVersionCase{"3.7", 3, 7}, sVersionCase{"03.07", 3, 7},
                                           sVersionCase{"2.0", 2, 0}, sVersionCase{"4", 4, 4},
                                           sVersionCase{"3.7.1", 3, 7}, sVersionCase{"", 0, 0},
                                           sVersionCase{"65539.7", 3, 7}),
                         nvtest::ByPrintout{});

using SettingsStoreDeath = SettingsStore;

TEST_F(SettingsStoreDeath, AnUnfitFactoryFileEndsTheStartUp) {
  std::filesystem::resize_file(Host(kFactorySettingsPath), 300);
  EXPECT_EXIT(NV3318LoadStartupSettings(), ::testing::ExitedWithCode(1),
              "factory settings file is missing or unfit");
}

// ---------------------------------------------------------------- identity --

struct sRecordVersionCase {
  const char* version;
  bool accepted;
};

void PrintTo(const sRecordVersionCase& c, std::ostream* os) {
  *os << "version \"" << c.version << "\"";
}

class RecordVersion : public SettingsStore,
                      public ::testing::WithParamInterface<sRecordVersionCase> {};

TEST_P(RecordVersion, OnlyTwoPointZeroPasses) {
  m_board->load_eeprom(ImageWith(GetParam().version, 77));
  if (GetParam().accepted) {
    ASSERT_EQ(0, NV3318LoadStartupSettings());
    EXPECT_EQ(GetParam().version, Text("system/eeprom/version"));
  } else {
    EXPECT_EXIT(NV3318LoadStartupSettings(), ::testing::ExitedWithCode(1),
                "record's version is not 2.0");
  }
}

INSTANTIATE_TEST_SUITE_P(Identity, RecordVersion,
                         ::testing::Values(sRecordVersionCase{"2.0", true},
                                           sRecordVersionCase{"02.00", true},
                                           sRecordVersionCase{"2.1", false},
                                           sRecordVersionCase{"1.0", false},
                                           sRecordVersionCase{"", false}),
                         nvtest::ByPrintout{});

TEST_F(SettingsStoreDeath, AnEepromThatDoesNotAnswerEndsTheStartUp) {
  EXPECT_EXIT(
      {
        m_board->nack_next(0x54, 0xFFFFFFFFu);
        NV3318LoadStartupSettings();
      },
      ::testing::ExitedWithCode(1), "EEPROM cannot be read");
}

// Writes a text into its field (NUL-padded; a text as wide as the field has
// no NUL).
void PutText(sim::IdentityImage& image, size_t offset, size_t width, const char* text) {
  std::memset(image.data() + offset, 0, width);
  std::memcpy(image.data() + offset, text, std::strlen(text));
}
void PutLittle(sim::IdentityImage& image, size_t offset, size_t width, uint32_t value) {
  for (size_t i = 0; i < width; ++i) image[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

TEST_F(SettingsStore, TheIdentityRecordFillsItsNodes) {
  sim::IdentityImage image;
  image.fill(0xFF);
  PutText(image, 8, 8, "2.0");
  PutText(image, 16, 8, "12/03/26");
  PutText(image, 24, 12, "10:11:12");
  PutText(image, 36, 32, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");  // the whole width
  PutText(image, 68, 8, "NV3318");
  PutLittle(image, 76, 4, 0x00012345);
  PutText(image, 80, 8, "01/02/26");
  PutText(image, 88, 8, "03/04/26");
  PutText(image, 96, 8, "HWB3");
  PutLittle(image, 104, 4, 0x80000001);
  PutLittle(image, 108, 4, 1000000);
  PutLittle(image, 112, 4, 0x12345678);
  const uint8_t esa[6] = {0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0xfe};
  std::memcpy(image.data() + 116, esa, sizeof esa);
  PutLittle(image, 124, 2, 0x1234);
  PutLittle(image, 126, 2, 0xABCD);
  PutText(image, 128, 8, "1.1");
  PutLittle(image, 136, 2, 0x0110);
  m_board->load_eeprom(image);

  ASSERT_EQ(0, NV3318LoadStartupSettings());
  struct {
    const char* path;
    const char* text;
  } const texts[] = {
      {"system/eeprom/version", "2.0"},
      {"system/eeprom/date_created", "12/03/26"},
      {"system/eeprom/time_created", "10:11:12"},
      {"system/manufacturer", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"},
      {"system/model", "NV3318"},
      {"system/manuf_date", "01/02/26"},
      {"system/calib_date", "03/04/26"},
      {"system/versions/hardware", "HWB3"},
      {"system/esa", "02:1a:2b:3c:4d:fe"},
      {"system/usb/version", "1.1"},
  };
  for (const auto& row : texts) EXPECT_EQ(row.text, Text(row.path)) << row.path;
  struct {
    const char* path;
    int32_t value;
  } const numbers[] = {
      {"system/serial_no", 0x12345},
      {"system/eeprom/option_bits", static_cast<int32_t>(0x80000001u)},
      {"system/rf/min_freq", 1000000},
      {"system/rf/max_freq", 0x12345678},
      {"system/usb/vendor_id", 0x1234},
      {"system/usb/product_id", 0xABCD},
      {"system/usb/version_bcd", 0x0110},
  };
  for (const auto& row : numbers) EXPECT_EQ(row.value, Number(row.path)) << row.path;
}

// The default host name from the serial number; a name already set stays.
struct sHostNameCase {
  uint32_t serial;
  const char* preset;
  const char* expected;
};

void PrintTo(const sHostNameCase& c, std::ostream* os) {
  *os << "serial " << c.serial << (*c.preset ? " preset " : "") << c.preset;
}

class HostName : public SettingsStore, public ::testing::WithParamInterface<sHostNameCase> {};

TEST_P(HostName, IsMadeFromTheSerialNumberWhenEmpty) {
  StartFresh();
  CommParmsEthernetIdNode->SetAttribute(Value, std::string(GetParam().preset));
  ASSERT_EQ(0, NV3318SaveSettings(kLastPowerOffSettingsPath));
  DropTree();
  m_board->load_eeprom(ImageWith("2.0", GetParam().serial));
  ASSERT_EQ(0, NV3318LoadStartupSettings());
  EXPECT_EQ(GetParam().expected, Text("comm_parms/ethernet/id"));
}

INSTANTIATE_TEST_SUITE_P(Names, HostName,
                         ::testing::Values(sHostNameCase{42, "", "NV3318_00042"},
                                           sHostNameCase{123456, "", "NV3318_123456"},
                                           sHostNameCase{0x80000000u, "", "NV3318_-2147483648"},
                                           sHostNameCase{42, "bench-7", "bench-7"}),
                         nvtest::ByPrintout{});

// ------------------------------------------------------------------ groups --

struct sKeywordCase {
  const char* keyword;
  int status;
  int32_t group;
};

void PrintTo(const sKeywordCase& c, std::ostream* os) {
  *os << '"' << c.keyword << "\" group " << c.group;
}

class GroupLookup : public ::testing::TestWithParam<sKeywordCase> {};

TEST_P(GroupLookup, ComparesTheWholeKeywordCaseSensitive) {
  int32_t group = -7;
  EXPECT_EQ(GetParam().status, FindSettingsGroup(GetParam().keyword, group));
  EXPECT_EQ(GetParam().group, group);
}

INSTANTIATE_TEST_SUITE_P(
    Keywords, GroupLookup,
    ::testing::Values(sKeywordCase{"ALL", 0, 0}, sKeywordCase{"COMMunication", 0, 1},
                      sKeywordCase{"MEASure", 0, 2}, sKeywordCase{"TRIGger", 0, 3},
                      sKeywordCase{"REFClk", 0, 4}, sKeywordCase{"UNITs", 0, 5},
                      sKeywordCase{"MEAS", 48, -7}, sKeywordCase{"measure", 48, -7},
                      sKeywordCase{"", 48, -7}, sKeywordCase{"MEASure ", 48, -7}),
    nvtest::ByPrintout{});

// Whether a load asked for a restart: a request posted before the load is
// overwritten by the restart's reason 2 if the load posts one.
constexpr uint32_t kNoRestartMark = 0x55;

struct sLoadCase {
  const char* name;
  const char* path;     // where the file is loaded from
  const char* content;  // which saved file lies there: "units", "comm", "all", "none"
  int status;
  bool restarts;
  const char* restored;  // the node whose changed value the load puts back ("" none)
  // Turns the saved file into the one loaded (null: loaded as saved).
  std::string (*spoil)(const std::string& saved);
};

std::string WithVersion36(const std::string& saved) {
  return Replace(saved, "name=\"parm_file\" value=\"3.7\"", "name=\"parm_file\" value=\"3.6\"");
}

// Without the line of the String node `name` (the first one).
std::string WithoutString(const std::string& saved, const std::string& name) {
  const size_t at = saved.find("<String name=\"" + name + "\"");
  if (at == std::string::npos) return saved;
  return saved.substr(0, at) + saved.substr(saved.find('\n', at) + 1);
}
std::string WithoutDomain(const std::string& saved) { return WithoutString(saved, "domain"); }

void PrintTo(const sLoadCase& row, std::ostream* out) { *out << row.name; }

class GroupLoad : public SettingsStore, public ::testing::WithParamInterface<sLoadCase> {};

TEST_P(GroupLoad, LoadsIntoTheGroupOfTheDirectory) {
  CWatchdog watchdog(std::chrono::seconds(60), "GroupLoad");
  StartFresh();
  ASSERT_EQ(0, SaveSettingsGroup("u", 5));
  ASSERT_EQ(0, SaveSettingsGroup("c", 1));
  ASSERT_EQ(0, SaveSettingsGroup("a", 0));
  const std::string content = GetParam().content;
  const std::string source = content == "units"  ? "/yaffs/settings/units_parms/u"
                             : content == "comm" ? "/yaffs/settings/comm_parms/c"
                             : content == "all"  ? "/yaffs/settings/a"
                                                 : "";
  if (!source.empty() && (source != GetParam().path || GetParam().spoil != nullptr)) {
    const std::string saved = Read(source);
    Write(GetParam().path, GetParam().spoil != nullptr ? GetParam().spoil(saved) : saved);
  }

  UnitsParmsSelectedNode->SetAttribute(Value, std::string("GAUSs"));
  CommParmsEthernetIpAddressNode->SetAttribute(Value, std::string("10.9.9.9"));
  const std::string unitsBefore = Text("units_parms/selected");

  RequestShutdown(kNoRestartMark);
  EXPECT_EQ(GetParam().status, NV3318LoadSettings(GetParam().path));
  EXPECT_EQ(GetParam().restarts ? 2u : kNoRestartMark, WaitForShutdownRequest());

  const std::string restored = GetParam().restored;
  EXPECT_EQ(restored == "units" || restored == "all" ? "T" : unitsBefore,
            Text("units_parms/selected"));
  EXPECT_EQ(restored == "comm" || restored == "all" ? kFactoryIp : "10.9.9.9", IpAddress());
}

INSTANTIATE_TEST_SUITE_P(
    Paths, GroupLoad,
    ::testing::Values(
        sLoadCase{"UnitsGroup", "/yaffs/settings/units_parms/u", "units", 0, false, "units",
                  nullptr},
        sLoadCase{"CommunicationGroup", "/yaffs/settings/comm_parms/c", "comm", 0, true, "comm",
                  nullptr},
        sLoadCase{"WholeTree", "/yaffs/settings/a", "all", 0, true, "all", nullptr},
        // Not below a group's directory: the whole tree.
        sLoadCase{"WholeTreeInAnotherDirectory", "/yaffs/settings/mine/a", "all", 0, true, "all",
                  nullptr},
        sLoadCase{"OutsideTheSettings", "/yaffs/user/u", "units", 6, false, "", nullptr},
        // A directory name that only begins like the settings directory.
        sLoadCase{"BesideTheSettings", "/yaffs/settings_old/u", "units", 6, false, "", nullptr},
        sLoadCase{"Missing", "/yaffs/settings/measure_parms/none", "none", 9, false, "", nullptr},
        // A units file in the measurement directory: its top is not the group's.
        sLoadCase{"AnotherGroupsFile", "/yaffs/settings/measure_parms/u", "units", 10, false, "",
                  nullptr},
        // Loads that would leave a tree the start-up refuses: nothing
        // changes, no restart.
        sLoadCase{"WholeTreeOfVersion36", "/yaffs/settings/a", "all", 52, false, "", WithVersion36},
        sLoadCase{"WholeTreeWithoutABoundNode", "/yaffs/settings/a", "all", 52, false, "",
                  WithoutDomain},
        sLoadCase{"CommunicationWithoutABoundNode", "/yaffs/settings/comm_parms/c", "comm", 52,
                  false, "", WithoutDomain}),
    [](const ::testing::TestParamInfo<sLoadCase>& info) { return info.param.name; });

TEST_F(SettingsStore, AGroupSaveMakesTheDirectoryAndReplacesAnOlderFile) {
  StartFresh();
  ASSERT_FALSE(Exists("/yaffs/settings/ref_clock_parms"));
  ASSERT_EQ(0, SaveSettingsGroup("x", 4));
  ASSERT_TRUE(Exists("/yaffs/settings/ref_clock_parms/x"));
  EXPECT_EQ(
      0, Read("/yaffs/settings/ref_clock_parms/x").rfind("<Branch name=\"ref_clock_parms\">", 0));

  Write("/yaffs/settings/units_parms/y", "an older file of another length");
  ASSERT_EQ(0, SaveSettingsGroup("y", 5));
  EXPECT_EQ(0, CheckSettingsFile("/yaffs/settings/units_parms/y"));
  EXPECT_FALSE(Exists(FileReplacementTemporary("/yaffs/settings/units_parms/y")));
}

// The peripherals as the start-up leaves them, on a board whose input holds
// its probe at channel 1, with that channel routed.
class SettingsStoreWithARoutedProbe : public SettingsStore {
 protected:
  SettingsStoreWithARoutedProbe() { m_probePlugged = true; }
  void SetUp() override {
    SettingsStore::SetUp();
    if (HasFatalFailure()) return;
    StartFresh();
    if (HasFatalFailure()) return;
    m_linkBefore = NV3318::InstallPeripheralDeviceLink(&NV3318::PeripheralDeviceLinkOverI2c());
    NV3318::PeripheralLinkRestoreInitialState();
    NV3318::CNV3318Peripheral::InitCNV3318Peripheral();
    ASSERT_EQ(0, NV3318::CNV3318Peripheral::RouteToChannel({Channel1()}));
    m_probe = NV3318::CNV3318Peripheral::FindByPath("1");
    ASSERT_NE(nullptr, m_probe);
    ASSERT_NE(nullptr, SelectedObject());
    ASSERT_EQ("1", RoutedChannels());
  }
  void TearDown() override {
    m_probe.reset();
    NV3318::CNV3318Peripheral::ShutdownCNV3318Peripheral();
    NV3318::InstallPeripheralDeviceLink(m_linkBefore);
    NV3318::PeripheralLinkRestoreInitialState();
    SettingsStore::TearDown();
  }

  static NV3318::CNV3318Channel Channel1() {
    const uint8_t path[] = {1};
    return NV3318::CNV3318Channel(path, 1);
  }
  static void* SelectedObject() {
    void* object = nullptr;
    CurrentProbeObjectNode->GetAttribute(Value, object);
    return object;
  }
  // The routed channels, joined with ",".
  static std::string RoutedChannels() {
    std::vector<NV3318::CNV3318Channel> channels;
    NV3318::CNV3318Peripheral::GetCurrentChannelList(channels);
    std::string text;
    for (const NV3318::CNV3318Channel& channel : channels) {
      text += (text.empty() ? "" : ",") + channel.GetText();
    }
    return text;
  }

  NV3318::CPeripheralDeviceLink* m_linkBefore = nullptr;
  NV3318::PeripheralRef m_probe;
};

// Saving a settings group is no business of the peripherals: the device
// objects, the selected probe and the routed channels stay as they were,
// for every group.
TEST_F(SettingsStoreWithARoutedProbe, AGroupSaveLeavesThePeripheralsAndTheRouting) {
  void* const selected = SelectedObject();
  for (int32_t group = 0; group < kSettingsGroupCount; ++group) {
    SCOPED_TRACE(SettingsGroupTable[group].scpiKeyword);
    ASSERT_EQ(0, SaveSettingsGroup("s.xml", group));
    EXPECT_EQ(m_probe, NV3318::CNV3318Peripheral::FindByPath("1"));
    EXPECT_EQ(selected, SelectedObject());
    EXPECT_EQ("1", RoutedChannels());
  }
}

// The shut-down's whole-tree save clears them: the instrument stops after
// it.
TEST_F(SettingsStoreWithARoutedProbe, ThePowerOffSaveClearsThePeripherals) {
  ASSERT_EQ(0, NV3318SaveSettings(kLastPowerOffSettingsPath));
  EXPECT_EQ(nullptr, NV3318::CNV3318Peripheral::FindByPath("1"));
  EXPECT_EQ(nullptr, SelectedObject());
  EXPECT_EQ("", RoutedChannels());
}

struct sBadSaveCase {
  const char* name;
  const char* file;
  int32_t group;
  int status;
};

void PrintTo(const sBadSaveCase& row, std::ostream* out) { *out << row.name; }

class GroupSaveRefusal : public SettingsStore,
                         public ::testing::WithParamInterface<sBadSaveCase> {};

TEST_P(GroupSaveRefusal, WritesNothing) {
  StartFresh();
  EXPECT_EQ(GetParam().status, SaveSettingsGroup(GetParam().file, GetParam().group));
  std::vector<plat::fs::DirEntry> entries;
  if (plat::fs::list_directory("/yaffs/settings", &entries) == 0) {
    for (const auto& entry : entries) EXPECT_TRUE(entry.is_directory) << entry.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, GroupSaveRefusal,
    ::testing::Values(sBadSaveCase{"NoSuchGroup", "x", 6, 48},
                      sBadSaveCase{"NegativeGroup", "x", -1, 48},
                      sBadSaveCase{"EmptyName", "", 2, 6}, sBadSaveCase{"Dot", ".", 2, 6},
                      sBadSaveCase{"DotDot", "..", 2, 6}, sBadSaveCase{"APath", "../user/x", 2, 6}),
    [](const ::testing::TestParamInfo<sBadSaveCase>& info) { return info.param.name; });

// ------------------------------------------------------- failed saves --

// A power-off save that fails keeps the previous file, and the next start
// logs that it failed, with the file and the reason (once).
struct sFailedSaveCase {
  const char* name;
  // Makes the next save fail; `dir` is the instance directory.
  void (*spoil)(const std::string& dir);
  const char* reason;
};

void PrintTo(const sFailedSaveCase& row, std::ostream* out) { *out << row.name; }

class FailedPowerOffSave : public SettingsStore,
                           public ::testing::WithParamInterface<sFailedSaveCase> {};

TEST_P(FailedPowerOffSave, KeepsThePreviousFileAndTheNextStartSaysWhy) {
  StartFresh();
  CommParmsEthernetIpAddressNode->SetAttribute(Value, std::string("10.1.2.3"));
  ASSERT_EQ(0, NV3318SaveSettings(kLastPowerOffSettingsPath));
  const std::string saved = Read(kLastPowerOffSettingsPath);
  CommParmsEthernetIpAddressNode->SetAttribute(Value, std::string("10.4.5.6"));
  GetParam().spoil(m_dir);
  EXPECT_NE(0, NV3318SaveSettings(kLastPowerOffSettingsPath));
  EXPECT_EQ(saved, Read(kLastPowerOffSettingsPath));
  std::error_code ignored;
  // The blocker, or an empty directory.
  std::filesystem::remove(m_dir + "/yaffs/.staging", ignored);

  DropTree();
  std::optional<nvtest::LogCapture> capture(std::in_place);
  ASSERT_EQ(0, NV3318LoadStartupSettings());
  EXPECT_EQ("10.1.2.3", IpAddress());
  std::string log = capture->Text();
  EXPECT_NE(std::string::npos,
            log.find(std::string("NV3318LoadStartupSettings: the last power-off save of "
                                 "/yaffs/settings/LastPowerOff.xml failed: ") +
                     GetParam().reason))
      << log;

  DropTree();
  capture.emplace();
  ASSERT_EQ(0, NV3318LoadStartupSettings());
  log = capture->Text();
  EXPECT_EQ(std::string::npos, log.find("last power-off save")) << "reported twice: " << log;
}

INSTANTIATE_TEST_SUITE_P(
    Causes, FailedPowerOffSave,
    ::testing::Values(
        // A file where the temporaries' directory goes.
        sFailedSaveCase{"NoTemporary",
                        [](const std::string& dir) {
                          std::filesystem::remove_all(dir + "/yaffs/.staging");
                          std::ofstream(dir + "/yaffs/.staging") << "in the way";
                        },
                        "the temporary file cannot be created"},
        // A value set behind the command processor's back.
        sFailedSaveCase{"TextTheFileCannotCarry",
                        [](const std::string&) {
                          CommParmsEthernetIdNode->SetAttribute(Value, std::string("Labor S\xfc"
                                                                                   "d"));
                        },
                        "the settings hold a text the file cannot carry"}),
    [](const ::testing::TestParamInfo<sFailedSaveCase>& info) { return info.param.name; });

// --------------------------------------------------------- a full flash --

// The partition's own accounting refuses the write that would pass its size
// with ENOSPC, as a full flash does: the old file must stay whole, no
// temporary may be left, and interrupts must be enabled again (the EEPROM
// read after it waits for its bus interrupt).
TEST_F(SettingsStore, AFullPartitionDuringASaveKeepsTheOldFile) {
  CWatchdog watchdog(std::chrono::seconds(60), "AFullPartition");
  StartFresh();
  ASSERT_EQ(0, NV3318SaveSettings(kLastPowerOffSettingsPath));
  ASSERT_EQ(0, SaveSettingsGroup("m", 2));
  const std::string oldWhole = Read(kLastPowerOffSettingsPath);
  const std::string oldGroup = Read("/yaffs/settings/measure_parms/m");
  CommParmsEthernetIpAddressNode->SetAttribute(Value, std::string("10.1.2.3"));

  uint64_t total = 0;
  uint64_t free = 0;
  ASSERT_EQ(0, plat::fs::statfs("/yaffs", &total, &free));
  plat::fs::set_partition_bytes(total - free + 100);  // room for 100 more bytes

  EXPECT_EQ(NV3318::kErrorWriteFailed, NV3318SaveSettings(kLastPowerOffSettingsPath));
  EXPECT_EQ(NV3318::kErrorWriteFailed, SaveSettingsGroup("m", 2));
  EXPECT_EQ(oldWhole, Read(kLastPowerOffSettingsPath));
  EXPECT_EQ(oldGroup, Read("/yaffs/settings/measure_parms/m"));
  EXPECT_FALSE(Exists(FileReplacementTemporary(kLastPowerOffSettingsPath)));
  EXPECT_FALSE(Exists(FileReplacementTemporary("/yaffs/settings/measure_parms/m")));
  uint8_t raw[kEepromRecordBytes] = {};
  EXPECT_EQ(0, eeprom_read_record(raw));

  plat::fs::set_partition_bytes(plat::fs::kDefaultPartitionBytes);
  DropTree();
  ASSERT_EQ(0, NV3318LoadStartupSettings());
  EXPECT_EQ(kFactoryIp, IpAddress());  // the old file's address
}

// The same with the host's own file system full: the partition's directory
// is a tiny tmpfs, mounted in a mount namespace of this process only (root
// needed; skipped without). The host refuses the staged write with ENOSPC
// part way through, below the file layer's own accounting.
bool EnterMountNamespace() {
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool CanMountTmpfs(const std::string& dir) {
  const std::string probe = dir + "/tmpfs-probe";
  std::filesystem::create_directory(probe);
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(EnterMountNamespace() && ::mount("tmpfs", probe.c_str(), "tmpfs", 0, "size=64k") == 0
                ? 0
                : 1);
  }
  int status = 1;
  if (child > 0) ::waitpid(child, &status, 0);
  std::filesystem::remove(probe);
  return child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs in the death test's child; 0, or the number of the failed step.
int SaveOnAFullTmpfs(const std::string& dir, const std::string& whole) {
  const std::string yaffs = dir + "/yaffs";
  if (!EnterMountNamespace()) return 1;
  if (plat::fs::umount("/yaffs") != 0) return 2;
  if (::mount("tmpfs", yaffs.c_str(), "tmpfs", 0, "size=256k") != 0) return 3;
  if (plat::fs::mount("onboard/0", "/yaffs", "yaffs") != 0) return 4;
  if (NV3318SaveSettings(kLastPowerOffSettingsPath) != 0) return 5;
  const auto read = [&](const std::string& path) {
    std::ifstream in(dir + path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string old = read(kLastPowerOffSettingsPath);
  // Fill the tmpfs, then give back one page: less than the file needs.
  const int filler = ::open((yaffs + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
  if (filler < 0) return 6;
  const std::string page(4096, 'f');
  off_t size = 0;
  while (::write(filler, page.data(), page.size()) == static_cast<ssize_t>(page.size())) {
    size += static_cast<off_t>(page.size());
  }
  if (::ftruncate(filler, size > 4096 ? size - 4096 : 0) != 0) return 7;
  ::close(filler);
  if (whole.size() <= 4096) return 8;

  CommParmsEthernetIpAddressNode->SetAttribute(Value, std::string("10.1.2.3"));
  if (NV3318SaveSettings(kLastPowerOffSettingsPath) != 11) return 9;
  if (read(kLastPowerOffSettingsPath) != old) return 10;
  if (std::filesystem::exists(dir + FileReplacementTemporary(kLastPowerOffSettingsPath))) {
    return 11;
  }
  std::filesystem::remove(yaffs + "/filler");
  if (NV3318SaveSettings(kLastPowerOffSettingsPath) != 0) return 12;
  if (read(kLastPowerOffSettingsPath).find("10.1.2.3") == std::string::npos) return 13;
  return 0;
}

TEST_F(SettingsStoreDeath, AFullHostFileSystemDuringASaveKeepsTheOldFile) {
  if (!CanMountTmpfs(m_dir)) GTEST_SKIP() << "no mount namespace with a tmpfs here";
  StartFresh();
  ASSERT_EQ(0, NV3318SaveSettings(kLastPowerOffSettingsPath));
  const std::string whole = Read(kLastPowerOffSettingsPath);
  EXPECT_EXIT(std::_Exit(SaveOnAFullTmpfs(m_dir, whole)), ::testing::ExitedWithCode(0), "");
}

}  // namespace
