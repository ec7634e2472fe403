// CTopologyMonitorThread.cpp - the topology monitor thread (see
// CTopologyMonitorThread.h).
//
// Context: the monitor's own thread; Stop and the destructor from any other.
#include "peripherals/CTopologyMonitorThread.h"

#include "Host/CSCPIStatus.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/CLogger.h"
#include "peripherals/PeripheralLink.h"

namespace NV3318 {

namespace {

constexpr uint32_t kStateNothing = 0;
constexpr uint32_t kStateMultiplexer = 3;
constexpr uint32_t kStateCamera = 2;

}  // namespace

CTopologyMonitorThread::CTopologyMonitorThread(ConditionSetter setter)
    : CThread(kPriority, "Topology Monitor Thread", kStackBytes),
      m_setter(setter != nullptr ? setter : &CSCPIStatus::SetDeviceCondition) {}

CTopologyMonitorThread::~CTopologyMonitorThread() {
  Stop();
  if (m_started.load()) m_exited.wait();
}

bool CTopologyMonitorThread::Start() {
  if (m_started.exchange(true)) return false;
  if (CThread::Start()) return true;
  // A thread that was resumed runs its loop (and ends it) even when the
  // wait for its start was broken.
  if (GetHandle() == 0) m_started.store(false);
  return false;
}

void CTopologyMonitorThread::Stop() {
  m_stopping.store(true);
  m_wake.post();
}

uint32_t CTopologyMonitorThread::Sample() {
  uint32_t state = 0;
  PeripheralLinkReadPathState(state);  // a failed read leaves 0
  m_present.store(state);
  m_samples.fetch_add(1);
  return state;
}

void CTopologyMonitorThread::OnChange(uint32_t previous, uint32_t present) {
  if (previous == kStateNothing) {
    Logger.Printf("TopologyMonitor: Peripheral plugged\n");
    m_setter(kEventPeripheralPlugged, true, false);
    return;
  }
  if (previous == kStateMultiplexer && present == kStateCamera) return;
  Logger.Printf("TopologyMonitor: NMR Path broken\n");
  m_setter(kEventPathBroken, true, false);
  if (CurrentProbeNmrPathBrokenNode != nullptr) {
    CurrentProbeNmrPathBrokenNode->SetAttribute(0, true);
  }
}

void CTopologyMonitorThread::ThreadMain() {
  uint32_t present = Sample();
  while (!m_stopping.load()) {
    const uint32_t previous = present;
    present = Sample();
    if (present != previous) OnChange(previous, present);
    m_wake.timed_wait(plat::now_ticks() + kPeriodTicks);
  }
  m_exited.post();
}

}  // namespace NV3318
