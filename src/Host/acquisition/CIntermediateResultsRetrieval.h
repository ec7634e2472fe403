// CIntermediateResultsRetrieval.h - the fetch of the intermediate results
// from the DSP into the intermediate-results record, and the one-time sizing
// of its arrays from the size nodes.
//
// The fetch asks the DSP where its buffers are (REQUEST_SIGNAL), copies them
// over the host port into the record (each clamped to its capacity),
// publishes their lengths and scalars in the "intermediate_results" nodes,
// marks the record valid and tells the DSP that the host has finished
// reading (RELEASE_SIGNAL). The DSP lock is held from REQUEST_SIGNAL to the
// end, so the fetch and the acquisition thread's exchanges never interleave.
//
// Context: the parser thread (the first reader after an invalidation, from
// sIntermediateResults::Acquire); ResizeIntermediateResults from the
// acquisition thread before any reader exists.
// Depends on: CNV3318DSP, CDspReplyEvents, sIntermediateResults, the bound
// "intermediate_results" nodes, CLogger.
// Limits: no allocation on the transfer path beyond the DSP link's own.
#pragma once

#include <cstdint>

#include "Host/acquisition/CDspReplyEvents.h"
#include "Host/acquisition/sIntermediateResults.h"
#include "dsp/DSPReplyPayloads.h"

namespace NV3318 {

class CIntermediateResultsRetrieval : public CIntermediateResultsSource {
 public:
  CIntermediateResultsRetrieval(sIntermediateResults& results, CDspReplyEvents& events)
      : m_results(results), m_events(events) {}

  // 0 when the intermediate results are valid; otherwise the failure's
  // error number (a DSP send or receive result such as 43, 38 for a missing
  // reply interrupt, 47 for an unforeseen exception).
  uint32_t RetrieveIntermediateResults() override;

  // Size each array of `results` that is still absent from the "maximum"
  // attribute of its size node.
  static void ResizeIntermediateResults(sIntermediateResults& results);

 private:
  uint32_t Exchange();

  sIntermediateResults& m_results;
  CDspReplyEvents& m_events;
  bool m_haveBuffers = false;
  sDspSignalBuffer m_buffers[kDspSignalArrayCount];
};

}  // namespace NV3318
