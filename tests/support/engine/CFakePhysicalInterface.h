// CFakePhysicalInterface.h - a physical interface for tests: it records what
// the engine hands it and lets a test act as the bus controller (write, read,
// device clear, trigger, serial poll, remote/local, bus failure).
//
// Every controller action is one bus-side operation that passes a gate: it
// runs only while no other action runs and the engine holds nothing. The
// engine's holds are counted (DisableEventDispatching adds one, waiting for a
// running action to end unless called from that action's own thread;
// EnableEventDispatching removes one). The gate audits the engine: an enable
// without a hold is counted, and so is the deepest nesting of holds. As a
// transport does, the gate lets no bus action through while the interface is
// closed (an action waiting at it gives up and does nothing), nor once the
// factory retired the interface (given back while a plug-in thread still
// posts to it).
//
// A read that finds no response stays pending (read active) after the
// operation, as a VXI-11 device_read waits for output; CompleteRead collects
// what the engine armed meanwhile. A write consumes what the armed receive
// windows take and returns the count; the rest is the test's to send again.
//
// Context: the engine's threads (contract operations) and any test thread
// (controller actions). Depends on: engine/core CPhysicalInterface.
// Limits: gate waits are bounded (10 s); an expired wait aborts the test
// process with a message instead of hanging.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/core/CPhysicalInterface.h"

class CFakePhysicalInterface : public CPhysicalInterface {
 public:
  // One response piece the engine sent.
  struct SPiece {
    std::string bytes;
    bool termChar = false;
    bool end = false;
  };
  // Result of a controller read.
  struct SRead {
    std::string bytes;
    bool end = false;
    bool complete = false;  // ended by END, the term character or the byte budget
  };

  CFakePhysicalInterface(uint32_t interfaceNumber, uint32_t pluginId, uint32_t* status);
  ~CFakePhysicalInterface() override;

  // ---- knobs ----
  // Preferred chunk sizes (0: none, the engine works on application memory).
  void SetChunkSizes(uint32_t input, uint32_t output);
  void SetTermChar(bool enabled, uint8_t termChar = '\n');
  // The largest input piece one receive may take (0: no limit).
  void SetInputPieceLimit(uint32_t bytes);
  // The next call of the named contract operation fails with kMxDriverFault
  // ("ReceiveInput", "SendOutput", "AssertServiceRequest", "SetStatusByteResponse", "Open").
  void FailNext(const std::string& operation);

  // ---- controller actions (bus-side operations through the gate) ----
  // A device_write: returns the bytes the device took (END goes with the last byte).
  uint32_t Write(const std::string& bytes, bool end);
  // A write with END made by a transport that ignores the engine's hold.
  uint32_t WriteIgnoringHold(const std::string& bytes);
  // A write whose bytes land in the armed receive without completing it
  // (the transfer is still running when the next action comes).
  uint32_t WritePartial(const std::string& bytes);
  // A device_read of at most maxBytes: what the device sent by now.
  SRead Read(uint32_t maxBytes);
  // Goes on with a pending read: collects what the engine armed since.
  SRead CompleteRead();
  // Waits (bounded) until the engine has armed output for the pending read;
  // false when `timeoutMs` passes first or the interface was given back.
  bool WaitForArmedOutput(uint32_t timeoutMs);
  // Waits (bounded) until the engine has armed a receive; false on time-out
  // or once the interface was given back.
  bool WaitForArmedInput(uint32_t timeoutMs);
  // A device_write that waits for the device to take everything: writes, and
  // as long as bytes are left, waits for an armed receive and writes the rest
  // (END with the last byte). Returns the bytes taken; fewer when the time
  // ran out.
  uint32_t WriteWaiting(const std::string& bytes, bool end, uint32_t timeoutMs);
  // A device_read that waits for its whole response: Read, then as long as
  // the read is not complete, waits for armed output and collects it. An
  // incomplete result means the time ran out.
  SRead ReadWaiting(uint32_t maxBytes, uint32_t timeoutMs);
  // Ends a pending read without data (the controller gave up).
  void AbandonRead();
  void DeviceClear();
  void Trigger();
  // Serial poll begin; returns the answer, or -1 while the application has
  // not answered yet (the answer then arrives with SetStatusByte).
  int SerialPollBegin();
  // A serial poll that waits (bounded) for the application's answer, as a
  // transport's read-status-byte call does; -1 when none came in time.
  int SerialPollWaiting(uint32_t timeoutMs);
  void SerialPollEnd();
  void RemoteLocal(uint32_t kind);
  // Several remote/local changes reported within one bus action.
  void RemoteLocalSequence(const std::vector<uint32_t>& kinds);
  // Posts a bus event: 49 and 53 inside a bus operation, 48 and 52 outside one.
  void PostBusEvent(uint32_t code);
  // The controller that the next writes come from (InputOrigin), as a
  // transport with several controllers (VXI-11 links) stamps its input.
  void SetInputOrigin(uint32_t origin) { m_inputOrigin.store(origin); }
  // That controller has gone (a link destroyed).
  void EndController(uint32_t origin) { ControllerEnded(origin); }
  // The interface was given back to its factory while a plug-in thread or a
  // controller's waiting call still works with it: its gate lets no bus
  // action in any more and a controller's wait ends (both give up), as a
  // transport stops the bus side of an interface it takes back.
  void Retire();
  // Waits (bounded) until a bus action is blocked at the gate.
  bool WaitForBlockedBusAction(uint32_t timeoutMs);
  // The next enable that ends the last hold runs `actions` in a bus thread of
  // their own before it returns, as a transport thread that the enable wakes
  // and that runs before the enabling thread goes on (once).
  void RunWhenGateOpens(std::function<void()> actions);

  // Whether calls and response pieces are recorded (default on; long runs
  // such as benchmarks turn it off).
  void SetRecording(bool enabled);
  // ---- records ----
  std::vector<std::string> Calls();
  std::vector<SPiece> Pieces();
  std::vector<uint8_t> PollAnswers();
  int LastPollAnswer();
  bool IsServiceRequestAsserted();
  uint32_t ServiceRequestAssertions();
  bool IsTriggerEnabled();
  bool IsRemoteLocalEnabled();
  std::vector<CMessageChunk*> PresentedInputChunks();
  std::vector<CMessageChunk*> PresentedOutputChunks();
  CMessageChunk* LastReceiveChunk();
  CMessageChunk* LastSendChunk();
  bool IsReceiveArmed();
  bool IsSendArmed();
  bool IsEngineHolding();
  // Audit of the engine's holds.
  uint32_t HoldCount();
  uint32_t MaxHoldDepth();
  uint32_t UnbalancedEnables();
  uint32_t Disables();
  uint32_t Enables();
  std::string Settings();

  // ---- contract ----
  bool IsOpen() override;
  void Open(const void* settings, uint32_t* status) override;
  void Close(uint32_t* status) override;
  void EnableEventDispatching(uint32_t* status) override;
  void DisableEventDispatching(uint32_t* status) override;
  void EnableTrigger(uint32_t* status) override;
  void DisableTrigger(uint32_t* status) override;
  void EnableRemoteLocal(uint32_t* status) override;
  void DisableRemoteLocal(uint32_t* status) override;
  void RequestNewMessage(uint32_t* status) override;
  void ReadyForInput(uint32_t* status) override;
  void RequestLocalControl(uint32_t* status) override;
  uint32_t GetInputChunkSize() override;
  void SetInputChunk(CMessageChunk* chunk, uint32_t* status) override;
  void ReceiveInput(CMessageChunk* chunk, uint32_t* status) override;
  void CancelInput(uint32_t* count, bool* end, uint32_t* status) override;
  uint32_t GetOutputChunkSize() override;
  void SetOutputChunk(CMessageChunk* chunk, uint32_t* status) override;
  void SendOutput(CMessageChunk* chunk, bool endsWithTermChar, bool end, uint32_t* status) override;
  void CancelOutput(uint32_t* count, uint32_t* status) override;
  bool IsWriteActive() override;
  bool IsReadActive() override;
  void LimitTransfer(CMessageChunk* chunk) override;
  bool IsTermCharEnabled() override;
  uint8_t GetTermChar() override;
  uint32_t GetSecondaryFlag() override { return 0; }
  uint32_t InputOrigin() override { return m_inputOrigin.load(); }
  void AssertServiceRequest(uint32_t* status) override;
  void ClearServiceRequest(uint32_t* status) override;
  void SetStatusByteResponse(uint8_t statusByte, uint32_t* status) override;

 private:
  class COperation;  // scoped bus operation (gate held)

  // Passes the gate; false (and nothing held) while the interface is closed
  // or once it is retired.
  bool EnterOperation();
  void LeaveOperation();
  void Log(const std::string& call);
  bool TakeFailure(const std::string& operation);
  // Copies bytes into the armed receive and completes it; returns the count taken.
  uint32_t Deliver(std::string_view bytes, bool end);
  // Takes armed pieces until the read completes; returns what came.
  SRead Drain();

  // Given back (Retire): read by the gate's waits and by a controller's
  // waits, each under its own mutex; set before both are notified.
  std::atomic<bool> m_retired{false};
  std::mutex m_gateMutex;
  std::condition_variable m_gateChanged;
  uint32_t m_holdCount = 0;
  uint32_t m_maxHoldDepth = 0;
  bool m_operationHolds = false;
  std::thread::id m_operationThread;
  uint32_t m_blockedActions = 0;
  bool m_gateOpen = false;  // from Open to Close
  uint32_t m_unbalancedEnables = 0;
  uint32_t m_disables = 0;
  uint32_t m_enables = 0;
  std::function<void()> m_onGateOpen;

  std::mutex m_mutex;  // everything below
  std::condition_variable m_outputArmed;
  std::condition_variable m_inputArmed;
  std::condition_variable m_pollAnswer;
  bool m_recording = true;
  bool m_open = false;
  std::string m_settings;
  uint32_t m_inputChunkSize = 0;
  uint32_t m_outputChunkSize = 0;
  uint32_t m_inputPieceLimit = 0;
  bool m_termEnabled = false;
  uint8_t m_termChar = '\n';
  bool m_writeActive = false;
  bool m_readActive = false;
  uint32_t m_readBudget = 0;
  bool m_triggerEnabled = false;
  bool m_remoteLocalEnabled = false;
  bool m_srqAsserted = false;
  uint32_t m_srqAssertions = 0;
  CMessageChunk* m_armedInput = nullptr;
  uint32_t m_partialCount = 0;
  CMessageChunk* m_armedOutput = nullptr;
  bool m_armedTerm = false;
  bool m_armedEnd = false;
  CMessageChunk* m_lastReceiveChunk = nullptr;
  CMessageChunk* m_lastSendChunk = nullptr;
  std::vector<std::string> m_calls;
  std::vector<SPiece> m_pieces;
  std::vector<uint8_t> m_pollAnswers;
  std::vector<CMessageChunk*> m_presentedInput;
  std::vector<CMessageChunk*> m_presentedOutput;
  std::vector<std::string> m_failures;
  bool m_pollAnswered = false;
  std::atomic<uint32_t> m_inputOrigin{0};
};
