// DspLinkTest.h - test support: the DSP link on the simulated board with a
// scripted DSP, brought to the ready state the way the acquisition's system
// flow does it (program load, SYSTEM_READY).
//
// Exchange() runs one request as the acquisition does: send, wait for the
// DSP's interrupt on "/dev/dsp-int" (bounded by a test watchdog of ten
// seconds, never a sleep), acknowledge, receive, release the lock.
//
// Context: test threads. Depends on DspBoardTest.h, ScriptedDsp.h,
// CoffImageBuilder.h, dsp/CNV3318DSP.h.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "CoffImageBuilder.h"
#include "DspBoardTest.h"
#include "ScriptedDsp.h"
#include "board_test_support.h"
#include "dsp/CNV3318DSP.h"
#include "platform/devices.h"

namespace dsptest {

class DspLinkTest : public DspBoardTest {
 protected:
  void SetUp() override {
    DspBoardTest::SetUp();
    m_dsp = std::make_unique<ScriptedDsp>(board());
    m_interruptFd = plat::dev_open(NV3318::CNV3318DSP::GetInterruptDeviceName(), plat::kDevRead);
    ASSERT_GE(m_interruptFd, 0);
    WriteProgram(CoffImageBuilder().Build());  // a program without sections
    ASSERT_TRUE(Boot());
  }

  void TearDown() override {
    NV3318::CNV3318DSP::ReleaseLock();
    if (m_interruptFd >= 0) plat::dev_close(m_interruptFd);
    m_dsp.reset();
    DspBoardTest::TearDown();
  }

  // Load the program and receive its SYSTEM_READY: the interface is ready.
  bool Boot(const sDspReply& ready = ScriptedDsp::SystemReady()) {
    dsp().AnswerBoot(ready);
    EXPECT_EQ(0, NV3318::CNV3318DSP::LoadDSPCode());
    if (!WaitForInterrupt()) return false;
    NV3318::CNV3318DSP::AckInterrupt();
    uint32_t status = 0;
    return NV3318::CNV3318DSP::Receive(NV3318::SYSTEM_READY, status) == 0 &&
           NV3318::CNV3318DSP::GetInterfaceState() == NV3318::kDSPIfReady;
  }

  // Wait (bounded) for the DSP's interrupt.
  bool WaitForInterrupt() {
    plat::SelectEntry entry{m_interruptFd, plat::kSelectRead, 0};
    const int64_t limit = static_cast<int64_t>(board_test::within() - plat::now_ticks());
    return plat::select(&entry, 1, limit) == 1;
  }

  // True when an interrupt is pending now (after every delivery has run).
  bool InterruptPending() {
    plat::interrupt_drain();
    plat::SelectEntry entry{m_interruptFd, plat::kSelectRead, 0};
    return plat::select(&entry, 1, 0) == 1;
  }

  // One exchange as the acquisition runs it; `reply` defaults to the
  // request's reply ID.
  uint32_t Exchange(uint32_t request, uint32_t* status = nullptr, uint32_t reply = 0) {
    uint32_t result = NV3318::CNV3318DSP::Send(request);
    if (result == 0) {
      if (!WaitForInterrupt()) {
        ADD_FAILURE() << "no reply interrupt";
        result = 38;
      } else {
        NV3318::CNV3318DSP::AckInterrupt();
        uint32_t word = 0;
        result = NV3318::CNV3318DSP::Receive(reply != 0 ? reply : request + 0x10000, word);
        if (status != nullptr) *status = word;
      }
    }
    NV3318::CNV3318DSP::ReleaseLock();
    return result;
  }

  ScriptedDsp& dsp() { return *m_dsp; }

  std::unique_ptr<ScriptedDsp> m_dsp;
  int m_interruptFd = -1;
};

}  // namespace dsptest
