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
// Limits: no error words are kept beside the message: every constructor set
// them to 0 and nothing read them.
#pragma once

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
  std::string m_message;
};

}  // namespace NV3318
