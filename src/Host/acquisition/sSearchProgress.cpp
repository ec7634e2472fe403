// sSearchProgress.cpp - the search-progress record.
//
// Context: see sSearchProgress.h.
#include "Host/acquisition/sSearchProgress.h"

namespace NV3318 {

void sSearchProgress::Set(uint8_t percent, float estimate) {
  mutex.lock();
  progress = percent;
  hallEstimate = estimate;
  mutex.unlock();
}

void sSearchProgress::SetProgress(uint8_t percent) {
  mutex.lock();
  progress = percent;
  mutex.unlock();
}

void sSearchProgress::Get(uint8_t& percent, float& estimate) {
  mutex.lock();
  percent = progress;
  estimate = hallEstimate;
  mutex.unlock();
}

}  // namespace NV3318
