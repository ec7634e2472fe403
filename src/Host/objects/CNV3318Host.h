// CNV3318Host.h - the part of a host object that both transports share: it
// binds one engine device (a C4882Device of the message-exchange engine) to
// the SCPI command processor.
//
// A host object owns the response text of its connection, the engine's input
// buffer, the connection's status record and its link to the parser thread.
// The engine calls it in its event-observer thread (the transport class
// forwards the C4882Device callbacks here): complete program messages become
// parser requests, long ones are reassembled from buffer-full deliveries,
// device clear, trigger and serial poll are answered. The parser thread
// calls it for query admission, the hand-over of a finished response and the
// completion of each message.
//
// Response ownership: the response text belongs to the parser thread. A
// response handed over is copied into a buffer record that the engine owns
// until it gives the record back (output event); a device clear never
// touches the text but marks the message in execution, whose response is
// then dropped at the hand-over.
//
// Input bound: the text of one program message is kMaxProgramMessage bytes
// at most (Host/ScpiOptions.h); a longer one is refused with -363 "Input
// buffer overrun" and its rest discarded up to its END, after which the host
// receives again.
//
// Lifetime: the transport class calls Retire first in its destructor: from
// then on nothing new is posted to the parser, the parser's hold on the host
// ends (a message in execution finishes first), the engine side is disabled
// (no callback runs afterwards) and the remote lock is freed when this host
// held it.
//
// Context: engine callbacks in the engine's observer thread; CheckQueryAllowed,
// SendResponse, CompleteMessage in the parser thread; construction and
// destruction in start-up or a module routine (never in the parser thread
// during a message of this host: see CNV3318HostParser::DeferToMessageEnd).
// Locks: the host lock serialises the callbacks with the parser thread's
// calls; it is taken before the status lock and before the parser's queue
// mutex. Engine operations are called under it (the engine holds no lock of
// its own while it calls back).
// Depends on: engine/core C4882Device and C4882DeviceBuffer, CNV3318HostParser,
// CSCPIStatus, CAcquisitionServices, the parameter tree (the lock node).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "Host/CAcquisitionServices.h"
#include "Host/CNV3318CommandHost.h"
#include "Host/CNV3318HostParser.h"
#include "Host/CSCPIStatus.h"
#include "Host/ScpiOptions.h"
#include "engine/core/C4882Device.h"
#include "engine/core/C4882DeviceBuffer.h"
#include "platform/kernel.h"
#include "platform/lock_hold.h"

namespace NV3318 {

class CNV3318Host : public CNV3318CommandHost {
 public:
  // Bytes of the engine's input buffer and the response text's first room.
  static constexpr uint32_t kInputBufferBytes = 4096;
  static constexpr size_t kResponseReserve = 4096;
  // Longest program message text a host takes.
  static constexpr size_t kMaxProgramMessage = NV_SCPI_MAX_PROGRAM_MESSAGE;
  // Room of the reassembled message text kept from one message to the next
  // (the parser gives the text back after it): long messages of up to about
  // 1 MiB are neither regrown nor faulted in again each time. The room of a
  // longer message is freed after it, so that a host holds at most this
  // much (resident: the largest such message received) between messages.
  static constexpr size_t kKeptMessageRoom = 2 * 1024 * 1024;

  // Statuses of the parser thread's calls when the engine refuses.
  static constexpr uint32_t kAcknowledgeFailed = 17;
  static constexpr uint32_t kQueueFailed = 19;
  // How long a new response waits for the engine to give back the previous,
  // interrupted one.
  static constexpr uint32_t kPreviousResponseWaitMs = 2000;

  // Set when construction and engine enabling succeeded.
  bool IsValid() const { return m_valid.load() != 0; }

  // ---- CNV3318CommandHost ----
  uint32_t CheckQueryAllowed() override;
  CSCPIStatus& GetStatusRecord() override { return m_status; }
  std::string& ResponseText() override { return m_response; }
  bool IsQueryPending() override { return m_queryPending.load() != 0; }
  uint32_t SendResponse() override;
  void ClearQueryPending() override;
  uint32_t CompleteMessage() override;
  void ReturnMessageText(std::string&& text) override;

  // The three words the measurement formatter keeps per host.
  uint32_t* FetchState() { return m_fetchState; }

 protected:
  // `device` is the object's own engine device (a virtual base, built first).
  CNV3318Host(C4882Device& device, CNV3318HostParser& parser, CSCPIStatus* templateRecord,
              CAcquisitionServices& acquisition);
  ~CNV3318Host() override;

  // Whether the host part is ready for the transport's enabling steps.
  bool IsHostPartValid() const { return m_hostPartValid; }
  void SetValid(bool valid) { m_valid.store(valid ? 1 : 0); }
  C4882DeviceBuffer& InputBuffer() { return m_input; }

  // ---- engine callbacks (the transport's overrides enter here) ----
  // Kinds: 0 complete, 1 buffer full, 2 UNTERMINATED, 3 trigger in the input.
  void InputEvent(int32_t kind, C4882DeviceBuffer* record);
  // Kinds: 0 read, 1 requested, 2 INTERRUPTED, 3 discarded.
  void OutputEvent(int32_t kind, C4882DeviceBuffer* record);
  void HandleDeviceClear();
  // The controller `origin` of the transport has gone: its unfinished
  // message is dropped.
  // `error` (a SCPIErrorTable index, 0 for none) is posted to this host's
  // queue once the message is gone.
  void HandleControllerEnded(uint32_t origin, uint32_t error = 0);
  void HandleDeviceTrigger();
  void HandleStatusByteRequest();
  void HandleRemoteLocalChanged();

  // Detaches the host from the parser and the engine (first step of the
  // transport's destructor; a second call does nothing).
  void Retire();

 private:
  using HostHold = plat::ScopedHold<plat::Mutex>;

  // InputEvent under the host lock; `*queued` is set when a message was
  // queued for the parser, which the caller then wakes.
  void InputEventLocked(int32_t kind, C4882DeviceBuffer* record, bool* queued);
  // Engine input buffer back into the engine, after the message was
  // acknowledged (host lock held).
  void AcknowledgeAndReinstall();
  // Takes the queued response record out of the slot and frees it.
  void DropQueuedResponse(C4882DeviceBuffer* record);
  // Frees "host_if/parameters/lock" when this host holds it.
  void ReleaseRemoteLock();

  std::atomic<uint8_t> m_valid{0};
  bool m_hostPartValid = false;
  plat::Mutex m_lock;
  C4882Device& m_device;
  CNV3318HostParser& m_parser;
  CAcquisitionServices& m_acquisition;
  uint32_t m_fetchState[3] = {0, 0, 0};
  std::string m_response;  // parser thread only
  C4882DeviceBuffer m_input{kInputBufferBytes, nullptr};
  // The response record the engine holds (message-available source).
  std::atomic<C4882DeviceBuffer*> m_queuedResponse{nullptr};
  // Posted whenever a response record comes back from the engine (or is
  // dropped with its condition): SendResponse waits on it for the previous
  // response of an interrupted exchange.
  plat::Semaphore m_responseReturned;
  std::string m_partial;         // first parts of a long message (host lock)
  bool m_overrun = false;        // the message being received is being discarded (host lock)
  uint32_t m_partialOrigin = 0;  // the controller whose message is in m_partial (host lock)
  std::atomic<uint8_t> m_queryPending{0};
  // Device clears seen, and their count when the message in execution was
  // posted: a response of a message cleared meanwhile is dropped (host lock).
  uint32_t m_clears = 0;
  uint32_t m_clearsAtPost = 0;
  bool m_retired = false;  // host lock
  CSCPIStatus m_status;
};

}  // namespace NV3318
