// HarnessSteps.h - test support: a table case of whole program messages
// through the in-process harness, from the Ethernet or the USB connection:
// each step is a message and the whole response it gets (new line
// included), or no response; after the steps, the error queue each
// connection was left with.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "HostHarness.h"

namespace NV3318::test {

enum class eLink { kEthernet, kUsb };

struct sHarnessStep {
  std::string message;
  std::string response;  // empty: no response expected
  eLink link = eLink::kEthernet;
};

inline CFakePhysicalInterface& BusOf(HostHarness& h, eLink link) {
  return link == eLink::kUsb ? h.UsbBus() : h.EthernetBus();
}

// Runs the steps in order; every message is waited for to its end.
inline void RunSteps(HostHarness& h, const std::vector<sHarnessStep>& steps) {
  size_t ended = h.MessagesEnded();
  for (const sHarnessStep& step : steps) {
    CFakePhysicalInterface& bus = BusOf(h, step.link);
    ++ended;
    if (step.response.empty()) {
      ASSERT_TRUE(h.Send(bus, step.message)) << step.message;
      ASSERT_TRUE(h.WaitForMessagesEnded(ended)) << step.message;
    } else {
      EXPECT_EQ(step.response, h.Exchange(bus, step.message)) << step.message;
      ASSERT_TRUE(h.WaitForMessagesEnded(ended)) << step.message;
    }
  }
}

}  // namespace NV3318::test
