// CNV3318DSP.h - the host side of the DSP link: the exchange of requests and
// replies with the DSP under the interface's state machine and the DSP lock,
// the request parameters, the reply accessors, and the load of the DSP
// program.
//
// One interface exists for the whole firmware (module state in
// CNV3318DSP.cpp; the class only groups its operations). An exchange, as the
// acquisition runs it:
//
//   CNV3318DSP::Send(TRIGGER);                     // takes the DSP lock
//   wait for "/dev/dsp-int" (kDSPReplyTimeoutTicks), CNV3318DSP::AckInterrupt();
//   CNV3318DSP::Receive(TRIGGER_ACK, status);      // the DSP status word
//   reply accessors ...;
//   CNV3318DSP::ReleaseLock();
//
// State machine (FSMDspIf): 0 not booted, 1 ready, 2 awaiting a reply. In 0
// only the receive of SYSTEM_READY is allowed (else 43); it moves to 1 when
// the reply is accepted. In 1 a send builds and writes the request and moves
// to 2 whatever its result; a receive there is refused (47). In 2 only ABORT
// may be sent (another send is refused with 47 and returns to 1); a receive
// reads the reply and returns to 1 whatever its result. A program load
// returns the interface to 0, so the reloaded program's SYSTEM_READY is
// accepted.
//
// DSP lock: Send takes it (unless the calling thread already owns it) and
// keeps it until ReleaseLock; there is no count: one ReleaseLock ends the
// ownership. The request-parameter setters take it the same way, so that a
// parameter and the request that carries it belong to one exchange. The
// state, the counter, the buffers and the parameters are touched by the
// owner only; Receive and the reply accessors take no lock and must be
// called by the owner (or, for SYSTEM_READY, by the thread that loaded the
// program). ReadStatusBlock, AckInterrupt and GetInterruptDeviceName need
// neither the lock nor any state.
//
// Results are the instrument's error numbers (DSPMessage.h): 0, 3, 36, 37,
// 39, 40, 41, 43, 46, 47. Nothing is thrown to the callers, except by
// LoadDSPCode (CCOFFParserException).
//
// Context: the acquisition thread and the SCPI parser thread.
// Lock order: the DSP lock before ParameterTreeLock; the logger innermost.
// Depends on: DSPMessage.h, DSPRequestPayloads.h, DSPReplyPayloads.h,
// CNV3318DSPLoader.h, board/board_hpi.h, board/board_event.h.
#pragma once

#include <cstdint>
#include <vector>

#include "dsp/DSPMessage.h"
#include "dsp/DSPReplyPayloads.h"
#include "platform/kernel.h"

namespace NV3318 {

class CNV3318PwMeasuringPeripheral;

// How long the acquisition waits for each reply interrupt, in kernel ticks.
constexpr plat::tick_t kDSPReplyTimeoutTicks = plat::ms_to_ticks(kDSPReplyTimeoutMs);

enum eDSPIfState : uint32_t {
  kDSPIfNotBooted = 0,
  kDSPIfReady = 1,
  kDSPIfAwaitingReply = 2,
};

enum eDSPIfEvent : uint32_t {
  kDSPIfSend = 0,
  kDSPIfReceive = 1,
};

class CNV3318DSP {
 public:
  // ------------------------------------------------------- exchanges --

  // Take the DSP lock (unless owned) and send the request.
  static uint32_t Send(uint32_t requestId);
  // Receive the reply with `expectedReplyId`; `status` is the reply's status
  // word on success, else 0.
  static uint32_t Receive(uint32_t expectedReplyId, uint32_t& status);
  // Take the DSP lock unless the calling thread owns it already.
  static void TakeLock();
  // End the calling thread's ownership of the DSP lock (nothing when it does
  // not own it), then yield to other ready threads.
  static void ReleaseLock();
  // True when the calling thread owns the DSP lock.
  static bool OwnsLock();
  // Acknowledge the DSP's interrupt to the host.
  static void AckInterrupt();
  // The event device on which the DSP's interrupt is awaited.
  static const char* GetInterruptDeviceName();
  // Read the DSP's status block into `record`; returns it.
  static sDSPStatusBlock ReadStatusBlock(sDSPStatusBlock& record);

  // Reset the DSP, load "/romfs/Pulsed_Wave_Strip.out" and start the DSP,
  // holding the DSP lock; the interface returns to state 0 (not booted).
  // Returns 0, or throws CCOFFParserException (the DSP is then not started).
  static int LoadDSPCode();

  // The steps of an exchange (Send and Receive run them).
  static uint32_t FSMDspIf(eDSPIfEvent event, uint32_t requestId, uint32_t expectedReplyId);
  // Build request `requestId` in the request buffer and write it.
  static uint32_t BuildAndWriteMessage(uint32_t requestId);
  // Frame the request in the request buffer (ID in word 0, payload behind
  // the header, `variableBytes` beyond its fixed length) and write it to the
  // DSP: 0, or 47 (nothing written, counter unchanged).
  static uint32_t WriteMessage(uint32_t variableBytes);
  // Read and check the reply with `expectedReplyId` into the reply buffer.
  static uint32_t DSPRead(uint32_t expectedReplyId);
  // The request buffer (kDSPBufferWords words), for the owner of the lock.
  static uint32_t* GetRequestBuffer();

  // ------------------------------------------------ request parameters --

  // INITIATE_SEARCH: low end, high end, centre, kind.
  static void SetSearchParameters(float low, float high, float centre, uint32_t kind);
  // TRIGGER_OUT: the trigger-output flag.
  static void SetTriggerOutParameter(uint8_t value);
  // INITIATE_MEASUREMENT: the frequency to measure at.
  static void SetMeasurementParameters(double value);

  // --------------------------------------------------- reply accessors --

  // SYSTEM_READY: DSP program and CPLD versions.
  static void GetVersions(uint16_t& dspMajor, uint16_t& dspMinor, uint16_t& cpldMajor,
                          uint16_t& cpldMinor);
  // RETURN_SEARCH_RESULT: the search result.
  static void GetReplyResult(double& result);
  // RETURN_TRIGGER_OUT: the DSP's trigger-output flag.
  static void GetTriggerOutResult(bool& result);
  // RETURN_PW_MEASUREMENT: the records (vector emptied, then filled), the
  // unit index chosen by the GET_PW_MEASUREMENT before, and the reply's
  // words at bytes 24, 40, 44, 32 and 36. Only records that lie within the
  // reply's stated length are copied: 0 when all were, else 40.
  static uint32_t GetMeasurementResults(std::vector<sDspResultRecord>& records, uint32_t& unitIndex,
                                        uint32_t& resultKind, float& matching, float& tuning,
                                        uint32_t& value32, uint32_t& value36);
  // RETURN_SIGNAL: copy the four intermediate-result arrays from the DSP's
  // memory (each clamped to its buffer's capacity) and the scalars.
  static void ReadSignalData(const sDspSignalBuffer (&buffers)[kDspSignalArrayCount],
                             sDspSignalScalars& scalars);

  // ---------------------------------------------- for the peripherals --

  // The value of "measure_parms/sample/length" (0.0 while unbound).
  static double GetSampleLengthSetting();
  // SampleLength of record `index` of the peripheral's physical information;
  // 0.0 when it omits its physical information or has no such record.
  static double GetPhysicalSampleLength(const CNV3318PwMeasuringPeripheral& peripheral,
                                        uint32_t index);

  // ------------------------------------------------------ diagnostics --

  static eDSPIfState GetInterfaceState();
  static uint32_t GetMessageCounter();
};

}  // namespace NV3318
