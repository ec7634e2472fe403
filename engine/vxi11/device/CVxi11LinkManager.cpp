// CVxi11LinkManager.cpp - the VXI-11 link table: creation and removal of
// links, the check that a call names a link of its own connection, the
// serialisation of one link's calls, the device lock each link holds, and the
// service-request fan-out.
//
// Links are kept in an ordered map keyed by lid (a balanced tree; walks go in
// lid order), each link shared between the table and the calls running on
// it. A call looks the link up and pins its interface under the manager
// mutex, then runs under the link's own mutex without the manager mutex; a
// link taken out of the table is marked removed first, so a call that gets
// its mutex afterwards forwards nothing, and the remover then takes the
// link's mutex to wait for the call that is running.
//
// Context: see the header. Depends on: CVxi11PhysicalInterface,
// CVxi11PhysicalInterfaceManager, CVxi11Connection, COSMutex, COSSemaphore,
// MxDeviceOptions (links per connection).
#include "engine/vxi11/device/CVxi11LinkManager.h"

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include "engine/MxDeviceOptions.h"
#include "engine/core/MxDeviceStatus.h"
#include "engine/os/COSMutex.h"
#include "engine/os/COSSemaphore.h"
#include "engine/os/OSStatus.h"
#include "engine/vxi11/device/CVxi11Connection.h"
#include "engine/vxi11/device/CVxi11OperationGuard.h"
#include "engine/vxi11/device/CVxi11PhysicalInterface.h"
#include "engine/vxi11/device/CVxi11PhysicalInterfaceManager.h"
#include "engine/vxi11/device/Vxi11DeviceStatus.h"
#include "platform/kernel.h"
#include "platform/random.h"

namespace {

std::atomic<CVxi11LinkManager*> g_linkManager{nullptr};

// A link id is composed of three draws in the range of the runtime's rand
// (0 to 2^31 - 1), taken from the system's random source: a sequence that
// started at the same seed at every start would let a third party name
// another connection's link (device_abort on the abort channel) without
// guessing.
int SystemRandom() { return static_cast<int>(plat::random_u32() >> 1); }
std::atomic<int (*)()> g_random{&SystemRandom};

// One link.
struct SLink {
  uint32_t lid = 0;
  CVxi11PhysicalInterface* pi = nullptr;
  CVxi11Connection* connection = nullptr;
  // Serialises the link's calls; the thread of the running call.
  COSMutex callMutex;
  std::atomic<plat::thread_handle> callThread{0};
  // Set (under the manager mutex) when the link leaves the table.
  std::atomic<bool> removed{false};
  // Written under the link's mutex; read without it by IsConnectionInUse.
  std::atomic<bool> holdsLock{false};
  // Under the manager mutex.
  bool srqEnabled = false;
  bool srqPending = false;
  uint32_t handleLength = 0;
  uint8_t handle[CVxi11LinkManager::kMaxHandleBytes] = {};

  SLink() { callMutex.Initialize(); }
  ~SLink() { callMutex.Destroy(); }
};

// The running call of a link, for a scope: the link's mutex and its thread.
class CLinkCall {
 public:
  explicit CLinkCall(SLink& link) : m_link(link) {
    m_link.callMutex.Hold();
    m_link.callThread.store(plat::thread_self());
  }
  ~CLinkCall() {
    m_link.callThread.store(0);
    m_link.callMutex.Unlock();
  }
  CLinkCall(const CLinkCall&) = delete;
  CLinkCall& operator=(const CLinkCall&) = delete;

 private:
  SLink& m_link;
};

// A device_intr_srq to send: the link's connection and a copy of its handle.
struct SServiceRequestTarget {
  CVxi11Connection* connection = nullptr;
  uint32_t handleLength = 0;
  uint8_t handle[CVxi11LinkManager::kMaxHandleBytes] = {};
};

}  // namespace

// Per connection: its links (for the cap) and the sends to it in progress.
struct SConnectionState {
  uint32_t links = 0;
  uint32_t sends = 0;
  std::vector<COSSemaphore*> drainWaiters;  // destroyers waiting for sends == 0
};

struct CVxi11LinkManager::SState {
  COSMutex mutex;
  std::map<uint32_t, std::shared_ptr<SLink>> links;
  std::map<CVxi11Connection*, SConnectionState> connections;

  // Looks the link up for a call of `connection` and pins its interface.
  std::shared_ptr<SLink> Lookup(CVxi11Connection* connection, uint32_t lid, uint32_t* status) {
    COSMutexHold hold(mutex);
    auto it = links.find(lid);
    if (it == links.end() || it->second->connection != connection) {
      *status = kVxi11InvalidLink;
      return nullptr;
    }
    it->second->pi->BeginCall();
    return it->second;
  }

  // Takes a link out of the table (the caller holds the manager mutex).
  void EraseLocked(const std::shared_ptr<SLink>& link) {
    link->removed.store(true);
    links.erase(link->lid);
    auto it = connections.find(link->connection);
    if (it == connections.end()) return;
    if (it->second.links != 0) --it->second.links;
    ForgetConnectionIfIdleLocked(it);
  }

  void ForgetConnectionIfIdleLocked(std::map<CVxi11Connection*, SConnectionState>::iterator it) {
    if (it->second.links == 0 && it->second.sends == 0 && it->second.drainWaiters.empty()) {
      connections.erase(it);
    }
  }

  // A send to the connection begins (the caller holds the manager mutex).
  bool BeginSendLocked(CVxi11Connection* connection) {
    auto it = connections.find(connection);
    if (it == connections.end()) return false;
    ++it->second.sends;
    return true;
  }

  // A send to the connection has ended: a destroyer waiting for it goes on.
  void EndSend(CVxi11Connection* connection) {
    COSMutexHold hold(mutex);
    auto it = connections.find(connection);
    if (it == connections.end()) return;
    if (it->second.sends != 0) --it->second.sends;
    if (it->second.sends != 0) return;
    for (COSSemaphore* waiter : it->second.drainWaiters) waiter->Post();
    it->second.drainWaiters.clear();
    ForgetConnectionIfIdleLocked(it);
  }

  // Sends device_intr_srq to each target, outside the manager mutex.
  void Send(const std::vector<SServiceRequestTarget>& targets) {
    for (const SServiceRequestTarget& target : targets) {
      uint32_t sendStatus = 0;
      target.connection->SendServiceRequest(target.handleLength, target.handle, &sendStatus);
      EndSend(target.connection);
    }
  }

  uint32_t NewLidLocked() {
    for (;;) {
      int (*source)() = g_random.load();
      const uint32_t first = static_cast<uint32_t>(source());
      const uint32_t second = static_cast<uint32_t>(source());
      const uint32_t third = static_cast<uint32_t>(source());
      const uint32_t lid = (first << 17) | (second << 2) | (third & 3u);
      if (lid != 0 && links.find(lid) == links.end()) return lid;
    }
  }

  // Takes the matching links out of the table, waits for their running
  // calls (except the calling thread's own) and gives up the locks they hold.
  // `tellDevice`: the device learns that each link has gone (not when the
  // interface itself goes, which ends the device's side with it).
  template <typename TPredicate>
  void DestroyLinks(TPredicate matches, bool tellDevice) {
    std::vector<std::shared_ptr<SLink>> gone;
    {
      COSMutexHold hold(mutex);
      for (auto& entry : links) {
        if (!matches(*entry.second)) continue;
        try {
          gone.push_back(entry.second);
        } catch (const std::bad_alloc&) {
          break;  // the rest stays for a later removal
        }
        entry.second->pi->BeginCall();
      }
      for (const auto& link : gone) EraseLocked(link);
    }
    const plat::thread_handle self = plat::thread_self();
    for (auto it = gone.rbegin(); it != gone.rend(); ++it) {
      SLink& link = **it;
      const bool ownCall = link.callThread.load() == self;
      if (ownCall) {
        // Removed from inside its own call (its interface closed under it):
        // the call is this thread's and finishes after the removal.
        GiveUpLock(link);
      } else {
        CLinkCall call(link);
        GiveUpLock(link);
      }
      if (tellDevice) {
        if (!ownCall) link.pi->LinkGone(link.lid);
        link.pi->ControllerEnded(link.lid);
      }
      link.pi->EndCall();
    }
  }

  // A removed link gives up the device lock it holds (under its call).
  static void GiveUpLock(SLink& link) {
    if (!link.holdsLock) return;
    uint32_t unlockStatus = 0;
    link.pi->Unlock(link.lid, &unlockStatus);
    link.holdsLock = false;
  }
};

// ------------------------------------------------------------ lifecycle ---

CVxi11LinkManager* CVxi11LinkManager::Instance() { return g_linkManager.load(); }

CVxi11LinkManager::CVxi11LinkManager(uint32_t* status) {
  m_state = new (std::nothrow) SState;
  if (m_state == nullptr) {
    if (*status == 0) *status = kMxNoMemory;
    return;
  }
  m_state->mutex.Initialize();
  if (m_state->mutex.InitializationFailed()) {
    delete m_state;
    m_state = nullptr;
    if (*status == 0) *status = kMxNoMemory;
    return;
  }
  g_linkManager.store(this);
}

// The plug-in destroys the table last: no connection, abort channel or
// interface calls it any more. Links still in it are dropped without
// touching their interfaces, which are gone.
CVxi11LinkManager::~CVxi11LinkManager() {
  CVxi11LinkManager* self = this;
  g_linkManager.compare_exchange_strong(self, nullptr);
  if (m_state == nullptr) return;
  {
    COSMutexHold hold(m_state->mutex);
    for (auto& entry : m_state->links) entry.second->removed.store(true);
    m_state->links.clear();
    m_state->connections.clear();
  }
  m_state->mutex.Destroy();
  delete m_state;
}

void CVxi11LinkManager::SetRandomSource(int (*source)()) {
  g_random.store(source != nullptr ? source : &SystemRandom);
}

bool CVxi11LinkManager::ConnectionHasOpenExchange(CVxi11Connection* connection) {
  if (m_state == nullptr) return false;
  std::vector<std::shared_ptr<SLink>> mine;
  {
    COSMutexHold hold(m_state->mutex);
    for (auto& entry : m_state->links) {
      if (entry.second->connection != connection) continue;
      try {
        mine.push_back(entry.second);
      } catch (const std::bad_alloc&) {
        return true;  // cannot tell: counts as in use
      }
      entry.second->pi->BeginCall();
    }
  }
  bool open = false;
  for (const auto& link : mine) {
    if (!open && link->pi->HasOpenExchange(link->lid)) open = true;
    link->pi->EndCall();
  }
  return open;
}

uint32_t CVxi11LinkManager::GetLinkCount() {
  if (m_state == nullptr) return 0;
  COSMutexHold hold(m_state->mutex);
  return static_cast<uint32_t>(m_state->links.size());
}

// ------------------------------------------------------- links come, go ---

uint32_t CVxi11LinkManager::CreateLink(CVxi11Connection* connection, bool lockDevice,
                                       uint32_t lockTimeout, const char* deviceName,
                                       uint32_t* status) {
  if (*status != 0) return 0;
  if (m_state == nullptr) {
    *status = kMxDriverFault;
    return 0;
  }
  CVxi11PhysicalInterfaceManager* interfaces = CVxi11PhysicalInterfaceManager::Instance();
  std::shared_ptr<SLink> link;
  {
    COSMutexHold hold(m_state->mutex);
    CVxi11PhysicalInterface* pi =
        interfaces != nullptr && deviceName != nullptr ? interfaces->Find(deviceName) : nullptr;
    if (pi == nullptr || !pi->IsOpen()) {
      *status = kMxNoDevice;
      return 0;
    }
    try {
      SConnectionState& owner = m_state->connections[connection];
      if (owner.links >= kMxOptVxi11LinksPerConnection) {
        *status = kMxNoMemory;  // VXI-11 error 9: out of resources
        auto it = m_state->connections.find(connection);
        m_state->ForgetConnectionIfIdleLocked(it);
        return 0;
      }
      link = std::make_shared<SLink>();
      if (link->callMutex.InitializationFailed()) {
        *status = kMxNoMemory;
        m_state->ForgetConnectionIfIdleLocked(m_state->connections.find(connection));
        return 0;
      }
      link->lid = m_state->NewLidLocked();
      link->pi = pi;
      link->connection = connection;
      m_state->links.emplace(link->lid, link);
      ++owner.links;
    } catch (const std::bad_alloc&) {
      *status = kMxNoMemory;
      auto it = m_state->connections.find(connection);
      if (it != m_state->connections.end()) m_state->ForgetConnectionIfIdleLocked(it);
      return 0;
    }
    if (!lockDevice) return link->lid;
    pi->BeginCall();
  }
  uint32_t lockStatus = 0;
  {
    CLinkCall call(*link);
    if (link->removed.load()) {
      lockStatus = kMxNoDevice;  // the interface closed meanwhile
    } else {
      link->pi->Lock(link->lid, true, lockTimeout, &lockStatus);
      if (lockStatus == 0) link->holdsLock = true;
    }
  }
  link->pi->EndCall();
  if (lockStatus == 0) return link->lid;
  // The client gets no link: none stays behind in the table.
  {
    COSMutexHold hold(m_state->mutex);
    if (!link->removed.load()) m_state->EraseLocked(link);
  }
  *status = lockStatus;
  return 0;
}

void CVxi11LinkManager::DestroyLink(CVxi11Connection* connection, uint32_t lid, uint32_t* status) {
  if (*status != 0) return;
  if (m_state == nullptr) {
    *status = kMxDriverFault;
    return;
  }
  std::shared_ptr<SLink> link = m_state->Lookup(connection, lid, status);
  if (!link) return;
  bool mine = false;
  {
    CLinkCall call(*link);
    {
      COSMutexHold hold(m_state->mutex);
      if (!link->removed.load()) {
        m_state->EraseLocked(link);
        mine = true;
      }
    }
    if (mine) SState::GiveUpLock(*link);
  }
  // The link's exchange ends; the device learns that its input will not
  // come back.
  if (mine) {
    link->pi->LinkGone(link->lid);
    link->pi->ControllerEnded(link->lid);
  }
  link->pi->EndCall();
}

void CVxi11LinkManager::DestroyLinksOfConnection(CVxi11Connection* connection) {
  if (m_state == nullptr) return;
  m_state->DestroyLinks([connection](const SLink& link) { return link.connection == connection; },
                        true);
  // The connection stays valid until no device_intr_srq to it is on its way.
  COSMutexHold hold(m_state->mutex);
  for (;;) {
    auto it = m_state->connections.find(connection);
    if (it == m_state->connections.end()) return;
    if (it->second.sends == 0) {
      m_state->ForgetConnectionIfIdleLocked(it);
      return;
    }
    COSSemaphore drained;
    drained.Initialize(0, 1);
    if (drained.InitializationFailed()) {
      // No semaphore to wait on: look again a tick later.
      m_state->mutex.Unlock();
      plat::delay(1);
      m_state->mutex.Hold();
      continue;
    }
    try {
      it->second.drainWaiters.push_back(&drained);
    } catch (const std::bad_alloc&) {
      m_state->mutex.Unlock();
      plat::delay(1);
      m_state->mutex.Hold();
      continue;
    }
    m_state->mutex.Unlock();
    uint32_t waitStatus = 0;
    drained.Wait(kOSWaitForever, &waitStatus);
    m_state->mutex.Hold();
    // A broken wait leaves the semaphore listed: take it out before it goes.
    it = m_state->connections.find(connection);
    if (it != m_state->connections.end()) {
      auto& waiters = it->second.drainWaiters;
      for (auto w = waiters.begin(); w != waiters.end(); ++w) {
        if (*w == &drained) {
          waiters.erase(w);
          break;
        }
      }
    }
  }
}

bool CVxi11LinkManager::IsConnectionInUse(CVxi11Connection* connection) {
  if (m_state == nullptr) return false;
  {
    COSMutexHold hold(m_state->mutex);
    for (const auto& entry : m_state->links) {
      const SLink& link = *entry.second;
      if (link.connection == connection && link.holdsLock.load()) return true;
    }
  }
  // The interfaces are asked without the manager mutex.
  return ConnectionHasOpenExchange(connection);
}

bool CVxi11LinkManager::WantsServiceRequests(CVxi11Connection* connection) {
  if (m_state == nullptr) return false;
  COSMutexHold hold(m_state->mutex);
  for (const auto& entry : m_state->links) {
    if (entry.second->connection == connection && entry.second->srqEnabled) return true;
  }
  return false;
}

void CVxi11LinkManager::DestroyLinksOfInterface(CVxi11PhysicalInterface* physicalInterface) {
  if (m_state == nullptr) return;
  m_state->DestroyLinks(
      [physicalInterface](const SLink& link) { return link.pi == physicalInterface; }, false);
}

// ---------------------------------------------------- forwarded calls -----

namespace {

// Runs `body` as a call of the link: looked up and pinned under the manager
// mutex, then under the link's mutex alone.
template <typename TState, typename TBody>
void ForwardCall(TState* state, CVxi11Connection* connection, uint32_t lid, uint32_t* status,
                 TBody body) {
  if (*status != 0) return;
  if (state == nullptr) {
    *status = kMxDriverFault;
    return;
  }
  std::shared_ptr<SLink> link = state->Lookup(connection, lid, status);
  if (!link) return;
  {
    CLinkCall call(*link);
    if (link->removed.load()) {
      *status = kVxi11InvalidLink;
    } else {
      body(*link);
    }
  }
  link->pi->EndCall();
}

// As ForwardCall, and `reply` runs once the link's mutex is free but while
// the call still pins the interface. When `replyFirst()` (asked after the
// body) is true, the events the body posted wake the engine after the reply,
// together with those the thread held (a device_write), or the thread keeps
// that wake and the pin when it holds wakes (`holdEnd`, a device_read that
// ended the response); else they wake it before the reply (a device_read
// that leaves part of the response, whose next piece the engine prepares
// meanwhile). false when the call did not reach a link (no reply ran).
template <typename TState, typename TBody, typename TReplyFirst, typename TReply>
bool ForwardCallReplyFirst(TState* state, CVxi11Connection* connection, uint32_t lid,
                           uint32_t* status, TBody body, TReplyFirst replyFirst, TReply reply,
                           bool holdEnd) {
  if (*status != 0) return false;
  if (state == nullptr) {
    *status = kMxDriverFault;
    return false;
  }
  std::shared_ptr<SLink> link = state->Lookup(connection, lid, status);
  if (!link) return false;
  {
    CLinkCall call(*link);
    if (link->removed.load()) {
      *status = kVxi11InvalidLink;
    } else {
      CVxi11OperationGuard::CEndWakesHeld held;
      body(*link);
    }
  }
  if (!replyFirst()) {
    link->pi->WakeDeferredEvents();
    reply();
    link->pi->EndCall();
    return true;
  }
  reply();
  if (holdEnd && CVxi11OperationGuard::HoldEndWakes(link->pi)) return true;
  link->pi->WakeDeferredEvents();
  CVxi11OperationGuard::GiveHeldWakes();
  link->pi->EndCall();
  return true;
}

}  // namespace

uint32_t CVxi11LinkManager::DeviceWrite(CVxi11Connection* connection, uint32_t lid, bool waitlock,
                                        uint32_t lockTimeout, bool end, uint32_t ioTimeout,
                                        uint32_t size, const uint8_t* data, uint32_t* status,
                                        const std::function<void(uint32_t, uint32_t)>& reply,
                                        bool* replied) {
  uint32_t accepted = 0;
  const auto body = [&](SLink& link) {
    accepted = link.pi->Write(link.lid, waitlock, lockTimeout, end, ioTimeout, size, data, status);
  };
  if (!reply) {
    ForwardCall(m_state, connection, lid, status, body);
    return accepted;
  }
  const bool done = ForwardCallReplyFirst(
      m_state, connection, lid, status, body, [] { return true; },
      [&] { reply(accepted, *status); }, false);
  if (replied != nullptr) *replied = done;
  return accepted;
}

uint32_t CVxi11LinkManager::DeviceRead(
    CVxi11Connection* connection, uint32_t lid, bool waitlock, uint32_t lockTimeout,
    bool termChrSet, uint8_t termChar, uint32_t ioTimeout, uint32_t requestSize,
    uint8_t* destination, uint32_t* reason, uint32_t* status,
    const std::function<void(uint32_t, uint32_t, uint32_t)>& reply, bool* replied) {
  uint32_t delivered = 0;
  *reason = 0;
  const auto body = [&](SLink& link) {
    delivered = link.pi->Read(link.lid, waitlock, lockTimeout, termChrSet, termChar, ioTimeout,
                              requestSize, destination, reason, status);
  };
  if (!reply) {
    ForwardCall(m_state, connection, lid, status, body);
    return delivered;
  }
  const bool done = ForwardCallReplyFirst(
      m_state, connection, lid, status, body,
      [&] { return (*reason & CVxi11PhysicalInterface::kReasonEnd) != 0; },
      [&] { reply(delivered, *reason, *status); }, true);
  if (replied != nullptr) *replied = done;
  return delivered;
}

// The reply goes out in every case: from the interface after its serial
// poll, or from here with status byte 0 when the call failed before it.
void CVxi11LinkManager::DeviceReadStb(CVxi11Connection* connection, const uint8_t xid[4],
                                      uint32_t lid, bool waitlock, uint32_t lockTimeout,
                                      uint32_t ioTimeout, uint32_t* status) {
  if (*status != 0) return;
  bool replied = false;
  ForwardCall(m_state, connection, lid, status, [&](SLink& link) {
    link.pi->ReadStatusByte(connection, xid, link.lid, waitlock, lockTimeout, ioTimeout, status);
    replied = true;
  });
  if (!replied && connection != nullptr) {
    uint32_t sendStatus = 0;
    connection->SendReadStbReply(xid, 0, *status, &sendStatus);
  }
}

void CVxi11LinkManager::DeviceTrigger(CVxi11Connection* connection, uint32_t lid, bool waitlock,
                                      uint32_t lockTimeout, uint32_t ioTimeout, uint32_t* status) {
  ForwardCall(m_state, connection, lid, status, [&](SLink& link) {
    link.pi->Trigger(link.lid, waitlock, lockTimeout, ioTimeout, status);
  });
}

void CVxi11LinkManager::DeviceClear(CVxi11Connection* connection, uint32_t lid, bool waitlock,
                                    uint32_t lockTimeout, uint32_t ioTimeout, uint32_t* status) {
  ForwardCall(m_state, connection, lid, status, [&](SLink& link) {
    link.pi->Clear(link.lid, waitlock, lockTimeout, ioTimeout, status);
  });
}

void CVxi11LinkManager::DeviceRemote(CVxi11Connection* connection, uint32_t lid, bool waitlock,
                                     uint32_t lockTimeout, uint32_t ioTimeout, uint32_t* status) {
  ForwardCall(m_state, connection, lid, status, [&](SLink& link) {
    link.pi->Remote(link.lid, waitlock, lockTimeout, ioTimeout, status);
  });
}

void CVxi11LinkManager::DeviceLocal(CVxi11Connection* connection, uint32_t lid, bool waitlock,
                                    uint32_t lockTimeout, uint32_t ioTimeout, uint32_t* status) {
  ForwardCall(m_state, connection, lid, status, [&](SLink& link) {
    link.pi->Local(link.lid, waitlock, lockTimeout, ioTimeout, status);
  });
}

void CVxi11LinkManager::DeviceLock(CVxi11Connection* connection, uint32_t lid, bool waitlock,
                                   uint32_t lockTimeout, uint32_t* status) {
  ForwardCall(m_state, connection, lid, status, [&](SLink& link) {
    if (link.holdsLock) {
      *status = kVxi11DeviceLocked;
      return;
    }
    link.pi->Lock(link.lid, waitlock, lockTimeout, status);
    if (*status == 0) link.holdsLock = true;
  });
}

void CVxi11LinkManager::DeviceUnlock(CVxi11Connection* connection, uint32_t lid, uint32_t* status) {
  ForwardCall(m_state, connection, lid, status, [&](SLink& link) {
    if (!link.holdsLock) {
      *status = kVxi11NoLockHeld;
      return;
    }
    link.pi->Unlock(link.lid, status);
    if (*status == 0) link.holdsLock = false;
  });
}

// Not under the link's mutex: the call it ends holds that.
void CVxi11LinkManager::DeviceAbort(CVxi11Connection* connection, uint32_t lid, uint32_t* status) {
  if (*status != 0) return;
  if (m_state == nullptr) {
    *status = kMxDriverFault;
    return;
  }
  std::shared_ptr<SLink> link = m_state->Lookup(connection, lid, status);
  if (!link) return;
  link->pi->Abort(link->lid, status);
  link->pi->EndCall();
}

void CVxi11LinkManager::AbortCallsOfConnection(CVxi11Connection* connection) {
  if (m_state == nullptr) return;
  std::vector<std::shared_ptr<SLink>> links;
  {
    COSMutexHold hold(m_state->mutex);
    for (const auto& entry : m_state->links) {
      if (entry.second->connection != connection) continue;
      try {
        links.push_back(entry.second);
      } catch (const std::bad_alloc&) {
        break;  // the caller aborts again while the call runs
      }
      entry.second->pi->BeginCall();
    }
  }
  for (const auto& link : links) {
    uint32_t status = 0;
    link->pi->Abort(link->lid, &status);
    link->pi->EndCall();
  }
}

// ------------------------------------------------------ service requests ---

void CVxi11LinkManager::DeviceEnableSrq(CVxi11Connection* connection, uint32_t lid, bool enable,
                                        uint32_t handleLength, const uint8_t* handle,
                                        uint32_t* status) {
  if (*status != 0) return;
  if (m_state == nullptr) {
    *status = kMxDriverFault;
    return;
  }
  std::vector<SServiceRequestTarget> targets;
  {
    COSMutexHold hold(m_state->mutex);
    auto it = m_state->links.find(lid);
    if (it == m_state->links.end() || it->second->connection != connection) {
      *status = kVxi11InvalidLink;
      return;
    }
    if (handleLength > kMaxHandleBytes || (handleLength != 0 && handle == nullptr)) {
      *status = kVxi11ParameterError;
      return;
    }
    SLink& link = *it->second;
    link.srqEnabled = enable;
    link.handleLength = handleLength;
    if (handleLength != 0) std::memcpy(link.handle, handle, handleLength);
    if (enable && link.srqPending) {
      // The request raised while the link had not enabled it goes out now.
      SServiceRequestTarget target;
      target.connection = link.connection;
      target.handleLength = link.handleLength;
      std::memcpy(target.handle, link.handle, link.handleLength);
      try {
        targets.push_back(target);
        link.srqPending = false;
        m_state->BeginSendLocked(link.connection);
      } catch (const std::bad_alloc&) {
        // It stays pending for the next enable.
      }
    }
  }
  m_state->Send(targets);
}

// Every link of the interface that enabled service requests gets
// device_intr_srq, in lid order; the others keep the request pending. The
// sends run outside the manager mutex: a stalled client delays only the
// thread that raised the request.
void CVxi11LinkManager::SendServiceRequest(CVxi11PhysicalInterface* physicalInterface,
                                           uint32_t* status) {
  if (*status != 0 || m_state == nullptr) return;
  std::vector<SServiceRequestTarget> targets;
  {
    COSMutexHold hold(m_state->mutex);
    for (auto& entry : m_state->links) {
      SLink& link = *entry.second;
      if (link.pi != physicalInterface) continue;
      if (!link.srqEnabled) {
        link.srqPending = true;
        continue;
      }
      SServiceRequestTarget target;
      target.connection = link.connection;
      target.handleLength = link.handleLength;
      std::memcpy(target.handle, link.handle, link.handleLength);
      try {
        targets.push_back(target);
      } catch (const std::bad_alloc&) {
        link.srqPending = true;  // delivered when the link enables again
        continue;
      }
      m_state->BeginSendLocked(link.connection);
    }
  }
  m_state->Send(targets);
}

void CVxi11LinkManager::ClearServiceRequest(CVxi11PhysicalInterface* physicalInterface) {
  if (m_state == nullptr) return;
  COSMutexHold hold(m_state->mutex);
  for (auto& entry : m_state->links) {
    if (entry.second->pi == physicalInterface) entry.second->srqPending = false;
  }
}
