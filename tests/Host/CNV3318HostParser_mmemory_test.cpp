// CNV3318HostParser_mmemory_test.cpp - the mass-memory and DIAGnostic
// commands through the in-process harness: the bytes a host gets, the error
// queue, and the files on the (fake) flash afterwards; and the resolution of
// the paths a host gives them.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "HarnessSteps.h"
#include "Host/scpi_file_path.h"
#include "ParamNames.h"
#include "TestWatchdog.h"
#include "parameters/BoundParameterNodes.h"

namespace NV3318::test {
namespace {

using namespace std::string_literals;

// ---- path resolution ------------------------------------------------------

struct sPathCase {
  std::string path;
  bool resolves;
  std::string resolved;
};

void PrintTo(const sPathCase& c, std::ostream* out) { *out << '"' << c.path << '"'; }

class PathResolution : public ::testing::TestWithParam<sPathCase> {};

TEST_P(PathResolution, ByTheTextAlone) {
  // A marker for refused paths: the second check expects it back, which proves that the resolver
  // leaves its output alone when it returns false.
  std::string resolved = "untouched";
  EXPECT_EQ(GetParam().resolves, scpi_resolve_path(GetParam().path, resolved));
  EXPECT_EQ(GetParam().resolves ? GetParam().resolved : "untouched", resolved);
}

// Empty parts, "." and a final slash drop out, and ".." removes the part before it. "/yaffs/.."
// therefore gives "/", but "/.." has no part left to remove and is refused; in
// "/yaffs/../../etc/passwd" the first ".." reaches the root and the second one fails. Relative and
// empty paths and control characters are refused too. The s suffix keeps the text behind the NUL,
// since a plain literal would end there and turn into the valid "/yaffs/user/a". The last path is
// one byte longer than kScpiMaxFilePathBytes.
INSTANTIATE_TEST_SUITE_P(
    Paths, PathResolution,
    ::testing::Values(sPathCase{"/yaffs/user/a.bin", true, "/yaffs/user/a.bin"},
                      sPathCase{"//yaffs/./user//a.bin/", true, "/yaffs/user/a.bin"},
                      sPathCase{"/yaffs/user/../settings/x.xml", true, "/yaffs/settings/x.xml"},
                      sPathCase{"/yaffs/..", true, "/"}, sPathCase{"/..", false, ""},
                      sPathCase{"/yaffs/../../etc/passwd", false, ""}, sPathCase{"", false, ""},
                      sPathCase{"yaffs/user/a", false, ""},
                      // a NUL would cut the path the file layer sees
                      sPathCase{"/yaffs/user/a\0/../../settings/x"s, false, ""},
                      sPathCase{"/yaffs/user/\x7f", false, ""},
                      sPathCase{"/" + std::string(kScpiMaxFilePathBytes, 'a'), false, ""}),
    nvtest::ByIndexAndPrintout{});

// Below is strict and goes by whole parts: the directory itself does not count, "/yaffs/username"
// only shares its first letters with "/yaffs/user", and "/yaffs/" has nothing after the slash.
TEST(PathRules, BelowADirectoryAndPlainNames) {
  EXPECT_TRUE(scpi_path_below("/yaffs/user/a", "/yaffs/user"));
  EXPECT_FALSE(scpi_path_below("/yaffs/user", "/yaffs/user"));
  EXPECT_FALSE(scpi_path_below("/yaffs/username", "/yaffs/user"));
  EXPECT_FALSE(scpi_path_below("/yaffs/", "/yaffs"));
  EXPECT_TRUE(scpi_plain_file_name("m1.xml"));
  // A plain name has to stay one entry of its directory: a slash or a dot name would lead
  // elsewhere, and the line feed is a control character, refused here as it is in paths.
  for (const char* name : {"", ".", "..", "a/b", "/m1.xml", "m\n1"}) {
    EXPECT_FALSE(scpi_plain_file_name(name)) << name;
  }
}

// ---- commands through the harness ------------------------------------------

constexpr uint64_t kFakeCapacity = 64ull * 1024 * 1024;

struct sFile {
  std::string path;
  std::string content;
};

// The cases fill this by position, so a new member belongs at the end with a default. An empty
// list of errors demands an empty error queue, while the lists after it check nothing when they
// are left out.
struct sMmemCase {
  const char* name;
  std::vector<sFile> files;          // on the flash before the steps
  std::vector<std::string> special;  // FIFOs and devices on the flash
  bool initiated;                    // a measurement is initiated
  // Each step pairs a message with the answer expected for it; the answer is empty for commands
  // that return nothing.
  std::vector<sHarnessStep> steps;   // all from the Ethernet connection
  std::vector<int16_t> errors = {};
  std::vector<sFile> filesAfter = {};  // with this content afterwards
  std::vector<std::string> absentAfter = {};
  // The system services called, in order (not checked when empty).
  std::vector<std::string> systemCalls = {};
};

void PrintTo(const sMmemCase& c, std::ostream* out) { *out << c.name; }

// GoogleTest builds the test name from this, so a case name needs to be unique within its suite
// and made of letters and digits only.
std::string MmemCaseName(const ::testing::TestParamInfo<sMmemCase>& info) {
  return info.param.name;
}

class MassMemory : public ::testing::TestWithParam<sMmemCase> {
 protected:
  // Declared before the harness, so it is constructed first and destroyed last and also covers a
  // harness that hangs while it starts or shuts down.
  CWatchdog watchdog{std::chrono::seconds(120), "mass-memory test"};
  HostHarness h;
};

// The order matters: the flash and the acquisition state are set up first, then the call log is
// emptied, then the steps run, and errors, files and calls are compared only after the last step.
TEST_P(MassMemory, AnswersErrorsAndFiles) {
  ASSERT_TRUE(h.Ready());
  const sMmemCase& c = GetParam();
  for (const sFile& file : c.files) h.system.SetFile(file.path, file.content);
  for (const std::string& path : c.special) h.system.SetSpecialFile(path);
  h.acquisition.initiated = c.initiated ? 1 : 0;
  // Drops the calls logged until now, so that systemCalls is compared only with what the steps
  // themselves caused.
  h.system.log.Clear();
  RunSteps(h, c.steps);
  // Taken once for the whole case: the codes of several failing steps stand in one list, in the
  // order of the steps.
  EXPECT_EQ(c.errors, h.TakeErrors(h.Ethernet()));
  for (const sFile& file : c.filesAfter) {
    std::string content;
    EXPECT_TRUE(h.system.GetFile(file.path, content)) << file.path;
    EXPECT_EQ(file.content, content) << file.path;
  }
  for (const std::string& path : c.absentAfter) {
    std::string content;
    EXPECT_FALSE(h.system.GetFile(path, content)) << path;
  }
  if (!c.systemCalls.empty()) {
    EXPECT_EQ(c.systemCalls, h.system.log.Calls());
  }
}

const std::string kPowerOffFile = "/yaffs/settings/LastPowerOff.xml";
const std::string k1234Bytes(1234, 'x');
const std::string kFileWithLineEnds = "a\0b\nc\r\n"s;  // 7 bytes, NUL and LF inside

// The answer is the used bytes, the free bytes, and then path, type and size for each file, with
// the type left empty, hence the two commas. In the second case 2 + 3 = 5 bytes are used; the file
// under /romfs is neither listed nor counted, while the one in the nested directory d is.
INSTANTIATE_TEST_SUITE_P(
    Catalogue, MassMemory,
    ::testing::Values(
        sMmemCase{"UsedFreeThenPathTypeSize",
                  {{kPowerOffFile, k1234Bytes}},
                  {},
                  false,
                  {{"MMEM?", "1234," + std::to_string(kFakeCapacity - 1234) + "," + kPowerOffFile +
                                 ",,1234\n"}},
                  {}},
        sMmemCase{"EveryFileBelowTheFlash",
                  {{"/yaffs/user/a", "12"}, {"/yaffs/user/d/b", "345"}, {"/romfs/help.dat", "9"}},
                  {},
                  false,
                  {{"MMEM:CAT?", "5," + std::to_string(kFakeCapacity - 5) +
                                     ",/yaffs/user/a,,2,/yaffs/user/d/b,,3\n"}},
                  {}}),
    MmemCaseName);

// A block is "#", the number of length digits, the length and then the bytes: "#17" announces one
// digit and 7 bytes, "#10" an empty file, "#11z" the single byte z. Writes are accepted only below
// /yaffs/user; reads work for /romfs too. Paths that break these rules, and FIFOs, give -257; a
// directory, a missing file or a missing parent directory gives -311; a file one byte over the
// answer limit gives -225. A refused query still answers an empty line. The expected GetFileKind
// calls show that the kind is looked up before a file is opened.
INSTANTIATE_TEST_SUITE_P(
    Data, MassMemory,
    ::testing::Values(
        // The block is written by its length, NUL and LF included, and read
        // back raw: no header, the response's new line after it. The write
        // raises OPERation:BIT11 bit 3 (user files changed).
        sMmemCase{"RoundTripOfAnyBytes",
                  {},
                  {},
                  false,
                  {{"MMEM:DATA \"/yaffs/user/a.bin\",#17" + kFileWithLineEnds, ""},
                   {"MMEM:DATA? \"/yaffs/user/a.bin\"", kFileWithLineEnds + "\n"},
                   {"STAT:OPER:BIT11?", "8\n"}},
                  {},
                  {{"/yaffs/user/a.bin", kFileWithLineEnds}}},
        sMmemCase{"EmptyFile",
                  {},
                  {},
                  false,
                  {{"MMEM:DATA '/yaffs/user/e',#10", ""}, {"MMEM:DATA? '/yaffs/user/e'", "\n"}},
                  {},
                  {{"/yaffs/user/e", ""}}},
        sMmemCase{"ReadFromTheRomImage",
                  {{"/romfs/help.dat", "HD"}},
                  {},
                  false,
                  {{"MMEM:DATA? '/romfs/./help.dat';*OPC?", "HD;1\n"}},
                  {}},
        // ".." resolved before the rule: the settings are not a user file.
        sMmemCase{"WriteEscapingTheUserDirectory",
                  {},
                  {},
                  false,
                  {{"MMEM:DATA '/yaffs/user/../settings/x.xml',#11z", ""}},
                  {-257},
                  {},
                  {"/yaffs/settings/x.xml"},
                  {}},
        sMmemCase{"WriteOutsideTheUserDirectory",
                  {},
                  {},
                  false,
                  {{"MMEM:DATA '/yaffs/settings/x.xml',#11z", ""},
                   {"MMEM:DATA '/yaffs/username',#11z", ""}},
                  {-257, -257},
                  {},
                  {"/yaffs/settings/x.xml", "/yaffs/username"},
                  {}},
        sMmemCase{"WriteIntoAMissingDirectory",
                  {},
                  {},
                  false,
                  {{"MMEM:DATA '/yaffs/user/sub/x.bin',#11z", ""}},
                  {-311},
                  {},
                  {"/yaffs/user/sub/x.bin"}},
        // Writing into a FIFO would block the parser for every host; a
        // directory cannot be written as a file.
        sMmemCase{
            "WriteOverAFifoOrADirectory",
            {{"/yaffs/user/d/f", "x"}},
            {"/yaffs/user/fifo"},
            false,
            {{"MMEM:DATA '/yaffs/user/fifo',#11z", ""}, {"MMEM:DATA '/yaffs/user/d',#11z", ""}},
            {-257, -311},
            {{"/yaffs/user/fifo", ""}, {"/yaffs/user/d/f", "x"}},
            {},
            {"GetFileKind(/yaffs/user/fifo)", "GetFileKind(/yaffs/user/d)"}},
        sMmemCase{"ReadOutsideTheFlash",
                  {},
                  {},
                  false,
                  {{"MMEM:DATA? '/etc/passwd'", "\n"},
                   {"MMEM:DATA? '/yaffs/../../etc/passwd'", "\n"},
                   {"MMEM:DATA? ''", "\n"},
                   {"MMEM:DATA? 'yaffs/user/a'", "\n"},
                   {"MMEM:DATA? '/yaffs'", "\n"}},
                  {-257, -257, -257, -257, -257},
                  {},
                  {},
                  {}},
        sMmemCase{"ReadAFifoOrADirectory",
                  {{"/yaffs/user/d/f", "x"}},
                  {"/yaffs/user/fifo"},
                  false,
                  {{"MMEM:DATA? '/yaffs/user/fifo'", "\n"}, {"MMEM:DATA? '/yaffs/user/d'", "\n"}},
                  {-257, -311},
                  {},
                  {},
                  {"GetFileKind(/yaffs/user/fifo)", "GetFileKind(/yaffs/user/d)"}},
        sMmemCase{
            "ReadAMissingFile", {}, {}, false, {{"MMEM:DATA? '/yaffs/user/none'", "\n"}}, {-311}},
        // Refused before anything is read.
        sMmemCase{"ReadAFileBeyondTheAnswerLimit",
                  {{"/yaffs/user/big", std::string(NV_SCPI_MAX_FILE_ANSWER_BYTES + 1, 'b')}},
                  {},
                  false,
                  {{"MMEM:DATA? '/yaffs/user/big'", "\n"}},
                  {-225},
                  {},
                  {},
                  {"GetFileKind(/yaffs/user/big)", "GetFileSize(/yaffs/user/big)"}}),
    MmemCaseName);

// A whole mebibyte, and the largest file MMEMory:DATA? answers, go in with
// one program message (header, name and block) and read back byte for byte.
TEST(MassMemoryLargeFiles, WrittenWithOneMessageAndReadBack) {
  CWatchdog watchdog{std::chrono::seconds(120), "mass-memory large files"};
  HostHarness h;
  ASSERT_TRUE(h.Ready());
  const std::string name = "/yaffs/user/" + std::string(200, 'n');
  for (const size_t size : {size_t{1024 * 1024}, size_t{NV_SCPI_MAX_FILE_ANSWER_BYTES}}) {
    std::string bytes(size, '\0');
    // 7 is odd, so each run of 256 bytes holds every byte value once, NUL, line feed and quotes
    // among them. i / 256 shifts the next run by one: byte 0 is 0, byte 1 is 7, byte 256 is 1. A
    // run that gets lost or swapped with its neighbour therefore shows up.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    const std::string length = std::to_string(size);
    // For a mebibyte the header becomes "#71048576": seven length digits, then the bytes.
    ASSERT_TRUE(h.Send(h.EthernetBus(), "MMEM:DATA '" + name + "',#" +
                                            std::to_string(length.size()) + length + bytes));
    ASSERT_TRUE(h.Send(h.EthernetBus(), "MMEM:DATA? '" + name + "'"));
    const std::string answer = h.Read(h.EthernetBus(), static_cast<uint32_t>(size + 1));
    // Compared inside EXPECT_TRUE, as EXPECT_EQ would print both large strings on a failure.
    EXPECT_TRUE(answer == bytes + "\n") << size << " bytes: " << answer.size() << " came back";
    std::string content;
    EXPECT_TRUE(h.system.GetFile(name, content));
    EXPECT_TRUE(content == bytes) << size;
    EXPECT_EQ(h.TakeErrors(h.Ethernet()), std::vector<int16_t>{}) << size;
  }
}

// Deleting is allowed anywhere below /yaffs, settings included, whereas writing is limited to the
// user directory. In the second case ".." is resolved before the rule, so the first path becomes
// /romfs/factory.xml and gives -257, as do /yaffs itself and the FIFO; the directory and the
// missing file give -311. The files listed last prove that the refused commands left them in
// place.
INSTANTIATE_TEST_SUITE_P(
    Delete, MassMemory,
    ::testing::Values(sMmemCase{"ASettingsFile",
                                {{kPowerOffFile, "<x/>"}},
                                {},
                                false,
                                {{"MMEM:DEL '" + kPowerOffFile + "'", ""},
                                 {"STAT:OPER:BIT11?", "8\n"}},
                                {},
                                {},
                                {kPowerOffFile}},
                      sMmemCase{"OutsideTheFlashOrNotAFile",
                                {{"/romfs/factory.xml", "f"}, {"/yaffs/user/d/f", "x"}},
                                {"/yaffs/user/fifo"},
                                false,
                                {{"MMEM:DEL '/yaffs/../romfs/factory.xml'", ""},
                                 {"MMEM:DEL '/yaffs'", ""},
                                 {"MMEM:DEL '/yaffs/user/d'", ""},
                                 {"MMEM:DEL '/yaffs/user/fifo'", ""},
                                 {"MMEM:DEL '/yaffs/user/none'", ""}},
                                {-257, -257, -311, -257, -311},
                                {{"/romfs/factory.xml", "f"}, {"/yaffs/user/d/f", "x"}}}),
    MmemCaseName);

// Both commands take 0 as their first argument; 1 gives -120. Storing takes a plain file name and
// puts it into the directory of the group, so m1.xml for MEAS lands in measure_parms. Loading
// takes a full path, which must lie below /yaffs/settings once ".." is resolved. Of the six
// refused loads only the last three reach GetFileKind: the argument and path rules stop the others
// earlier. 32767 is bits 0 to 14 all set, against the single bit 3 (8) after a store.
INSTANTIATE_TEST_SUITE_P(
    Settings, MassMemory,
    ::testing::Values(
        sMmemCase{"StoreAGroup",
                  {},
                  {},
                  false,
                  {{"MMEM:STOR 0,'m1.xml',MEAS", ""}, {"STAT:OPER:BIT11?", "8\n"}},
                  {},
                  {{"/yaffs/settings/measure_parms/m1.xml", "<settings of MEASure/>"}},
                  {},
                  {"FindSettingsGroup(MEASure)", "SaveSettingsGroup(m1.xml 2)"}},
        sMmemCase{"StoreRefusedArguments",
                  {},
                  {},
                  false,
                  {{"MMEM:STOR 1,'m1.xml',MEAS", ""},
                   {"MMEM:STOR 0,'a/m1.xml',MEAS", ""},
                   {"MMEM:STOR 0,'..',ALL", ""}},
                  {-120, -257, -257},
                  {},
                  {},
                  {}},
        // The category rule posts -221 first; the case refuses once more
        // and saves nothing.
        sMmemCase{"StoreWhileInitiated",
                  {},
                  {},
                  true,
                  {{"MMEM:STOR 0,'m1.xml',MEAS", ""}},
                  {-221, -221},
                  {},
                  {"/yaffs/settings/measure_parms/m1.xml"}},
        // Loading raises "settings loaded" and "all settings changed".
        sMmemCase{"LoadAGroup",
                  {{"/yaffs/settings/measure_parms/m1.xml", "<m/>"}},
                  {},
                  false,
                  {{"MMEM:LOAD 0,'/yaffs/settings/measure_parms/m1.xml'", ""},
                   {"STAT:OPER:BIT11?", "32767\n"}},
                  {},
                  {},
                  {},
                  {"GetFileKind(/yaffs/settings/measure_parms/m1.xml)",
                   "LoadSettings(/yaffs/settings/measure_parms/m1.xml)"}},
        sMmemCase{"LoadRefusedArguments",
                  {{"/yaffs/user/x.xml", "<x/>"}, {"/yaffs/settings/units_parms/u.xml", "<u/>"}},
                  {"/yaffs/settings/fifo"},
                  false,
                  {{"MMEM:LOAD 1,'/yaffs/settings/a.xml'", ""},
                   {"MMEM:LOAD 0,'/yaffs/user/x.xml'", ""},
                   {"MMEM:LOAD 0,'/yaffs/settings/../user/x.xml'", ""},
                   {"MMEM:LOAD 0,'/yaffs/settings/fifo'", ""},
                   {"MMEM:LOAD 0,'/yaffs/settings/units_parms'", ""},
                   {"MMEM:LOAD 0,'/yaffs/settings/none.xml'", ""}},
                  {-120, -257, -257, -257, -311, -311},
                  {},
                  {},
                  {"GetFileKind(/yaffs/settings/fifo)", "GetFileKind(/yaffs/settings/units_parms)",
                   "GetFileKind(/yaffs/settings/none.xml)"}},
        sMmemCase{"LoadWhileInitiated",
                  {{"/yaffs/settings/m.xml", "<m/>"}},
                  {},
                  true,
                  {{"MMEM:LOAD 0,'/yaffs/settings/m.xml'", ""}},
                  {-221, -221},
                  {},
                  {},
                  {}}),
    MmemCaseName);

// A file the loader refuses: -311, no event.
TEST(MassMemoryLoad, RefusedFileIsAMemoryError) {
  CWatchdog watchdog{std::chrono::seconds(120), "mass-memory load test"};
  HostHarness h;
  ASSERT_TRUE(h.Ready());
  h.system.SetFile("/yaffs/settings/units_parms/u.xml", "not xml");
  // The result the fake loader is to return; the command must turn it into -311 and leave BIT11 at
  // 0, where a successful load raises 32767.
  h.system.loadResult = 10;
  RunSteps(h,
           {{"MMEM:LOAD 0,'/yaffs/settings/units_parms/u.xml'", ""}, {"STAT:OPER:BIT11?", "0\n"}});
  EXPECT_EQ(std::vector<int16_t>{-311}, h.TakeErrors(h.Ethernet()));
}

// Loading the communication settings over VXI-11 switches VXI-11 off: the
// module's stop (here the test's stand-in subscriber, deferring as the
// module routine does) waits for the end of the message, so the rest of
// the message still runs on a live host; the host goes right after.
TEST(MassMemoryLoad, CommunicationSettingsEndTheirOwnHostAfterTheMessage) {
  CWatchdog watchdog{std::chrono::seconds(120), "mass-memory load test"};
  HostHarness h;
  ASSERT_TRUE(h.Ready());
  struct sContext {
    HostHarness* harness;
    // Atomic because the subscriber may run on another thread than the test, which reads the
    // count.
    std::atomic<int> deferred{0};
  } context{&h};
  auto stopModule = [](CParameterNode*, int32_t event, void* data) {
    if (event != Value) return;
    sContext* c = static_cast<sContext*>(data);
    if (c->harness->EthernetOrNull() == nullptr) return;
    // Called while the host's own message is running, so removing the host right here would pull
    // it away under the running parser. Only an accepted deferral is counted.
    if (c->harness->Parser().DeferToMessageEnd([c] { c->harness->RemoveEthernet(); })) {
      ++c->deferred;
    }
  };
  ASSERT_EQ(0, CommParmsVxi11EnabledNode->Subscribe(stopModule, &context));
  h.system.SetFile("/yaffs/settings/comm_parms/c.xml", "<c/>");
  // Plays the part of the loaded file: switching the node off while MMEM:LOAD is still running
  // calls stopModule from inside the command.
  h.system.onLoad = [] { CommParmsVxi11EnabledNode->SetAttribute(Value, false); };
  // Two units in one message: the load, then AUTO OFF. The second one shows whether the rest of
  // the message still runs after the stop was requested.
  ASSERT_TRUE(h.Send(h.EthernetBus(),
                     "MMEM:LOAD 0,'/yaffs/settings/comm_parms/c.xml';:SYST:COMM:ETH:AUTO OFF"));
  ASSERT_TRUE(h.WaitForMessagesEnded(1));
  EXPECT_EQ(1, context.deferred.load());
  // A message of the other connection runs after the deferred stop.
  h.AddUsb();
  // The Ethernet host can no longer be asked, so the effect of AUTO OFF is read over USB: 0 means
  // that the unit was carried out.
  EXPECT_EQ("0\n", h.Exchange(h.UsbBus(), "SYST:COMM:ETH:AUTO?")) << "the unit after the load ran";
  EXPECT_EQ(nullptr, h.EthernetOrNull());
}

// ---- DIAGnostic -----------------------------------------------------------

TEST(Diagnostic, LogIsTheInMemoryLogOldestFirst) {
  CWatchdog watchdog{std::chrono::seconds(120), "diagnostic test"};
  HostHarness h;
  ASSERT_TRUE(h.Ready());
  ASSERT_EQ("1\n", h.Exchange(h.EthernetBus(), "*OPC?"));
  // The answer is expected to contain the line of this very query, so a command has to be logged
  // before it is carried out.
  const std::string log = h.Exchange(h.EthernetBus(), "DIAG:LOG?");
  const size_t first = log.find("_DispatchCommand: *OPC?\n");
  const size_t second = log.find("_DispatchCommand: DIAGnostic:LOG[:DATA]?\n");
  ASSERT_NE(std::string::npos, first) << log;
  ASSERT_NE(std::string::npos, second) << log;
  EXPECT_LT(first, second);
  EXPECT_EQ('\n', log.back());
  EXPECT_TRUE(h.TakeErrors(h.Ethernet()).empty());
}

struct sUpgradeCase {
  const char* name;
  bool initiated;
  // An exact list: an empty one means that no acquisition call may precede the request.
  std::vector<std::string> acquisitionCalls;  // before the shut-down request
};

void PrintTo(const sUpgradeCase& c, std::ostream* out) { *out << c.name; }

class Upgrade : public ::testing::TestWithParam<sUpgradeCase> {};

// The upgrade mode saves the settings: a measurement is aborted first.
TEST_P(Upgrade, RequestsTheUpgradeMode) {
  CWatchdog watchdog{std::chrono::seconds(120), "diagnostic test"};
  HostHarness h;
  ASSERT_TRUE(h.Ready());
  h.acquisition.initiated = GetParam().initiated ? 1 : 0;
  h.acquisition.log.Clear();
  // Stops the fake inside the shut-down request until it is released. This freezes the moment at
  // which the acquisition calls are read, so that later calls cannot slip into the list.
  h.system.log.Hold("RequestShutdown");
  ASSERT_TRUE(h.Send(h.EthernetBus(), "DIAG:UPGR"));
  ASSERT_TRUE(h.system.log.WaitForCalls("RequestShutdown", 1));
  // Copied while the request is still held: whatever is in it, such as AbortTrigger, happened
  // before the shut-down was asked for.
  const std::vector<std::string> before = h.acquisition.log.Calls();
  // Must come before the wait below, as the message cannot end while its command is held.
  h.system.log.Release("RequestShutdown");
  ASSERT_TRUE(h.WaitForMessagesEnded(1));
  EXPECT_EQ(std::vector<uint32_t>{kShutdownUpgrade}, h.system.shutdownReasons);
  EXPECT_EQ(GetParam().acquisitionCalls, before);
  EXPECT_TRUE(h.TakeErrors(h.Ethernet()).empty());
}

INSTANTIATE_TEST_SUITE_P(Measurement, Upgrade,
                         ::testing::Values(sUpgradeCase{"Idle", false, {}},
                                           sUpgradeCase{"Initiated", true, {"AbortTrigger"}}),
                         [](const ::testing::TestParamInfo<sUpgradeCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace NV3318::test
