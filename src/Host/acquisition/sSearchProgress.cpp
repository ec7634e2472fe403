// sSearchProgress.cpp - the search-progress record.
//
// Context: see sSearchProgress.h.
#include "Host/acquisition/sSearchProgress.h"

#include "platform/lock_hold.h"

namespace NV3318 {

// Copies the progress values in and out under one mutex, so Get never sees half of a Set.
void sSearchProgress::Set(uint8_t percent, float estimate) {
  plat::lock_retrying(mutex);
  progress = percent;
  hallEstimate = estimate;
  mutex.unlock();
}

void sSearchProgress::SetProgress(uint8_t percent) {
  plat::lock_retrying(mutex);
  // The estimate stays as it was: after Set(40, e), SetProgress(60) makes Get return 60 and e.
  progress = percent;
  mutex.unlock();
}

void sSearchProgress::Get(uint8_t& percent, float& estimate) {
  plat::lock_retrying(mutex);
  percent = progress;
  estimate = hallEstimate;
  mutex.unlock();
}

}  // namespace NV3318
