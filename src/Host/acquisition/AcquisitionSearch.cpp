// AcquisitionSearch.cpp - the resonance search and the confirmation of a
// remembered frequency (see AcquisitionFlows.h).
//
// Search kinds: a search is kind 1, centred: around the Hall estimate, or
// around 0 Hz over the whole range without one (Hall disabled, no sensor,
// a failed reading); a confirmation is kind 2 at one frequency. Kind 0 (a
// plain range, the centre the low end) is sent only for a NaN centre.
#include <algorithm>
#include <cmath>
#include <limits>

#include "Host/CAcqException.h"
#include "Host/acquisition/AcquisitionFlows.h"
#include "Host/acquisition/AcquisitionStores.h"
#include "Host/acquisition/CEventRegister.h"
#include "dsp/CNV3318DSP.h"
#include "dsp/DSPMessage.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/CLogger.h"
#include "parameters/CParameterNode.h"
#include "parameters/CRecursiveMutex.h"
#include "parameters/Units.h"
#include "platform/lock_hold.h"

namespace NV3318 {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The centre of a search over the whole range, with no estimate to start
// from: the DSP is told a centred search around 0 Hz. A NaN centre (a
// plain range search, kind 0) is what a caller asks for explicitly.
constexpr float kWholeRangeCentre = 0.0f;

bool HallEnabled() {
  bool enabled = false;
  if (MeasureParmsSearchHallEnabledNode != nullptr) {
    MeasureParmsSearchHallEnabledNode->GetAttribute(Value, enabled);
  }
  return enabled;
}

// Poll the status block while the DSP searches; the heartbeat is checked on
// every poll.
void PollSearch(uint32_t heartbeatSite, bool publishProgress) {
  sDSPStatusBlock block;
  CNV3318DSP::ReadStatusBlock(block);
  while ((block.status & kDspStatusSearching) != 0) {
    if (CEventRegister::WaitForEvent(0, kSearchPollMs, 1) != kEventTimeout) throw CAcqError(47);
    ProcessDSPStatus(block.status);
    CheckDspHeartbeat(block.heartbeat, heartbeatSite);
    if (publishProgress) SearchProgress.SetProgress(block.SearchProgress());
    CNV3318DSP::ReadStatusBlock(block);
  }
}

// GET_SEARCH_RESULT and its reply's frequency; the DSP lock is released on
// every way out.
double FetchSearchResult() {
  try {
    uint32_t result = CNV3318DSP::Send(GET_SEARCH_RESULT);
    if (result != 0) throw CAcqError(result);
    if (CEventRegister::WaitForEvent(kSourceDspInterrupt, kAcqReplyTimeoutMs, 1) !=
        kEventDspInterrupt) {
      throw CAcqError(38);
    }
    uint32_t status = 0;
    result = CNV3318DSP::Receive(RETURN_SEARCH_RESULT, status);
    if (result != 0) throw CAcqError(result);
    ProcessDSPStatus(status);
    double found = kNaN;
    CNV3318DSP::GetReplyResult(found);
    CNV3318DSP::ReleaseLock();
    return found;
  } catch (const CAcqException&) {
    CNV3318DSP::ReleaseLock();
    throw;
  }
}

}  // namespace

double SearchFlow(const sAcqSelection& selection, CAcqPeripherals& peripherals,
                  MeasuringProbeRef& probe, double low, double high) {
  Logger.Printf("CNV3318HostAcquisition::SearchFlow, Entering\n");
  double found = kNaN;
  for (size_t i = 0; i < selection.channels.size(); ++i) {
    if (!probe || !(probe->GetChannel() == selection.channels[i])) {
      probe = SelectProbeChannel(selection, peripherals, static_cast<uint16_t>(i));
      if (!probe) return kNaN;
    }
    double lo = low;
    double hi = high;
    {
      // A head's limits are its camera's record, replaced under the tree
      // lock while the parser routes to it.
      plat::ScopedHold<CRecursiveMutex> tree(ParameterTreeLock);
      lo = std::max(low, probe->GetMinFreq());
      hi = std::min(high, probe->GetMaxFreq());
    }
    if (hi < lo) lo = hi = kNaN;
    if (!std::isnan(lo) && !std::isnan(hi) && hi >= lo) {
      bool newerInterface = false;
      if (HallEnabled() && probe->HasHallSensor(newerInterface)) {
        found = SearchRange(probe, static_cast<float>(lo), static_cast<float>(hi));
      } else {
        SearchProgress.Set(0, kNoHallEstimate);
        found = SearchStep(static_cast<float>(lo), static_cast<float>(hi), kWholeRangeCentre);
      }
    }
    Logger.Printf("CNV3318HostAcquisition::SearchFlow: Found f = %f\n", found);
  }
  return found;
}

double SearchRange(MeasuringProbeRef& probe, float low, float high) {
  AbortDSP();
  float x = 0.0f, y = 0.0f, z = 0.0f, magnitude = 0.0f, scale = 0.0f;
  if (probe->ReadHallCalibrated(x, y, z, magnitude, scale) != 0) {
    SearchProgress.Set(0, kNoHallEstimate);
    return SearchStep(low, high, kWholeRangeCentre);
  }
  double estimate = magnitude;
  ConvertUnits(&estimate, kUnitTesla, kUnitHertz, 0.0);
  SearchProgress.Set(0, static_cast<float>(estimate));
  const float lo = static_cast<float>(estimate * (1.0 - scale));
  const float hi = static_cast<float>(estimate * (1.0 + scale));
  if (hi < low || lo > high) return kNaN;
  return SearchStep(std::max(lo, low), std::min(hi, high), static_cast<float>(estimate));
}

double SearchStep(float low, float high, float centre) {
  if (std::isnan(centre)) {
    CNV3318DSP::SetSearchParameters(low, high, low, kSearchKindRange);
  } else {
    CNV3318DSP::SetSearchParameters(low, high, centre, kSearchKindCentred);
  }
  DSPTransaction(INITIATE_SEARCH, INITIATE_SEARCH_ACK, kAcqReplyTimeoutMs);
  PollSearch(kSiteSearchHeartbeat, true);
  const double found = FetchSearchResult();
  SearchProgress.SetProgress(100);
  return found;
}

double ConfirmFrequency(double frequency) {
  Logger.Printf("CNV3318HostAcquisition::ConfirmFrequency: %g\n", frequency);
  const float at = static_cast<float>(frequency);
  CNV3318DSP::SetSearchParameters(at, at, at, kSearchKindConfirm);
  DSPTransaction(INITIATE_SEARCH, INITIATE_SEARCH_ACK, kAcqReplyTimeoutMs);
  PollSearch(kSiteConfirmHeartbeat, false);
  return FetchSearchResult();
}

}  // namespace NV3318
