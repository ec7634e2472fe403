// AcquisitionStores.cpp - the acquisition's shared stores.
#include "Host/acquisition/AcquisitionStores.h"

namespace NV3318 {

CAcqResultStore AcqResultStore(kAcqResultRecords);
sIntermediateResults IntermediateResults;
sSearchProgress SearchProgress;

}  // namespace NV3318
