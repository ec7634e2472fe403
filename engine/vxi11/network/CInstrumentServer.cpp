// CInstrumentServer.cpp - one core-channel connection and its channels.
//
// Context: see the header. Depends on: see the header.
#include "engine/vxi11/network/CInstrumentServer.h"

#include <new>
#include <vector>

#include "engine/core/MxDeviceStatus.h"
#include "engine/os/OSStatus.h"
#include "engine/vxi11/device/CVxi11LinkManager.h"
#include "engine/vxi11/network/CInstrumentServerManager.h"
#include "engine/vxi11/network/CVxi11AbortChannel.h"
#include "engine/vxi11/network/CVxi11CoreChannel.h"
#include "engine/vxi11/network/CVxi11InterruptChannel.h"
#include "platform/kernel.h"
#include "platform/thread_policy.h"

namespace {

// How long Stop waits for the body between two rounds of aborts.
constexpr uint32_t kStopRoundMs = 50;

}  // namespace

CInstrumentServer::CInstrumentServer(const COSTcpSocket& accepted,
                                     CInstrumentServerManager* manager)
    : m_manager(manager), m_peerAddress(accepted.GetPeerAddress()) {
  m_lock.Initialize();
  m_finished.Initialize(0, 1);
  // The core channel first: it owns the accepted connection and closes it
  // however the construction ends.
  m_core = new (std::nothrow) CVxi11CoreChannel(accepted, this);
  if (m_core == nullptr) {
    COSTcpSocket orphan = accepted;
    orphan.Close();
    return;
  }
  if (m_lock.InitializationFailed() || m_finished.InitializationFailed() ||
      m_core->InitializationFailed()) {
    return;
  }
  m_abort = new (std::nothrow) CVxi11AbortChannel(this);
  if (m_abort == nullptr || m_abort->InitializationFailed()) return;
  m_interrupt = new (std::nothrow) CVxi11InterruptChannel;
  if (m_interrupt == nullptr || m_interrupt->InitializationFailed()) return;
  uint32_t status = 0;
  Start(kPriority, &status);
  m_initFailed = status != 0;
}

CInstrumentServer::~CInstrumentServer() {
  Stop();
  // Parts left by a construction that failed, or by a body that never ran.
  delete m_core;
  delete m_interrupt;
  delete m_abort;
  m_finished.Destroy();
  m_lock.Destroy();
}

void CInstrumentServer::Body() {
  // Told apart from the event observers' "MX-Device" threads in the OS's list.
  plat::thread_set_os_name("MX-Device vxi11");
  // Woken by the parser (a response to send) and by the network: the parser,
  // of the same priority, ends its message before the reply goes out.
  plat::thread_run_after_waker();
  uint32_t status = 0;
  m_manager->AddServer(this, &status);
  if (status != 0) {
    SetState(2);
    SignalStarted();
    m_finished.Post();
    return;
  }
  SetState(1);
  SignalStarted();
  m_core->Serve();
  if (CVxi11LinkManager* links = CVxi11LinkManager::Instance()) {
    links->DestroyLinksOfConnection(this);
  }
  CVxi11CoreChannel* core = nullptr;
  CVxi11InterruptChannel* interrupt = nullptr;
  CVxi11AbortChannel* abort = nullptr;
  {
    COSMutexHold hold(m_lock);
    core = m_core;
    interrupt = m_interrupt;
    abort = m_abort;
    m_core = nullptr;
    m_interrupt = nullptr;
    m_abort = nullptr;
  }
  m_finished.Post();
  delete core;
  delete interrupt;
  delete abort;
  m_manager->MarkServerFinished(this, &status);
}

void CInstrumentServer::Stop() {
  std::vector<uint32_t> links;
  {
    COSMutexHold hold(m_lock);
    if (m_core != nullptr && !m_core->IsClosed()) {
      m_core->Close();
      links = m_core->GetLinks();
    }
  }
  if (GetState() == 1 && !links.empty()) {
    // A call of this connection may wait (for a response, a lock, its
    // turn): end it, as a device_abort would, until the body lets go.
    uint32_t waited = 0;
    m_finished.Wait(0, &waited);
    while (waited != 0) {
      if (CVxi11LinkManager* table = CVxi11LinkManager::Instance()) {
        for (uint32_t lid : links) {
          uint32_t status = 0;
          table->DeviceAbort(this, lid, &status);
        }
      }
      waited = 0;
      m_finished.Wait(kStopRoundMs, &waited);
    }
  }
  COSThread::Stop();
}

uint16_t CInstrumentServer::GetAbortPort() const {
  return m_abort != nullptr ? m_abort->GetPort() : 0;
}

int CInstrumentServer::GetWatchHandle() {
  COSMutexHold hold(m_lock);
  return m_core != nullptr && !m_ended ? m_core->GetHandle() : -1;
}

bool CInstrumentServer::ConnectionLost() {
  {
    COSMutexHold hold(m_lock);
    if (m_core == nullptr || m_ended) return false;
    m_ended = true;
    if (!m_core->EndConnection()) return false;
  }
  return AbortWaitingCall();
}

bool CInstrumentServer::AbortWaitingCall() {
  {
    COSMutexHold hold(m_lock);
    if (m_core == nullptr || !m_core->InCall()) return false;
  }
  if (CVxi11LinkManager* table = CVxi11LinkManager::Instance()) {
    table->AbortCallsOfConnection(this);
  }
  return true;
}

bool CInstrumentServer::IsFreeLocked() {
  CVxi11LinkManager* table = CVxi11LinkManager::Instance();
  return table == nullptr || !table->IsConnectionInUse(this);
}

bool CInstrumentServer::GetUse(SVxi11ConnectionUse* use) {
  using eUse = SVxi11ConnectionUse::eUse;
  COSMutexHold hold(m_lock);
  if (m_core == nullptr || m_ended) return false;
  use->idleSinceUs = m_core->GetIdleSinceUs();
  use->peerAddress = m_peerAddress;
  // A call that only waits (a read that holds nothing, a lock request in the
  // queue) holds nothing: idle since its wait began.
  const uint64_t waitingSince = m_core->GetOnlyWaitingSinceUs();
  if ((m_core->InCall() && waitingSince == 0) || !IsFreeLocked()) {
    use->use = eUse::kInUse;
    return true;
  }
  if (waitingSince != 0) use->idleSinceUs = waitingSince;
  // Service requests reach the client only through its interrupt channel;
  // the channel alone holds nothing the client waits for.
  CVxi11LinkManager* table = CVxi11LinkManager::Instance();
  const bool waits = m_interrupt != nullptr && m_interrupt->IsEstablished() && table != nullptr &&
                     table->WantsServiceRequests(this);
  use->use = waits ? eUse::kServiceRequests : eUse::kIdle;
  return true;
}

bool CInstrumentServer::Retire(bool* callRuns) {
  {
    COSMutexHold hold(m_lock);
    if (m_core == nullptr || m_ended) return false;
    if (!m_core->EndIfIdle([this] { return IsFreeLocked(); }, callRuns)) return false;
    m_ended = true;
  }
  // Its call only waits: it ends as aborted (error 23) and is answered.
  if (*callRuns) *callRuns = AbortWaitingCall();
  return true;
}

void CInstrumentServer::CreateIntrChan(uint32_t hostAddress, uint16_t hostPort, uint32_t protocol,
                                       uint32_t* status) {
  if (*status != 0) return;
  m_interrupt->Connect(hostAddress, hostPort, protocol, status);
}

void CInstrumentServer::DestroyIntrChan(uint32_t* status) {
  if (*status != 0) return;
  m_interrupt->Disconnect(status);
}

// The link table sends only while the connection's links exist, and they
// are destroyed before the channels.
void CInstrumentServer::SendServiceRequest(uint32_t handleLength, const uint8_t* handle,
                                           uint32_t* status) {
  if (*status != 0) return;
  m_interrupt->SendServiceRequest(handleLength, handle, status);
}

void CInstrumentServer::SendReadStbReply(const uint8_t xid[4], uint8_t statusByte,
                                         uint32_t engineStatus, uint32_t* status) {
  if (*status != 0) return;
  m_core->SendReadStbReply(xid, statusByte, engineStatus);
}
