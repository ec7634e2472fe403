// CVxi11OperationGuard.h - the admission of one VXI-11 link operation
// (device_write, device_read, device_readstb, device_trigger, device_clear,
// device_remote, device_local) to its interface, built on the operation's
// stack and dissolved when it ends.
//
// Admission, in this order: register with the operation queue; pass the
// holder of the lock queue (another link's device lock: waiting up to
// lock_timeout when waitlock is set, else not at all, kVxi11DeviceLocked; another
// link's exchange: as the operation's admission says, within io_timeout);
// move ahead of the operations still waiting there; wait for the turn within
// what is left of io_timeout; check that the interface is open (kMxInterfaceNotOpen);
// enter the gate within what is left of io_timeout. A device_read that may
// do nothing (CVxi11LockQueue::kReadNothing) stops after the lock queue: it
// holds nothing and waits outside (CVxi11ReadsHoldingNothing). The call is
// known to the lock queue from its start to its end (the exchange's idle
// rule). The guard then keeps the operation's I/O budget: every later wait
// of the operation (CVxi11IoEvent) uses what is left, measured on the
// runtime clock (COSClock). io_timeout 0xFFFFFFFF never runs out.
//
// Context: the connection thread of the operation.
// Depends on: CVxi11OperationQueue, CVxi11LockQueue,
// CVxi11EventDispatcherGate, COSClock, Vxi11DeviceStatus.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/vxi11/device/CVxi11LockQueue.h"
#include "engine/vxi11/device/CVxi11OperationQueue.h"

class CPhysicalInterface;
class CVxi11EventDispatcherGate;
class CVxi11PhysicalInterface;

class CVxi11OperationGuard {
 public:
  // The objects of the interface an operation passes.
  struct SInterfaceObjects {
    CVxi11OperationQueue& operations;
    CVxi11LockQueue& lock;
    CVxi11EventDispatcherGate& gate;
    const std::atomic<bool>& open;
    // The interface whose events posted inside the gate are woken when the
    // operation leaves it (none: nothing to wake).
    CPhysicalInterface* events = nullptr;
  };

  // Admits the operation; *status tells the failure (the guard then holds
  // nothing but its registration, which the destructor gives back).
  CVxi11OperationGuard(const SInterfaceObjects& objects, uint32_t lid, bool waitlock,
                       uint32_t lockTimeout, uint32_t ioTimeout, uint32_t* status,
                       CVxi11LockQueue::eAdmission admission = CVxi11LockQueue::kHeldBack);
  ~CVxi11OperationGuard();
  CVxi11OperationGuard(const CVxi11OperationGuard&) = delete;
  CVxi11OperationGuard& operator=(const CVxi11OperationGuard&) = delete;

  uint32_t GetLid() const { return m_lid; }
  // The gate the operation passes.
  CVxi11EventDispatcherGate& GetGate() const { return m_objects.gate; }
  // The operation is inside the gate.
  bool IsEntered() const { return m_entered; }
  // Gives the gate back (before the operation waits for the engine).
  void LeaveGate();
  // Takes the gate again within the remaining budget.
  void EnterGate(uint32_t* status);
  // Takes the time spent since the last reading off the budget.
  void Account();
  // What is left of the budget, in ms (0xFFFFFFFF: no limit).
  uint32_t GetRemaining() const { return m_remaining; }
  // The operation's abort mark (set by device_abort).
  const std::atomic<bool>* GetAbortMark() const { return &m_entry.aborted; }
  bool IsAborted() const { return m_entry.aborted.load(); }
  // What a device_read admitted may do (kReadOwnAnswer for other operations).
  CVxi11LockQueue::eRead GetRead() const { return m_read; }
  // Ends the admission before the destructor: leaves the gate and the queue.
  void Dissolve();

  // While one is open on a thread, an operation that ends there leaves the
  // wake of the events it posted inside the gate to the opener, who gives it
  // (CPhysicalInterface::WakeDeferredEvents) after the call's reply is out:
  // the dispatcher the wake would start takes the CPU from the connection
  // when both share it, and should not stand between the call and its reply.
  // A wait for the engine inside the operation still wakes at once.
  class CEndWakesHeld {
   public:
    CEndWakesHeld();
    ~CEndWakesHeld();
    CEndWakesHeld(const CEndWakesHeld&) = delete;
    CEndWakesHeld& operator=(const CEndWakesHeld&) = delete;

   private:
    bool m_outer;
  };

  // Open on a connection thread while it serves its calls. A call that
  // ends there may leave the wake of the events it posted (a device_read's
  // response sent) to the thread, which keeps the call's pin on the
  // interface and gives both back (GiveHeldWakes) before it next blocks:
  // in a socket receive, in any wait of an operation (admission, gate, the
  // engine), when a call other than device_write begins, and when the
  // connection ends. A device_write that comes first gives it with its own
  // events after its reply, so that the dispatcher handles the response's
  // end and the next message in one wake.
  class CWakesHeldUntilBlock {
   public:
    CWakesHeldUntilBlock();
    ~CWakesHeldUntilBlock();
    CWakesHeldUntilBlock(const CWakesHeldUntilBlock&) = delete;
    CWakesHeldUntilBlock& operator=(const CWakesHeldUntilBlock&) = delete;

   private:
    bool m_outer;
  };
  // Takes over the wake of the events `pi` deferred and the caller's pin of
  // the interface (BeginCall) when a CWakesHeldUntilBlock is open on the
  // thread; false (nothing taken) otherwise.
  static bool HoldEndWakes(CVxi11PhysicalInterface* pi);
  // Wakes the engine for the events held on this thread and lets go of the
  // interface's pin; nothing when none are held.
  static void GiveHeldWakes();
  // The thread holds a wake.
  static bool HoldsWakes();

 private:
  void StartBudget(uint32_t budget);
  void LeaveGate(bool wake);

  SInterfaceObjects m_objects;
  uint32_t m_lid;
  SVxi11OperationEntry m_entry;
  CVxi11LockQueue::SCallMark m_call;
  bool m_callMarked = false;
  uint32_t m_remaining = 0;
  uint64_t m_lastReading = 0;  // µs
  bool m_registered = false;
  bool m_entered = false;
  CVxi11LockQueue::eRead m_read = CVxi11LockQueue::kReadOwnAnswer;
};
