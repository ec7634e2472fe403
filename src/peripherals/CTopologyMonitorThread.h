// CTopologyMonitorThread.h - the thread that watches the electrical state of
// the measurement input and reports each change at once, without talking to
// the peripheral controller.
//
// Every 20 ticks it samples the path state (PeripheralLink.h: 0 nothing
// connected or a level outside the bands, 1 to 3 by the level; a failed read
// counts as 0). The state sampled when the thread starts is only the
// reference. On a change:
//   - from 0 (a device plugged into the empty input): log
//     "TopologyMonitor: Peripheral plugged\n" and set status event 68
//     (OPERation:BIT12 bit 6);
//   - from 3 to 2: nothing;
//   - any other change, to 0 included: log "TopologyMonitor: NMR Path
//     broken\n", set status event 67 (OPERation:BIT12 bit 5) and write true
//     to "current_probe/nmr_path_broken" (its subscribers, the acquisition's
//     abort among them, run in this thread).
// The monitor never clears the events nor writes false (the topology's
// rebuild does).
//
// Context: its own thread ("Topology Monitor Thread", priority 15). It never
// takes the peripherals' lock nor the link's mutex: only the path-state
// reader's lock, the status records' lock, the tree lock and the logger.
// Depends on: CThread, PeripheralLink (path state), the SCPI status
// records (through the condition setter), BoundParameterNodes.
// Limits: the instrument's monitor runs for ever; Stop (and the destructor)
// end the loop within one period, for a clean shut-down and for tests.
#pragma once

#include <atomic>
#include <cstdint>

#include "parameters/CThread.h"
#include "peripherals/PeripheralOptions.h"
#include "platform/kernel.h"

namespace NV3318 {

class CTopologyMonitorThread : public CThread {
 public:
  static constexpr uint32_t kEventPathBroken = 67;
  static constexpr uint32_t kEventPeripheralPlugged = 68;
  static constexpr int kPriority = 15;
  static constexpr size_t kStackBytes = 9920;
  static constexpr plat::tick_t kPeriodTicks = 20;

  // Sets a status event's condition in the status records (event, set, defer).
  using ConditionSetter = void (*)(uint32_t event, bool set, bool defer);

  // Created suspended; `setter` null means the SCPI status records' device
  // condition (applied to every record the event's row names).
  explicit CTopologyMonitorThread(ConditionSetter setter = nullptr);
  // Ends the loop and waits for it when it was started.
  ~CTopologyMonitorThread() override;

  // Let the thread run (CThread::Start), remembering that it did, so that
  // the destructor waits for its loop to end.
  bool Start();
  // End the loop after the present period.
  void Stop();

  // The state the last sample gave (diagnostics and tests).
  uint32_t GetPresentState() const { return m_present.load(); }
  // Samples taken so far.
  uint64_t GetSamples() const { return m_samples.load(); }

 protected:
  void ThreadMain() override;

 private:
  uint32_t Sample();
  void OnChange(uint32_t previous, uint32_t present);

  ConditionSetter m_setter;
  std::atomic<bool> m_stopping{false};
  std::atomic<bool> m_started{false};
  std::atomic<uint32_t> m_present{0};
  std::atomic<uint64_t> m_samples{0};
  plat::Semaphore m_wake{0};
  plat::Semaphore m_exited{0};
};

}  // namespace NV3318
