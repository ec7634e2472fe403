// CNV3318Exception.h - the root of the instrument's exception classes.
//
// The instrument's own code reports failures either as plain error numbers
// (returned, or thrown as bare values) or as objects of one class family
// rooted here: the acquisition's classes (CAcqException.h) and the DSP
// link's (src/dsp: the COFF reader's and the DSP interface's). Every object
// carries a fixed message that what() returns.
//
// Context: any thread; thrown by value, caught by reference.
// Depends on: the standard library only.
// Layout: a 16-bit word, the message, a second 16-bit word. Every
// constructor sets both words to 0; they are kept for the record's layout
// and nothing reads them.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace NV3318 {

class CNV3318Exception : public std::exception {
 public:
  explicit CNV3318Exception(std::string message) : m_message(std::move(message)) {}
  ~CNV3318Exception() noexcept override = default;

  // The message given at construction.
  const char* what() const noexcept override { return m_message.c_str(); }

 private:
  [[maybe_unused]] uint16_t m_firstWord = 0;
  std::string m_message;
  [[maybe_unused]] uint16_t m_secondWord = 0;
};

}  // namespace NV3318
