// CVxi11WakeAfterReply.h - holds back the wake of the engine's event
// dispatcher for the events a link operation posted until the operation's
// reply has gone out.
//
// An operation posts its events (input received, output sent) inside the
// dispatcher gate and wakes the dispatcher when it leaves the gate. Waking a
// sleeping thread costs the waker a good part of a round trip on a loaded
// or virtualised host; done before the reply, it delays every device_write
// and device_read by that much. The connection thread declares one of these
// around the handling of a call: the operation that ends inside it leaves
// its wake here, with a call count on its interface that keeps the
// interface alive (CVxi11PhysicalInterface::Shutdown waits for it), and the
// wake is given when the scope ends, after the reply was sent. Without a
// scope (the abort channel, the engine's own calls) or for a second
// interface in the same call the wake is given at once, as before.
//
// Context: the connection thread that declares it (the scope is the
// thread's own). Depends on: CVxi11PhysicalInterface.
#pragma once

class CVxi11PhysicalInterface;

class CVxi11WakeAfterReply {
 public:
  CVxi11WakeAfterReply();
  // Gives the wake held back, if any.
  ~CVxi11WakeAfterReply();
  CVxi11WakeAfterReply(const CVxi11WakeAfterReply&) = delete;
  CVxi11WakeAfterReply& operator=(const CVxi11WakeAfterReply&) = delete;

  // Holds back the wake of `pi` in the thread's scope (taking a call count
  // on it): true; false when the thread has no scope or its scope holds
  // another interface's wake already (the caller wakes at once).
  static bool Defer(CVxi11PhysicalInterface* pi);

 private:
  CVxi11WakeAfterReply* m_outer;
  CVxi11PhysicalInterface* m_pending = nullptr;
};
