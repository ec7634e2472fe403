// CEventRegister.cpp - the acquisition's wait (see CEventRegister.h).
//
// Context: the waiting thread; the register is private to one call.
// Depends on: CMailBox, CDspIntr, CSemaphoreTable, CAcqException.h,
// dsp/CNV3318DSP.h, platform/devices.h.
#include "Host/acquisition/CEventRegister.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Host/CAcqException.h"
#include "Host/acquisition/AcqLocation.h"
#include "Host/acquisition/CNV3318HostAcquisition.h"
#include "Host/acquisition/CSemaphoreTable.h"
#include "dsp/CNV3318DSP.h"
#include "platform/devices.h"
#include "platform/lock_hold.h"

namespace NV3318 {

// Blocks the calling thread on up to three devices with one select and turns the outcome into a
// result code or an exception. WaitForEvent builds a new register for each call and adds the
// wanted sources; Wait then selects on their descriptors, notes which are ready and acts on the
// winner after the register's mutex is released. The sources are shared by all waits through a
// static pointer that is never deleted, so no destructor closes them at exit under a thread that
// is still waiting.
sAcqEventSources& AcqEventSources() {
  static sAcqEventSources* sources = new sAcqEventSources;
  return *sources;
}

CEventRegister::CEventRegister() {
  plat::ScopedHold<plat::Mutex> hold(m_mutex);
  m_objects.clear();
  // WaitForEvent registers at most three objects, and the entries array in Wait has the same fixed
  // size: a fourth source needs that array enlarged too.
  m_objects.reserve(3);
}

// Only the address is kept, so the object must outlive the register.
void CEventRegister::Register(CRegistrableObject& object) {
  plat::ScopedHold<plat::Mutex> hold(m_mutex);
  m_objects.push_back(&object);
}

int64_t CEventRegister::TimeoutTicks(int32_t timeoutMs) {
  // Negative values must leave here: the unsigned cast below would turn -1 into an enormous
  // time-out.
  if (timeoutMs < 0) return plat::kSelectForever;
  return static_cast<int64_t>(plat::ms_to_ticks(static_cast<uint64_t>(timeoutMs)));
}

int32_t CEventRegister::WaitForEvent(uint8_t sourceMask, int32_t timeoutMs, uint8_t abortable) {
  sAcqEventSources& sources = AcqEventSources();
  CEventRegister reg;
  // With sourceMask 3 and abortable 1 the indexes become 0 abort, 1 DSP, 2 message. Wait takes the
  // lowest ready index, so these three lines must keep their order.
  if (abortable != 0) reg.Register(sources.abortMailBox);
  if ((sourceMask & kSourceDspInterrupt) != 0) reg.Register(sources.dspIntr);
  if ((sourceMask & kSourceMessage) != 0) reg.Register(sources.messageMailBox);
  return reg.Wait(timeoutMs);
}

int32_t CEventRegister::Wait(int32_t timeoutMs) {
  sAcqEventSources& sources = AcqEventSources();
  CRegistrableObject* taken = nullptr;
  bool dspReady = false;
  {
    plat::ScopedHold<plat::Mutex> hold(m_mutex);
    plat::SelectEntry entries[3];
    const size_t count = m_objects.size();
    for (size_t i = 0; i < count; ++i) {
      entries[i] = plat::SelectEntry{m_objects[i]->GetDescriptor(), plat::kSelectRead, 0};
    }
    // With nothing registered, select gets a null list and a count of 0 and serves as a plain
    // sleep.
    const int ready = plat::select(count > 0 ? entries : nullptr, count, TimeoutTicks(timeoutMs));
    // Destroy releases the acquisition thread from its wait to end it: that
    // is no failure of the wait.
    if (ready < 0 && errno == EINTR && CNV3318HostAcquisition::StopRequested()) {
      throw sAcqThreadStop{};
    }
    if (ready < 0) {
      std::fprintf(stderr, "%s: %s\n", "CEventRegister::WaitForEvent", std::strerror(errno));
      throw CFatalAcqException(AcqLocation(kWaitForEventSelectLine));
    }
    if (ready == 0) return kEventTimeout;
    // The scan goes on after the first ready entry, because the abort branch must also know
    // whether the DSP was reported in the same select.
    for (size_t i = 0; i < count; ++i) {
      if ((entries[i].ready & plat::kSelectRead) == 0) continue;
      if (taken == nullptr) taken = m_objects[i];
      if (m_objects[i] == &sources.dspIntr) dspReady = true;
    }
  }

  if (taken == &sources.abortMailBox) {
    // The consumed interrupt's reply belongs to the flow being ended.
    if (dspReady) CNV3318DSP::AckInterrupt();
    AbortMsg message;
    if (!sources.abortMailBox.Take(message)) {
      throw CFatalAcqException(AcqLocation(kWaitForEventSelectLine));
    }
    // The message has left the pipe by now, so the same request cannot end the next wait as well.
    if (message.code == 0) throw CAbortException(CSemaphoreTable::Resolve(message.completion));
    throw CAcqError(message.code);
  }
  if (taken == &sources.dspIntr) {
    CNV3318DSP::AckInterrupt();
    return kEventDspInterrupt;
  }
  // The message stays in the pipe: until the caller takes it, a further wait on this source
  // returns at once.
  if (taken == &sources.messageMailBox) return kEventMessage;
  throw CFatalAcqException(AcqLocation(kWaitForEventSelectLine));
}

}  // namespace NV3318
