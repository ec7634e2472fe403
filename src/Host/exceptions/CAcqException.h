// CAcqException.h - the acquisition's exception classes.
//
//   CNV3318Exception
//     CAcqException (abstract: IsError / IsAbort tell the two kinds apart)
//       CAcqError        an error with its error number
//       CAbortException  a requested abort, with the semaphore that the
//                        handler ending the aborted flow posts once
//     CFatalAcqException the acquisition system must be restarted
//
// Fatal and located errors carry a location text: the path of the
// acquisition's source unit, a colon and the line number of the site
// ("src/Host/CNV3318HostAcquisition:320").
//
// Context: the acquisition thread's flows throw and catch them; the
// operations that other threads call never let one out.
// Depends on: CNV3318Exception, platform/kernel.h (Semaphore).
#pragma once

#include <cstdint>
#include <string>

#include "parameters/CNV3318Exception.h"
#include "platform/kernel.h"

namespace NV3318 {

class CAcqException : public CNV3318Exception {
 public:
  using CNV3318Exception::CNV3318Exception;

  // True for an error (CAcqError), false for an abort.
  virtual bool IsError() const = 0;
  // True for an abort (CAbortException), false for an error.
  virtual bool IsAbort() const = 0;
};

class CAcqError : public CAcqException {
 public:
  // An error without a location: "HostAcq encountered an error.\n".
  explicit CAcqError(uint32_t code)
      : CAcqException("HostAcq encountered an error.\n"), m_code(code) {}
  // An error at a site: "HostAcq encountered an error at: <location>.\n".
  CAcqError(const std::string& location, uint32_t code)
      : CAcqException("HostAcq encountered an error at: " + location + ".\n"), m_code(code) {}

  bool IsError() const override { return true; }
  bool IsAbort() const override { return false; }

  // The error number.
  uint32_t GetCode() const { return m_code; }

 private:
  uint32_t m_code;
};

class CAbortException : public CAcqException {
 public:
  // `completion` (may be null) is posted once by the handler that ends the
  // aborted flow; the thread that asked for the abort waits on it.
  explicit CAbortException(plat::Semaphore* completion)
      : CAcqException("HostAcq was asked to abort.\n"), m_completion(completion) {}

  bool IsError() const override { return false; }
  bool IsAbort() const override { return true; }

  plat::Semaphore* GetCompletionSemaphore() const { return m_completion; }

 private:
  plat::Semaphore* m_completion;
};

class CFatalAcqException : public CNV3318Exception {
 public:
  // "HostAcq fatal exception at: <location>.\n".
  explicit CFatalAcqException(const std::string& location)
      : CNV3318Exception("HostAcq fatal exception at: " + location + ".\n") {}
};

}  // namespace NV3318
