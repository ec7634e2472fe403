// CInstrumentServerManager.cpp - the core-channel listener, its portmapper
// entry and the connections' servers.
//
// Context: see the header. Depends on: see the header.
#include "engine/vxi11/CInstrumentServerManager.h"

#include <new>
#include <vector>

#include "engine/MxDeviceOptions.h"
#include "engine/core/MxDeviceStatus.h"
#include "engine/os/OSStatus.h"
#include "engine/vxi11/CInstrumentServer.h"
#include "engine/vxi11/CMiniPortMapper.h"
#include "engine/vxi11/Vxi11Log.h"
#include "engine/vxi11/Vxi11Wire.h"
#include "platform/kernel.h"

namespace {

// Accepts VXI-11 core-channel connections on a TCP port and makes that port known to clients
// through a portmapper. The constructor opens the listener, starts the accept thread and then
// registers the port, either with a running portmapper or by starting a built-in one. Body gives
// each connection to a CInstrumentServer, and servers sit in the m_servers list under m_lock until
// Reap or StopAllServers joins and deletes them. This pointer is set only after a complete
// construction and is withdrawn first in the destructor.
std::atomic<CInstrumentServerManager*> g_instance{nullptr};

// Engine event posted to every VXI-11 interface when the listener has ended.
constexpr uint32_t kListenerEnded = 53;

}  // namespace

CInstrumentServerManager* CInstrumentServerManager::Instance() { return g_instance.load(); }

// The steps build on each other: the accept thread needs the lock and the listener, and Register
// needs the listener's port. Each failure returns early with m_initFailed not cleared and the
// instance not published. If Register fails the thread is already running, and the destructor ends
// it because m_threadStarted is set.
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
  m_threadStarted = true;
  Register(status);
  if (*status != 0) return;
  m_initFailed = false;
  g_instance.store(this);
}

void CInstrumentServerManager::Register(uint32_t* status) {
  const uint16_t port = GetPort();
  const uint16_t portMapperPort = m_portMapperClient.GetPortMapperPort();
  // With a portmapper port of 0 no query is sent, and this starting value leads straight to the
  // built-in portmapper.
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
    // A built-in portmapper that cannot start is logged but leaves *status at 0: the core channel
    // still serves clients that know its port.
    if (started != 0) {
      m_portMapper.reset();
      Vxi11Log(
          "VXI-11: no portmapper answers on port %u and the built-in one cannot take it; start "
          "rpcbind (or run as root) so that clients find the core channel on TCP port %u\n",
          portMapperPort, port);
    }
    return;
  }
  // Here kMxDeviceAlreadyAttached means that a mapping was found. It blocks the start only if it
  // names a different port and a server answers there. An entry for this listener's own port
  // cannot belong to another server, so it is not pinged and is simply replaced.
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
  uint32_t changed = 0;
  m_portMapperClient.Unset(kVxi11CoreProgram, kVxi11Version, port, &changed);
  // The old entry is removed first because a portmapper does not overwrite an existing mapping. A
  // failure leaves m_registered false, so the destructor will not withdraw an entry that was not
  // made.
  m_portMapperClient.Set(kVxi11CoreProgram, kVxi11Version, kPmapProtocolTcp, port, &changed);
  if (changed != 0) {
    Vxi11Log(
        "VXI-11: the portmapper on port %u refused to register the core channel (TCP port %u); "
        "let local programs register with it (rpcbind) or stop it\n",
        portMapperPort, port);
    return;
  }
  m_registered = true;
}

uint16_t CInstrumentServerManager::GetPortMapperPort() const {
  return m_portMapper ? m_portMapper->GetListenPort() : m_portMapperClient.GetPortMapperPort();
}

CInstrumentServerManager::~CInstrumentServerManager() {
  CInstrumentServerManager* self = this;
  // Clears the pointer only if it names this object, so destroying a manager whose construction
  // failed leaves a published one in place. The exchange writes to its first argument on a
  // mismatch, hence the local copy.
  g_instance.compare_exchange_strong(self, nullptr);
  if (m_portMapper) {
    m_portMapper->Stop();
    m_portMapper.reset();
  } else if (m_registered) {
    uint32_t status = 0;
    m_portMapperClient.Unset(kVxi11CoreProgram, kVxi11Version, GetPort(), &status);
  }
  if (m_threadStarted) {
    // State 3 must be set before Shutdown wakes Accept, since Body tests it to tell a requested
    // stop from a listener error. The servers are stopped only after the thread has been joined,
    // when no new connection can be accepted, and the lock is destroyed last.
    SetState(3);
    m_listener.Shutdown();
    COSThread::Stop();
  }
  m_listener.Close();
  if (!m_lock.InitializationFailed()) StopAllServers();
  m_lock.Destroy();
}

// From here on the list owns the server: Reap or StopAllServers will delete it.
void CInstrumentServerManager::AddServer(CInstrumentServer* server, uint32_t* status) {
  if (*status != 0) return;
  SEntry* entry = new (std::nothrow) SEntry;
  if (entry == nullptr) {
    *status = kMxNoMemory;
    return;
  }
  entry->server = server;
  COSMutexHold hold(m_lock);
  entry->next = m_servers;
  m_servers = entry;
}

// Only marks the entry. Joining and deleting are left to Reap in the accept thread, because a
// server's thread cannot join itself. A server no longer in the list is ignored.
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
    // link points at the pointer that leads to the current entry, so removing the head and
    // removing a middle entry are the same assignment.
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
    // Raised under the same lock that unlinked the entries, so GetServerCount sees no dip. With 3
    // servers of which 2 are finished, the list drops to 1 and m_reaping rises to 2, still 3 in
    // total, then falls by one with each deletion.
    m_reaping += static_cast<uint32_t>(finished.size());
  }
  // A finished server's body has returned or is returning: Stop joins it.
  for (CInstrumentServer* server : finished) {
    server->Stop();
    delete server;
    COSMutexHold hold(m_lock);
    --m_reaping;
  }
}

// The list is detached under the lock and the servers are joined without it, so a server thread
// that calls MarkServerFinished while ending does not block against this one. The accept thread
// must have ended before, or a server added later would be missed.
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

void CInstrumentServerManager::Body() {
  SetState(1);
  SignalStarted();
  for (;;) {
    uint32_t status = 0;
    // The timeout makes the loop turn even without clients, so finished servers are reaped at
    // least that often while the listener is idle.
    COSTcpSocket accepted = COSTcpSocket::Accept(m_listener, kMxOptVxi11ReapIntervalMs, &status);
    if (GetState() == 3) {
      accepted.Close();
      return;
    }
    Reap();
    if (status == kOSStatusTimeout) continue;
    if (status == kOSStatusNoResources) {
      // Out of descriptors or memory for a moment: the listener is fine.
      plat::delay(plat::ms_to_ticks(100));
      continue;
    }
    if (status != 0) break;
    // Counts active servers only, so one that has finished but is not yet deleted does not take up
    // a place. A connection over the limit is accepted and closed at once, so the client is not
    // left waiting.
    if (GetActiveServerCount() >= kMxOptVxi11MaxConnections) {
      accepted.Close();
      continue;
    }
    CInstrumentServer* server = new (std::nothrow) CInstrumentServer(accepted, this);
    if (server == nullptr) {
      accepted.Close();
      continue;
    }
    // A server that initialized is not kept in a variable here; it received this manager and is
    // reached from now on through the list.
    if (server->InitializationFailed()) delete server;
  }
  // Reached only when Accept fails with an error other than a timeout or a resource shortage. A
  // requested stop returns from inside the loop and does not call the hook, which otherwise runs
  // in this thread.
  if (m_hook != nullptr) m_hook(m_hookContext, kListenerEnded);
}
