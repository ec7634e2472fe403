// AcquisitionStores.h - the acquisition's shared stores: the one result
// store, the one set of intermediate results and the one search-progress
// record, built by static initialisation and destroyed at static
// destruction.
//
// Context: any thread, by the rules of each object.
// Depends on: CAcqResultStore, sIntermediateResults, sSearchProgress.
#pragma once

#include <cstdint>

#include "Host/acquisition/CAcqResultStore.h"
#include "Host/acquisition/sIntermediateResults.h"
#include "Host/acquisition/sSearchProgress.h"

namespace NV3318 {

// Records of the result store: one being written, one ready, one being read.
constexpr uint32_t kAcqResultRecords = 3;

extern CAcqResultStore AcqResultStore;
extern sIntermediateResults IntermediateResults;
extern sSearchProgress SearchProgress;

}  // namespace NV3318
