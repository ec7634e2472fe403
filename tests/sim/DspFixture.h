// tests/sim/DspFixture.h - the fixture of the simulated DSP program's tests:
// a fresh board (1 ms ticks), a host driving its host port, the program
// file that the build made, and bounded waits on the program's state.
//
// The ticks are manual: a wait steps them one at a time (the program's
// thread is counted in the steps) and looks again after each step, so
// "later" means ticks stepped, never a sleep of the test.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "BoardFixture.h"
#include "DspHost.h"
#include "sim/DspMessages.h"
#include "sim/SimulatedDsp.h"

namespace simtest {

namespace msg = sim::dspmsg;

class DspTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    m_image = program_file();
    ASSERT_GT(m_image.size(), 50u) << "the build's DSP program file";
  }

  sim::SimulatedDsp& dsp() { return board().dsp(); }
  const std::vector<uint8_t>& image() const { return m_image; }

  // Step the ticks one at a time until `done` holds, at most `seconds` of
  // ticks on; false when it does not or the threads do not settle.
  static bool wait_for(const std::function<bool()>& done, uint64_t seconds = 10) {
    const plat::tick_t deadline = within_seconds(seconds);
    while (!done()) {
      if (plat::now_ticks() >= deadline || !plat::test_clock::step(1)) return false;
    }
    return true;
  }

  // Boot the program file and take SYSTEM_READY.
  void boot_ready() {
    std::string error;
    ASSERT_TRUE(host.boot(m_image, error)) << error;
    ASSERT_TRUE(host.wait_hint()) << "SYSTEM_READY within the boot budget";
    host.ack_hint();
    m_ready = host.read_reply();
    ASSERT_EQ(msg::kSystemReady, m_ready.id_word);
  }

  // One request and its reply (bounded).
  DspReply ask(const std::vector<uint32_t>& request_words) {
    DspReply reply;
    EXPECT_TRUE(host.exchange(request_words, reply))
        << "no reply to 0x" << std::hex << request_words[0];
    return reply;
  }

  // Wait until the status word's `bit` is clear.
  bool wait_status_clear(uint32_t bit) {
    return wait_for([&] { return (host.status() & bit) == 0; });
  }

  plat::test_clock::ManualTicks m_ticks;
  DspHost host;
  DspReply m_ready;

 private:
  std::vector<uint8_t> m_image;
};

}  // namespace simtest
