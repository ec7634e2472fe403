// CDspReplyEvents.h - what an exchange with the DSP outside the acquisition
// thread needs of the acquisition: the wait for the DSP's reply interrupt
// (the abort mailbox is not watched: it belongs to the acquisition thread)
// and the handling of a reply's status word.
//
// Context: the calling thread of the exchange (the parser thread).
// Depends on: nothing.
#pragma once

#include <cstdint>

namespace NV3318 {

class CDspReplyEvents {
 public:
  virtual ~CDspReplyEvents() = default;
  // Wait at most `timeoutMs` for the DSP's interrupt and acknowledge it:
  // true when it came.
  virtual bool WaitForDspInterrupt(uint32_t timeoutMs) = 0;
  // Apply a reply's status word to the status registers and the tree.
  virtual void ProcessDSPStatus(uint32_t status) = 0;
};

// How long an exchange outside the acquisition thread waits for each reply.
constexpr uint32_t kParserDspReplyTimeoutMs = 500;

// With the DSP lock held by the calling thread: when the interface still
// awaits a reply that never came (an exchange that timed out), send ABORT and
// take its ABORT_ACK, at most two attempts, so that a late reply interrupt
// cannot be taken for the next request's. 0 when the interface is ready, else
// the last failure's error number (38 for a missing interrupt).
uint32_t DspResynchronise(CDspReplyEvents& events);

}  // namespace NV3318
