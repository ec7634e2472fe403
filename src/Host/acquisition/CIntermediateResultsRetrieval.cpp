// CIntermediateResultsRetrieval.cpp - the fetch of the intermediate results
// from the DSP and the sizing of their arrays.
//
// Context: see CIntermediateResultsRetrieval.h.
#include "Host/acquisition/CIntermediateResultsRetrieval.h"

#include <algorithm>

#include "Host/acquisition/AcqLocation.h"
#include "dsp/CNV3318DSP.h"
#include "dsp/DSPMessage.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/CLogger.h"
#include "platform/lock_hold.h"

namespace NV3318 {

namespace {

// The site of an unforeseen exception in the fetch.
constexpr uint32_t kAcqSiteRetrieveUnforeseen = 745;

// Write a node's value (its subscribers run only when the value changes).
void Publish(CParameterNode* node, int32_t value) {
  // A null node is skipped, so the remaining values are still published.
  if (node != nullptr) node->SetAttribute(Value, value);
}

void Publish(CParameterNode* node, double value) {
  // The argument's type picks the overload: lengths arrive as int32_t, while the float scalars are
  // widened to double by the caller.
  if (node != nullptr) node->SetAttribute(Value, value);
}

// One request and its reply: send, wait for the interrupt, receive, apply
// the status word. 0 or the failure's error number.
uint32_t Transact(CDspReplyEvents& events, uint32_t request, uint32_t reply) {
  uint32_t result = CNV3318DSP::Send(request);
  // A request that was not sent brings no reply, so waiting for one would only use up the 500 ms.
  if (result != 0) return result;
  if (!events.WaitForDspInterrupt(kParserDspReplyTimeoutMs)) return 38;
  uint32_t status = 0;
  result = CNV3318DSP::Receive(reply, status);
  if (result != 0) return result;
  // The status word is applied only after a successful receive; on a failure it would still be the
  // initial 0.
  events.ProcessDSPStatus(status);
  return 0;
}

}  // namespace

uint32_t DspResynchronise(CDspReplyEvents& events) {
  uint32_t result = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The state is tested before each attempt, so a ready interface costs no exchange. In the
    // worst case two attempts wait 500 ms each, about 1 s in all, with the DSP lock held.
    if (CNV3318DSP::GetInterfaceState() != kDSPIfAwaitingReply) return 0;
    result = Transact(events, ABORT, ABORT_ACK);
    if (result == 0) return 0;
  }
  // After two failures the interface state decides, not the last result: if the second ABORT
  // failed in the receive but the interface no longer awaits a reply, this returns 0.
  return CNV3318DSP::GetInterfaceState() == kDSPIfAwaitingReply ? result : 0;
}

void CIntermediateResultsRetrieval::ResizeIntermediateResults(sIntermediateResults& results) {
  struct sSized {
    CParameterNode* sizeNode;
    sIntermediateArray& array;
  };
  const sSized arrays[] = {
      {IntermediateResultsNmrSignalSizeNode, results.nmrSignal},
      {IntermediateResultsFftBufferSizeNode, results.fftBuffer},
      {IntermediateResultsPeakSpectrumSizeNode, results.peakSpectrum},
      {IntermediateResultsFitCoeffsSizeNode, results.fitCoefficients},
  };
  // The data mutex is taken first and the tree lock inside it; code that needs both must keep this
  // order to avoid a deadlock.
  plat::lock_retrying(results.dataMutex);
  for (const sSized& sized : arrays) {
    // An array that exists is never replaced, since the retrieval object keeps raw pointers to the
    // arrays in m_buffers.
    if (sized.array.data) continue;
    int32_t maximum = 0;
    if (sized.sizeNode != nullptr) {
      CRecursiveMutexGuard guard(ParameterTreeLock);
      sized.sizeNode->GetAttribute(Maximum, maximum);
    }
    // A missing node or a negative maximum gives capacity 0. The array made for it has no elements
    // but a non-null pointer, so a later call skips it; a maximum of 1024 gives 1024 floats, all
    // set to zero.
    sized.array.capacity = static_cast<uint32_t>(std::max<int32_t>(maximum, 0));
    sized.array.data = std::make_unique<float[]>(sized.array.capacity);
  }
  results.dataMutex.unlock();
}

uint32_t CIntermediateResultsRetrieval::RetrieveIntermediateResults() {
  Logger.Printf("CNV3318HostAcquisition::RetrieveIntermediateResults()\n");
  // The pointers and capacities are captured once, on the first fetch, so
  // ResizeIntermediateResults must have run by then. Each entry also carries the address of the
  // record's length field, which lets the transfer report the length straight into the record.
  if (!m_haveBuffers) {
    sIntermediateArray* arrays[kDspSignalArrayCount] = {&m_results.nmrSignal, &m_results.fftBuffer,
                                                        &m_results.peakSpectrum,
                                                        &m_results.fitCoefficients};
    for (uint32_t i = 0; i < kDspSignalArrayCount; ++i) {
      m_buffers[i] =
          sDspSignalBuffer{arrays[i]->data.get(), arrays[i]->capacity, &arrays[i]->length};
    }
    m_haveBuffers = true;
  }
  uint32_t result = 0;
  try {
    result = Exchange();
  } catch (...) {
    Logger.Printf("Unforeseen exception at: %s\n", AcqLocation(kAcqSiteRetrieveUnforeseen).c_str());
    result = 47;
  }
  // Pairs with TakeLock in Exchange. Standing after the try block, it covers each early return
  // there as well as a caught exception.
  CNV3318DSP::ReleaseLock();
  return result;
}

// Runs the whole conversation with the DSP and returns with the DSP lock still held, whatever the
// result; the caller releases it.
uint32_t CIntermediateResultsRetrieval::Exchange() {
  // A reply that an earlier exchange gave up on must not answer this one.
  CNV3318DSP::TakeLock();
  uint32_t result = DspResynchronise(m_events);
  if (result != 0) return result;

  result = Transact(m_events, REQUEST_SIGNAL, RETURN_SIGNAL);
  if (result != 0) {
    // 38 means the reply never came, so the request is aborted now rather than left for the next
    // exchange. The outcome of the abort is dropped on purpose: the caller gets the original 38.
    if (result == 38) DspResynchronise(m_events);
    return result;
  }

  // The record stays locked through the copy, the publishing and Validate, so it is marked valid
  // only when its arrays and scalars come from the same fetch. The wait for the reply above is
  // over before this lock is taken.
  m_results.Lock();
  sDspSignalScalars scalars;
  CNV3318DSP::ReadSignalData(m_buffers, scalars);
  m_results.samplePeriod = scalars.samplePeriod;
  m_results.fftResolution = scalars.fftResolution;
  m_results.fftNoiseFloor = scalars.fftNoiseFloor;
  m_results.peakResolution = scalars.peakResolution;
  m_results.peakCenterFrequency = scalars.peakCenterFrequency;
  m_results.fitResidue = scalars.fitResidue;
  m_results.ifFrequency = scalars.ifFrequency;
  m_results.rfFrequency = scalars.rfFrequency;
  m_results.relaxationTime = scalars.relaxationTime;

  // The cast to int32_t selects the integer overload of Publish.
  const auto length = [](const sIntermediateArray& array) {
    return static_cast<int32_t>(array.length);
  };
  Publish(IntermediateResultsNmrSignalLengthNode, length(m_results.nmrSignal));
  Publish(IntermediateResultsNmrSignalSamplePeriodNode,
          static_cast<double>(m_results.samplePeriod));
  Publish(IntermediateResultsFftBufferLengthNode, length(m_results.fftBuffer));
  Publish(IntermediateResultsFftBufferResolutionNode, static_cast<double>(m_results.fftResolution));
  Publish(IntermediateResultsFftBufferNoiseFloorNode, static_cast<double>(m_results.fftNoiseFloor));
  Publish(IntermediateResultsPeakSpectrumLengthNode, length(m_results.peakSpectrum));
  Publish(IntermediateResultsPeakSpectrumResolutionNode,
          static_cast<double>(m_results.peakResolution));
  Publish(IntermediateResultsPeakSpectrumCenterFrequencyNode,
          static_cast<double>(m_results.peakCenterFrequency));
  Publish(IntermediateResultsFitCoeffsLengthNode, length(m_results.fitCoefficients));
  Publish(IntermediateResultsFitCoeffsResidueNode, static_cast<double>(m_results.fitResidue));
  Publish(IntermediateResultsIfFrequencyNode, m_results.ifFrequency);
  Publish(IntermediateResultsRelaxationTimeNode, static_cast<double>(m_results.relaxationTime));
  Publish(IntermediateResultsRfFrequencyNode, m_results.rfFrequency);

  m_results.Validate();
  m_results.Unlock();

  // Sent only once the copy is complete, because it gives up the DSP's buffers. Its result becomes
  // the result of the whole fetch, and a missing acknowledgement is cleared up as for the first
  // request.
  result = Transact(m_events, RELEASE_SIGNAL, RELEASE_SIGNAL_ACK);
  if (result == 38) DspResynchronise(m_events);
  return result;
}

}  // namespace NV3318
