// sSearchProgress.h - the progress of the running resonance search and the
// frequency that the probe's Hall sensor predicts, published by the search
// for the query of the search progress.
//
// Context: written by the acquisition thread, read by the parser thread;
// both values under the record's mutex.
// Depends on: platform/kernel.h.
#pragma once

#include <cstdint>

#include "platform/kernel.h"

namespace NV3318 {

// The Hall estimate when there is none.
constexpr float kNoHallEstimate = -1.0f;

struct sSearchProgress {
  sSearchProgress() = default;
  sSearchProgress(const sSearchProgress&) = delete;
  sSearchProgress& operator=(const sSearchProgress&) = delete;

  // Set both values at once.
  void Set(uint8_t percent, float hallEstimate);
  void SetProgress(uint8_t percent);
  // Read both values at once.
  void Get(uint8_t& percent, float& hallEstimate);

  plat::Mutex mutex;
  uint8_t progress = 0;                  // percent; 100 once a search step completed
  float hallEstimate = kNoHallEstimate;  // Hz
};

}  // namespace NV3318
