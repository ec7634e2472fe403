// HarnessExchangeTable.h - test support: a table case of whole program
// messages run through the in-process command processor (HostHarness) on
// the Ethernet host: a set-up of the service fakes and the tree, then
// exchanges (the response bytes, new line included; an empty expectation
// means the message is answered by nothing) and the error queue left
// behind.
//
// Context: test thread; the harness runs the parser and engine threads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "HostHarness.h"
#include "TestWatchdog.h"

namespace NV3318::test {

struct sHarnessStep {
  std::string message;
  std::string response;  // whole response with "\n"; empty: no response
};

struct sHarnessCase {
  const char* name;
  std::function<void(HostHarness&)> setUp;  // may be empty
  std::vector<sHarnessStep> steps;
  std::vector<int16_t> errors;  // left in the queue, oldest first
};

inline void PrintTo(const sHarnessCase& c, std::ostream* out) { *out << c.name; }

// Bytes made visible: non-printing ones as \xNN.
inline std::string Visible(const std::string& bytes) {
  std::string text;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F) {
      text += static_cast<char>(c);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      text += escape;
    }
  }
  return text;
}

class HarnessTable : public ::testing::TestWithParam<sHarnessCase> {
 protected:
  void RunCase() {
    ASSERT_TRUE(h.Ready());
    const sHarnessCase& c = GetParam();
    if (c.setUp) c.setUp(h);
    CFakePhysicalInterface& bus = h.EthernetBus();
    size_t messages = 0;
    for (const sHarnessStep& step : c.steps) {
      ++messages;
      if (step.response.empty()) {
        ASSERT_TRUE(h.Send(bus, step.message)) << step.message;
        ASSERT_TRUE(h.WaitForMessagesEnded(messages)) << step.message;
      } else {
        EXPECT_EQ(Visible(step.response), Visible(h.Exchange(bus, step.message))) << step.message;
      }
    }
    EXPECT_EQ(c.errors, h.TakeErrors(h.Ethernet()));
  }

  CWatchdog watchdog{std::chrono::seconds(120), "command table test"};
  HostHarness h;
};

}  // namespace NV3318::test
