// CNV3318HostParser_thread.cpp - the parser thread: the request queue, the
// execution of whole program messages (parse everything, then execute unit
// by unit, one response per message) and the lifetime rules of the hosts
// whose messages it holds.
//
// Context: PostRequest, RemoveRequests and ReleaseHost in any thread; the
// rest in the parser thread (or, for ExecuteMessage, a test's thread).
// Depends on: the message engine (scpi_split_message, scpi_collect_arguments),
// the dispatcher, CSCPIStatus, CAcquisitionServices, CLogger.
#include <exception>
#include <new>

#include "Host/CNV3318HostParser.h"
#include "Host/scpi_arguments.h"
#include "Host/scpi_message.h"
#include "parameters/CLogger.h"
#include "platform/lock_hold.h"
#include "platform/thread_policy.h"

namespace NV3318 {

namespace {

using QueueHold = plat::ScopedHold<plat::Mutex>;

}  // namespace

size_t CNV3318HostParser::CountCommandPatterns(const char* const* patterns, size_t capacity) {
  size_t count = 0;
  while (count < capacity && patterns[count] != nullptr && patterns[count][0] != '\0') ++count;
  return count;
}

CNV3318HostParser::CNV3318HostParser(CAcquisitionServices& acquisition,
                                     CPeripheralServices& peripherals, CSystemServices& system)
    : CThread(kThreadPriority, kThreadName, kThreadStackBytes),
      m_acquisition(acquisition),
      m_peripherals(peripherals),
      m_system(system) {}

bool CNV3318HostParser::StartThread() {
  // Only a complete command table lets the thread run: with any other count
  // the message engine's indexes would not be the dispatcher's.
  const size_t patterns = CountCommandPatterns(SCPICommandPatterns, kScpiCommandCount + 1);
  if (patterns != static_cast<size_t>(kScpiCommandCount)) {
    Logger.Printf("CNV3318HostParser: %u command patterns instead of %d, parser not started\n",
                  static_cast<unsigned>(patterns), kScpiCommandCount);
    return false;
  }
  if (Start()) m_running.store(true);
  return m_running.load();
}

// Ends the loop (after the message in execution) and waits for it.
CNV3318HostParser::~CNV3318HostParser() {
  if (!m_running.load()) return;
  {
    QueueHold hold(m_queueMutex);
    m_stopping = true;
  }
  m_requestSignal.post();
  m_exited.wait();
}

bool CNV3318HostParser::IsParserThread() const {
  return m_running.load() && plat::thread_self() == GetHandle();
}

// ------------------------------------------------------------- requests ---

uint32_t CNV3318HostParser::PostRequest(const std::string& message, CNV3318CommandHost& host) {
  {
    QueueHold hold(m_queueMutex);
    m_requests.push_back(sRequest{message, &host, dynamic_cast<const void*>(&host)});
  }
  m_requestSignal.post();
  return 0;
}

uint32_t CNV3318HostParser::PostRequest(std::string&& message, CNV3318CommandHost& host) {
  QueueRequest(std::move(message), host);
  WakeForRequest();
  return 0;
}

uint32_t CNV3318HostParser::QueueRequest(std::string&& message, CNV3318CommandHost& host) {
  QueueHold hold(m_queueMutex);
  m_requests.push_back(sRequest{std::move(message), &host, dynamic_cast<const void*>(&host)});
  return 0;
}

// One count per queued request; a request removed before the thread took it
// leaves a count that the loop takes as a spurious wake-up.
void CNV3318HostParser::WakeForRequest() { m_requestSignal.post(); }

uint32_t CNV3318HostParser::RemoveRequests(CNV3318CommandHost& host) {
  QueueHold hold(m_queueMutex);
  uint32_t removed = 0;
  for (auto it = m_requests.begin(); it != m_requests.end();) {
    if (it->host == &host) {
      it = m_requests.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  // The semaphore keeps a count per removed request; the loop takes an empty
  // list as a spurious wake-up.
  return removed;
}

void CNV3318HostParser::ReleaseHost(CNV3318CommandHost& host) {
  if (IsParserThread()) {
    QueueHold hold(m_queueMutex);
    if (m_executing == &host) {
      Logger.Printf("CNV3318HostParser::ReleaseHost: host destroyed by its own message\n");
    }
  }
  RemoveRequests(host);
  if (IsParserThread()) return;
  // The message may wait without time-out for a measurement record that
  // nothing will complete now (a FETCh of a measurement whose bus trigger
  // could only come from this host): the result store is emptied as a
  // device clear empties it, which ends that wait (204, no value). Again
  // after each short wait, for a message that reached its wait only after
  // the last clear.
  for (;;) {
    {
      QueueHold hold(m_queueMutex);
      if (m_executing != &host) return;
    }
    m_acquisition.ClearResultStore();
    QueueHold hold(m_queueMutex);
    if (m_executing != &host) return;
    m_messageEnded.timed_wait(plat::now_ticks() + plat::ms_to_ticks(kReleaseRetryMs));
  }
}

bool CNV3318HostParser::DeferToMessageEnd(std::function<void()> action) {
  if (!IsParserThread()) return false;
  {
    QueueHold hold(m_queueMutex);
    if (m_executing == nullptr) return false;
  }
  m_deferred.push_back(std::move(action));
  return true;
}

void CNV3318HostParser::RunDeferredActions() {
  std::vector<std::function<void()>> actions;
  actions.swap(m_deferred);
  for (std::function<void()>& action : actions) {
    try {
      action();
    } catch (...) {
      Logger.Printf("CNV3318HostParser: a deferred action failed\n");
    }
  }
}

// ----------------------------------------------------------------- loop ---

void CNV3318HostParser::ThreadMain() {
  // Woken by the engine's event observers, which outrank this thread: the
  // observer finishes its event and waits again before the message runs.
  plat::thread_run_after_waker();
  for (;;) {
    m_requestSignal.wait();
    sRequest request;
    {
      QueueHold hold(m_queueMutex);
      if (m_stopping) break;
      // A suspended parser (the instrument restarts) takes nothing more.
      if (IsSuspendRequested() || m_requests.empty()) continue;
      request = std::move(m_requests.front());
      m_requests.pop_front();
      m_executing = request.host;
    }
    ExecuteMessage(request.message, *request.host);
    // The host lives while it is the one executing (ReleaseHost waits).
    request.host->ReturnMessageText(std::move(request.message));
    if (!IsSuspendRequested()) m_messagesCompleted.fetch_add(1);
    {
      QueueHold hold(m_queueMutex);
      m_executing = nullptr;
      m_messageEnded.broadcast();
    }
    RunDeferredActions();
  }
  m_exited.post();
}

// -------------------------------------------------------------- message ---

void CNV3318HostParser::ExecuteMessage(const std::string& message, CNV3318CommandHost& host) {
  bool sendResponse = false;
  try {
    std::vector<sParsedCommand> units;
    if (ParseMessage(message, host, units)) sendResponse = ExecuteUnits(units, host);
  } catch (const std::bad_alloc&) {
    // The units' vectors and texts are the only allocations outside the
    // dispatcher (which catches its own).
    CSCPIStatus::PostError(host.GetStatusRecord(), kScpiErrorOutOfMemory225, true);
  } catch (...) {
    CSCPIStatus::PostError(host.GetStatusRecord(), kScpiErrorFirmwareError, true);
  }
  // A case that suspended the parser ends the work here: the instrument
  // restarts, nothing more of the message runs and nothing is answered.
  if (IsSuspendRequested()) return;
  EndMessage(host, sendResponse);
}

bool CNV3318HostParser::ParseMessage(const std::string& message, CNV3318CommandHost& host,
                                     std::vector<sParsedCommand>& units) {
  // The engine reads the message with its terminating zero byte.
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(message.c_str());
  const uint32_t length = static_cast<uint32_t>(message.size() + 1);
  uint32_t cursor = 0;
  // The splitter clears the records for every unit it cuts; each unit is
  // built in place at the end of the vector and dropped again when it fails.
  sScpiParameter records[kScpiParameterSlots];
  uint32_t suffixes[kScpiMaxSuffixes];
  for (bool first = true;; first = false) {
    int32_t index = -1;
    uint32_t suffixCount = 0;
    const uint8_t split =
        scpi_split_message(bytes, length, cursor, first, index, records, suffixCount, suffixes);
    if (split == kScpiEmptyUnit) return true;
    sParsedCommand& unit = units.emplace_back(host.ResponseText());
    unit.commandIndex = static_cast<uint8_t>(index);
    if (suffixCount > 0) unit.suffixes.push_back(static_cast<uint8_t>(suffixes[0] & 0xFF));
    unit.status = split;
    if (split == kScpiOk) scpi_collect_arguments(records, unit);
    if (unit.status != 0) {
      MapEngineStatus(host.GetStatusRecord(), unit);
      units.clear();
      return false;
    }
  }
}

bool CNV3318HostParser::ExecuteUnits(std::vector<sParsedCommand>& units, CNV3318CommandHost& host) {
  std::string& response = host.ResponseText();
  CSCPIStatus& status = host.GetStatusRecord();
  response.clear();
  bool firstQuery = true;
  bool indefinite = false;
  bool lastStopped = false;
  for (sParsedCommand& work : units) {
    const bool query = IsQuery(work);
    if (query) {
      if (indefinite) {
        CSCPIStatus::PostError(status, kScpiErrorQueryUnterminatedAfterIndefiniteResponse, true);
        break;
      }
      if (!firstQuery) response += ResponseSeparator;
      work.responseMark = static_cast<uint32_t>(response.size());
    }
    _DispatchCommand(work, host);
    if (IsSuspendRequested()) return false;
    MapEngineStatus(status, work);
    lastStopped = work.stop != 0;
    if (lastStopped) break;
    if (query) {
      firstQuery = false;
      indefinite = indefinite || work.indefiniteResponse != 0;
    }
  }
  return !lastStopped;
}

void CNV3318HostParser::EndMessage(CNV3318CommandHost& host, bool sendResponse) {
  // Every FETCh of one message read the same record; the next message reads
  // afresh.
  m_acquisition.InvalidateIntermediateResults();
  m_acquisition.UnlockIntermediateResults();
  m_acquisition.ReleaseResults();
  if (host.IsQueryPending()) {
    if (sendResponse) {
      host.ResponseText() += ResponseTerminator;
      const uint32_t sent = host.SendResponse();
      if (sent != 0) {
        Logger.Printf("CNV3318HostParser: response not queued (status %u)\n",
                      static_cast<unsigned>(sent));
      }
    }
    host.ClearQueryPending();
  }
  CSCPIStatus::UpdateAllLocked();
  host.CompleteMessage();
}

}  // namespace NV3318
