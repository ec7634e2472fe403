// CVxi11LockQueue.h - who may work on one VXI-11 interface now: the device
// lock (VXI-11 standard, B.6.9 device_lock, B.6.10 device_unlock), the
// exchange (Vxi11Exchange.h: its states, transitions and the idle rule), and
// the FIFO of the links that wait for either.
//
// The holder is one link, for one or both of two reasons: the device lock,
// taken by device_lock or create_link with lockDevice and kept until
// device_unlock or the link goes; and an exchange, taken by the first byte
// of a program message and kept while that message and its answer are in
// the device.
//
// Five kinds of request, in arrival order:
// - a lock request (Acquire), which becomes the holder in its turn;
// - a claim (Admit with kClaim, a device_write), which takes the exchange;
// - a trigger (Admit with kTrigger), which takes the exchange for its GET
//   until the device has done with it (kTriggered), unless its link holds
//   one already;
// - a pass (Admit, every other link operation), which only goes through;
// - a read (Admit with kOwnAnswer), which waits only for another link's
//   device lock and then learns what it may do (eRead): take the answer to
//   its own message, ask the device for a response when no link's message
//   is in it (a probe: the device's protocol decides, IEEE 488.2 6.3.2.2),
//   or nothing at all (another link's message is in the device). A read that
//   may do nothing holds nothing: it waits outside every queue of the
//   interface (CVxi11ReadsHoldingNothing).
// Against the device lock a request waits only with waitlock set, up to
// lock_timeout, and fails with kVxi11DeviceLocked (at once without
// waitlock). Against an exchange alone device_write and device_trigger wait
// whatever their waitlock flag, up to io_timeout (kVxi11IoTimeout);
// device_readstb, device_clear, device_remote and device_local are not held
// back (kExempt); device_lock waits as for any lock. The holder's own
// requests go through, but for the claim that takes a turn: a holder whose
// message has ended and that claims again while another link waits gives
// its exchange up (an answer it has not read is given up) and queues behind
// the waiters.
//
// When the holder lets go, the waiters are granted from the front: passes go
// through until a lock request or claim makes a new holder; then the
// requests of that holder's own link, and the exempt passes when the new
// holder has only an exchange, go through as well. A refused or expired
// request never stays queued. The waiters also watch the idle rule's
// deadline: the first to see it run out applies it.
//
// Every waiter owns its entry (in its own frame) and a semaphore of its own;
// a waker posts it under the queue's mutex, so the waiter cannot be gone.
//
// Context: connection threads (link operations, device_lock, unlock), the
// abort channel's thread (Kick), the engine's threads (DeviceReported from
// inside the device; Enable and Disable from the interface's Open and Close).
// Depends on: COSMutex, COSSemaphore, COSClock, Vxi11Exchange,
// Vxi11CallWait, Vxi11DeviceStatus.
// Limits: waits in milliseconds by COSSemaphore::Wait (0 tries once,
// 0xFFFFFFFF waits for ever).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/os/COSMutex.h"
#include "engine/os/COSSemaphore.h"
#include "engine/vxi11/device/CVxi11IdleAllowance.h"
#include "engine/vxi11/device/Vxi11CallWait.h"
#include "engine/vxi11/device/Vxi11Exchange.h"

class CVxi11LockQueue {
 public:
  // How an operation meets an exchange that another link holds.
  enum eAdmission : uint8_t {
    kHeldBack,   // waits for it within io_timeout (device_trigger)
    kExempt,     // goes through (device_readstb, device_clear, remote, local)
    kClaim,      // waits, then takes the exchange (device_write)
    kOwnAnswer,  // a device_read (see eRead)
    kTrigger,    // waits, then takes the exchange for its GET (device_trigger)
  };

  // What a device_read admitted may do.
  enum eRead : uint8_t {
    kReadOwnAnswer,  // its link's message is in the device: take the answer
    kReadProbe,      // no link's message is in the device: report the request
    kReadNothing,    // another link's message is in the device: hold nothing
  };

  // A running call of a link. It moves the exchange when it is a write of
  // the message or a read of its answer (the idle rule stops meanwhile).
  struct SCallMark {
    uint32_t lid = 0;
    bool movesExchange = false;
    SCallMark* next = nullptr;
  };

  CVxi11LockQueue();
  ~CVxi11LockQueue();
  CVxi11LockQueue(const CVxi11LockQueue&) = delete;
  CVxi11LockQueue& operator=(const CVxi11LockQueue&) = delete;

  bool InitializationFailed() const { return m_mutex.InitializationFailed(); }

  // device_lock: makes `lid` the lock's holder: 0 at once when nobody holds
  // the device or `lid` does already; else waits up to `timeout` ms for its
  // turn. Failures: kVxi11DeviceLocked (held by another link and the wait
  // ran out, or `timeout` 0), kVxi11Aborted (kicked, or the queue disabled),
  // kMxNoMemory, kMxDriverFault (the wait was broken).
  void Acquire(uint32_t lid, uint32_t timeout, uint32_t* status);

  // Admits an operation of `lid` past the holder (see the header's rules);
  // a kClaim that goes through holds the exchange; a kOwnAnswer learns what
  // it may do (`read`, needed for it). `aborted` (may be null) is the
  // operation's abort mark: set, it ends the wait with kVxi11Aborted, also
  // when it was set before the wait began. Returns true when the request
  // waited behind another link's device lock (the operation's io_timeout
  // then starts when it goes through).
  bool Admit(uint32_t lid, eAdmission admission, bool waitlock, uint32_t lockTimeout,
             uint32_t ioTimeout, const std::atomic<bool>* aborted, uint32_t* status,
             eRead* read = nullptr);

  // A write of `lid` whose message the idle rule dropped: its pieces are
  // refused (true) through the one with END (`end`), which ends the refusal.
  bool RefusesDroppedPiece(uint32_t lid, bool end);
  // `lid` clears the device (device_clear): a dropped message's refusal
  // ends; an unfinished message of its own ends with no refusal, another
  // link's with the rest of it refused.
  void Cleared(uint32_t lid);
  // The claiming write has handed `bytes` of the message to the device
  // (`end`: the message's last).
  void Delivered(uint32_t lid, uint32_t bytes, bool end);
  // The holder's read took `bytes` of its answer (`end`: through END).
  void AnswerMoved(uint32_t lid, uint32_t bytes, bool end);
  // The claiming trigger hands its GET to the device (inside the gate).
  void TriggerSent(uint32_t lid);
  // The claiming write or trigger ends: a claim that delivered nothing is
  // given back.
  void ClaimDone(uint32_t lid);
  // The device reports where the exchange stands (kDeviceBusy,
  // kDeviceAnswer or kDeviceIdle). Returns true when it ended one.
  bool DeviceReported(eVxi11ExchangeEvent report);
  // The link has gone: it gives up the device lock. Returns true when the
  // device must drop what its exchange left (partial input or an unread
  // response; the exchange ends once the device reports idle).
  bool LinkGone(uint32_t lid);
  // `lid` holds an exchange (claimed or started).
  bool HasExchange(uint32_t lid);
  // `lid` holds an exchange whose message is unfinished (the device waits
  // for its next piece).
  bool HasUnfinishedMessage(uint32_t lid);
  // `lid` holds an exchange whose message is in the device: its read may
  // take the answer.
  bool HasMessage(uint32_t lid);
  // No link's message is in the device, and no other link holds the device
  // lock: a read of `lid` may ask the device for a response.
  bool MayProbe(uint32_t lid);
  // Once after an exchange was given up (the idle rule, or a turn): true
  // when the device must drop the response left unread; *droppedOrigin (0:
  // none) the link whose unfinished message it must drop as timed out.
  bool TakeDropsOwed(uint32_t* droppedOrigin);

  // A call of `lid` begins / ends (every link operation the interface admits).
  void CallBegins(SCallMark* mark, uint32_t lid, bool movesExchange);
  void CallEnds(SCallMark* mark);

  // device_unlock: the holder `lid` gives up the device lock (an exchange it
  // holds stays); nothing when `lid` does not hold the lock.
  void Release(uint32_t lid);

  // Ends the wait of the first waiting request of `lid` with kVxi11Aborted.
  void Kick(uint32_t lid);

  // The interface opens / closes. Disable forgets the holder and wakes every
  // waiter with kVxi11Aborted; requests made while disabled answer kVxi11Aborted.
  void Enable();
  void Disable();

  // Tests: runs in a granted waiter's thread before its call goes on (the
  // queue's mutex not held).
  void SetAfterGrantHook(std::function<void()> hook);

  // The idle limit of an exchange (tests shorten it; 0 restores the default).
  void SetExchangeIdleLimit(uint32_t milliseconds);

  // The holder, 0 when none; the exchange's state; the number of waiting
  // requests; exchanges given up by the idle rule or for a turn, and
  // unfinished messages dropped by the rule (diagnostics, tests).
  uint32_t GetHolder();
  eVxi11Exchange GetExchange();
  uint32_t GetWaiterCount();
  uint32_t GetExchangesGivenUp();
  uint32_t GetMessagesDropped();

 private:
  enum eWaitState : uint8_t { kWaiting, kGranted, kKicked, kClosed, kRefused };
  enum eKind : uint8_t { kLockRequest, kPassRequest, kClaimRequest, kReadRequest, kTriggerRequest };
  struct SWaiter {
    uint32_t lid = 0;
    eKind kind = kPassRequest;
    eAdmission admission = kHeldBack;
    bool waitlock = false;
    uint32_t lockTimeout = 0;
    uint32_t ioTimeout = 0;
    uint64_t since = 0;          // µs
    bool waitedForLock = false;  // waited while another link had the device lock
    // What the waiter's last look at its limit found: the device lock, and
    // the idle rule's deadline it waits for (0: none). GrantWaiters wakes it
    // only when these change.
    bool lockedWhenLooked = false;
    uint64_t deadlineWhenLooked = 0;
    eWaitState state = kWaiting;
    // The mark of a wait that holds nothing (a lock request, a read).
    CVxi11CallWait::COnlyWaiting* onlyWaiting = nullptr;
    COSSemaphore semaphore;
    SWaiter* next = nullptr;
  };

  // The request may go through now (the mutex is held).
  bool MayGo(uint32_t lid, eKind kind, eAdmission admission) const;
  // Gives the request what it goes through with (holder, claim).
  void Grant(uint32_t lid, eKind kind);
  // What a read of `lid` that goes through may do.
  eRead ReadOf(uint32_t lid) const;
  // Queues a waiter and waits for it; the mutex is held on entry and exit.
  void WaitInQueue(SWaiter* waiter, const std::atomic<bool>* aborted, uint32_t* status);
  // The waiter's time left (ms) and the status it fails with when it runs out.
  uint32_t TimeLeft(const SWaiter& waiter, uint64_t now, uint32_t* failure) const;
  // When another link that wants the device began to wait (µs); 0 when none.
  uint64_t OtherWaitingSince() const;
  // The idle rule spends the holder's allowance now.
  bool Spending() const;
  // Takes the time spent since the last look off the allowance (before a
  // change), and starts or stops the spending (after it).
  void SpendIdleTimeUntil(uint64_t now);
  void RestartSpending(uint64_t now);
  // `event` of the holder `lid` (nothing when `lid` holds nothing).
  void HolderEvent(uint32_t lid, eVxi11ExchangeEvent event);
  // Applies the table's row for `event`, if there is one; returns its action.
  eVxi11ExchangeAction Apply(eVxi11ExchangeEvent event);
  void EndExchange();
  // Ends the exchange; the holder's next pieces, through END, are refused.
  void RefuseRest();
  void Append(SWaiter* waiter);
  bool Unlink(SWaiter* waiter);
  // The holder's state changed: grants the waiters that may go now and has
  // the others look again at what they wait for.
  void GrantWaiters();
  bool HolderHasMovingCall() const;
  static void Wake(SWaiter* waiter, eWaitState state);

  COSMutex m_mutex;
  bool m_enabled = false;
  uint32_t m_holder = 0;
  bool m_locked = false;  // the holder has the device lock
  eVxi11Exchange m_exchange = eVxi11Exchange::kFree;
  CVxi11IdleAllowance m_allowance;  // the holder's
  uint32_t m_givenUp = 0;
  uint32_t m_messagesDropped = 0;
  bool m_responseToGiveUp = false;
  uint32_t m_messageToDrop = 0;            // the link whose unfinished message goes
  std::vector<uint32_t> m_droppedWriters;  // links whose message was dropped
  SWaiter* m_head = nullptr;
  SWaiter* m_tail = nullptr;
  SCallMark* m_calls = nullptr;
  std::function<void()> m_afterGrant;
};
