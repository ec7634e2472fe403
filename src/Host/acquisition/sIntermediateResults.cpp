// sIntermediateResults.cpp - the valid flag and the owner lock of the
// intermediate results.
//
// Context: see sIntermediateResults.h.
#include "Host/acquisition/sIntermediateResults.h"

#include "parameters/eError.h"
#include "platform/lock_hold.h"

namespace NV3318 {

// Acquire ties the parts together: it reads both flags, has the source fetch when the results are
// not valid, then takes the owner lock that Unlock gives back. Each flag method holds dataMutex
// just for its own access.
void sIntermediateResults::Invalidate() {
  plat::ScopedHold<plat::Mutex> hold(dataMutex);
  valid = 0;
}

void sIntermediateResults::Validate() {
  plat::ScopedHold<plat::Mutex> hold(dataMutex);
  valid = 1;
}

bool sIntermediateResults::IsValid() {
  plat::ScopedHold<plat::Mutex> hold(dataMutex);
  return valid != 0;
}

void sIntermediateResults::Supersede() {
  plat::ScopedHold<plat::Mutex> hold(dataMutex);
  // Both flags change in one hold, so Acquire cannot see valid cleared with measured still set and
  // fetch the earlier results.
  valid = 0;
  measured = 0;
}

void sIntermediateResults::MeasurementEnded() {
  plat::ScopedHold<plat::Mutex> hold(dataMutex);
  measured = 1;
}

void sIntermediateResults::Lock() {
  const plat::thread_handle self = plat::thread_self();
  {
    plat::SchedulerLockGuard guard;
    // Stays true after the guard ends: Lock stores just the caller's own handle.
    if (owner == self) return;
  }
  plat::lock_retrying(ownerMutex);
  plat::SchedulerLockGuard guard;
  owner = self;
}

void sIntermediateResults::Unlock() {
  const plat::thread_handle self = plat::thread_self();
  {
    plat::SchedulerLockGuard guard;
    if (owner == 0 || owner != self) return;
    // Cleared before the unlock; afterwards it could wipe the next owner's handle.
    owner = 0;
  }
  ownerMutex.unlock();
}

plat::thread_handle sIntermediateResults::GetOwner() {
  plat::SchedulerLockGuard guard;
  return owner;
}

uint32_t sIntermediateResults::Acquire(CIntermediateResultsSource& source) {
  bool isValid = false;
  bool isMeasured = false;
  {
    // Released before the fetch, because Validate takes dataMutex itself.
    plat::ScopedHold<plat::Mutex> hold(dataMutex);
    isValid = valid != 0;
    isMeasured = measured != 0;
  }
  if (!isValid) {
    // The DSP would describe an earlier acquisition's signal.
    if (!isMeasured) return kErrorNoData;
    const uint32_t result = source.RetrieveIntermediateResults();
    if (result != 0) return result;
  }
  Lock();
  return 0;
}

}  // namespace NV3318
