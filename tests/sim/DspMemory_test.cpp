// tests/sim/DspMemory_test.cpp - the DSP's external memory as a process with
// one board per test case sees it: every board's SDRAM starts zeroed and
// holds only the pages that were touched, however many boards came before.

#include "sim/DspMemory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "sim/FaultReporter.h"

namespace {

constexpr uint32_t kCe1Control = 0x01800004;  // CE1 typed as 32-bit SDRAM
constexpr uint32_t kSdramControl = 0x01800018;
constexpr uint32_t kSdramBytes = 16u * 1024u * 1024u;
constexpr uint32_t kReplyArea = 0x90FF8000;  // where the DSP program places its replies

// Resident bytes of this process.
uint64_t resident_bytes() {
  std::FILE* file = std::fopen("/proc/self/statm", "r");
  if (file == nullptr) return 0;
  unsigned long long size = 0;
  unsigned long long resident = 0;
  const int fields = std::fscanf(file, "%llu %llu", &size, &resident);
  std::fclose(file);
  return fields == 2 ? resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// Boards come and go within one process (a board per test case); the SDRAM
// of each is touched for the first time by the DSP program's reply, under
// the board's lock, so that first touch must cost a page, not the 16 MiB.
TEST(DspMemory, EachBoardsSdramStartsZeroedAndHoldsOnlyTheTouchedPages) {
  sim::FaultReporter faults;
  faults.set_handler([](const std::string& message) { ADD_FAILURE() << message; });
  const uint64_t before = resident_bytes();
  ASSERT_GT(before, 0u);
  for (int board = 0; board < 6; ++board) {
    SCOPED_TRACE("board " + std::to_string(board));
    sim::DspMemory memory(faults);
    memory.write(kCe1Control, 0xFFFFFF33);
    memory.write(kSdramControl, 0x5733A000);
    EXPECT_EQ(0u, memory.read(kReplyArea)) << "SDRAM starts zeroed";
    memory.write(kReplyArea, 0xC0DE0000u + static_cast<uint32_t>(board));
    EXPECT_EQ(0xC0DE0000u + static_cast<uint32_t>(board), memory.read(kReplyArea));
    EXPECT_EQ(0u, memory.read(kReplyArea + 4));
    const uint64_t now = resident_bytes();
    // Half the SDRAM leaves room for a sanitizer's shadow of the touched
    // pages; a block cleared as a whole is all of it.
    EXPECT_LT(now > before ? now - before : 0, kSdramBytes / 2)
        << "the SDRAM was cleared as a whole (" << (now - before) / 1024 << " KiB resident)";
  }
}

}  // namespace
