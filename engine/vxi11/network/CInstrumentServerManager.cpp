// CInstrumentServerManager.cpp - the core-channel listener, its portmapper
// entry and the connections' servers.
//
// Context: see the header. Depends on: see the header.
#include "engine/vxi11/network/CInstrumentServerManager.h"

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

#include "engine/MxDeviceOptions.h"
#include "engine/core/MxDeviceStatus.h"
#include "engine/os/COSClock.h"
#include "engine/os/OSStatus.h"
#include "engine/vxi11/network/CInstrumentServer.h"
#include "engine/vxi11/network/CMiniPortMapper.h"
#include "engine/vxi11/network/Vxi11ConnectionCap.h"
#include "engine/vxi11/network/Vxi11Log.h"
#include "engine/vxi11/network/Vxi11Wire.h"
#include "platform/kernel.h"
#include "platform/net.h"

namespace {

// Stored as the last step of a construction that succeeded, so Instance() is null during start-up
// even though the accept thread already runs by then. The destructor clears it by
// compare-and-exchange, so destroying a manager whose start failed leaves another manager's
// pointer in place.
std::atomic<CInstrumentServerManager*> g_instance{nullptr};

// Engine event posted to every VXI-11 interface when the listener has ended.
constexpr uint32_t kListenerEnded = 53;

// How often the call of a connection whose peer has gone is aborted again
// until it returns (an abort may come just before the call begins to wait).
constexpr uint32_t kAbortRoundMs = 50;

// Refusals at the cap are logged at most this often.
constexpr uint64_t kRefusalLogIntervalUs = 10000000;

// Strictly less, because entry 0 of the poll set belongs to the listener.
static_assert(kMxOptVxi11MaxConnections < plat::net::kMaxPollEntries,
              "the accept thread polls the listener and every connection at once");

}  // namespace

CInstrumentServerManager* CInstrumentServerManager::Instance() { return g_instance.load(); }

// Each early return leaves m_initFailed true; the object still exists then, and its destructor
// undoes what m_threadStarted, m_registered and m_portMapper show was reached. A non-zero *status
// on entry starts nothing.
CInstrumentServerManager::CInstrumentServerManager(uint32_t* status, uint16_t portMapperPort,
                                                   EventHook hook, void* hookContext)
    : m_hook(hook), m_hookContext(hookContext), m_portMapperClient(portMapperPort) {
  if (*status != 0) return;
  m_lock.Initialize();
  if (m_lock.InitializationFailed()) {
    *status = kMxNoMemory;
    return;
  }
  uint32_t osStatus = 0;
  m_listener.Create(&osStatus);
  if (osStatus == 0) m_listener.Listen(0, &osStatus);
  if (osStatus == 0) Start(kPriority, &osStatus);
  if (osStatus != 0) {
    *status = kMxDriverFault;
    return;
  }
  // Set before Register, so that the destructor ends the accept thread also when the registration
  // fails.
  m_threadStarted = true;
  Register(status);
  if (*status != 0) return;
  m_initFailed = false;
  g_instance.store(this);
}

// The query's status picks the branch: kVxi11StatusNoPortMapper starts the built-in one,
// kMxDeviceAlreadyAttached means that `mapped` holds a registered port, 0 means no mapping, and
// anything else fails the start. A portmapper port of 0 skips the query and leaves the first of
// these preset.
void CInstrumentServerManager::Register(uint32_t* status) {
  const uint16_t port = GetPort();
  const uint16_t portMapperPort = m_portMapperClient.GetPortMapperPort();
  uint32_t query = kVxi11StatusNoPortMapper;
  uint16_t mapped = 0;
  if (portMapperPort != 0) {
    query = 0;
    mapped = m_portMapperClient.GetPort(kVxi11CoreProgram, kVxi11Version, kPmapProtocolTcp, &query);
  }
  if (query == kVxi11StatusNoPortMapper) {
    uint32_t started = 0;
    m_portMapper.reset(new (std::nothrow) CMiniPortMapper(port, portMapperPort, &started));
    if (!m_portMapper) {
      *status = kMxNoMemory;
      return;
    }
    // Not a failure of the start: *status stays 0, and with m_portMapper empty again
    // GetPortMapperPort falls back to the client's port.
    if (started != 0) {
      m_portMapper.reset();
      Vxi11Log(
          "VXI-11: no portmapper answers on port %u and the built-in one cannot take it; start "
          "rpcbind (or run as root) so that clients find the core channel on TCP port %u\n",
          portMapperPort, port);
    }
    return;
  }
  // A mapping to this listener's own port must be an old one, since the port has just been taken
  // here. It is not pinged: the accept thread already runs, so the manager would be calling itself
  // and could mistake its own answer for another server's.
  if (query == kMxDeviceAlreadyAttached && mapped != port &&
      m_portMapperClient.Ping(mapped, kVxi11CoreProgram, kVxi11Version)) {
    Vxi11Log(
        "VXI-11: another server of the instrument is registered with the portmapper on TCP port "
        "%u and answers; stop it before starting this one\n",
        mapped);
    *status = kMxDeviceAlreadyAttached;
    return;
  }
  if (query != 0 && query != kMxDeviceAlreadyAttached) {
    Vxi11Log("VXI-11: the portmapper on port %u does not answer properly; restart it (rpcbind)\n",
             portMapperPort);
    *status = kVxi11StatusPortMapperFailed;
    return;
  }
  // No mapping, or one that nobody answers on (left by a run that ended
  // without withdrawing it): replace it.
  // An exchange that fails stops the start; a portmapper that answers but
  // refuses the mapping is told to the user, and the channel serves
  // unannounced.
  uint32_t changed = 0;
  // What Unset returns is ignored, as having nothing to remove is no error. Set's return value
  // alone tells a refusal, while `changed` tells an exchange that failed.
  m_portMapperClient.Unset(kVxi11CoreProgram, kVxi11Version, port, &changed);
  const bool taken =
      m_portMapperClient.Set(kVxi11CoreProgram, kVxi11Version, kPmapProtocolTcp, port, &changed);
  if (changed != 0) {
    Vxi11Log("VXI-11: the portmapper on port %u does not answer properly; restart it (rpcbind)\n",
             portMapperPort);
    *status = changed;
    return;
  }
  if (!taken) {
    Vxi11Log(
        "VXI-11: the portmapper on port %u refused to register the core channel (TCP port %u); "
        "let local programs register with it (rpcbind) or stop it\n",
        portMapperPort, port);
    return;
  }
  // Only from here on does the destructor withdraw the mapping; after a refusal there is none of
  // ours to remove.
  m_registered = true;
}

uint16_t CInstrumentServerManager::GetPortMapperPort() const {
  return m_portMapper ? m_portMapper->GetListenPort() : m_portMapperClient.GetPortMapperPort();
}

// The announcement goes first, so that clients are no longer sent to a closing port. The accept
// thread must have ended before StopAllServers, because Reap on that thread deletes servers too.
CInstrumentServerManager::~CInstrumentServerManager() {
  CInstrumentServerManager* self = this;
  g_instance.compare_exchange_strong(self, nullptr);
  if (m_portMapper) {
    m_portMapper->Stop();
    m_portMapper.reset();
  } else if (m_registered) {
    uint32_t status = 0;
    m_portMapperClient.Unset(kVxi11CoreProgram, kVxi11Version, GetPort(), &status);
  }
  if (m_threadStarted) {
    // State 3 has to be set before the shutdown wakes the thread: Body tests it after the poll and
    // again after the accept, and so returns without taking the shut-down listener for a broken
    // one and posting the event.
    SetState(3);
    m_listener.Shutdown();
    COSThread::Stop();
  }
  m_listener.Close();
  if (!m_lock.InitializationFailed()) StopAllServers();
  m_lock.Destroy();
}

// Gives back the place that Body reserved in m_starting, also when the server reports a failure
// through *status or the entry cannot be allocated; otherwise MakeRoom would count a connection
// that does not exist. The entry is allocated before the lock is taken, to keep the hold short.
void CInstrumentServerManager::AddServer(CInstrumentServer* server, uint32_t* status) {
  SEntry* entry = *status == 0 ? new (std::nothrow) SEntry : nullptr;
  COSMutexHold hold(m_lock);
  if (m_starting != 0) --m_starting;
  if (*status != 0) return;
  if (entry == nullptr) {
    *status = kMxNoMemory;
    return;
  }
  entry->server = server;
  entry->next = m_servers;
  m_servers = entry;
}

// Only clears the flag. The caller is the server's own thread, which cannot join and delete
// itself; Reap does that later on the accept thread.
void CInstrumentServerManager::MarkServerFinished(CInstrumentServer* server, uint32_t* status) {
  if (*status != 0) return;
  COSMutexHold hold(m_lock);
  for (SEntry* entry = m_servers; entry != nullptr; entry = entry->next) {
    if (entry->server == server) entry->active = false;
  }
}

uint32_t CInstrumentServerManager::GetActiveServerCount() {
  COSMutexHold hold(m_lock);
  uint32_t count = 0;
  for (SEntry* entry = m_servers; entry != nullptr; entry = entry->next) count += entry->active;
  return count;
}

uint32_t CInstrumentServerManager::GetServerCount() {
  COSMutexHold hold(m_lock);
  uint32_t count = 0;
  for (SEntry* entry = m_servers; entry != nullptr; entry = entry->next) ++count;
  // A server being reaped still counts until it is deleted.
  return count + m_reaping;
}

void CInstrumentServerManager::Reap() {
  std::vector<CInstrumentServer*> finished;
  {
    COSMutexHold hold(m_lock);
    // `link` points at the pointer that leads to the entry, so the head and a middle entry are
    // unlinked alike; after a removal it stays where it is and already leads to the next entry.
    SEntry** link = &m_servers;
    while (*link != nullptr) {
      SEntry* entry = *link;
      if (entry->active) {
        link = &entry->next;
        continue;
      }
      *link = entry->next;
      finished.push_back(entry->server);
      delete entry;
    }
    // Raised in the same hold that shortens the list, so GetServerCount never drops early: of
    // three servers with two finished it gives 1 + 2 = 3, then 2 and 1 as each is deleted.
    m_reaping += static_cast<uint32_t>(finished.size());
  }
  // A finished server's body has returned or is returning: Stop joins it.
  for (CInstrumentServer* server : finished) {
    // Must come before the delete, or AbortLostCalls would call into a deleted server on the next
    // round.
    m_lostInCall.erase(std::remove(m_lostInCall.begin(), m_lostInCall.end(), server),
                       m_lostInCall.end());
    server->Stop();
    delete server;
    COSMutexHold hold(m_lock);
    --m_reaping;
  }
}

// Takes the whole list under the lock but stops the servers without it: an ending server may call
// MarkServerFinished, which needs m_lock, and Stop would then wait for a thread that waits for
// this one. That call finds an empty list and changes nothing.
void CInstrumentServerManager::StopAllServers() {
  SEntry* entries = nullptr;
  {
    COSMutexHold hold(m_lock);
    entries = m_servers;
    m_servers = nullptr;
  }
  while (entries != nullptr) {
    SEntry* entry = entries;
    entries = entry->next;
    entry->server->Stop();
    delete entry->server;
    delete entry;
  }
}

// watched[i] is the server behind entries[i]; index 0, the listener, has none. The pointers stay
// valid after the lock is released, because while this thread runs only its own Reap deletes
// listed servers.
bool CInstrumentServerManager::Watch(uint32_t timeoutMs) {
  plat::net::PollEntry entries[plat::net::kMaxPollEntries];
  CInstrumentServer* watched[plat::net::kMaxPollEntries] = {};
  size_t count = 0;
  entries[count++] = plat::net::PollEntry{m_listener.GetDescriptor(), plat::net::kPollRead, 0};
  {
    COSMutexHold hold(m_lock);
    for (SEntry* entry = m_servers; entry != nullptr && count < plat::net::kMaxPollEntries;
         entry = entry->next) {
      if (!entry->active) continue;
      const int handle = entry->server->GetWatchHandle();
      if (handle < 0) continue;
      watched[count] = entry->server;
      entries[count++] = plat::net::PollEntry{handle, plat::net::kPollHangUp, 0};
    }
  }
  if (plat::net::poll(entries, count, timeoutMs) < 0) {
    // A connection's socket was closed by its ending server meanwhile: the
    // next round leaves it out.
    plat::delay(1);
    return false;
  }
  for (size_t i = 1; i < count; ++i) {
    if ((entries[i].ready & plat::net::kPollHangUp) == 0) continue;
    // True means that a call still runs. Listing the server also shortens Body's next wait from
    // the reap interval to kAbortRoundMs.
    if (watched[i]->ConnectionLost()) m_lostInCall.push_back(watched[i]);
  }
  return (entries[0].ready & plat::net::kPollRead) != 0;
}

void CInstrumentServerManager::AbortLostCalls() {
  auto it = m_lostInCall.begin();
  while (it != m_lostInCall.end()) {
    // A server stays listed while AbortWaitingCall returns true; otherwise erase yields the next
    // position, so no server is skipped.
    it = (*it)->AbortWaitingCall() ? it + 1 : m_lostInCall.erase(it);
  }
}

bool CInstrumentServerManager::MakeRoom(const COSTcpSocket& accepted) {
  std::vector<CInstrumentServer*> servers;
  uint32_t open = 0;
  {
    COSMutexHold hold(m_lock);
    // Servers created but not yet listed count as open, so a burst of connections cannot pass the
    // cap while their threads are starting.
    open = m_starting;
    for (SEntry* entry = m_servers; entry != nullptr; entry = entry->next) {
      if (entry->active) servers.push_back(entry->server);
    }
  }
  // Connections already ended (their servers winding down) hold no place.
  std::vector<SVxi11ConnectionUse> uses;
  std::vector<CInstrumentServer*> openServers;
  for (CInstrumentServer* server : servers) {
    SVxi11ConnectionUse use;
    if (server->GetWatchHandle() < 0 || !server->GetUse(&use)) continue;
    ++open;
    // `uses` and `openServers` grow together, since Vxi11ConnectionsToTake returns indexes into
    // the first that are applied to the second.
    uses.push_back(use);
    openServers.push_back(server);
  }
  if (open < kMxOptVxi11MaxConnections) return true;
  const uint32_t peer = accepted.GetPeerAddress();
  const uint64_t now = COSClock::Microseconds();
  for (size_t index : Vxi11ConnectionsToTake(uses, kMxOptVxi11SrqKeptPerHost, kMxOptVxi11SrqKept)) {
    bool callRuns = false;
    // The uses are a snapshot, so a candidate may decline; the next one is then tried, and the new
    // connection is refused only when none is left.
    if (!openServers[index]->Retire(&callRuns)) continue;
    if (callRuns) m_lostInCall.push_back(openServers[index]);
    const uint32_t taken = uses[index].peerAddress;
    Vxi11Log(
        "VXI-11: %u connections open; closed the one idle longest (%llu s%s, from "
        "%u.%u.%u.%u) for a new client from %u.%u.%u.%u\n",
        open, static_cast<unsigned long long>((now - uses[index].idleSinceUs) / 1000000u),
        uses[index].use == SVxi11ConnectionUse::eUse::kServiceRequests
            ? ", service requests beyond the places kept for them"
            : "",
        taken >> 24, (taken >> 16) & 0xFFu, (taken >> 8) & 0xFFu, taken & 0xFFu, peer >> 24,
        (peer >> 16) & 0xFFu, (peer >> 8) & 0xFFu, peer & 0xFFu);
    return true;
  }
  // Every connection is in use: refused, logged at most every few seconds.
  ++m_refusedSinceLog;
  // Zero means nothing logged yet, so the first refusal is reported at once. With refusals at
  // seconds 5, 8 and 16, the first line reports 1, the second is only counted, and the third line
  // reports 2.
  if (m_lastRefusalLogUs == 0 || now - m_lastRefusalLogUs >= kRefusalLogIntervalUs) {
    Vxi11Log(
        "VXI-11: %u connections open and all in use (call, lock, exchange, or service requests "
        "within the places kept for them); refused %u new connection(s), the last from "
        "%u.%u.%u.%u\n",
        open, m_refusedSinceLog, peer >> 24, (peer >> 16) & 0xFFu, (peer >> 8) & 0xFFu,
        peer & 0xFFu);
    m_lastRefusalLogUs = now;
    m_refusedSinceLog = 0;
  }
  return false;
}

void CInstrumentServerManager::Body() {
  SetState(1);
  SignalStarted();
  for (;;) {
    const bool pending = Watch(m_lostInCall.empty() ? kMxOptVxi11ReapIntervalMs : kAbortRoundMs);
    if (GetState() == 3) return;
    AbortLostCalls();
    // Runs in each round, also when no connection is pending, and before MakeRoom counts the
    // servers.
    Reap();
    if (!pending) continue;
    uint32_t status = 0;
    COSTcpSocket accepted = COSTcpSocket::Accept(m_listener, 0, &status);
    if (GetState() == 3) {
      accepted.Close();
      return;
    }
    if (status == kOSStatusTimeout) continue;
    if (status == kOSStatusNoResources) {
      // Out of descriptors or memory for a moment: the listener is fine.
      plat::delay(plat::ms_to_ticks(100));
      continue;
    }
    if (status != 0) break;
    if (!MakeRoom(accepted)) {
      accepted.Close();
      continue;
    }
    {
      COSMutexHold hold(m_lock);
      // Raised before the server is created, because its thread may reach AddServer before the
      // constructor returns. Raised afterwards, AddServer would find 0, skip its decrement, and
      // the count would stay one too high for good.
      ++m_starting;
    }
    CInstrumentServer* server = new (std::nothrow) CInstrumentServer(accepted, this);
    if (server == nullptr) {
      accepted.Close();
    } else if (server->InitializationFailed()) {
      delete server;
    } else {
      continue;  // its body enters it in the list
    }
    // Reached only when no server came up: nothing will call AddServer for this connection, so its
    // reserved place is given back here.
    COSMutexHold hold(m_lock);
    --m_starting;
  }
  // Reached only by the break on a failed accept; an ordinary stop returns from inside the loop
  // and posts nothing.
  if (m_hook != nullptr) m_hook(m_hookContext, kListenerEnded);
}
