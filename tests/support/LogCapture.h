// LogCapture.h - test support: the in-memory log's text written after a
// point in the test.
//
// The log is one ring shared by the whole process, so a test marks where it
// starts with a unique line and later reads what follows the mark.
//
// Context: test threads. Depends on parameters/CLogger.h.
// Limits: the ring holds 5000 bytes; a test that logs more than that after
// its mark loses the mark (Text() then fails the test).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "parameters/CLogger.h"

namespace nvtest {

class LogCapture {
 public:
  LogCapture() {
    static uint32_t serial = 0;
    m_mark = "--- log mark " + std::to_string(++serial) + " ---\n";
    Logger.Printf("%s", m_mark.c_str());
  }

  // Everything logged after the mark.
  std::string Text() const {
    std::unique_ptr<char[]> copy(Logger.CopyBuffer());
    const std::string all(copy.get());
    const size_t at = all.rfind(m_mark);
    if (at == std::string::npos) {
      ADD_FAILURE() << "the log mark was overwritten";
      return std::string();
    }
    return all.substr(at + m_mark.size());
  }

  bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }

 private:
  std::string m_mark;
};

}  // namespace nvtest
