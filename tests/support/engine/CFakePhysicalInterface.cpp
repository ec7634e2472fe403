// CFakePhysicalInterface.cpp - test physical interface: records the engine's
// calls and drives the bus side.
//
// Context: engine threads and test threads. Depends on: CPhysicalInterface.
#include "CFakePhysicalInterface.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CFakePhysicalInterfaceFactory.h"
#include "engine/core/MxDeviceStatus.h"

namespace {
// Bounds the wait in both directions: a bus action waiting for the holds to end, and the engine
// waiting for a running action. The messages printed on expiry spell out 10 s, so they have to
// change together with this value.
constexpr auto kGateLimit = std::chrono::seconds(10);

// Keeps the interface from deletion for the whole of a controller's call that
// waits: the application may give the interface back meanwhile (its host
// ending at the end of the message the call delivers), and the call still
// has steps to take on it. The last keeper deletes one given back.
class CKeptForTheCall {
 public:
  explicit CKeptForTheCall(CFakePhysicalInterface& fake)
      : m_fake(&fake), m_factory(CFakePlugin::Factory(fake.GetPluginId())) {
    // A refused Keep clears the pointer, so the destructor skips Unkeep and each Unkeep answers a
    // Keep that succeeded. An unknown plug-in id, with no factory, takes the same path.
    if (m_factory != nullptr && !m_factory->Keep(m_fake)) m_factory = nullptr;
  }
  ~CKeptForTheCall() {
    if (m_factory != nullptr) m_factory->Unkeep(m_fake);
  }
  // A copy would call Unkeep a second time for a single Keep.
  CKeptForTheCall(const CKeptForTheCall&) = delete;
  CKeptForTheCall& operator=(const CKeptForTheCall&) = delete;

 private:
  CFakePhysicalInterface* m_fake;
  CFakePhysicalInterfaceFactory* m_factory;
};
}  // namespace

// One controller action: holds the gate for its duration.
class CFakePhysicalInterface::COperation {
 public:
  // m_entered is initialised through m_fake, so m_fake has to stay declared before it: members are
  // initialised in declaration order.
  explicit COperation(CFakePhysicalInterface& fake)
      : m_fake(fake), m_entered(m_fake.EnterOperation()) {}
  ~COperation() {
    // An action that was refused must not leave: LeaveOperation would clear the mark of another
    // action that is running at that moment.
    if (m_entered) m_fake.LeaveOperation();
  }
  COperation(const COperation&) = delete;
  COperation& operator=(const COperation&) = delete;
  // False when the interface was given back (it does no more bus actions).
  bool Entered() const { return m_entered; }

 private:
  CFakePhysicalInterface& m_fake;
  bool m_entered;
};

CFakePhysicalInterface::CFakePhysicalInterface(uint32_t interfaceNumber, uint32_t pluginId,
                                               uint32_t* status)
    : CPhysicalInterface(nullptr, interfaceNumber, pluginId, status) {}

CFakePhysicalInterface::~CFakePhysicalInterface() = default;

// ---------------------------------------------------------------- gate ----

bool CFakePhysicalInterface::EnterOperation() {
  std::unique_lock<std::mutex> lock(m_gateMutex);
  // Counts each action that is at the gate, including one that passes at once.
  // WaitForBlockedBusAction therefore also asks for a hold before it calls an action blocked; the
  // notify below lets it look again.
  ++m_blockedActions;
  m_gateChanged.notify_all();
  // The wait ends for two opposite reasons: the gate refuses (retired or closed), or it is free
  // (no hold and no running action). The wait releases m_gateMutex, so holds and closing can still
  // change the state meanwhile.
  const bool ok = m_gateChanged.wait_for(lock, kGateLimit, [&] {
    return m_retired || !m_gateOpen || (m_holdCount == 0 && !m_operationHolds);
  });
  --m_blockedActions;
  if (!ok) {
    std::fprintf(stderr, "fake interface: a bus action waited 10 s for the engine\n");
    std::abort();
  }
  // Tells the two reasons apart. Refusal is tested first, so a retired or closed interface lets
  // nothing in even when no one holds it.
  if (m_retired || !m_gateOpen) return false;
  m_operationHolds = true;
  // Lets DisableEventDispatching recognise a call that comes from inside this same action.
  m_operationThread = std::this_thread::get_id();
  return true;
}

void CFakePhysicalInterface::Retire() {
  // Set before either mutex is taken. Each waiter tests the flag under its mutex, so passing
  // through that mutex before the notify means a waiter has either seen the flag or is already
  // asleep and gets woken; without the locks a wake-up could fall between its test and its sleep.
  m_retired.store(true);
  {
    std::lock_guard<std::mutex> lock(m_gateMutex);
    m_gateChanged.notify_all();
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  m_inputArmed.notify_all();
  m_outputArmed.notify_all();
  m_pollAnswer.notify_all();
}

void CFakePhysicalInterface::LeaveOperation() {
  std::lock_guard<std::mutex> lock(m_gateMutex);
  // Frees the gate for the next waiting action and for an engine thread that waits in
  // DisableEventDispatching; both sleep on the same condition variable, hence notify_all.
  m_operationHolds = false;
  m_operationThread = std::thread::id();
  m_gateChanged.notify_all();
}

bool CFakePhysicalInterface::WaitForBlockedBusAction(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(m_gateMutex);
  // An action that waits just for another action to finish does not count: a hold must be in place
  // as well.
  return m_gateChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return m_blockedActions > 0 && m_holdCount > 0; });
}

void CFakePhysicalInterface::DisableEventDispatching(uint32_t* status) {
  if (*status != 0) return;
  std::unique_lock<std::mutex> lock(m_gateMutex);
  ++m_disables;
  // The hold counts before the wait below, so no further action can slip in while the running one
  // finishes. Holds nest: two disables need two enables before the gate opens.
  ++m_holdCount;
  if (m_holdCount > m_maxHoldDepth) m_maxHoldDepth = m_holdCount;
  m_gateChanged.notify_all();
  // The engine may disable from within a callback, for example in InputReceived during Write. That
  // thread is the running action, so waiting for it to end would be waiting for itself until the
  // limit aborts the process. The hold stays counted.
  if (m_operationHolds && m_operationThread == std::this_thread::get_id()) return;
  const bool ok = m_gateChanged.wait_for(lock, kGateLimit, [&] { return !m_operationHolds; });
  if (!ok) {
    std::fprintf(stderr, "fake interface: the engine waited 10 s for a bus action\n");
    std::abort();
  }
}

void CFakePhysicalInterface::EnableEventDispatching(uint32_t* status) {
  if (*status != 0) return;
  std::function<void()> actions;
  {
    std::lock_guard<std::mutex> lock(m_gateMutex);
    ++m_enables;
    // An enable with no hold is recorded and changes nothing else; decrementing the unsigned count
    // from 0 would wrap to 4294967295 and shut the gate for good.
    if (m_holdCount == 0) {
      ++m_unbalancedEnables;
      return;
    }
    --m_holdCount;
    m_gateChanged.notify_all();
    // Swapping with an empty function takes the actions out under the lock, which is what makes
    // them run once. At a nested enable, say from 2 holds to 1, they stay stored.
    if (m_holdCount == 0) actions.swap(m_onGateOpen);
  }
  // Runs after m_gateMutex is released, since controller actions lock it to enter the gate. The
  // separate thread gives them a thread id of their own, and the join makes this enable return
  // after they are done.
  if (actions) std::thread(actions).join();
}

void CFakePhysicalInterface::RunWhenGateOpens(std::function<void()> actions) {
  std::lock_guard<std::mutex> lock(m_gateMutex);
  // Replaces actions stored earlier that have not run. Close sets the hold count to 0 directly and
  // does not run them; it takes an enable that goes from 1 to 0.
  m_onGateOpen = std::move(actions);
}

// ---------------------------------------------------------------- knobs ---

void CFakePhysicalInterface::SetChunkSizes(uint32_t input, uint32_t output) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_inputChunkSize = input;
  m_outputChunkSize = output;
}

void CFakePhysicalInterface::SetTermChar(bool enabled, uint8_t termChar) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_termEnabled = enabled;
  m_termChar = termChar;
}

void CFakePhysicalInterface::SetInputPieceLimit(uint32_t bytes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_inputPieceLimit = bytes;
}

void CFakePhysicalInterface::FailNext(const std::string& operation) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Entries add up: naming the same operation twice makes its next two calls fail. A name that no
  // operation asks for stays in the list without effect.
  m_failures.push_back(operation);
}

// The caller must hold m_mutex. One matching entry is removed per call, so one FailNext fails one
// operation.
bool CFakePhysicalInterface::TakeFailure(const std::string& operation) {
  for (auto it = m_failures.begin(); it != m_failures.end(); ++it) {
    if (*it == operation) {
      m_failures.erase(it);
      return true;
    }
  }
  return false;
}

void CFakePhysicalInterface::Log(const std::string& call) {
  // The caller must hold m_mutex, which is not recursive, so Log cannot take it itself.
  if (m_recording) m_calls.push_back(call);
}

void CFakePhysicalInterface::SetRecording(bool enabled) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Switches off the call log and the response pieces. Poll answers, presented chunks and the
  // counters go on being recorded, and what was logged before stays.
  m_recording = enabled;
}

// ------------------------------------------------------ controller side ---

// Copies bytes into armed receive windows, completing each piece.
uint32_t CFakePhysicalInterface::Deliver(std::string_view bytes, bool end) {
  // Each pass fills one armed window and reports it, and the engine may arm the next during that
  // report. Ten bytes into windows of four go as 4, 4 and 2, with END on the last piece alone.
  const uint32_t size = static_cast<uint32_t>(bytes.size());
  uint32_t taken = 0;
  for (;;) {
    uint32_t count = 0;
    uint32_t now = 0;
    bool pieceEnd = false;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // With no receive armed the rest stays with the caller, who learns from the returned count
      // where to go on.
      if (m_armedInput == nullptr) break;
      CMessageChunk* chunk = m_armedInput;
      // Bytes from WritePartial already fill the front of the window. With a window of 8 and 3
      // partial bytes there is room for 5; taking 5 reports a count of 8, while taken grows by 5.
      const uint32_t room = chunk->GetWindowLength() - m_partialCount;
      const uint32_t remaining = size - taken;
      now = remaining < room ? remaining : room;
      if (now != 0) std::memcpy(chunk->GetWindowData() + m_partialCount, bytes.data() + taken, now);
      count = m_partialCount + now;
      m_partialCount = 0;
      taken += now;
      // An empty write with END meets this at once (0 equals 0), so it delivers a piece of no new
      // bytes that carries END.
      pieceEnd = end && taken == size;
      // Disarmed before InputReceived, because the engine can arm the next receive within that
      // call; clearing it afterwards would lose the new window.
      m_armedInput = nullptr;
      Log("bus:InputReceived " + std::to_string(count) + (pieceEnd ? " END" : ""));
    }
    // Called without m_mutex: the engine calls back into operations such as ReceiveInput, which
    // lock it.
    InputReceived(count, pieceEnd);
    // The second condition stops the loop when a window had no room and bytes are left, since
    // another pass might make no progress either.
    if (taken == size || (now == 0 && !pieceEnd)) break;
  }
  return taken;
}

uint32_t CFakePhysicalInterface::Write(const std::string& bytes, bool end) {
  COperation operation(*this);
  if (!operation.Entered()) return 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Set before InputRequested, so that IsWriteActive already answers true to an engine that asks
    // during that call.
    m_writeActive = true;
    Log("bus:write " + std::to_string(bytes.size()) + (end ? " END" : ""));
  }
  InputRequested();
  const uint32_t taken = Deliver(bytes, end);
  std::lock_guard<std::mutex> lock(m_mutex);
  m_writeActive = false;
  return taken;
}

// Makes no COperation, so neither a hold, a closed gate nor another running action delays it, and
// this thread is not noted as the gate's holder.
uint32_t CFakePhysicalInterface::WriteIgnoringHold(const std::string& bytes) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_writeActive = true;
    Log("bus:write-ignoring-hold " + std::to_string(bytes.size()));
  }
  InputRequested();
  const uint32_t taken = Deliver(bytes, true);
  std::lock_guard<std::mutex> lock(m_mutex);
  m_writeActive = false;
  return taken;
}

uint32_t CFakePhysicalInterface::WritePartial(const std::string& bytes) {
  COperation operation(*this);
  if (!operation.Entered()) return 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_writeActive = true;
    Log("bus:write-partial " + std::to_string(bytes.size()));
  }
  InputRequested();
  std::lock_guard<std::mutex> lock(m_mutex);
  uint32_t taken = 0;
  // Looked at after InputRequested, which gives the engine the chance to arm a receive first.
  // Without one, nothing is taken and the result is 0.
  if (m_armedInput != nullptr) {
    const uint32_t room = m_armedInput->GetWindowLength() - m_partialCount;
    taken = static_cast<uint32_t>(bytes.size()) < room ? static_cast<uint32_t>(bytes.size()) : room;
    std::memcpy(m_armedInput->GetWindowData() + m_partialCount, bytes.data(), taken);
    // The receive stays armed and the count adds up over several partial writes. A later Deliver
    // reports it with its own bytes, or CancelInput hands it back.
    m_partialCount += taken;
  }
  m_writeActive = false;
  return taken;
}

// Takes the armed response pieces while the read goes on.
CFakePhysicalInterface::SRead CFakePhysicalInterface::Drain() {
  SRead read;
  for (;;) {
    uint32_t count = 0;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // When nothing is armed the read stays active with its remaining budget, and CompleteRead
      // can go on from there.
      if (!m_readActive || m_armedOutput == nullptr) break;
      CMessageChunk* chunk = m_armedOutput;
      SPiece piece;
      piece.bytes.assign(reinterpret_cast<const char*>(chunk->GetWindowData()),
                         chunk->GetWindowLength());
      piece.termChar = m_armedTerm;
      piece.end = m_armedEnd;
      count = chunk->GetWindowLength();
      if (m_recording) m_pieces.push_back(piece);
      read.bytes += piece.bytes;
      // Subtracts without going below zero: a budget of 10 less a piece of 4 leaves 6, and a piece
      // larger than the budget leaves 0 instead of wrapping.
      m_readBudget -= count < m_readBudget ? count : m_readBudget;
      // Disarmed before OutputSent, as in Deliver, so that a piece the engine arms during that
      // call is kept for the next pass.
      m_armedOutput = nullptr;
      if (piece.end || piece.termChar || m_readBudget == 0) {
        read.end = piece.end;
        read.complete = true;
        m_readActive = false;
      }
      Log("bus:OutputSent " + std::to_string(count) + (piece.end ? " END" : ""));
    }
    // Called for the last piece too; m_readActive is already false then, so the engine sees no
    // read waiting for more.
    OutputSent(count);
  }
  return read;
}

CFakePhysicalInterface::SRead CFakePhysicalInterface::Read(uint32_t maxBytes) {
  COperation operation(*this);
  if (!operation.Entered()) return {};
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_readActive = true;
    // Must be in place before OutputRequested, because LimitTransfer cuts the response pieces to
    // this budget.
    m_readBudget = maxBytes;
    Log("bus:read " + std::to_string(maxBytes));
  }
  OutputRequested();
  return Drain();
}

CFakePhysicalInterface::SRead CFakePhysicalInterface::CompleteRead() {
  COperation operation(*this);
  if (!operation.Entered()) return {};
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    Log("bus:complete-read");
  }
  // Does not ask for output again and leaves the budget as it is: after a read of 100 that brought
  // 40 bytes, at most 60 more are due.
  return Drain();
}

bool CFakePhysicalInterface::WaitForArmedInput(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_inputArmed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    return m_armedInput != nullptr || m_retired;
  }) && !m_retired;
}

uint32_t CFakePhysicalInterface::WriteWaiting(const std::string& bytes, bool end,
                                              uint32_t timeoutMs) {
  // Declared first and so destroyed last: the lock on m_mutex at the end is released before
  // Unkeep, which may delete the interface.
  const CKeptForTheCall kept(*this);
  // One deadline covers the whole message; a wait that succeeds does not start the time anew.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // As a transport's device_write, the write stays active while it waits
  // outside the gate: the engine arms a receive as soon as the application
  // installs its input buffer again.
  size_t taken = 0;
  for (bool first = true;; first = false) {
    {
      // The operation ends with this block, so the gate is free during the wait below and the
      // engine can take its holds and arm the next receive.
      COperation operation(*this);
      if (!operation.Entered()) break;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_writeActive = true;
        Log("bus:write-waiting " + std::to_string(bytes.size() - taken) + (end ? " END" : ""));
      }
      // The engine hears of the write once per message; later passes just continue it.
      if (first) InputRequested();
      // A view of the rest: a copy per hand-off would make a long message
      // quadratic in its length.
      taken += Deliver(std::string_view(bytes).substr(taken), end);
    }
    if (taken >= bytes.size()) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than a millisecond left already counts as time run out.
    if (left.count() <= 0 || !WaitForArmedInput(static_cast<uint32_t>(left.count()))) break;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  // Reached from each way out of the loop, whether all was taken, time ran out or the gate
  // refused, so the write does not stay active.
  m_writeActive = false;
  return static_cast<uint32_t>(taken);
}

bool CFakePhysicalInterface::WaitForArmedOutput(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_outputArmed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    return m_armedOutput != nullptr || !m_readActive || m_retired;
  }) && !m_retired;
}

CFakePhysicalInterface::SRead CFakePhysicalInterface::ReadWaiting(uint32_t maxBytes,
                                                                  uint32_t timeoutMs) {
  // Keeps the interface alive between Read and the later CompleteRead calls, when no operation is
  // at the gate.
  const CKeptForTheCall kept(*this);
  SRead read = Read(maxBytes);
  // The time starts after the first Read has returned, so its wait at the gate is not charged to
  // timeoutMs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!read.complete) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !WaitForArmedOutput(static_cast<uint32_t>(left.count()))) break;
    const SRead more = CompleteRead();
    read.bytes += more.bytes;
    // Overwriting loses nothing: a piece with END also completes the read, so the loop ends with
    // that value.
    read.end = more.end;
    read.complete = more.complete;
  }
  return read;
}

void CFakePhysicalInterface::AbandonRead() {
  // Takes no gate, so a controller can give up while the engine holds. A piece already armed stays
  // armed.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_readActive = false;
}

void CFakePhysicalInterface::DeviceClear() {
  COperation operation(*this);
  if (!operation.Entered()) return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Logged before the base class passes the clear on, so in Calls() it stands ahead of the calls
    // the engine makes in response.
    Log("bus:clear");
  }
  CPhysicalInterface::DeviceClear();
}

void CFakePhysicalInterface::Trigger() {
  COperation operation(*this);
  if (!operation.Entered()) return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    Log("bus:trigger");
  }
  DeviceTrigger();
}

int CFakePhysicalInterface::SerialPollBegin() {
  COperation operation(*this);
  if (!operation.Entered()) return -1;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    Log("bus:poll");
    // Forgets the answer to an earlier poll; otherwise the last entry of m_pollAnswers could pass
    // for the answer to this one.
    m_pollAnswered = false;
  }
  CPhysicalInterface::SerialPollBegin();
  std::lock_guard<std::mutex> lock(m_mutex);
  // An application that answers during the call above has set the flag through
  // SetStatusByteResponse. A status byte is 0 to 255, so -1 cannot be mistaken for one.
  return m_pollAnswered ? m_pollAnswers.back() : -1;
}

int CFakePhysicalInterface::SerialPollWaiting(uint32_t timeoutMs) {
  const CKeptForTheCall kept(*this);
  const int answer = SerialPollBegin();
  if (answer != -1) return answer;
  // SerialPollBegin has left the gate by now, so the engine can take holds while the answer is
  // pending.
  std::unique_lock<std::mutex> lock(m_mutex);
  m_pollAnswer.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                        [&] { return m_pollAnswered || m_retired; });
  // Tests the answer and not the reason for waking, so one that arrived is returned even if the
  // interface was retired meanwhile.
  return m_pollAnswered ? m_pollAnswers.back() : -1;
}

void CFakePhysicalInterface::SerialPollEnd() {
  COperation operation(*this);
  if (!operation.Entered()) return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    Log("bus:poll-end");
  }
  CPhysicalInterface::SerialPollEnd();
}

void CFakePhysicalInterface::RemoteLocal(uint32_t kind) {
  COperation operation(*this);
  if (!operation.Entered()) return;
  RemoteLocalChanged(kind);
}

void CFakePhysicalInterface::RemoteLocalSequence(const std::vector<uint32_t>& kinds) {
  COperation operation(*this);
  if (!operation.Entered()) return;
  // All changes share one operation: a disable from another thread returns after the last of them,
  // not between two.
  for (uint32_t kind : kinds) RemoteLocalChanged(kind);
}

void CFakePhysicalInterface::PostBusEvent(uint32_t code) {
  // These two events go out even while the engine holds, and when the gate is closed or retired.
  // Any other code waits its turn and is dropped if the gate refuses.
  if (code == kMxBusInterfaceRemoved || code == kMxBusPluginGone) {
    PostEvent(code);
    return;
  }
  COperation operation(*this);
  if (operation.Entered()) PostEvent(code);
}

// ------------------------------------------------------------- records ----

std::vector<std::string> CFakePhysicalInterface::Calls() {
  // The copy is made under the lock, so a test can walk through it while engine threads go on
  // appending.
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_calls;
}

std::vector<CFakePhysicalInterface::SPiece> CFakePhysicalInterface::Pieces() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_pieces;
}

std::vector<uint8_t> CFakePhysicalInterface::PollAnswers() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_pollAnswers;
}

int CFakePhysicalInterface::LastPollAnswer() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The -1 keeps "no answer yet" apart from an answer of 0.
  return m_pollAnswers.empty() ? -1 : m_pollAnswers.back();
}

bool CFakePhysicalInterface::IsServiceRequestAsserted() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_srqAsserted;
}

uint32_t CFakePhysicalInterface::ServiceRequestAssertions() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Counts assertions over the whole life; clearing the request does not lower it.
  return m_srqAssertions;
}

bool CFakePhysicalInterface::IsTriggerEnabled() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_triggerEnabled;
}

bool CFakePhysicalInterface::IsRemoteLocalEnabled() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_remoteLocalEnabled;
}

std::vector<CMessageChunk*> CFakePhysicalInterface::PresentedInputChunks() {
  // Pointers in the order presented, with repeats kept. They are not owned here, so whether a
  // chunk still exists is for the test to know.
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_presentedInput;
}

std::vector<CMessageChunk*> CFakePhysicalInterface::PresentedOutputChunks() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_presentedOutput;
}

CMessageChunk* CFakePhysicalInterface::LastReceiveChunk() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Unlike m_armedInput, this stays set after the receive was completed, cancelled or closed.
  return m_lastReceiveChunk;
}

CMessageChunk* CFakePhysicalInterface::LastSendChunk() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lastSendChunk;
}

bool CFakePhysicalInterface::IsReceiveArmed() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_armedInput != nullptr;
}

bool CFakePhysicalInterface::IsSendArmed() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_armedOutput != nullptr;
}

bool CFakePhysicalInterface::IsEngineHolding() {
  // The hold counters belong to m_gateMutex, not to m_mutex as the other records do.
  std::lock_guard<std::mutex> lock(m_gateMutex);
  return m_holdCount > 0;
}

uint32_t CFakePhysicalInterface::HoldCount() {
  std::lock_guard<std::mutex> lock(m_gateMutex);
  return m_holdCount;
}

uint32_t CFakePhysicalInterface::MaxHoldDepth() {
  std::lock_guard<std::mutex> lock(m_gateMutex);
  return m_maxHoldDepth;
}

uint32_t CFakePhysicalInterface::UnbalancedEnables() {
  std::lock_guard<std::mutex> lock(m_gateMutex);
  return m_unbalancedEnables;
}

uint32_t CFakePhysicalInterface::Disables() {
  std::lock_guard<std::mutex> lock(m_gateMutex);
  return m_disables;
}

uint32_t CFakePhysicalInterface::Enables() {
  std::lock_guard<std::mutex> lock(m_gateMutex);
  return m_enables;
}

std::string CFakePhysicalInterface::Settings() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_settings;
}

// ------------------------------------------------------------ contract ----

bool CFakePhysicalInterface::IsOpen() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_open;
}

void CFakePhysicalInterface::Open(const void* settings, uint32_t* status) {
  // A status that already carries an error makes the operation do nothing, not even log, so the
  // first error of a chain of calls survives.
  if (*status != 0) return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    Log("Open");
    // A forced failure leaves the interface closed and the gate untouched, though the call is
    // already in the log.
    if (TakeFailure("Open")) {
      *status = kMxDriverFault;
      return;
    }
    uint32_t size = 0;
    // The settings block starts with its own 32-bit size, which covers the size field too, as the
    // copy below starts at the same address. The block must really be that long. memcpy avoids
    // assuming alignment.
    std::memcpy(&size, settings, sizeof size);
    m_settings.assign(static_cast<const char*>(settings), size);
    m_open = true;
  }
  // An opened interface holds its bus side until the engine's first enable.
  std::lock_guard<std::mutex> gate(m_gateMutex);
  m_gateOpen = true;
  // This first hold shows in neither Disables() nor MaxHoldDepth(), so an engine that ends up
  // holding nothing shows one enable more than disables. A single disable right after Open gives a
  // depth of 2.
  m_holdCount = 1;
}

void CFakePhysicalInterface::Close(uint32_t* status) {
  if (*status != 0) return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    Log("Close");
    m_open = false;
    // Forgetting the armed chunks makes a Deliver or Drain that is still running stop at its next
    // pass.
    m_armedInput = nullptr;
    m_armedOutput = nullptr;
    m_readActive = false;
  }
  // Closing ends every hold and closes the gate: a closed interface does no
  // bus action (the engine could not hold it off), a waiting one gives up.
  std::lock_guard<std::mutex> gate(m_gateMutex);
  m_gateOpen = false;
  // An enable that comes after Close finds no hold and is counted as unbalanced.
  m_holdCount = 0;
  m_gateChanged.notify_all();
}

void CFakePhysicalInterface::EnableTrigger(uint32_t* status) {
  if (*status != 0) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_triggerEnabled = true;
}

void CFakePhysicalInterface::DisableTrigger(uint32_t* status) {
  if (*status != 0) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_triggerEnabled = false;
}

void CFakePhysicalInterface::EnableRemoteLocal(uint32_t* status) {
  if (*status != 0) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_remoteLocalEnabled = true;
}

void CFakePhysicalInterface::DisableRemoteLocal(uint32_t* status) {
  if (*status != 0) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_remoteLocalEnabled = false;
}

void CFakePhysicalInterface::RequestNewMessage(uint32_t* status) {
  if (*status != 0) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  Log("RequestNewMessage");
}

void CFakePhysicalInterface::ReadyForInput(uint32_t* status) {
  if (*status != 0) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  Log("ReadyForInput");
}

void CFakePhysicalInterface::RequestLocalControl(uint32_t* status) {
  if (*status != 0) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  Log("RequestLocalControl");
  // The call is logged in either case; a closed interface then reports the error.
  if (!m_open) *status = kMxInterfaceNotOpen;
}

uint32_t CFakePhysicalInterface::GetInputChunkSize() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_inputChunkSize;
}

uint32_t CFakePhysicalInterface::GetOutputChunkSize() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_outputChunkSize;
}

void CFakePhysicalInterface::SetInputChunk(CMessageChunk* chunk, uint32_t* status) {
  if (*status != 0) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_presentedInput.push_back(chunk);
}

void CFakePhysicalInterface::SetOutputChunk(CMessageChunk* chunk, uint32_t* status) {
  if (*status != 0) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_presentedOutput.push_back(chunk);
}

void CFakePhysicalInterface::ReceiveInput(CMessageChunk* chunk, uint32_t* status) {
  if (*status != 0) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  // Tested before the log entry, so a forced failure leaves no "ReceiveInput" in Calls(), unlike
  // Open, which logs first.
  if (TakeFailure("ReceiveInput")) {
    *status = kMxDriverFault;
    return;
  }
  Log("ReceiveInput " + std::to_string(chunk->GetWindowStart()) + " " +
      std::to_string(chunk->GetWindowEnd()));
  m_armedInput = chunk;
  // A newly armed window starts empty; partial bytes counted for the previous one must not shift
  // where Deliver writes.
  m_partialCount = 0;
  m_lastReceiveChunk = chunk;
  m_inputArmed.notify_all();
}

void CFakePhysicalInterface::CancelInput(uint32_t* count, bool* end, uint32_t* status) {
  if (*status != 0) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  Log("CancelInput " + std::to_string(m_partialCount));
  *count = m_partialCount;
  *end = false;
  // Reset after the count was handed out: with 3 bytes from WritePartial in the window the engine
  // gets 3. END is reported false because a partial write carries none.
  m_partialCount = 0;
  m_armedInput = nullptr;
}

void CFakePhysicalInterface::SendOutput(CMessageChunk* chunk, bool endsWithTermChar, bool end,
                                        uint32_t* status) {
  if (*status != 0) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (TakeFailure("SendOutput")) {
    *status = kMxDriverFault;
    return;
  }
  Log("SendOutput " + std::to_string(chunk->GetWindowStart()) + " " +
      std::to_string(chunk->GetWindowEnd()) + (endsWithTermChar ? " TERM" : "") +
      (end ? " END" : ""));
  // Arming copies nothing. Drain reads the window when the controller reads, so the chunk and its
  // memory must stay valid until OutputSent or CancelOutput.
  m_armedOutput = chunk;
  m_armedTerm = endsWithTermChar;
  m_armedEnd = end;
  m_lastSendChunk = chunk;
  m_outputArmed.notify_all();
}

void CFakePhysicalInterface::CancelOutput(uint32_t* count, uint32_t* status) {
  if (*status != 0) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  Log("CancelOutput");
  *count = 0;
  // Drain takes a piece whole or not at all, so a piece still armed has sent 0 bytes. The read
  // itself stays pending.
  m_armedOutput = nullptr;
}

bool CFakePhysicalInterface::IsWriteActive() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_writeActive;
}

bool CFakePhysicalInterface::IsReadActive() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_readActive;
}

// Output pieces end at the read's byte budget; input pieces at the piece limit.
void CFakePhysicalInterface::LimitTransfer(CMessageChunk* chunk) {
  std::lock_guard<std::mutex> lock(m_mutex);
  CMessageBuffer* buffer = GetBufferInTransfer();
  uint32_t limit = 0;
  if (buffer != nullptr && buffer->GetKind() == CMessageBuffer::kOutput) {
    // What is left of the budget, not its first value: a read of 100 that has had 60 bytes limits
    // the next piece to 40.
    limit = m_readBudget;
  } else {
    limit = m_inputPieceLimit;
  }
  // A limit of 0 leaves the window whole. The start stays and the end moves in: a window from 100
  // to 400 with a limit of 50 becomes 100 to 150.
  if (limit != 0 && chunk->GetWindowLength() > limit) {
    chunk->SetWindow(chunk->GetWindowStart(), chunk->GetWindowStart() + limit);
  }
}

bool CFakePhysicalInterface::IsTermCharEnabled() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_termEnabled;
}

uint8_t CFakePhysicalInterface::GetTermChar() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_termChar;
}

void CFakePhysicalInterface::AssertServiceRequest(uint32_t* status) {
  if (*status != 0) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (TakeFailure("AssertServiceRequest")) {
    *status = kMxDriverFault;
    return;
  }
  Log("AssertServiceRequest");
  m_srqAsserted = true;
  // Counts each successful call, also when the request is already asserted.
  ++m_srqAssertions;
}

void CFakePhysicalInterface::ClearServiceRequest(uint32_t* status) {
  if (*status != 0) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  Log("ClearServiceRequest");
  m_srqAsserted = false;
}

void CFakePhysicalInterface::SetStatusByteResponse(uint8_t statusByte, uint32_t* status) {
  if (*status != 0) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (TakeFailure("SetStatusByteResponse")) {
    *status = kMxDriverFault;
    return;
  }
  m_pollAnswers.push_back(statusByte);
  // Set together with the new entry under one lock, so a poll that sees the flag finds its answer
  // at the back of the list.
  m_pollAnswered = true;
  m_pollAnswer.notify_all();
}
