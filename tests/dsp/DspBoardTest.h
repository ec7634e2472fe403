// DspBoardTest.h - test support: a fresh simulated board (brought up as the
// firmware's start-up does) with a temporary instance whose "/romfs" is
// mounted, so that the DSP program file can be placed there.
//
// Context: test threads. Depends on tests/board/board_sim_fixture.h,
// platform/files.h.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "board_sim_fixture.h"
#include "platform/files.h"

namespace dsptest {

class DspBoardTest : public board_test::SimBoardTest {
 protected:
  void SetUp() override {
    board_test::SimBoardTest::SetUp();
    char pattern[] = "/tmp/nv_dsp_test_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    m_dir = pattern;
    ASSERT_TRUE(plat::fs::set_instance(m_dir));
    ASSERT_EQ(0, plat::fs::mount("image", "/romfs", "romfs"));
  }

  void TearDown() override {
    EXPECT_EQ(0, plat::fs::umount("/romfs")) << "a file was left open";
    std::filesystem::remove_all(m_dir);
    board_test::SimBoardTest::TearDown();
  }

  // Place the DSP program file of the instance.
  void WriteProgram(const std::vector<uint8_t>& bytes) {
    std::ofstream out(m_dir + "/romfs/Pulsed_Wave_Strip.out", std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }

  uint64_t DspInterrupts() {
    auto hold = board().lock();
    return board().host_port().dsp_interrupts();
  }

  std::string m_dir;
};

// The bytes of a DSP program file; empty, with a test failure, when it
// cannot be read.
inline std::vector<uint8_t> ReadProgramFile(const char* path) {
  std::FILE* file = std::fopen(path, "rb");
  EXPECT_NE(nullptr, file) << "the DSP program file " << path;
  std::vector<uint8_t> bytes;
  if (file == nullptr) return bytes;
  int c = 0;
  while ((c = std::fgetc(file)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
  std::fclose(file);
  return bytes;
}

}  // namespace dsptest
