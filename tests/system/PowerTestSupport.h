// tests/system/PowerTestSupport.h - what the file-system and power tests
// share: a scratch instance with both file systems mounted, and a call run
// in a kernel thread of its own for routines that end by suspending their
// thread (the power actions, the panic routine), which the test releases
// once the routine has reached its end.
//
// Context: test threads. Every wait is bounded (a failed bound fails the
// test; a thread that never reaches its end is reported, not joined).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "nvtools/Instance.h"
#include "parameters/CLogger.h"
#include "platform/files.h"
#include "platform/kernel.h"

namespace powertest {

// An absolute kernel tick `seconds` of real time from now.
inline plat::tick_t WithinSeconds(uint64_t seconds) {
  return plat::now_ticks() + seconds * 1000000 / plat::tick_microseconds();
}

// Poll `done` every tick until it holds or `seconds` have passed.
inline bool WaitUntil(const std::function<bool()>& done, uint64_t seconds = 20) {
  const plat::tick_t deadline = WithinSeconds(seconds);
  while (!done()) {
    if (plat::now_ticks() >= deadline) return false;
    plat::delay(1);
  }
  return true;
}

// The line that starts each test's part of the in-memory log.
constexpr const char* kTestMark = "---- test starts\n";

// True when the in-memory log holds `text` after the last test mark.
inline bool LogHolds(const char* text) {
  char* copy = Logger.CopyBuffer();
  const std::string log(copy);
  delete[] copy;
  const size_t mark = log.rfind(kTestMark);
  return log.find(text, mark == std::string::npos ? 0 : mark) != std::string::npos;
}

// A fresh instance directory made from the build's ROMFS content, with
// "/romfs" and "/yaffs" mounted.
class ScratchInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/nv-power-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    m_dir = pattern;
    std::string error;
    ASSERT_TRUE(nvtools::MakeInstance(m_dir, NV_ROMFS_SOURCE_DIR, &error)) << error;
    ASSERT_TRUE(plat::fs::set_instance(m_dir));
    ASSERT_EQ(0, plat::fs::mount("rom", "/romfs", "romfs"));
    ASSERT_EQ(0, plat::fs::mount("onboard/0", "/yaffs", "yaffs"));
    Logger.Printf("%s", kTestMark);
  }
  void TearDown() override {
    if (plat::fs::is_mounted("/yaffs")) plat::fs::umount("/yaffs");
    if (plat::fs::is_mounted("/romfs")) plat::fs::umount("/romfs");
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir);
  }
  // The host path of the partition's content.
  std::string FlashDir() const { return m_dir + "/yaffs"; }
  std::string m_dir;
};

// Runs a call in a kernel thread; Finish releases the thread once `reached`
// holds (the call is then in its final suspension) and joins it.
class SuspendedCall {
 public:
  explicit SuspendedCall(std::function<void()> call) : m_call(std::move(call)) {
    m_thread = plat::thread_create(10, &SuspendedCall::Entry, reinterpret_cast<uintptr_t>(this),
                                   "suspended call", 0);
    plat::thread_resume(m_thread);
  }
  ~SuspendedCall() {
    if (m_thread != 0 && !m_joined) ADD_FAILURE() << "the call was not finished";
  }
  SuspendedCall(const SuspendedCall&) = delete;
  SuspendedCall& operator=(const SuspendedCall&) = delete;

  // True while the call has not returned.
  bool Running() const { return !plat::thread_finished(m_thread); }

  // Release the thread once `reached` holds, then join it. False (and the
  // thread left alone) when `reached` does not hold in time or the call
  // does not return after its release.
  bool Finish(const std::function<bool()>& reached, uint64_t seconds = 20) {
    if (!WaitUntil(reached, seconds)) return false;
    plat::thread_release(m_thread);
    if (!WaitUntil([this] { return !Running(); }, seconds)) return false;
    plat::thread_delete(m_thread);
    m_joined = true;
    return true;
  }

 private:
  static void Entry(uintptr_t data) { reinterpret_cast<SuspendedCall*>(data)->m_call(); }

  std::function<void()> m_call;
  plat::thread_handle m_thread = 0;
  bool m_joined = false;
};

}  // namespace powertest
