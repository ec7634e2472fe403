// CEchoDevice.h - a VXI-11 public device for tests that answers every query
// message with the message itself.
//
// A message arrives (possibly in several input records of `inputSize`
// bytes); when it contains '?' the device reports the query and queues the
// whole message as its response with END (unless it also contains '!': a
// query that fails and leaves no answer); then it acknowledges the message
// and installs its input record again. A query that also contains '~' is
// slow: the device works on it until the test calls FinishSlowQuery, which
// queues its answer and acknowledges it. Every event is recorded, and tests
// wait for them with a deadline.
//
// Context: callbacks in the engine's observer thread (asynchronous) or in the
// test thread that pumps events (PumpEvents); records guarded by a mutex.
// Depends on: engine/core CTcpIpDevice, C4882DeviceBuffer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/CTcpIpDevice.h"

class CEchoDevice : public CTcpIpDevice {
 public:
  struct SEvent {
    // "input", "output", "clear", "trigger", "poll", "remote-local", "bus",
    // "ended" (kind 0: the controller went, 1: its message timed out; data:
    // its origin)
    std::string what;
    int32_t kind = -1;
    std::string data;
  };

  explicit CEchoDevice(uint32_t inputSize = 4096);
  ~CEchoDevice() override;

  // Enables the device (interface number, asynchronous or not) and installs the input record.
  uint32_t Start(uint32_t interfaceNumber, bool asynchronous);
  // Runs the queued events in the calling thread (synchronous dispatching);
  // returns how many ran.
  uint32_t PumpEvents();
  // Waits until `count` events were recorded; false after `timeoutMs`.
  bool WaitForEvents(size_t count, uint32_t timeoutMs);
  std::vector<SEvent> Events();
  // Messages the device executed, whole.
  std::vector<std::string> Messages();
  // The status byte the device answers serial polls with.
  void SetPollAnswer(uint8_t statusByte);
  // Whether the device re-installs its input record itself (default true).
  void SetAutoReinstall(bool enabled);
  // Whether the device leaves AbortResponse to the engine after UNTERMINATED
  // (true, default) or calls it itself.
  void SetCallsAbortResponse(bool enabled);
  uint32_t ReinstallInput();
  // Answers and finishes the slow query the device works on; false when
  // there is none.
  bool FinishSlowQuery();
  C4882DeviceBuffer& InputRecord() { return *m_input; }

 protected:
  void InputEvent(int32_t kind, C4882DeviceBuffer* record) override;
  void OutputEvent(int32_t kind, C4882DeviceBuffer* record) override;
  void StatusByteRequest(uint32_t word) override;
  void DeviceClear(uint32_t word) override;
  void DeviceTrigger(uint32_t word) override;
  void RemoteLocalChanged(int32_t kind) override;
  void BusEvent(int32_t kind) override;
  void ControllerEnded(uint32_t origin) override;
  void ControllerTimedOut(uint32_t origin) override;

 private:
  void Record(const std::string& what, int32_t kind, const std::string& data);

  std::unique_ptr<C4882DeviceBuffer> m_input;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<SEvent> m_events;
  std::vector<std::string> m_messages;
  std::string m_partial;
  std::unique_ptr<C4882DeviceBuffer> m_response;
  std::vector<std::unique_ptr<C4882DeviceBuffer>> m_oldResponses;
  uint8_t m_pollAnswer = 0;
  bool m_autoReinstall = true;
  bool m_callsAbortResponse = false;
  bool m_slowQuery = false;  // a slow query waits for FinishSlowQuery
};
