// sIntermediateResults.cpp - the valid flag and the owner lock of the
// intermediate results.
//
// Context: see sIntermediateResults.h.
#include "Host/acquisition/sIntermediateResults.h"

#include "parameters/eError.h"
#include "platform/lock_hold.h"

namespace NV3318 {

void sIntermediateResults::Invalidate() {
  plat::lock_retrying(dataMutex);
  valid = 0;
  dataMutex.unlock();
}

void sIntermediateResults::Validate() {
  plat::lock_retrying(dataMutex);
  valid = 1;
  dataMutex.unlock();
}

bool sIntermediateResults::IsValid() {
  plat::lock_retrying(dataMutex);
  const bool result = valid != 0;
  dataMutex.unlock();
  return result;
}

void sIntermediateResults::Supersede() {
  plat::lock_retrying(dataMutex);
  valid = 0;
  measured = 0;
  dataMutex.unlock();
}

void sIntermediateResults::MeasurementEnded() {
  plat::lock_retrying(dataMutex);
  measured = 1;
  dataMutex.unlock();
}

void sIntermediateResults::Lock() {
  const plat::thread_handle self = plat::thread_self();
  {
    plat::SchedulerLockGuard guard;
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
    owner = 0;
  }
  ownerMutex.unlock();
}

plat::thread_handle sIntermediateResults::GetOwner() {
  plat::SchedulerLockGuard guard;
  return owner;
}

uint32_t sIntermediateResults::Acquire(CIntermediateResultsSource& source) {
  plat::lock_retrying(dataMutex);
  const bool isValid = valid != 0;
  const bool isMeasured = measured != 0;
  dataMutex.unlock();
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
