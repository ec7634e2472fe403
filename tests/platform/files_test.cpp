// tests/platform/files_test.cpp - the flash file systems hosted in an
// instance directory: path resolution and confinement, mounts, the read-only
// ROMFS, the partition's size and free space, injected write faults seen
// through stdio, directory listing and directory calls, and writers racing
// for the last free bytes.
//
// Every test runs on a fresh instance made with mkdtemp, holding a sibling
// directory "outside" that no firmware path may reach; TearDown unmounts
// (which fails while a descriptor leaked) and removes the whole tree.

#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ParamNames.h"

namespace {

namespace fs = plat::fs;
namespace hostfs = std::filesystem;

// The fixture the other fixtures in this test program build on. It works on two levels: the fs
// calls under test see firmware paths such as /yaffs/user/a.txt, while the host helpers reach the
// same files directly through the instance directory. A test can therefore prepare a tree without
// going through the code it checks, and can read back what really landed on the disk. Both file
// systems are mounted when a test body starts.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the trailing X characters, so this has to be a
    // writable array and not a pointer to a literal.
    char pattern[] = "/tmp/nv-files-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(pattern));
    m_top = pattern;
    m_instance = m_top + "/instance";
    hostfs::create_directories(m_top + "/outside");
    // The host path runs through "instance/..", which resolves only when the instance directory
    // exists. create_directories inside write_host makes it, so the instance is already there when
    // set_instance is called.
    write_host("../outside/secret", "secret");
    ASSERT_TRUE(fs::set_instance(m_instance));
    // Device, mount point and type have to match as a set; MountTable lists the combinations that
    // are refused and their errors.
    ASSERT_EQ(0, fs::mount("0x00080000", "/romfs", "romfs"));
    ASSERT_EQ(0, fs::mount("onboard/0", "/yaffs", "yaffs"));
  }

  void TearDown() override {
    // A descriptor left open keeps its file system busy: nothing may leak.
    for (const char* point : {"/romfs", "/yaffs"}) {
      // Some tests unmount a file system themselves, and a second umount fails with EINVAL, so the
      // state is asked first.
      if (fs::is_mounted(point)) {
        EXPECT_EQ(0, fs::umount(point)) << point << ": " << std::strerror(errno);
      }
    }
    // A fault injected without a count stays armed until it is cleared, and it is not a member of
    // the fixture, so it has to be dropped here explicitly.
    fs::clear_faults();
    // The overload taking an error_code reports a failed removal instead of throwing, so a cleanup
    // problem does not turn into a test failure.
    std::error_code ignored;
    hostfs::remove_all(m_top, ignored);
  }

  // Host file relative to the instance directory, with its parents.
  void write_host(const std::string& relative, const std::string& content) {
    // The argument must not start with a slash: operator/ drops the left side when the right side
    // is absolute, and the file would land outside the temporary tree.
    const hostfs::path path = hostfs::path(m_instance) / relative;
    hostfs::create_directories(path.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the content is
    // on disk when the helper returns. An existing file is replaced. The bytes bypass the
    // partition's limit and the injected faults, which is how a test can overfill a partition.
    std::ofstream(path, std::ios::binary) << content;
  }

  // Returns the whole file byte for byte. A missing file and an empty one both give "", so an
  // expected "" means only that no bytes are there.
  std::string read_host(const std::string& relative) {
    std::ifstream in(hostfs::path(m_instance) / relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The names below "outside": it must hold only the untouched "secret".
  void expect_outside_untouched() {
    // The iteration order of the host directory is unspecified, which does not matter here because
    // a single name is expected. Any file created, renamed or linked into the directory shows up
    // as an extra element.
    std::vector<std::string> names;
    for (const auto& entry : hostfs::directory_iterator(m_top + "/outside")) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(std::vector<std::string>{"secret"}, names);
    EXPECT_EQ("secret", read_host("../outside/secret"));
  }

  // Uses EXPECT and not ASSERT because a gtest ASSERT cannot return from a function with a result.
  // When statfs fails, the failure is recorded and the returned figure is not meaningful.
  uint64_t free_bytes(const char* path = "/yaffs") {
    uint64_t total = 0;
    uint64_t free = 0;
    EXPECT_EQ(0, fs::statfs(path, &total, &free)) << std::strerror(errno);
    return free;
  }

  // Root of the temporary tree, the parent of both the instance and "outside". TearDown removes
  // everything below it.
  std::string m_top;
  // Host directory that stands for the board: /yaffs maps to its "yaffs" subdirectory and /romfs
  // to its "romfs".
  std::string m_instance;
};

// Expect a failed call (-1) with the given errno.
#define EXPECT_FAILS_WITH(call, err)                                  \
  do {                                                                \
    errno = 0;                                                        \
    EXPECT_EQ(-1, (call));                                            \
    EXPECT_EQ((err), errno) << #call << ": " << std::strerror(errno); \
  } while (0)

// ------------------------------------------------------------ resolution --

// A tree with links that try to lead out of the partition.
class ResolutionTest : public FilesTest {
 protected:
  // The base SetUp has to run first, because it fills in m_top and m_instance and creates the
  // directories the links point to.
  void SetUp() override {
    FilesTest::SetUp();
    write_host("yaffs/user/a.txt", "alpha");
    write_host("romfs/factory.xml", "<xml/>");
    hostfs::create_directories(m_instance + "/yaffs/settings");
    // An absolute link in the middle of a path: a host call that followed /yaffs/out/secret would
    // open the real secret.
    hostfs::create_directory_symlink(m_top + "/outside", m_instance + "/yaffs/out");
    // A relative target is resolved from the directory holding the link, instance/yaffs/user.
    // Three steps up pass yaffs and instance and arrive at m_top, so this also ends in "outside".
    hostfs::create_directory_symlink("../../../outside", m_instance + "/yaffs/user/up");
    // This link stays within the partition. It shows that links are refused for being links and
    // not for where they lead.
    hostfs::create_directory_symlink("user", m_instance + "/yaffs/inner");
    // Here the link is the last component, so a walk that checks only the parent directories would
    // miss it.
    hostfs::create_symlink("a.txt", m_instance + "/yaffs/user/alias.txt");
  }
};

struct sResolveCase {
  const char* path;
  const char* host;  // below the instance directory
};

// gtest prints a parameter through this operator; without it a failure would show the raw bytes of
// the struct.
std::ostream& operator<<(std::ostream& out, const sResolveCase& c) { return out << c.path; }

// Joining the fixture with WithParamInterface lets a table test reuse the tree built by SetUp.
// gtest makes a new fixture object for each parameter, so no case sees the changes of another.
class ResolvesInside : public ResolutionTest, public ::testing::WithParamInterface<sResolveCase> {};

// resolve has to give one normal form: "/yaffs//user/./a.txt" and "/yaffs/user/a.txt" both become
// instance/yaffs/user/a.txt, and "/yaffs/" loses its trailing slash. The comparison is on the
// exact text, so an equivalent spelling of the host path would fail.
TEST_P(ResolvesInside, MapsToTheInstance) {
  std::string host;
  ASSERT_EQ(0, fs::resolve(GetParam().path, host)) << std::strerror(errno);
  EXPECT_EQ(m_instance + "/" + GetParam().host, host);
}

// The new.txt case has no file behind it: a last component that does not exist still resolves,
// because a creating call needs the host path before the file exists.
INSTANTIATE_TEST_SUITE_P(
    Paths, ResolvesInside,
    ::testing::Values(sResolveCase{"/yaffs/user/a.txt", "yaffs/user/a.txt"},
                      sResolveCase{"/yaffs//user/./a.txt", "yaffs/user/a.txt"},
                      sResolveCase{"/./yaffs/user", "yaffs/user"},
                      sResolveCase{"/yaffs/user/new.txt", "yaffs/user/new.txt"},
                      sResolveCase{"/yaffs", "yaffs"}, sResolveCase{"/yaffs/", "yaffs"},
                      sResolveCase{"/romfs/factory.xml", "romfs/factory.xml"}),
    nvtest::ByIndexAndPrintout{});

// The path is a std::string and not a pointer, as in the other tables, because two cases build
// theirs at run time from repeated characters.
struct sRefusedCase {
  std::string path;
  int error;
};

std::ostream& operator<<(std::ostream& out, const sRefusedCase& c) {
  // Long paths are cut to 60 characters, so the case with 256 times 'n' prints as "/yaffs/" and 53
  // of them.
  return out << '"' << c.path.substr(0, 60) << "\" -> " << std::strerror(c.error);
}

// Every entry point refuses the path the same way and changes nothing,
// inside or outside: an entry point that skipped the walk would escape.
class RefusedEverywhere : public ResolutionTest,
                          public ::testing::WithParamInterface<sRefusedCase> {};

// One refused path goes through the calls one after another on the same tree. A call that wrongly
// succeeded could change what the later ones see, so the first failure reported is the one to look
// at.
TEST_P(RefusedEverywhere, ByEveryCall) {
  const char* path = GetParam().path.c_str();
  const int error = GetParam().error;
  std::string host;
  fs::FileStat st;
  std::vector<fs::DirEntry> entries;
  uint64_t total = 0;
  uint64_t free = 0;

  EXPECT_FAILS_WITH(fs::resolve(path, host), error);
  EXPECT_FAILS_WITH(fs::open(path, fs::kRead), error);
  // These flags would create or empty the target, so a refusal that came only after the host open
  // would already have done damage.
  EXPECT_FAILS_WITH(fs::open(path, fs::kWrite | fs::kCreate | fs::kTruncate), error);
  // fopen reports failure with a null pointer and not with -1, so errno is cleared and checked by
  // hand instead of through the macro.
  errno = 0;
  EXPECT_EQ(nullptr, fs::fopen(path, "a"));
  EXPECT_EQ(error, errno);
  EXPECT_FAILS_WITH(fs::stat(path, &st), error);
  EXPECT_FAILS_WITH(fs::mkdir(path), error);
  EXPECT_FAILS_WITH(fs::rmdir(path), error);
  EXPECT_FAILS_WITH(fs::unlink(path), error);
  // The refused path is the source here and the destination in the next call. The other side is a
  // good path in both, so the error can come only from the path under test.
  EXPECT_FAILS_WITH(fs::rename(path, "/yaffs/moved"), error);
  EXPECT_FAILS_WITH(fs::rename("/yaffs/user/a.txt", path), error);
  EXPECT_FAILS_WITH(fs::list_directory(path, &entries), error);
  EXPECT_FAILS_WITH(fs::statfs(path, &total, &free), error);

  // An error code alone does not prove that nothing happened. The host side is read back to show
  // that the secret, the ordinary file and the rename target are as before.
  expect_outside_untouched();
  EXPECT_EQ("alpha", read_host("yaffs/user/a.txt"));
  EXPECT_FALSE(hostfs::exists(m_instance + "/yaffs/moved"));
}

// A ".." component is refused even when the result would be harmless: "/romfs/../yaffs/user/a.txt"
// names an existing file on a mounted file system and still gives EACCES.
INSTANTIATE_TEST_SUITE_P(
    Escapes, RefusedEverywhere,
    ::testing::Values(sRefusedCase{"/yaffs/../../outside/secret", EACCES},
                      sRefusedCase{"/yaffs/user/../../../outside/secret", EACCES},
                      sRefusedCase{"/romfs/../yaffs/user/a.txt", EACCES},
                      sRefusedCase{"/yaffs/out/secret", EACCES},  // link to outside
                      sRefusedCase{"/yaffs/out", EACCES},
                      sRefusedCase{"/yaffs/user/up/secret", EACCES},  // relative link
                      sRefusedCase{"/yaffs/inner/a.txt", EACCES},     // link inside, still refused
                      sRefusedCase{"/yaffs/user/alias.txt", EACCES}),
    nvtest::ByPrintout{});

// A mount point has to match as a whole component, so "/yaffsx/user" is not taken for something
// below /yaffs. The first long path has a single 256-byte name. The second is only slashes after
// "/yaffs" and would shrink to the mount point, so its refusal shows that the length is measured
// on the path as it was passed.
INSTANTIATE_TEST_SUITE_P(
    NotThere, RefusedEverywhere,
    ::testing::Values(sRefusedCase{"/etc/passwd", ENOENT}, sRefusedCase{"/", ENOENT},
                      sRefusedCase{"//", ENOENT}, sRefusedCase{"", ENOENT},
                      sRefusedCase{"yaffs/user/a.txt", ENOENT},  // relative
                      sRefusedCase{"/yaffsx/user", ENOENT},
                      sRefusedCase{"/yaffs/missing/x", ENOENT},
                      sRefusedCase{"/yaffs/user/a.txt/x", ENOTDIR},
                      sRefusedCase{"/yaffs/" + std::string(256, 'n'), ENAMETOOLONG},
                      sRefusedCase{"/yaffs" + std::string(fs::kMaxPathBytes, '/'), ENAMETOOLONG}),
    nvtest::ByIndexAndPrintout{});

// Unmounting hides the files and does not touch them. While it lasts, paths below /yaffs fail with
// ENOENT although the host directory is still there.
TEST_F(ResolutionTest, UnmountedFileSystemIsUnreachableUntilMountedAgain) {
  ASSERT_EQ(0, fs::umount("/yaffs"));
  std::string host;
  fs::FileStat st;
  EXPECT_FAILS_WITH(fs::resolve("/yaffs/user/a.txt", host), ENOENT);
  EXPECT_FAILS_WITH(fs::open("/yaffs/user/a.txt", fs::kRead), ENOENT);
  EXPECT_FAILS_WITH(fs::open("/yaffs/user/b.txt", fs::kWrite | fs::kCreate), ENOENT);
  EXPECT_FAILS_WITH(fs::stat("/yaffs", &st), ENOENT);
  EXPECT_FAILS_WITH(fs::mkdir("/yaffs/new"), ENOENT);
  // A creating open on an unmounted file system must not leave a file in the host directory, where
  // it would appear after the next mount.
  EXPECT_FALSE(hostfs::exists(m_instance + "/yaffs/user/b.txt"));
  EXPECT_EQ(0, fs::stat("/romfs/factory.xml", &st));  // the other one stays

  ASSERT_EQ(0, fs::mount("onboard/0", "/yaffs", "yaffs"));
  ASSERT_EQ(0, fs::stat("/yaffs/user/a.txt", &st));
  // The five bytes of "alpha", written before the unmount, are there again after the mount.
  EXPECT_EQ(5u, st.size);
}

// A FIFO placed in the tree must be refused, not waited on for a writer.
TEST_F(FilesTest, SpecialFileIsRefusedWithoutBlocking) {
  const std::string fifo = m_instance + "/yaffs/pipe";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  // The result travels as a pair because errno belongs to the thread that made the call; the main
  // thread would read its own value.
  std::promise<std::pair<int, int>> result;
  std::thread opener([&] {
    const int fd = fs::open("/yaffs/pipe", fs::kRead);
    // errno is stored before the close below, which could overwrite it.
    result.set_value({fd, errno});
    if (fd >= 0) fs::close(fd);
  });
  auto outcome = result.get_future();
  // The wait is bounded so that an open which blocks is reported as a failure and does not hang
  // the whole run.
  if (outcome.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "open blocked on a FIFO";
    // A reader blocked on a FIFO returns as soon as a writer opens it. Without this the join below
    // would wait forever.
    const int writer = ::open(fifo.c_str(), O_WRONLY);  // release the blocked reader
    if (writer >= 0) ::close(writer);
  }
  opener.join();
  const auto [fd, error] = outcome.get();
  EXPECT_EQ(-1, fd);
  EXPECT_EQ(EACCES, error);
}

// A hard link placed in the partition from outside shares its file with
// the host: like a symbolic link it is not part of the file system, so no
// call reads, appends to, truncates or lists the file behind it.
TEST_F(ResolutionTest, HardLinkFromOutsideIsRefused) {
  // Both names are below m_top and so normally on one host file system, as a hard link requires.
  // The link looks like a regular file, so a check of the file type alone would let it through.
  ASSERT_EQ(0,
            ::link((m_top + "/outside/secret").c_str(), (m_instance + "/yaffs/user/hard").c_str()));
  const char* path = "/yaffs/user/hard";
  EXPECT_FAILS_WITH(fs::open(path, fs::kRead), EACCES);
  EXPECT_FAILS_WITH(fs::open(path, fs::kWrite | fs::kAppend), EACCES);
  // A truncating open empties the file at once on the host. The refusal therefore has to come
  // before any truncation, and the check of "outside" at the end would show otherwise.
  EXPECT_FAILS_WITH(fs::open(path, fs::kWrite | fs::kTruncate), EACCES);
  EXPECT_FAILS_WITH(fs::open(path, fs::kRead | fs::kWrite | fs::kCreate), EACCES);
  for (const char* mode : {"r", "a", "w", "r+"}) {
    SCOPED_TRACE(mode);
    errno = 0;
    EXPECT_EQ(nullptr, fs::fopen(path, mode));
    EXPECT_EQ(EACCES, errno);
  }
  fs::FileStat st;
  EXPECT_FAILS_WITH(fs::stat(path, &st), EACCES);
  // The hard link is refused as a rename destination too, so it is not replaced by a.txt, whose
  // content is checked below.
  EXPECT_FAILS_WITH(fs::rename("/yaffs/user/a.txt", path), EACCES);
  std::vector<fs::DirEntry> entries;
  ASSERT_EQ(0, fs::list_directory("/yaffs/user", &entries));
  // The listing itself succeeds and simply leaves the link out.
  for (const fs::DirEntry& entry : entries) EXPECT_NE("hard", entry.name);

  expect_outside_untouched();
  EXPECT_EQ("alpha", read_host("yaffs/user/a.txt"));
}

// ---------------------------------------------------------------- mounts --

struct sMountCase {
  const char* device;
  const char* point;
  const char* type;
  int error;  // 0: mounts
};

std::ostream& operator<<(std::ostream& out, const sMountCase& c) {
  return out << c.device << " " << c.point << " " << c.type;
}

// Each case tries one mount on a board with nothing mounted.
class MountTable : public FilesTest, public ::testing::WithParamInterface<sMountCase> {};

TEST_P(MountTable, MountsOnlyWhatTheBoardHas) {
  // SetUp has mounted both file systems. They are taken down first, since otherwise a correct
  // mount would answer EBUSY.
  ASSERT_EQ(0, fs::umount("/romfs"));
  ASSERT_EQ(0, fs::umount("/yaffs"));
  const sMountCase& c = GetParam();
  errno = 0;
  const int rc = fs::mount(c.device, c.point, c.type);
  if (c.error == 0) {
    EXPECT_EQ(0, rc) << std::strerror(errno);
    EXPECT_TRUE(fs::is_mounted(c.point));
    // Repeating an accepted mount is an error and not a silent success.
    EXPECT_FAILS_WITH(fs::mount(c.device, c.point, c.type), EBUSY);
  } else {
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(c.error, errno) << std::strerror(errno);
    // A refused mount must leave no trace on either point, including the one it did not name.
    EXPECT_FALSE(fs::is_mounted("/romfs"));
    EXPECT_FALSE(fs::is_mounted("/yaffs"));
  }
}

// An unknown device or mount point gives ENOENT, while a known pair with the wrong type gives
// ENODEV. Mount points are compared exactly: "/yaffs/" is refused here, although the same spelling
// is accepted as a path once the file system is mounted.
INSTANTIATE_TEST_SUITE_P(Mounts, MountTable,
                         ::testing::Values(sMountCase{"0x00080000", "/romfs", "romfs", 0},
                                           sMountCase{"onboard/0", "/yaffs", "yaffs", 0},
                                           sMountCase{"onboard/1", "/yaffs", "yaffs", ENOENT},
                                           sMountCase{"onboard", "/yaffs", "yaffs", ENOENT},
                                           sMountCase{"onboard/0", "/yaffs", "romfs", ENODEV},
                                           sMountCase{"0x00080000", "/romfs", "yaffs", ENODEV},
                                           sMountCase{"onboard/0", "/flash", "yaffs", ENOENT},
                                           sMountCase{"onboard/0", "/yaffs/", "yaffs", ENOENT}),
                         nvtest::ByIndexAndPrintout{});

// An open descriptor blocks only its own file system. The errors tell the cases apart: EBUSY while
// something is open, EINVAL for a known point that is not mounted, ENOENT for a point that does
// not exist.
TEST_F(FilesTest, UnmountRefusesWhileADescriptorIsOpen) {
  const int fd = fs::open("/yaffs/log.txt", fs::kWrite | fs::kCreate);
  ASSERT_GE(fd, 0);
  EXPECT_FAILS_WITH(fs::umount("/yaffs"), EBUSY);
  EXPECT_EQ(0, fs::umount("/romfs"));  // nothing open there
  EXPECT_FAILS_WITH(fs::umount("/romfs"), EINVAL);
  EXPECT_FAILS_WITH(fs::umount("/flash"), ENOENT);
  EXPECT_EQ(0, fs::close(fd));
  EXPECT_EQ(0, fs::umount("/yaffs"));
}

// set_instance is a fresh board: whatever the previous one had open or set is gone.
TEST_F(FilesTest, NewInstanceUnmountsClosesAndResets) {
  // Ten bytes and an open-ended write fault: if either outlived set_instance, the 20-byte write
  // further down would fail.
  fs::set_partition_bytes(10);
  fs::inject_fault(fs::Fault::kWriteError);
  const int fd = fs::open("/yaffs/log.txt", fs::kWrite | fs::kCreate);
  ASSERT_GE(fd, 0);

  // The descriptor is deliberately still open here. Unlike umount, set_instance does not refuse
  // because of it but closes it.
  ASSERT_TRUE(fs::set_instance(m_top + "/second"));
  EXPECT_EQ(m_top + "/second", fs::instance());
  EXPECT_FALSE(fs::is_mounted("/romfs"));
  EXPECT_FALSE(fs::is_mounted("/yaffs"));
  // The old number is no longer valid, even though the caller never closed it.
  EXPECT_FAILS_WITH(fs::write(fd, "x", 1), EBADF);
  EXPECT_TRUE(hostfs::is_directory(m_top + "/second/romfs"));
  EXPECT_TRUE(hostfs::is_directory(m_top + "/second/yaffs"));

  // Mounts do not carry over, so the new instance has to be mounted before its figures can be
  // read.
  ASSERT_EQ(0, fs::mount("onboard/0", "/yaffs", "yaffs"));
  uint64_t total = 0;
  uint64_t free = 0;
  ASSERT_EQ(0, fs::statfs("/yaffs", &total, &free));
  EXPECT_EQ(fs::kDefaultPartitionBytes, total);
  const int fresh = fs::open("/yaffs/log.txt", fs::kWrite | fs::kCreate);
  ASSERT_GE(fresh, 0);
  EXPECT_NE(fd, fresh);  // a stale descriptor must not reach the new file
  EXPECT_EQ(20, fs::write(fresh, "no fault, full size.", 20));
  EXPECT_EQ(0, fs::close(fresh));

  errno = 0;
  // A path that cannot serve as a directory is reported by a false result with errno set; the
  // exact code is left open.
  EXPECT_FALSE(fs::set_instance(m_top + "/outside/secret"));  // a file, not a directory
  EXPECT_NE(0, errno);
}

// After a failed walk the partition is erased and comes up empty; links
// that lead outside are removed, never followed.
TEST_F(FilesTest, EraseEmptiesOnlyTheUnmountedPartition) {
  write_host("yaffs/settings/LastPowerOff.xml", "<settings/>");
  write_host("yaffs/user/DebugLog.txt", "log");
  write_host("romfs/factory.xml", "<xml/>");
  // The erase has to remove this link as an entry. Deleting through it would take the secret
  // along.
  hostfs::create_directory_symlink(m_top + "/outside", m_instance + "/yaffs/out");

  // The partition must be unmounted first, so nothing is erased under a file system in use.
  EXPECT_FAILS_WITH(fs::erase_partition("onboard/0"), EBUSY);
  ASSERT_EQ(0, fs::umount("/yaffs"));
  EXPECT_FAILS_WITH(fs::erase_partition("onboard/1"), ENOENT);
  ASSERT_EQ(0, fs::erase_partition("onboard/0"));
  expect_outside_untouched();
  EXPECT_EQ("<xml/>", read_host("romfs/factory.xml"));

  ASSERT_EQ(0, fs::mount("onboard/0", "/yaffs", "yaffs"));
  // The list starts with a made-up entry, so the check for an empty result also proves that
  // list_directory replaces the content instead of appending to it.
  std::vector<fs::DirEntry> entries{{"stale", false, 1}};
  ASSERT_EQ(0, fs::list_directory("/yaffs", &entries));
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(fs::kDefaultPartitionBytes, free_bytes());
}

// ------------------------------------------------------- read-only ROMFS --

TEST_F(FilesTest, RomfsRefusesEveryChange) {
  write_host("romfs/factory.xml", "<xml/>");
  write_host("romfs/dsp/program.out", "COFF");
  write_host("yaffs/user/a.txt", "a");

  // Wraps calls with different signatures as functions returning 0 or a descriptor on success and
  // -1 on failure, so that one loop can check them all.
  struct sChange {
    const char* what;
    std::function<int()> call;
    int error;
  };
  // The fopen entries turn a null result into -1 to fit the macro. The two mkdir cases on existing
  // directories expect EEXIST: existence is reported ahead of the read-only state. A rename is
  // refused when either side is on the ROMFS, since moving a file out changes it as well.
  const std::vector<sChange> changes = {
      {"open write", [] { return fs::open("/romfs/factory.xml", fs::kWrite); }, EROFS},
      {"open read+write", [] { return fs::open("/romfs/factory.xml", fs::kRead | fs::kWrite); },
       EROFS},
      {"open create", [] { return fs::open("/romfs/new.xml", fs::kWrite | fs::kCreate); }, EROFS},
      {"open truncate", [] { return fs::open("/romfs/factory.xml", fs::kWrite | fs::kTruncate); },
       EROFS},
      {"fopen w", [] { return fs::fopen("/romfs/factory.xml", "w") ? 0 : -1; }, EROFS},
      {"fopen a", [] { return fs::fopen("/romfs/new.xml", "a") ? 0 : -1; }, EROFS},
      {"fopen r+", [] { return fs::fopen("/romfs/factory.xml", "r+") ? 0 : -1; }, EROFS},
      {"mkdir new", [] { return fs::mkdir("/romfs/dir"); }, EROFS},
      {"mkdir existing", [] { return fs::mkdir("/romfs/dsp"); }, EEXIST},
      {"mkdir mount point", [] { return fs::mkdir("/romfs"); }, EEXIST},
      {"unlink", [] { return fs::unlink("/romfs/factory.xml"); }, EROFS},
      {"rmdir", [] { return fs::rmdir("/romfs/dsp"); }, EROFS},
      {"rename inside", [] { return fs::rename("/romfs/factory.xml", "/romfs/f.xml"); }, EROFS},
      {"rename out", [] { return fs::rename("/romfs/factory.xml", "/yaffs/f.xml"); }, EROFS},
      {"rename in", [] { return fs::rename("/yaffs/user/a.txt", "/romfs/a.txt"); }, EROFS},
  };
  for (const sChange& change : changes) {
    SCOPED_TRACE(change.what);
    EXPECT_FAILS_WITH(change.call(), change.error);
  }

  EXPECT_EQ("<xml/>", read_host("romfs/factory.xml"));
  EXPECT_EQ("COFF", read_host("romfs/dsp/program.out"));
  EXPECT_EQ("a", read_host("yaffs/user/a.txt"));
  std::vector<fs::DirEntry> entries;
  ASSERT_EQ(0, fs::list_directory("/romfs", &entries));
  // Exactly factory.xml and dsp: none of the create, mkdir or rename attempts added or removed an
  // entry.
  ASSERT_EQ(2u, entries.size());

  // Reading is what the ROMFS is for.
  FILE* in = fs::fopen("/romfs/factory.xml", "rb");
  ASSERT_NE(nullptr, in);
  // Zero-filled and larger than the six bytes read, so the text is terminated for the string
  // comparison.
  char text[16] = {};
  EXPECT_EQ(6u, std::fread(text, 1, sizeof text, in));
  EXPECT_STREQ("<xml/>", text);
  EXPECT_EQ(0, std::fclose(in));
}

// ------------------------------------------------------------- partition --

TEST_F(FilesTest, WriteThatDoesNotFitIsRefusedWhole) {
  // With a limit of 1000 bytes the steps are: 600 fit and leave 400, 401 are refused, 400 fit and
  // leave 0, and then even one byte is refused. A write lands completely or not at all; there is
  // no short count at the limit.
  fs::set_partition_bytes(1000);
  EXPECT_EQ(1000u, free_bytes());
  const std::string block(1000, 'x');

  const int fd = fs::open("/yaffs/a.bin", fs::kWrite | fs::kCreate);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(600, fs::write(fd, block.data(), 600));
  EXPECT_EQ(400u, free_bytes());
  EXPECT_FAILS_WITH(fs::write(fd, block.data(), 401), ENOSPC);
  fs::FileStat st;
  ASSERT_EQ(0, fs::stat("/yaffs/a.bin", &st));
  EXPECT_EQ(600u, st.size);  // nothing of the refused write landed
  EXPECT_EQ(400, fs::write(fd, block.data(), 400));
  EXPECT_EQ(0u, free_bytes());
  EXPECT_FAILS_WITH(fs::write(fd, block.data(), 1), ENOSPC);

  // Overwriting in place needs no new space, even on a full partition.
  EXPECT_EQ(0, fs::seek(fd, 0, fs::Whence::kSet));
  // The file already spans bytes 0 to 999, so this write makes it grow by nothing and passes with
  // zero bytes free.
  EXPECT_EQ(1000, fs::write(fd, block.data(), 1000));
  EXPECT_EQ(0, fs::close(fd));

  ASSERT_EQ(0, fs::unlink("/yaffs/a.bin"));
  // Space is returned by unlink, after the last descriptor was closed.
  EXPECT_EQ(1000u, free_bytes());
}

// Growth is counted from where the bytes land: the end for an appending
// descriptor, past a hole for a seek beyond the end.
TEST_F(FilesTest, GrowthCountsAppendPositionAndHoles) {
  fs::set_partition_bytes(1000);
  const std::string block(1000, 'y');
  // Bytes placed from the host count like any others and leave 400 free.
  write_host("yaffs/log.txt", std::string(600, 'l'));

  const int append = fs::open("/yaffs/log.txt", fs::kRead | fs::kWrite | fs::kAppend);
  ASSERT_GE(append, 0);
  // The seek succeeds but does not move where an appending write lands. Were growth counted from
  // offset 0, the 401 bytes would seem to fit inside the existing 600; counted from the end they
  // reach 1001 and are refused.
  EXPECT_EQ(0, fs::seek(append, 0, fs::Whence::kSet));
  EXPECT_FAILS_WITH(fs::write(append, block.data(), 401), ENOSPC);
  EXPECT_EQ(100, fs::write(append, block.data(), 100));
  EXPECT_EQ(0, fs::close(append));
  EXPECT_EQ(std::string(600, 'l') + std::string(100, 'y'), read_host("yaffs/log.txt"));

  const int sparse = fs::open("/yaffs/sparse.bin", fs::kWrite | fs::kCreate);
  ASSERT_GE(sparse, 0);
  // After the append 300 bytes are free. The file size is what counts: 250 + 51 = 301 does not
  // fit, while 250 + 50 = 300 fits exactly, so the hole is charged as if it had been written.
  EXPECT_EQ(250, fs::seek(sparse, 250, fs::Whence::kSet));
  EXPECT_FAILS_WITH(fs::write(sparse, block.data(), 51), ENOSPC);
  EXPECT_EQ(50, fs::write(sparse, block.data(), 50));
  EXPECT_EQ(0, fs::close(sparse));
  EXPECT_EQ(0u, free_bytes());
}

// Used space is the sum of the sizes of the regular files. Here that is 1234 + 100 = 1334; the
// directories and the symbolic link add nothing.
TEST_F(FilesTest, FreeSpaceFigures) {
  write_host("yaffs/settings/LastPowerOff.xml", std::string(1234, 's'));
  write_host("yaffs/user/a.bin", std::string(100, 'a'));
  hostfs::create_directories(m_instance + "/yaffs/settings/units_parms");
  write_host("romfs/factory.xml", std::string(123, 'f'));
  write_host("romfs/sub/help.dat", std::string(77, 'h'));
  hostfs::create_symlink(m_top + "/outside/secret", m_instance + "/yaffs/link");

  uint64_t total = 0;
  uint64_t free = 0;
  // The path may be any existing one on the file system. The figures describe the whole partition
  // and not just that subdirectory.
  ASSERT_EQ(0, fs::statfs("/yaffs/settings", &total, &free));
  EXPECT_EQ(fs::kDefaultPartitionBytes, total);
  EXPECT_EQ(fs::kDefaultPartitionBytes - 1334, free);  // the link's target is not ours

  ASSERT_EQ(0, fs::statfs("/romfs", &total, &free));
  // The ROMFS is exactly as large as its content, 123 + 77 = 200 bytes, and therefore full at all
  // times.
  EXPECT_EQ(200u, total);
  EXPECT_EQ(0u, free);

  // A partition set smaller than its content has no free space, not a wrapped figure.
  fs::set_partition_bytes(1000);
  // The content is still 1334 bytes with a limit of 1000. An unsigned 1000 - 1334 would wrap to a
  // huge number, so the free figure has to stop at 0.
  ASSERT_EQ(0, fs::statfs("/yaffs", &total, &free));
  EXPECT_EQ(1000u, total);
  EXPECT_EQ(0u, free);
  // Opening for append needs no space and works on an overfull partition; only the growth is
  // refused.
  const int fd = fs::open("/yaffs/user/a.bin", fs::kWrite | fs::kAppend);
  ASSERT_GE(fd, 0);
  EXPECT_FAILS_WITH(fs::write(fd, "x", 1), ENOSPC);
  EXPECT_EQ(0, fs::close(fd));
  EXPECT_FAILS_WITH(fs::statfs("/yaffs/missing", &total, &free), ENOENT);
}

// ----------------------------------------------------------- path bounds --

// A path of kMaxPathBytes bytes and kMaxPathDepth levels below the mount
// point can be made, not one byte or level more; a directory cannot be
// moved to where an entry inside it would pass either bound.
TEST_F(FilesTest, PathBoundsHoldForCreationAndRenames) {
  // Each turn of the loop adds one level, so this ends as the mount point followed by
  // kMaxPathDepth times "/d". The mount point itself is not counted as a level.
  std::string deepest = "/yaffs";
  for (size_t level = 0; level < fs::kMaxPathDepth; ++level) {
    deepest += "/d";
    ASSERT_EQ(0, fs::mkdir(deepest.c_str())) << deepest << ": " << std::strerror(errno);
  }
  EXPECT_FAILS_WITH(fs::mkdir((deepest + "/d").c_str()), ENAMETOOLONG);
  EXPECT_FAILS_WITH(fs::open((deepest + "/f").c_str(), fs::kWrite | fs::kCreate), ENAMETOOLONG);

  // "/yaffs/" takes 7 bytes, so the whole path is exactly kMaxPathBytes long, and one more 'n' has
  // to fail.
  const std::string longest = "/yaffs/" + std::string(fs::kMaxPathBytes - 7, 'n');
  const int fd = fs::open(longest.c_str(), fs::kWrite | fs::kCreate);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(0, fs::close(fd));
  EXPECT_FAILS_WITH(fs::open((longest + "n").c_str(), fs::kWrite | fs::kCreate), ENAMETOOLONG);
  EXPECT_FAILS_WITH(fs::mkdir((longest + "n").c_str()), ENAMETOOLONG);

  // Length: "/yaffs/s/<100>" moved below a 150-byte name would be 258 bytes.
  ASSERT_EQ(0, fs::mkdir("/yaffs/s"));
  ASSERT_EQ(0, fs::mkdir(("/yaffs/s/" + std::string(100, 'i')).c_str()));
  // The new name of the directory alone is only 157 bytes. What breaks the bound is the entry
  // inside it: 7 + 150 + 1 + 100 = 258. With 140 bytes the sum is 248 and the move is allowed.
  EXPECT_FAILS_WITH(fs::rename("/yaffs/s", ("/yaffs/" + std::string(150, 'm')).c_str()),
                    ENAMETOOLONG);
  EXPECT_EQ(0, fs::rename("/yaffs/s", ("/yaffs/" + std::string(140, 'm')).c_str()))
      << std::strerror(errno);

  // Depth: "t/u" moved to the deepest level would put "u" one level too deep.
  ASSERT_EQ(0, fs::mkdir("/yaffs/t"));
  ASSERT_EQ(0, fs::mkdir("/yaffs/t/u"));
  // Cutting off the last "/d" gives the directory one level above the deepest.
  const std::string above = deepest.substr(0, deepest.size() - 2);
  // This target is already one level too deep for "t" itself. In the next call "t" would sit on
  // the last permitted level and only its child "u" would pass it, so that refusal depends on
  // looking inside the directory being moved.
  EXPECT_FAILS_WITH(fs::rename("/yaffs/t", (deepest + "/t").c_str()), ENAMETOOLONG);
  EXPECT_FAILS_WITH(fs::rename("/yaffs/t", (above + "/t").c_str()), ENAMETOOLONG);
  // One level higher, "t" takes the last level but one and "u" the last, which is allowed.
  EXPECT_EQ(0, fs::rename("/yaffs/t", (above.substr(0, above.size() - 2) + "/t").c_str()))
      << std::strerror(errno);
}

// A descriptor kept open while its directory is moved deeper round after
// round: the moves stop at the bounds, and the file's bytes count wherever
// it is, so the partition's size holds.
TEST_F(FilesTest, MovingAnOpenFileDeeperNeverPassesTheSizeLimit) {
  constexpr uint64_t kPartition = 65536;
  fs::set_partition_bytes(kPartition);
  ASSERT_EQ(0, fs::mkdir("/yaffs/t"));
  const int fd = fs::open("/yaffs/t/f", fs::kWrite | fs::kCreate);
  ASSERT_GE(fd, 0);
  const std::string name(200, 'n');
  int refused = 0;
  for (int round = 0; round < 40; ++round) {  // 40 rounds: far past the host's PATH_MAX
    // Each round wraps the moving directory in two new levels: /yaffs/t goes below /yaffs/w/<200
    // bytes>, and then "w" takes the old name "t". The next round thus starts from the same path
    // with a deeper tree, each time 203 bytes longer for the open file.
    ASSERT_EQ(0, fs::mkdir("/yaffs/w"));
    ASSERT_EQ(0, fs::mkdir(("/yaffs/w/" + name).c_str()));
    // In the first round the file's path would be 213 bytes, which fits. In the second it would be
    // 416, so this rename is refused and the loop ends there.
    if (fs::rename("/yaffs/t", ("/yaffs/w/" + name + "/t").c_str()) != 0) {
      refused = errno;
      break;
    }
    ASSERT_EQ(0, fs::rename("/yaffs/w", "/yaffs/t")) << std::strerror(errno);
  }
  EXPECT_EQ(ENAMETOOLONG, refused) << std::strerror(refused);

  const std::string block(4096, 'b');
  uint64_t written = 0;
  long n = 0;
  // The upper limit of four partitions only ends the loop if the size limit fails to hold.
  // Normally 16 blocks of 4096 bytes fill the 65536 and the seventeenth write returns -1.
  while (written <= 4 * kPartition &&
         (n = fs::write(fd, block.data(), block.size())) == static_cast<long>(block.size())) {
    written += block.size();
  }
  EXPECT_EQ(-1, n);
  EXPECT_EQ(ENOSPC, errno) << std::strerror(errno);
  EXPECT_EQ(kPartition, written);
  // The descriptor was opened under a path that no longer leads to the file. A count that went by
  // that old path would miss these bytes and show free space.
  EXPECT_EQ(0u, free_bytes());
  EXPECT_EQ(0, fs::close(fd));
}

// A tree nested past the host's own path limit (PATH_MAX), placed from
// outside: only a walk relative to each directory reaches it, and its
// bytes still count.
TEST_F(FilesTest, TreeDeeperThanTheHostPathLimitIsCounted) {
  constexpr uint64_t kPartition = 65536;
  constexpr size_t kDeepBytes = 40000;
  fs::set_partition_bytes(kPartition);
  // The tree is built with host calls, each relative to the directory just made. A single path to
  // the bottom would be about 6000 bytes long, which the host refuses with ENAMETOOLONG.
  int dir = ::open((m_instance + "/yaffs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  const std::string name(200, 'd');
  for (int level = 0; level < 30; ++level) {  // 30 x 201 bytes: past PATH_MAX
    ASSERT_EQ(0, ::mkdirat(dir, name.c_str(), 0700));
    const int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    // Only the newest directory stays open, so the depth costs no descriptors.
    dir = next;
    ASSERT_GE(dir, 0);
  }
  const int file = ::openat(dir, "data", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ::close(dir);
  ASSERT_GE(file, 0);
  const std::string deep(kDeepBytes, 'x');
  const ssize_t put = ::write(file, deep.data(), deep.size());
  ::close(file);
  // A short write would make the expected figures below wrong, so the setup stops here if not
  // everything was written.
  ASSERT_EQ(static_cast<ssize_t>(kDeepBytes), put);

  EXPECT_EQ(kPartition - kDeepBytes, free_bytes());
  const int fd = fs::open("/yaffs/top.bin", fs::kWrite | fs::kCreate);
  ASSERT_GE(fd, 0);
  // 65536 - 40000 = 25536 bytes are free. The block is one byte longer, so it is refused as a
  // whole, and one byte less then fills the partition exactly.
  const std::string block(kPartition - kDeepBytes + 1, 'b');
  EXPECT_FAILS_WITH(fs::write(fd, block.data(), block.size()), ENOSPC);
  EXPECT_EQ(static_cast<long>(block.size() - 1), fs::write(fd, block.data(), block.size() - 1));
  EXPECT_EQ(0, fs::close(fd));
  EXPECT_EQ(0u, free_bytes());
}

// --------------------------------------------------- faults through stdio --

enum class FullBy { kInjectedFull, kInjectedError, kSmallPartition };

// Pairs a reason for a write to fail with the errno the caller of the stream must see. A real lack
// of space and an injected one have to look the same.
struct sStreamFaultCase {
  FullBy cause;
  int error;
};

std::ostream& operator<<(std::ostream& out, const sStreamFaultCase& c) {
  // Indexed by the value of FullBy, so the order has to follow the enum.
  static const char* const kCauses[] = {"injected full", "injected error", "small partition"};
  return out << kCauses[static_cast<int>(c.cause)] << " -> " << std::strerror(c.error);
}

class StreamFaultTable : public FilesTest, public ::testing::WithParamInterface<sStreamFaultCase> {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    ASSERT_EQ(0, fs::mkdir("/yaffs/user"));
  }

  // Called at the start of a test body and not from SetUp, where it would be less visible. Opening
  // a new file afterwards still succeeds, because creating it writes no bytes.
  void arm() {
    switch (GetParam().cause) {
      case FullBy::kInjectedFull:
        fs::inject_fault(fs::Fault::kPartitionFull);
        break;
      case FullBy::kInjectedError:
        fs::inject_fault(fs::Fault::kWriteError);
        break;
      case FullBy::kSmallPartition:
        // Four bytes are too few for either text used below, 11 bytes in one test and 6 in the
        // other, so the first flush is refused whole.
        fs::set_partition_bytes(4);
        break;
    }
  }
};

// The settings writer prints into a buffered stream: the refusal must come
// back from fclose, with errno for its "%s: %s" line.
TEST_P(StreamFaultTable, BufferedTextFailsAtClose) {
  arm();
  FILE* out = fs::fopen("/yaffs/user/DebugLog.txt", "w");
  ASSERT_NE(nullptr, out);
  // The 11 characters fit the stream's buffer, so fprintf reports success before anything reaches
  // the partition.
  EXPECT_EQ(11, std::fprintf(out, "%s", "panic text\n"));
  errno = 0;
  EXPECT_EQ(EOF, std::fclose(out));
  EXPECT_EQ(GetParam().error, errno) << std::strerror(errno);
  EXPECT_EQ("", read_host("yaffs/user/DebugLog.txt"));
}

TEST_P(StreamFaultTable, FlushAndLargeWriteReportTheFault) {
  arm();
  FILE* out = fs::fopen("/yaffs/user/data.bin", "wb");
  ASSERT_NE(nullptr, out);
  // The result only has to be non-negative: as above, the text is merely buffered and the fault
  // has not been met yet.
  EXPECT_GT(std::fputs("header", out), EOF);
  errno = 0;
  EXPECT_EQ(EOF, std::fflush(out));
  EXPECT_EQ(GetParam().error, errno);

  // Three times BUFSIZ is more than the stream can hold back, so fwrite has to pass data on, meets
  // the fault and returns a short count.
  const std::vector<char> block(3 * BUFSIZ, 'd');
  EXPECT_LT(std::fwrite(block.data(), 1, block.size(), out), block.size());
  EXPECT_NE(0, std::ferror(out));
  // The result is ignored because the stream has already failed and its error was checked above.
  // The call only releases the stream and its descriptor, without which the unmount in TearDown
  // would fail.
  std::fclose(out);
  EXPECT_EQ("", read_host("yaffs/user/data.bin"));
}

INSTANTIATE_TEST_SUITE_P(Causes, StreamFaultTable,
                         ::testing::Values(sStreamFaultCase{FullBy::kInjectedFull, ENOSPC},
                                           sStreamFaultCase{FullBy::kInjectedError, EIO},
                                           sStreamFaultCase{FullBy::kSmallPartition, ENOSPC}),
                         nvtest::ByPrintout{});

TEST_F(FilesTest, CountedFaultHitsOnlyTheNextWritesToThePartition) {
  write_host("romfs/factory.xml", "<xml/>");
  // With a count of 2, the writes of "1" and "2" fail and those of "3" and "4" go through. The
  // empty write and the ROMFS read in between must not use up the count.
  fs::inject_fault(fs::Fault::kWriteError, 2);
  const int fd = fs::open("/yaffs/a.bin", fs::kRead | fs::kWrite | fs::kCreate);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(0, fs::write(fd, "", 0));  // an empty write consumes nothing
  EXPECT_FAILS_WITH(fs::write(fd, "1", 1), EIO);
  const int romfs = fs::open("/romfs/factory.xml", fs::kRead);  // reads are not writes
  ASSERT_GE(romfs, 0);
  char text[8] = {};
  EXPECT_EQ(6, fs::read(romfs, text, sizeof text));
  EXPECT_EQ(0, fs::close(romfs));
  EXPECT_FAILS_WITH(fs::write(fd, "2", 1), EIO);
  EXPECT_EQ(1, fs::write(fd, "3", 1));
  EXPECT_EQ(1, fs::write(fd, "4", 1));

  fs::inject_fault(fs::Fault::kPartitionFull);  // until cleared
  for (int i = 0; i < 5; ++i) EXPECT_FAILS_WITH(fs::write(fd, "5", 1), ENOSPC);
  fs::clear_faults();
  EXPECT_EQ(1, fs::write(fd, "6", 1));
  EXPECT_EQ(0, fs::close(fd));
  // Only the accepted bytes are in the file: "3", "4" and, after the faults were cleared, "6".
  // Refused writes leave no gap either, so they do not move the file position.
  EXPECT_EQ("346", read_host("yaffs/a.bin"));
}

// ---------------------------------------------------------- stdio streams --

TEST_F(FilesTest, StreamModesReadWriteAndAppend) {
  ASSERT_EQ(0, fs::mkdir("/yaffs/user"));
  FILE* out = fs::fopen("/yaffs/user/t.txt", "w");
  ASSERT_NE(nullptr, out);
  EXPECT_GT(std::fprintf(out, "line %d\n", 1), 0);
  EXPECT_EQ(0, std::fclose(out));

  // Mode "a" keeps the first line and adds after it, which the two reads below confirm.
  out = fs::fopen("/yaffs/user/t.txt", "a");
  ASSERT_NE(nullptr, out);
  EXPECT_GE(std::fputs("line 2\n", out), 0);
  EXPECT_EQ(0, std::fclose(out));

  FILE* in = fs::fopen("/yaffs/user/t.txt", "r");
  ASSERT_NE(nullptr, in);
  char line[32];
  ASSERT_NE(nullptr, std::fgets(line, sizeof line, in));
  EXPECT_STREQ("line 1\n", line);
  ASSERT_NE(nullptr, std::fgets(line, sizeof line, in));
  EXPECT_STREQ("line 2\n", line);
  EXPECT_EQ(nullptr, std::fgets(line, sizeof line, in));
  EXPECT_NE(0, std::feof(in));
  EXPECT_EQ(0, std::fclose(in));

  FILE* update = fs::fopen("/yaffs/user/t.txt", "r+b");
  ASSERT_NE(nullptr, update);
  // "r+b" opens without truncating, so these four bytes replace "line" in place and the rest of
  // the file stays.
  EXPECT_EQ(4u, std::fwrite("LINE", 1, 4, update));
  EXPECT_EQ(0, std::fseek(update, 0, SEEK_END));
  // Two lines of 7 bytes each: the overwrite did not change the length.
  EXPECT_EQ(14, std::ftell(update));
  EXPECT_EQ(0, std::fclose(update));
  EXPECT_EQ("LINE 1\nline 2\n", read_host("yaffs/user/t.txt"));

  FILE* both = fs::fopen("/yaffs/user/t.txt", "a+");
  ASSERT_NE(nullptr, both);
  EXPECT_GE(std::fputs("line 3\n", both), 0);
  // C requires a flush or a reposition between writing and reading on the same stream. The rewind
  // also takes the read to the start, while the write before it went to the end.
  std::rewind(both);
  ASSERT_NE(nullptr, std::fgets(line, sizeof line, both));
  EXPECT_STREQ("LINE 1\n", line);
  EXPECT_EQ(0, std::fclose(both));
  EXPECT_EQ("LINE 1\nline 2\nline 3\n", read_host("yaffs/user/t.txt"));

  // "wb+" empties the file first, so reading back gives just the three new bytes and none of the
  // old lines.
  FILE* fresh = fs::fopen("/yaffs/user/t.txt", "wb+");
  ASSERT_NE(nullptr, fresh);
  EXPECT_EQ(3u, std::fwrite("new", 1, 3, fresh));
  std::rewind(fresh);
  char back[8] = {};
  EXPECT_EQ(3u, std::fread(back, 1, sizeof back, fresh));
  EXPECT_STREQ("new", back);
  EXPECT_EQ(0, std::fclose(fresh));
}

TEST_F(FilesTest, StreamOpenFailuresSetErrno) {
  write_host("yaffs/user/a.txt", "a");
  // A mode is one of r, w or a, with at most one 'b' and one '+' in either order; the first seven
  // cases break this and give EINVAL. A trailing slash demands a directory: "/yaffs/user/" gives
  // EISDIR, and "a.txt/" gives ENOTDIR.
  const struct {
    const char* path;
    const char* mode;
    int error;
  } cases[] = {
      {"/yaffs/user/new.txt", "", EINVAL},
      {"/yaffs/user/new.txt", "x", EINVAL},
      {"/yaffs/user/new.txt", "rw", EINVAL},
      {"/yaffs/user/new.txt", "w++", EINVAL},
      {"/yaffs/user/new.txt", "wbb", EINVAL},
      {"/yaffs/user/new.txt", "wx", EINVAL},
      {"/yaffs/user/new.txt", nullptr, EINVAL},
      {"/yaffs/user/missing.txt", "r", ENOENT},
      {"/yaffs/user", "r", EISDIR},
      {"/yaffs/user/", "w", EISDIR},
      {"/yaffs/user/a.txt/", "r", ENOTDIR},
      {"/yaffs/nodir/new.txt", "w", ENOENT},
  };
  for (const auto& c : cases) {
    // Adding a null pointer to a std::string is undefined, so the null mode is replaced by a
    // printable text.
    SCOPED_TRACE(std::string(c.path) + " mode " + (c.mode ? c.mode : "(null)"));
    errno = 0;
    EXPECT_EQ(nullptr, fs::fopen(c.path, c.mode));
    EXPECT_EQ(c.error, errno) << std::strerror(errno);
  }
  // The mode is rejected before anything is created, so the bad "w" variants leave no empty file
  // behind.
  EXPECT_FALSE(hostfs::exists(m_instance + "/yaffs/user/new.txt"));
}

// ------------------------------------------------------------ descriptors --

TEST_F(FilesTest, DescriptorMisuseIsRefused) {
  // The rules behind the cases: at least one of kRead and kWrite is needed, kTruncate and kAppend
  // require kWrite, and kExclusive requires kCreate.
  const struct {
    int flags;
  } bad_flags[] = {{0},
                   {fs::kCreate},
                   {fs::kRead | fs::kTruncate},
                   {fs::kRead | fs::kAppend},
                   {fs::kWrite | fs::kExclusive},
                   {fs::kRead | 0x40}};
  for (const auto& c : bad_flags) {
    SCOPED_TRACE(c.flags);
    EXPECT_FAILS_WITH(fs::open("/yaffs/f", c.flags), EINVAL);
  }

  write_host("yaffs/a.txt", "abc");
  EXPECT_FAILS_WITH(fs::open("/yaffs/a.txt", fs::kWrite | fs::kCreate | fs::kExclusive), EEXIST);
  const int reader = fs::open("/yaffs/a.txt", fs::kRead);
  ASSERT_GE(reader, 0);
  EXPECT_FAILS_WITH(fs::write(reader, "x", 1), EBADF);
  EXPECT_FAILS_WITH(fs::seek(reader, -1, fs::Whence::kSet), EINVAL);
  // kWrite without kTruncate leaves the content alone, so the file still holds "abc" at the end.
  const int writer = fs::open("/yaffs/a.txt", fs::kWrite);
  ASSERT_GE(writer, 0);
  char c;
  EXPECT_FAILS_WITH(fs::read(writer, &c, 1), EBADF);
  EXPECT_EQ(0, fs::fsync(writer));
  EXPECT_EQ(0, fs::close(writer));
  EXPECT_EQ(0, fs::close(reader));
  // A closed descriptor is an error and not ignored, so a double close is noticed.
  EXPECT_FAILS_WITH(fs::close(reader), EBADF);
  EXPECT_FAILS_WITH(fs::fsync(reader), EBADF);
  EXPECT_FAILS_WITH(fs::read(12345678, &c, 1), EBADF);
  EXPECT_EQ("abc", read_host("yaffs/a.txt"));
}

// The step after a rename that replaces a file: the directory's entries
// are pushed to the storage; only a mounted directory is accepted.
TEST_F(FilesTest, SyncDirectoryTakesDirectoriesOnly) {
  write_host("yaffs/a.txt", "abc");
  ASSERT_EQ(0, fs::mkdir("/yaffs/d"));
  EXPECT_EQ(0, fs::sync_directory("/yaffs/d"));
  EXPECT_EQ(0, fs::sync_directory("/yaffs"));
  EXPECT_FAILS_WITH(fs::sync_directory("/yaffs/a.txt"), ENOTDIR);
  EXPECT_FAILS_WITH(fs::sync_directory("/yaffs/none"), ENOENT);
  // The path would lead back to the same directory, but the ".." rule applies here as in the other
  // calls.
  EXPECT_FAILS_WITH(fs::sync_directory("/yaffs/d/../d"), EACCES);
  ASSERT_EQ(0, fs::umount("/yaffs"));
  EXPECT_FAILS_WITH(fs::sync_directory("/yaffs/d"), ENOENT);
}

TEST_F(FilesTest, OpenFilesAreLimited) {
  // The descriptors are kept so that they can be closed again; any left open would make the
  // unmount in TearDown fail.
  std::vector<int> open_files;
  for (int i = 0; i < fs::kMaxOpenFiles; ++i) {
    const int fd = fs::open(("/yaffs/f" + std::to_string(i)).c_str(), fs::kWrite | fs::kCreate);
    ASSERT_GE(fd, 0) << i << ": " << std::strerror(errno);
    open_files.push_back(fd);
  }
  EXPECT_FAILS_WITH(fs::open("/yaffs/one-more", fs::kWrite | fs::kCreate), EMFILE);
  for (const int fd : open_files) EXPECT_EQ(0, fs::close(fd));
  // Closing gives the places back, so the same open that failed with EMFILE now succeeds.
  const int fd = fs::open("/yaffs/one-more", fs::kWrite | fs::kCreate);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(0, fs::close(fd));
}

// ----------------------------------------------------- directory listing --

TEST_F(FilesTest, ListingIsSortedAndHoldsOnlyFilesAndDirectories) {
  // The files are created in reverse order, b before a, so a listing in order of creation would
  // fail the check. The nested file, the link and the FIFO must all be absent from the result.
  write_host("yaffs/d/b.txt", "bbb");
  write_host("yaffs/d/a.txt", "aaaaaaaaaa");
  hostfs::create_directories(m_instance + "/yaffs/d/c");
  write_host("yaffs/d/c/deeper.txt", "not listed here");
  hostfs::create_symlink("a.txt", m_instance + "/yaffs/d/link");
  ASSERT_EQ(0, ::mkfifo((m_instance + "/yaffs/d/pipe").c_str(), 0600));

  std::vector<fs::DirEntry> entries{{"stale", false, 1}};
  ASSERT_EQ(0, fs::list_directory("/yaffs/d/", &entries)) << std::strerror(errno);
  ASSERT_EQ(3u, entries.size());
  EXPECT_EQ("a.txt", entries[0].name);
  EXPECT_FALSE(entries[0].is_directory);
  EXPECT_EQ(10u, entries[0].size);
  EXPECT_EQ("b.txt", entries[1].name);
  EXPECT_EQ(3u, entries[1].size);
  EXPECT_EQ("c", entries[2].name);
  EXPECT_TRUE(entries[2].is_directory);

  ASSERT_EQ(0, fs::list_directory("/yaffs", &entries));
  // Only the top level is listed, so the single entry is "d" and the three entries of the previous
  // call are gone.
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ("d", entries[0].name);

  // A failed listing leaves the caller's list as it was.
  EXPECT_FAILS_WITH(fs::list_directory("/yaffs/d/a.txt", &entries), ENOTDIR);
  EXPECT_FAILS_WITH(fs::list_directory("/yaffs/none", &entries), ENOENT);
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ("d", entries[0].name);
}

// ------------------------------------------------------- directory calls --

enum class DirCall { kMkdir, kRmdir, kUnlink, kRename };

// One call with its expected result and the state it must leave. The state is checked after
// failures too, since a refused call must change nothing.
struct sDirCase {
  DirCall call;
  const char* path;
  const char* to;       // kRename only
  int error;            // 0: succeeds
  const char* gone;     // must not exist afterwards (nullptr: no check)
  const char* present;  // must exist afterwards (nullptr: no check)
  int present_size;     // size of `present` when a regular file, else -1
};

std::ostream& operator<<(std::ostream& out, const sDirCase& c) {
  // Indexed by the value of DirCall, so the order has to follow the enum.
  static const char* const kCalls[] = {"mkdir", "rmdir", "unlink", "rename"};
  out << kCalls[static_cast<int>(c.call)] << " " << c.path;
  if (c.to != nullptr) out << " " << c.to;
  return out;
}

class DirCallTable : public FilesTest, public ::testing::WithParamInterface<sDirCase> {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    // The two files have different sizes, 4 and 1 bytes, so a size tells which of them a name now
    // leads to. After f.txt is renamed over dir/file.txt, the latter must have size 1.
    write_host("yaffs/dir/file.txt", "file");
    write_host("yaffs/f.txt", "F");
    hostfs::create_directories(m_instance + "/yaffs/empty");
  }
};

TEST_P(DirCallTable, BehavesAsPosix) {
  const sDirCase& c = GetParam();
  errno = 0;
  int rc = -1;
  switch (c.call) {
    case DirCall::kMkdir:
      rc = fs::mkdir(c.path);
      break;
    case DirCall::kRmdir:
      rc = fs::rmdir(c.path);
      break;
    case DirCall::kUnlink:
      rc = fs::unlink(c.path);
      break;
    case DirCall::kRename:
      rc = fs::rename(c.path, c.to);
      break;
  }
  if (c.error == 0) {
    EXPECT_EQ(0, rc) << std::strerror(errno);
  } else {
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(c.error, errno) << std::strerror(errno);
  }
  fs::FileStat st;
  // The check goes through fs::stat and wants ENOENT exactly; another error would not prove that
  // the entry is gone.
  if (c.gone != nullptr) EXPECT_FAILS_WITH(fs::stat(c.gone, &st), ENOENT);
  if (c.present != nullptr) {
    ASSERT_EQ(0, fs::stat(c.present, &st)) << c.present;
    // A size of -1 marks an expected directory, for which only the type is checked.
    if (c.present_size >= 0) {
      EXPECT_TRUE(st.is_regular);
      EXPECT_EQ(static_cast<uint64_t>(c.present_size), st.size);
    } else {
      EXPECT_TRUE(st.is_directory);
    }
  }
}

// The mount point itself is protected: mkdir on it gives EEXIST, while removing it or renaming
// from or to it gives EBUSY. A directory cannot be moved into itself, a file cannot replace a
// directory or the reverse, and unlink on a directory gives EISDIR.
INSTANTIATE_TEST_SUITE_P(
    Calls, DirCallTable,
    ::testing::Values(
        sDirCase{DirCall::kMkdir, "/yaffs/new", nullptr, 0, nullptr, "/yaffs/new", -1},
        sDirCase{DirCall::kMkdir, "/yaffs/dir/", nullptr, EEXIST, nullptr, "/yaffs/dir", -1},
        sDirCase{DirCall::kMkdir, "/yaffs/f.txt", nullptr, EEXIST, nullptr, "/yaffs/f.txt", 1},
        sDirCase{DirCall::kMkdir, "/yaffs", nullptr, EEXIST, nullptr, nullptr, -1},
        sDirCase{DirCall::kMkdir, "/yaffs/no/new", nullptr, ENOENT, "/yaffs/no", nullptr, -1},
        sDirCase{DirCall::kRmdir, "/yaffs/empty", nullptr, 0, "/yaffs/empty", nullptr, -1},
        sDirCase{DirCall::kRmdir, "/yaffs/dir", nullptr, ENOTEMPTY, nullptr, "/yaffs/dir/file.txt",
                 4},
        sDirCase{DirCall::kRmdir, "/yaffs/f.txt", nullptr, ENOTDIR, nullptr, "/yaffs/f.txt", 1},
        sDirCase{DirCall::kRmdir, "/yaffs", nullptr, EBUSY, nullptr, "/yaffs", -1},
        sDirCase{DirCall::kUnlink, "/yaffs/f.txt", nullptr, 0, "/yaffs/f.txt", nullptr, -1},
        sDirCase{DirCall::kUnlink, "/yaffs/dir", nullptr, EISDIR, nullptr, "/yaffs/dir", -1},
        sDirCase{DirCall::kUnlink, "/yaffs/missing", nullptr, ENOENT, nullptr, nullptr, -1},
        sDirCase{DirCall::kUnlink, "/yaffs/f.txt/", nullptr, ENOTDIR, nullptr, "/yaffs/f.txt", 1},
        sDirCase{DirCall::kRename, "/yaffs/f.txt", "/yaffs/dir/file.txt", 0, "/yaffs/f.txt",
                 "/yaffs/dir/file.txt", 1},
        sDirCase{DirCall::kRename, "/yaffs/dir", "/yaffs/moved", 0, "/yaffs/dir",
                 "/yaffs/moved/file.txt", 4},
        sDirCase{DirCall::kRename, "/yaffs/missing", "/yaffs/x", ENOENT, "/yaffs/x", nullptr, -1},
        sDirCase{DirCall::kRename, "/yaffs/f.txt", "/yaffs/no/x", ENOENT, nullptr, "/yaffs/f.txt",
                 1},
        sDirCase{DirCall::kRename, "/yaffs/f.txt", "/yaffs/empty", EISDIR, nullptr, "/yaffs/f.txt",
                 1},
        sDirCase{DirCall::kRename, "/yaffs/empty", "/yaffs/f.txt", ENOTDIR, nullptr, "/yaffs/f.txt",
                 1},
        sDirCase{DirCall::kRename, "/yaffs/dir", "/yaffs/dir/sub", EINVAL, "/yaffs/dir/sub",
                 "/yaffs/dir", -1},
        sDirCase{DirCall::kRename, "/yaffs", "/yaffs/x", EBUSY, "/yaffs/x", nullptr, -1},
        sDirCase{DirCall::kRename, "/yaffs/f.txt", "/yaffs", EBUSY, nullptr, "/yaffs/f.txt", 1}),
    nvtest::ByIndexAndPrintout{});

// ------------------------------------------------------------ concurrency --

// Writers racing for the last free bytes, round after round: the space
// check and the write are one step, so the partition is never overfilled
// and every accepted byte is on the flash.
TEST_F(FilesTest, ConcurrentWritersNeverOverfillThePartition) {
  constexpr int kWriters = 4;
  constexpr int kRounds = 100;
  constexpr size_t kChunk = 100;
  // 1050 bytes hold ten chunks of 100 and leave 50, too few for another chunk. The partition can
  // therefore not be filled exactly, and the expected remainder is the same however the writers
  // interleave.
  constexpr uint64_t kPartition = 10 * kChunk + 50;
  fs::set_partition_bytes(kPartition);
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<uint64_t> accepted{0};
    std::latch start(kWriters);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      // The index is captured by value because the loop changes it while the threads run. The
      // counter and the latch are captured by reference and outlive the threads, which are joined
      // within the same round.
      writers.emplace_back([w, &accepted, &start] {
        const std::string path = "/yaffs/w" + std::to_string(w);
        // kTruncate empties the file left from the round before. All writers do this before the
        // latch opens, so every round starts with the whole partition free.
        const int fd = fs::open(path.c_str(), fs::kWrite | fs::kCreate | fs::kTruncate);
        // A writer arrives even when its open failed, and only then returns. Otherwise the others
        // would wait at the latch forever.
        start.arrive_and_wait();
        if (fd < 0) return;
        const std::string chunk(kChunk, static_cast<char>('a' + w));
        while (fs::write(fd, chunk.data(), chunk.size()) == static_cast<long>(kChunk)) {
          accepted += kChunk;
        }
        fs::close(fd);
      });
    }
    for (std::thread& t : writers) t.join();

    uint64_t total = 0;
    uint64_t free = 0;
    ASSERT_EQ(0, fs::statfs("/yaffs", &total, &free));
    // The bytes the writers were told had landed must equal those the partition counts: 1050 - 50
    // = 1000. If two writers could both pass the space check for the last chunk, the sum would
    // come out higher.
    ASSERT_EQ(kPartition - free, accepted.load()) << "round " << round;
    // Every writer stopped only once fewer than kChunk bytes were left.
    ASSERT_EQ(50u, free) << "round " << round;
  }
}

}  // namespace
