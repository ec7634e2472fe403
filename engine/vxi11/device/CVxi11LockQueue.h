// CVxi11LockQueue.h - who may work on one VXI-11 interface now: the device
// lock (VXI-11 standard, B.6.9 device_lock, B.6.10 device_unlock), the
// exchange, and the FIFO of the links that wait for either.
//
// The holder is one link, for one or both of two reasons:
// - the device lock, taken by device_lock or create_link with lockDevice and
//   kept until device_unlock or the link goes;
// - an exchange: an implicit, temporary lock that a link takes with the
//   first byte of a program message (Claim, from device_write) and keeps
//   while that message and its answer are in the device. It keeps the
//   engine device's single input and response with one controller: another
//   link's bytes never join the message in progress and its read never takes
//   the answer to someone else's query (IEEE 488.2 expects one controller's
//   well-formed sequence).
//
// The rules of the exchange:
// - Who may take an answer: only the link whose message is in the device
//   (its exchange has started: bytes delivered, with or without END). A
//   device_read of any other link (it wrote nothing, its answer was given
//   up, its message was dropped or its exchange has ended) holds nothing and
//   takes nothing: it waits outside every queue of the interface for its
//   io_timeout and ends with kVxi11IoTimeout (kVxi11Aborted when aborted or
//   closed; kVxi11DeviceLocked at once when another link holds the device
//   lock and waitlock is clear). It never counts as a link that waits.
// - What ends an exchange: the device reports that it has finished with the
//   message (ExchangeSettled: executed without a query, its answer read
//   through END, or executed without producing an answer); a device clear;
//   the link going (LinkGone); the idle bound (below); and the holder's
//   next message while another link waits (below). A holder's read that is
//   still waiting in the device when its exchange ends leaves the device
//   and goes on as a read that holds nothing.
// - Turns: links take turns message by message. A holder whose message has
//   ended (kEnded) and that claims again while another link waits gives its
//   exchange up (an answer it has not read is given up: the new message
//   would interrupt it anyway) and queues behind the waiters. Only the next
//   bytes of its unfinished message (kInput) go ahead of them.
// - The idle bound (kMxOptVxi11ExchangeIdleMs): a holder with an exchange
//   alone that has no call running loses its exchange to a waiting link when
//   it has been idle for the limit: since its last call once its message has
//   ended (its unread answer is given up: the device reports it as
//   interrupted), or in total between its calls while another link waited
//   when its message is unfinished (the message is dropped, never executed,
//   and the device reports the time-out to the application). The next
//   operation that runs has the device drop them (TakeGivenUp).
//
// Four kinds of request, in arrival order:
// - a lock request (Acquire), which becomes the holder in its turn;
// - a claim (Claim, a device_write), which becomes the exchange's holder;
// - a pass (Pass, every other link operation), which only goes through;
// - a read of a link with no message in the device, which never goes
//   through (see above).
// Against the device lock a request waits only with waitlock set, up to
// lock_timeout (else kVxi11DeviceLocked at once, or when the wait runs out).
// Against an exchange alone device_write and device_trigger wait whatever
// their waitlock flag, up to io_timeout (kVxi11IoTimeout when it runs out);
// device_readstb, device_clear, device_remote and device_local are not held
// back (kExempt); device_lock waits as for any lock. The holder's own
// requests go through, but for the claim that takes a turn.
//
// When the holder lets go, the waiters are served from the front: passes go
// through until a lock request or claim makes a new holder; then the
// requests of that holder's own link, and the exempt passes when the new
// holder has only an exchange, go through as well. A refused or expired
// request never stays queued.
//
// Every waiter owns its entry (in its own frame) and a semaphore of its own;
// a waker posts it under the queue's mutex, so the waiter cannot be gone.
//
// Context: connection threads (link operations, device_lock, unlock), the
// abort channel's thread (Kick), the engine's threads (ExchangeSettled from
// inside the device; Enable and Disable from the interface's Open and Close).
// Depends on: COSMutex, COSSemaphore, COSClock, Vxi11DeviceStatus.
// Limits: waits in milliseconds by COSSemaphore::Wait (0 tries once,
// 0xFFFFFFFF waits for ever).
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/os/COSMutex.h"
#include "engine/os/COSSemaphore.h"

class CVxi11LockQueue {
 public:
  // How an operation meets an exchange that another link holds.
  enum eAdmission : uint8_t {
    kHeldBack,   // waits for it within io_timeout (device_trigger)
    kExempt,     // goes through (device_readstb, device_clear, remote, local)
    kClaim,      // waits, then takes the exchange (device_write)
    kOwnAnswer,  // goes through only to its own message's answer (device_read)
  };

  // A running call of a link (the bound looks whether the holder has one).
  struct SCallMark {
    uint32_t lid = 0;
    SCallMark* next = nullptr;
  };

  CVxi11LockQueue();
  ~CVxi11LockQueue();
  CVxi11LockQueue(const CVxi11LockQueue&) = delete;
  CVxi11LockQueue& operator=(const CVxi11LockQueue&) = delete;

  bool InitializationFailed() const { return m_mutex.InitializationFailed(); }

  // device_lock: makes `lid` the lock's holder: 0 at once when nobody holds
  // the device or `lid` does already; else waits up to `timeout` ms for its
  // turn. Failures: kVxi11DeviceLocked (held by another link and the wait ran out, or
  // `timeout` 0), kVxi11Aborted (kicked, or the queue disabled), kMxNoMemory, kMxDriverFault
  // (the wait was broken).
  void Acquire(uint32_t lid, uint32_t timeout, uint32_t* status);

  // Admits an operation of `lid` past the holder (see the header's rules);
  // a kClaim that goes through holds the exchange, not yet started.
  // `aborted` (may be null) is the operation's abort mark: set, it ends the
  // wait with kVxi11Aborted, also when it was set before the wait began. Returns
  // true when the request waited behind another link's device lock (the
  // operation's io_timeout then starts when it goes through).
  bool Pass(uint32_t lid, eAdmission admission, bool waitlock, uint32_t lockTimeout,
            uint32_t ioTimeout, const std::atomic<bool>* aborted, uint32_t* status);

  // The claiming write has handed bytes of the message to the device (`end`:
  // the message's last).
  void ExchangeDelivered(uint32_t lid, bool end);
  // The holder `lid` has read its answer through END (the device may still
  // be finishing the message): a turn it gives now gives up nothing.
  void AnswerRead(uint32_t lid);
  // The claiming write ends: a claim that delivered nothing is given back.
  void ClaimDone(uint32_t lid);
  // The device reports whether it has finished with the controller's
  // message (no message in progress, nothing to answer): an exchange that
  // has started ends when it has. Returns true when it ended one.
  bool ExchangeSettled(bool idle);
  // The link has gone: it gives up the device lock. Returns true when its
  // exchange had started (its partial input or unread response must go; the
  // exchange ends once the device has settled).
  bool LinkGone(uint32_t lid);
  // `lid` holds an exchange (started or claimed).
  bool HasExchange(uint32_t lid);
  // `lid` holds an exchange whose message is in the device: its read may
  // take the answer.
  bool HasMessage(uint32_t lid);
  // Once after an exchange was given up (the bound, or a turn): true when
  // the device must drop the response left unread; *droppedOrigin (0: none)
  // the link whose unfinished message it must drop as timed out.
  bool TakeGivenUp(uint32_t* droppedOrigin);
  // A read that holds nothing: waits `ioTimeout` ms outside the queue's
  // order (kicked and closed as any waiter) and fails with kVxi11IoTimeout;
  // `aborted` (may be null) as for Pass.
  void WaitHoldingNothing(uint32_t lid, uint32_t ioTimeout, const std::atomic<bool>* aborted,
                          uint32_t* status);

  // A call of `lid` begins / ends (every link operation the interface admits).
  void CallBegins(SCallMark* mark, uint32_t lid);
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

  // The idle limit of an exchange (tests shorten it; 0 restores the default).
  void SetExchangeIdleLimit(uint32_t milliseconds);

  // The holder, 0 when none; the number of waiting requests; exchanges
  // given up by the bound or for a turn, and unfinished messages dropped by
  // the bound (diagnostics, tests).
  uint32_t GetHolder();
  uint32_t GetWaiterCount();
  uint32_t GetExchangesGivenUp();
  uint32_t GetMessagesDropped();

 private:
  enum eWaitState : uint8_t { kWaiting, kGranted, kKicked, kClosed, kRefused };
  enum eKind : uint8_t { kLockRequest, kPassRequest, kClaimRequest, kNothingRequest };
  enum ePhase : uint8_t { kNoExchange, kClaimed, kInput, kEnded, kOrphaned };
  struct SWaiter {
    uint32_t lid = 0;
    eKind kind = kPassRequest;
    eAdmission admission = kHeldBack;
    bool waitlock = false;
    uint32_t lockTimeout = 0;
    uint32_t ioTimeout = 0;
    uint64_t since = 0;    // µs
    bool metLock = false;  // waited while another link had the device lock
    // What the waiter's last look at its limit saw: the device lock, and the
    // bound it waits for (0: none). Serve wakes it only when these change.
    bool sawLocked = false;
    uint64_t sawBound = 0;
    eWaitState state = kWaiting;
    COSSemaphore semaphore;
    SWaiter* next = nullptr;
  };

  // The request may go through now (the mutex is held).
  bool MayGo(uint32_t lid, eKind kind, eAdmission admission) const;
  // Takes what the request goes through with (holder, claim).
  void Take(uint32_t lid, eKind kind);
  // Queues a waiter and waits for it; the mutex is held on entry and exit.
  void WaitInQueue(SWaiter* waiter, const std::atomic<bool>* aborted, uint32_t* status);
  // The waiter's time left (ms) and the status it fails with when it runs out.
  uint32_t TimeLeft(const SWaiter& waiter, uint64_t now, uint32_t* failure) const;
  // The time (µs) at which the bound gives the exchange up; 0 when it does not apply.
  uint64_t BoundAt() const;
  // When the first request of another link that wants the device began to
  // wait (µs); 0 when none waits.
  uint64_t WantedSince() const;
  // The holder's exchange is given up for a waiting link (the bound, or a
  // turn): what the device must drop is recorded for the next operation.
  void GiveUpExchange();
  void Append(SWaiter* waiter);
  bool Unlink(SWaiter* waiter);
  // The holder's state changed: serves the waiters that may go now and has
  // the others look again at what they wait for.
  void Serve();
  void EndExchange();
  bool HolderHasCall() const;
  static void Wake(SWaiter* waiter, eWaitState state);

  COSMutex m_mutex;
  bool m_enabled = false;
  uint32_t m_holder = 0;
  bool m_locked = false;         // the holder has the device lock
  ePhase m_phase = kNoExchange;  // the holder's exchange
  ePhase m_phaseBeforeClaim = kNoExchange;
  bool m_deviceIdle = true;     // the device's last report
  uint64_t m_lastActivity = 0;  // µs: the holder's last call ended, or its claim
  uint32_t m_idleLimitMs;
  // Idle time (µs) of the holder's unfinished message between its calls
  // while another link waited.
  uint64_t m_idleSpent = 0;
  bool m_answerRead = false;  // the holder has read its answer through END
  uint32_t m_givenUp = 0;
  uint32_t m_messagesDropped = 0;
  bool m_responseToGiveUp = false;
  uint32_t m_messageToDrop = 0;  // the link whose unfinished message goes
  SWaiter* m_head = nullptr;
  SWaiter* m_tail = nullptr;
  SCallMark* m_calls = nullptr;
};
