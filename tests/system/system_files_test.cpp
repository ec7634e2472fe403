// system_files_test.cpp - the file systems and the file helpers on a scratch
// instance: the size check of ReadWholeFile (no wrapping product), the
// helpers' failure values and console lines, replacing and appending
// writes, directory paths, recursive listings, the space figures (a
// partition of no blocks), the walk of the flash tree and the mount that
// rebuilds an unreadable flash or panics without a ROMFS image.
#include "system/system_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "PowerTestSupport.h"
#include "parameters/eError.h"
#include "platform/bootloader.h"
#include "platform/files.h"

namespace {

using powertest::ScratchInstance;

using Files = ScratchInstance;

// Writes through the helper under test, with elements of one byte, so zero bytes in the content
// count like others. A failed ASSERT here leaves only this function: the calling test is marked
// failed but runs on.
void WriteBytes(const char* path, const std::string& bytes) {
  ASSERT_EQ(0, WriteWholeFile(path, bytes.data(), 1, bytes.size(), "w")) << path;
}

// Failures come back as marker texts instead of a status, so one EXPECT_EQ on the content also
// catches a missing file. An empty file gives "" without a read, which keeps it apart from
// "<missing>".
std::string ReadBack(const char* path) {
  uint32_t size = 0;
  if (GetFileSize(path, size) != 0) return "<missing>";
  std::string bytes(size, '\0');
  if (size != 0 && ReadWholeFile(path, bytes.data(), size, 1, size) != 0) return "<unreadable>";
  return bytes;
}

// Asks the platform layer directly, so the answer does not depend on the helpers being tested; a
// directory counts as existing too.
bool Exists(const char* path) {
  plat::fs::FileStat stat;
  return plat::fs::stat(path, &stat) == 0;
}

// ------------------------------------------------------ ReadWholeFile ----

struct sSizeCase {
  const char* name;
  // The size told to ReadWholeFile, not the real one: the test's buffer has 16 bytes in each case.
  size_t bufferSize;
  size_t elementSize;
  size_t count;
  int expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Without it a failing case would be shown as a dump of raw bytes.
void PrintTo(const sSizeCase& c, std::ostream* os) { *os << c.name; }

class ReadSize : public Files, public ::testing::WithParamInterface<sSizeCase> {};

// A refused size gives 3 before the file is opened: the path names no file,
// so a size that slipped through would give 9.
TEST_P(ReadSize, IsCheckedBeforeTheFileIsOpened) {
  const sSizeCase& c = GetParam();
  WriteBytes("/yaffs/data.bin", std::string(16, 'x'));
  // Large enough for the biggest read that is accepted, 4 * 4 = 16 bytes.
  std::vector<char> buffer(16);
  const char* path = c.expected == NV3318::kErrorBufferTooSmall ? "/yaffs/none" : "/yaffs/data.bin";
  EXPECT_EQ(c.expected, ReadWholeFile(path, buffer.data(), c.bufferSize, c.elementSize, c.count));
}

// Half the range of size_t, so doubling it wraps to 0, and doubling kHalfRange + 4 wraps to 8.
// Both wrapped products would fit a 16-byte buffer, so a check that simply multiplies would let
// them through.
constexpr size_t kHalfRange = std::numeric_limits<size_t>::max() / 2 + 1;

// The accepted cases include the edges: 4 * 4 fills the 16 bytes exactly, 5 * 3 leaves one byte
// over, and a count of 0 fits even a buffer of size 0.
INSTANTIATE_TEST_SUITE_P(
    Products, ReadSize,
    ::testing::Values(
        sSizeCase{"exactly_the_buffer", 16, 4, 4, 0},
        sSizeCase{"one_byte_more", 15, 4, 4, NV3318::kErrorBufferTooSmall},
        sSizeCase{"room_to_spare", 16, 5, 3, 0},
        sSizeCase{"product_wraps_to_zero", 16, kHalfRange, 2, NV3318::kErrorBufferTooSmall},
        sSizeCase{"product_wraps_to_eight", 16, kHalfRange + 4, 2, NV3318::kErrorBufferTooSmall},
        sSizeCase{"nothing_to_read", 0, 4, 0, 0}),
    [](const ::testing::TestParamInfo<sSizeCase>& info) { return std::string(info.param.name); });

// Ten bytes are asked of a four-byte file. The buffer is large enough, so the size check passes
// and the error comes from the read itself.
TEST_F(Files, ShortReadKeepsWhatWasReadAndSaysSoOnTheConsole) {
  WriteBytes("/yaffs/short.bin", "abcd");
  char buffer[10] = {};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(NV3318::kErrorShortRead, ReadWholeFile("/yaffs/short.bin", buffer, 10, 1, 10));
  const std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(0, std::string(buffer, 4).compare("abcd"));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // rest of the line is left open.
  EXPECT_EQ(0u, console.rfind("fread failed: ", 0)) << console;
}

// ------------------------------------------------- failure lines ---------

struct sFailureCase {
  const char* name;
  // Runs inside the test body, after the fixture's SetUp and while stderr is captured, not when
  // the table of cases is built.
  std::function<int()> call;
  int expected;
  // Held without its newline, which the test adds before comparing.
  const char* line;  // the console line
};

void PrintTo(const sFailureCase& c, std::ostream* os) { *os << c.name; }

class HelperFailure : public Files, public ::testing::WithParamInterface<sFailureCase> {};

// The console text is compared as a whole, so an extra line or a missing newline fails the case as
// surely as a wrong message.
TEST_P(HelperFailure, GivesItsValueAndOneConsoleLine) {
  ::testing::internal::CaptureStderr();
  const int status = GetParam().call();
  const std::string console = ::testing::internal::GetCapturedStderr();
  // Cleared for each case, whether or not it injected a fault, so that a full partition does not
  // outlast the call it was meant for.
  plat::fs::clear_faults();
  EXPECT_EQ(GetParam().expected, status);
  EXPECT_EQ(std::string(GetParam().line) + "\n", console);
}

// At namespace scope so that the lambdas in the table can use them without a capture. The cases
// share them, which is harmless as only status and console line are compared.
std::vector<NV3318::sCatalogEntry> g_listing;
char g_buffer[8];

INSTANTIATE_TEST_SUITE_P(
    Helpers, HelperFailure,
    ::testing::Values(
        sFailureCase{"GetFileSize",
                     [] {
                       uint32_t size = 0;
                       return GetFileSize("/yaffs/none", size);
                     },
                     NV3318::kErrorCannotOpen,
                     "stat failed on given file: No such file or directory"},
        sFailureCase{"ReadWholeFile",
                     [] { return ReadWholeFile("/yaffs/none", g_buffer, 8, 1, 8); },
                     NV3318::kErrorCannotOpen, "fopen failed: No such file or directory"},
        sFailureCase{"WriteWholeFile_read_only",
                     [] { return WriteWholeFile("/romfs/x", "a", 1, 1, "w"); },
                     NV3318::kErrorCannotOpen, "fopen failed: Read-only file system"},
        sFailureCase{"WriteWholeFile_read_mode",
                     [] { return WriteWholeFile("/yaffs/x", "a", 1, 1, "r+"); },
                     NV3318::kErrorCannotOpen, "fopen failed: Invalid argument"},
        sFailureCase{"WriteWholeFile_flash_full",
                     [] {
                       // The fault lets the open succeed and makes the write fail, hence
                       // kErrorWriteFailed and an "fwrite failed" line where the cases above stop
                       // at the open.
                       plat::fs::inject_fault(plat::fs::Fault::kPartitionFull);
                       return WriteWholeFile("/yaffs/x", "abc", 1, 3, "w");
                     },
                     NV3318::kErrorWriteFailed, "fwrite failed: No space left on device"},
        sFailureCase{"WriteTextToFile_flash_full",
                     [] {
                       plat::fs::inject_fault(plat::fs::Fault::kPartitionFull);
                       return WriteTextToFile("/yaffs/x", "text");
                     },
                     NV3318::kErrorWriteFailed, "fprintf failed: No space left on device"},
        sFailureCase{"WriteTextToFile_no_directory",
                     [] { return WriteTextToFile("/yaffs/none/x", "text"); },
                     NV3318::kErrorCannotOpen, "fopen failed: No such file or directory"},
        sFailureCase{"RemoveFile", [] { return RemoveFile("/yaffs/none"); },
                     NV3318::kErrorCannotOpen, "remove failed: No such file or directory"},
        sFailureCase{"ListDirectoryRecursive",
                     [] { return ListDirectoryRecursive("/yaffs/none", g_listing, true); },
                     NV3318::kErrorCannotOpen, "opendir failed: No such file or directory"}),
    [](const ::testing::TestParamInfo<sFailureCase>& info) {
      return std::string(info.param.name);
    });

// ------------------------------------------------------- writing ---------

TEST_F(Files, WriteModesReplaceOrAppendAndARefusedModeLeavesTheFile) {
  WriteBytes("/yaffs/f.txt", "a longer first content");
  // Shorter than the old content on purpose: without truncation the file would read "newonger
  // first content".
  ASSERT_EQ(0, WriteWholeFile("/yaffs/f.txt", "new", 1, 3, "w"));
  EXPECT_EQ("new", ReadBack("/yaffs/f.txt")) << "no tail of the old file";
  ASSERT_EQ(0, WriteWholeFile("/yaffs/f.txt", "+more", 1, 5, "ab"));
  EXPECT_EQ("new+more", ReadBack("/yaffs/f.txt"));
  ::testing::internal::CaptureStderr();
  // In plain stdio "r+" opens an existing file for overwriting, which would turn the content into
  // "Xew+more". The helper has to refuse the mode before it touches the file.
  EXPECT_EQ(NV3318::kErrorCannotOpen, WriteWholeFile("/yaffs/f.txt", "X", 1, 1, "r+"));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ("new+more", ReadBack("/yaffs/f.txt"));

  ASSERT_EQ(0, WriteTextToFile("/yaffs/f.txt", "text"));
  EXPECT_EQ("text", ReadBack("/yaffs/f.txt")) << "replaced, not appended";
  // A null pointer is accepted with a count of 0, and the file is still created: ReadBack would
  // give "<missing>" otherwise.
  ASSERT_EQ(0, WriteWholeFile("/yaffs/empty.bin", nullptr, 1, 0, "w"));
  EXPECT_EQ("", ReadBack("/yaffs/empty.bin"));
}

// --------------------------------------------------- directories ---------

struct sDirectoryCase {
  const char* name;
  // A std::string rather than a literal, because one case builds its path at run time: 12
  // characters plus 250 make 262.
  std::string path;
  int expected;
  const char* made;  // a directory that exists afterwards ("" none to check)
};

void PrintTo(const sDirectoryCase& c, std::ostream* os) { *os << c.name; }

class DirectoryPath : public Files, public ::testing::WithParamInterface<sDirectoryCase> {};

TEST_P(DirectoryPath, CreatesWhatIsMissing) {
  // Every case starts from one directory and one regular file in it; the file is what blocks
  // "/yaffs/user/file/sub" and "/yaffs/user/file".
  ASSERT_EQ(0, plat::fs::mkdir("/yaffs/user"));
  WriteBytes("/yaffs/user/file", "x");
  const sDirectoryCase& c = GetParam();
  EXPECT_EQ(c.expected, MakeDirectoryPath(c.path.c_str(), 0777));
  if (c.made[0] != '\0') {
    plat::fs::FileStat stat;
    ASSERT_EQ(0, plat::fs::stat(c.made, &stat));
    // Existence alone would not do, since a regular file at that path also passes stat.
    EXPECT_TRUE(stat.is_directory);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, DirectoryPath,
    ::testing::Values(
        sDirectoryCase{"present_with_trailing_slash", "/yaffs/user/", 0, "/yaffs/user"},
        sDirectoryCase{"two_levels_missing", "/yaffs/user/a/b", 0, "/yaffs/user/a/b"},
        sDirectoryCase{"settings_directory", "/yaffs/settings", 0, "/yaffs/settings"},
        sDirectoryCase{"a_file_in_the_way", "/yaffs/user/file/sub", -1, ""},
        sDirectoryCase{"the_path_is_a_file", "/yaffs/user/file", -1, ""},
        sDirectoryCase{"read_only_image", "/romfs/new", -1, ""},
        sDirectoryCase{"longer_than_a_path", "/yaffs/user/" + std::string(250, 'd'), -1, ""}),
    [](const ::testing::TestParamInfo<sDirectoryCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(Files, ListingHoldsOnlyRegularFilesDepthFirstAndAppendsWithoutClear) {
  // The directory "empty" holds no file and must not show up in either listing.
  ASSERT_EQ(0, MakeDirectoryPath("/yaffs/user/a/empty", 0777));
  ASSERT_EQ(0, MakeDirectoryPath("/yaffs/user/b", 0777));
  WriteBytes("/yaffs/user/a/one.bin", "1");
  WriteBytes("/yaffs/user/b/two.bin", "22");
  WriteBytes("/yaffs/user/z.bin", "333");

  // An entry from before the call: it has to survive the listing that does not clear and vanish in
  // the one that does.
  std::vector<NV3318::sCatalogEntry> list{NV3318::sCatalogEntry{"kept", "", 9}};
  ASSERT_EQ(0, ListDirectoryRecursive("/yaffs/user", list, false));
  // The kept entry plus three files. The directories a, b and a/empty add nothing to the count.
  ASSERT_EQ(4u, list.size());
  EXPECT_EQ("kept", list[0].path);
  EXPECT_EQ("/yaffs/user/a/one.bin", list[1].path);
  EXPECT_EQ("/yaffs/user/b/two.bin", list[2].path);
  EXPECT_EQ(2u, list[2].size);
  EXPECT_EQ("/yaffs/user/z.bin", list[3].path);
  EXPECT_EQ("", list[3].type);

  // With the clear flag set, the four entries give way to the single file below "a".
  ASSERT_EQ(0, ListDirectoryRecursive("/yaffs/user/a", list, true));
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ("/yaffs/user/a/one.bin", list[0].path);
}

// ---------------------------------------------------------- space --------

struct sSpaceCase {
  const char* name;
  uint64_t partition;
  size_t written;
  uint64_t used;
  uint64_t free;
  // Whole percent, rounded down: 199 of 1000 is 19.9 and must give 19.
  uint8_t percent;
};

void PrintTo(const sSpaceCase& c, std::ostream* os) { *os << c.name; }

class Space : public Files, public ::testing::WithParamInterface<sSpaceCase> {};

TEST_P(Space, FromTheBlockCounts) {
  const sSpaceCase& c = GetParam();
  // Written before the partition gets the size of the case, so the case's limit applies to the
  // figures and not to this write.
  if (c.written != 0) WriteBytes("/yaffs/data.bin", std::string(c.written, 'x'));
  plat::fs::set_partition_bytes(c.partition);
  // The outputs start at 1 so that an expected 0 proves the call stored it. The "no_blocks" case
  // expects 0 in all three.
  uint64_t used = 1;
  uint64_t free = 1;
  uint8_t percent = 1;
  ASSERT_EQ(0, GetFileSystemSpace(used, free, percent));
  EXPECT_EQ(c.used, used);
  EXPECT_EQ(c.free, free);
  EXPECT_EQ(c.percent, percent);
}

INSTANTIATE_TEST_SUITE_P(Partitions, Space,
                         ::testing::Values(sSpaceCase{"rounded_down", 1000, 199, 199, 801, 19},
                                           sSpaceCase{"full", 1000, 1000, 1000, 0, 100},
                                           sSpaceCase{"empty", 1000, 0, 0, 1000, 0},
                                           // no blocks at all: nothing to divide by
                                           sSpaceCase{"no_blocks", 0, 0, 0, 0, 0}),
                         [](const ::testing::TestParamInfo<sSpaceCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(Files, SpaceOfAnUnmountedFlashLeavesTheOutputsAlone) {
  ASSERT_EQ(0, plat::fs::umount("/yaffs"));
  // A value the call would have no reason to produce, so an output written in spite of the failure
  // shows up.
  uint64_t used = 7;
  uint64_t free = 7;
  uint8_t percent = 7;
  EXPECT_EQ(NV3318::kErrorCannotOpen, GetFileSystemSpace(used, free, percent));
  EXPECT_EQ(7u, used);
  EXPECT_EQ(7u, free);
  EXPECT_EQ(7u, percent);
}

// ------------------------------------------------- mounting -------------

// An entry placed on the host whose name the flash cannot reach makes the
// tree unreadable.
void PlaceUnreachableEntry(const std::string& flashDir) {
  // Works on the host's directory and not through the mounted file system, so it can be used while
  // the flash is mounted or unmounted. An existing "settings" directory is no error.
  std::filesystem::create_directories(flashDir + "/settings");
  std::ofstream(flashDir + "/settings/" + std::string(250, 'n')) << "x";
}

TEST_F(Files, WalkProvesEveryEntryReachable) {
  ASSERT_EQ(0, MakeDirectoryPath("/yaffs/user/a/b", 0777));
  WriteBytes("/yaffs/user/a/b/f", "x");
  // The same walk passes before the entry is placed and fails after it, so the entry alone
  // accounts for the failure.
  EXPECT_EQ(0, WalkDirectoryTree("/yaffs", 0));
  PlaceUnreachableEntry(FlashDir());
  EXPECT_EQ(NV3318::kErrorCannotOpen, WalkDirectoryTree("/yaffs", 0));
  EXPECT_EQ(NV3318::kErrorCannotOpen, WalkDirectoryTree("/yaffs/none", 0));
}

// Starts each test with both file systems unmounted, because the base fixture leaves them mounted
// and MountFileSystems is to do that work itself.
class Mounting : public Files {
 protected:
  void SetUp() override {
    Files::SetUp();
    plat::bootloader_install();
    ASSERT_EQ(0, UnmountFileSystems());
    EXPECT_FALSE(plat::fs::is_mounted("/romfs"));
  }
  void TearDown() override {
    // Puts the default boot loader back before the base class cleans up, as a test may have
    // installed one without a ROMFS block.
    plat::bootloader_install();
    Files::TearDown();
  }
};

TEST_F(Mounting, MountsBothAndKeepsAReadableFlash) {
  // Mounted by hand just to place a file, then unmounted again, so that MountFileSystems meets a
  // flash with content.
  ASSERT_EQ(0, plat::fs::mount("onboard/0", "/yaffs", "yaffs"));
  WriteBytes("/yaffs/kept.bin", "kept");
  ASSERT_EQ(0, plat::fs::umount("/yaffs"));

  ASSERT_EQ(0, MountFileSystems());
  EXPECT_TRUE(plat::fs::is_mounted("/romfs"));
  EXPECT_TRUE(Exists("/romfs/factory.xml"));
  EXPECT_EQ("kept", ReadBack("/yaffs/kept.bin"));
  EXPECT_EQ(0, UnmountFileSystems());
  EXPECT_NE(0, UnmountFileSystems()) << "nothing left to unmount";
}

TEST_F(Mounting, AnUnreadableFlashIsErasedAndMountedEmpty) {
  ASSERT_EQ(0, plat::fs::mount("onboard/0", "/yaffs", "yaffs"));
  ASSERT_EQ(0, MakeDirectoryPath("/yaffs/user", 0777));
  // This file is itself reachable, yet it must be gone afterwards: one unreadable entry costs the
  // whole flash, not just that entry.
  WriteBytes("/yaffs/user/lost.bin", "lost");
  ASSERT_EQ(0, plat::fs::umount("/yaffs"));
  PlaceUnreachableEntry(FlashDir());

  ::testing::internal::CaptureStderr();
  ASSERT_EQ(0, MountFileSystems());
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(plat::fs::is_mounted("/yaffs"));
  // The list starts with a stale entry, so an empty result shows that list_directory replaced the
  // content and did not simply leave the vector alone.
  std::vector<plat::fs::DirEntry> entries{plat::fs::DirEntry{"stale", false, 0}};
  ASSERT_EQ(0, plat::fs::list_directory("/yaffs", &entries));
  EXPECT_TRUE(entries.empty()) << entries.size() << " entries left";
  EXPECT_EQ(0, WalkDirectoryTree("/yaffs", 0));
}

// Without the ROMFS image the start-up cannot go on: the panic routine runs
// (and suspends the mounting thread); nothing is mounted.
TEST_F(Mounting, AMissingRomfsImagePanics) {
  plat::BootLoaderSetup setup;
  setup.romfs_block = false;
  plat::bootloader_install(setup);
  ::testing::internal::CaptureStderr();
  // Starts at the success value, so the later check for a nonzero result holds only if the call
  // came back and stored a failure. Declared before the call object, which refers to it, and so
  // outlives it.
  int result = 0;
  powertest::SuspendedCall call([&result] { result = MountFileSystems(); });
  // The line in the log marks how far the panic routine has to get before the call is finished.
  const bool finished = call.Finish([] { return powertest::LogHolds("Entering DFU mode...\n"); });
  ::testing::internal::GetCapturedStderr();
  // Asserted only after the stderr capture has ended; returning earlier would leave the capture
  // open for the tests that follow.
  ASSERT_TRUE(finished);
  EXPECT_TRUE(powertest::LogHolds("CNV3318Power::Panic !!!\n"));
  EXPECT_NE(0, result);
  EXPECT_FALSE(plat::fs::is_mounted("/romfs"));
  EXPECT_FALSE(plat::fs::is_mounted("/yaffs"));
}

}  // namespace
