// AcquisitionSetup.cpp - the probe selection and the set-up flow before a
// measurement sequence (see AcquisitionFlows.h).
#include <cmath>
#include <limits>
#include <string>

#include "Host/CAcqException.h"
#include "Host/acquisition/AcquisitionFlows.h"
#include "dsp/CNV3318DSP.h"
#include "dsp/DSPMessage.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/CLogger.h"
#include "parameters/Units.h"

namespace NV3318 {

namespace {

std::string SearchMode() {
  return MeasureParmsSearchModeNode != nullptr
             ? MeasureParmsSearchModeNode->GetStringAttribute(Value)
             : std::string();
}

// A search limit (tesla) in hertz of the selected probe. With no probe
// selected the limit stays in tesla: no remembered frequency lies between
// such limits, and the sequence searches.
double LimitInHertz(CParameterNode* node) {
  double value = node != nullptr ? node->GetFloat64Attribute(Value) : 0.0;
  ConvertUnits(&value, kUnitTesla, kUnitHertz, 0.0);
  return value;
}

// Turns the null that SelectProbeChannel returns for a selected object of another type into error
// 30, so callers always get a usable probe.
MeasuringProbeRef SelectOrFail(const sAcqSelection& selection, CAcqPeripherals& peripherals,
                               uint16_t index) {
  MeasuringProbeRef probe = SelectProbeChannel(selection, peripherals, index);
  if (!probe) throw CAcqError(30);
  return probe;
}

// Starts the measurement here, so skipSearch becomes 1 and AcquisitionSequenceFlow, outside manual
// mode, goes straight to its trigger loop without searching or initiating again. The parameters go
// first because the initiate message carries no frequency.
void MeasureAt(double frequency, int& skipSearch) {
  CNV3318DSP::SetMeasurementParameters(frequency);
  skipSearch = 1;
  DSPTransaction(INITIATE_MEASUREMENT, INITIATE_MEASUREMENT_ACK, kAcqReplyTimeoutMs);
}

}  // namespace

MeasuringProbeRef SelectProbeChannel(const sAcqSelection& selection, CAcqPeripherals& peripherals,
                                     uint16_t index) {
  if (index >= selection.channels.size()) throw CAcqError(29);
  // Whatever the DSP is doing is aborted before the channel under it changes; it is told to
  // connect only once the selection has succeeded.
  AbortDSP();
  // The copy keeps at most a path's worth of bytes, whatever the entry says.
  const CNV3318Channel channel(selection.channels[index]);
  PeripheralRef selected;
  const int result = peripherals.SelectChannel(channel, selected);
  if (result != 0) throw CAcqError(static_cast<uint32_t>(result));
  DSPTransaction(PW_PROBE_CONNECT, PW_PROBE_CONNECT_ACK, kAcqReplyTimeoutMs);
  // The cast gives null when the selected object is not a pulsed-wave measuring one.
  return std::dynamic_pointer_cast<CNV3318PwMeasuringPeripheral>(selected);
}

// Only looks probes up and selects nothing. The first channel whose remembered frequency lies
// within low to high, both included, wins, and index is left on it for the later selection: if
// channel 0 remembers NaN and channel 1 fits, index is 1. Without a match the result is null,
// frequency is NaN and index equals the channel count. An entry that is not a measuring probe
// throws error 29, but only if the loop reaches it before a match.
MeasuringProbeRef GetProbeFrequency(const sAcqSelection& selection, CAcqPeripherals& peripherals,
                                    double low, double high, double& frequency, uint16_t& index) {
  if (selection.channels.empty()) throw CAcqError(46);
  for (index = 0; index < selection.channels.size(); ++index) {
    const PeripheralRef found = peripherals.FindByPath(selection.channels[index].GetText());
    if (!found || !found->IsMeasuring()) throw CAcqError(29);
    MeasuringProbeRef probe = std::dynamic_pointer_cast<CNV3318PwMeasuringPeripheral>(found);
    if (!probe) throw CAcqError(29);
    frequency = probe->GetLastFrequency();
    if (!std::isnan(frequency) && low <= frequency && frequency <= high) return probe;
  }
  frequency = std::numeric_limits<double>::quiet_NaN();
  return nullptr;
}

int32_t ClassifyChannels(const std::vector<CNV3318Channel>& channels,
                         CAcqPeripherals& peripherals) {
  if (channels.empty()) return kChannelClassNone;
  if (channels.size() == 1) {
    const PeripheralRef found = peripherals.FindByChannel(channels[0]);
    if (!found) return kChannelClassNone;
    switch (found->GetDeviceType()) {
      case CNV3318Peripheral::kPulsedProbe:
        return kChannelClassOneProbe;
      case CNV3318Peripheral::kPulsedCamera:
        return kChannelClassOneCamera;
      default:
        return kChannelClassNone;
    }
  }
  // In a list of several, each entry must be a pulsed probe; a single camera or unknown channel
  // makes the whole list class none, which AcquisitionSetupFlow rejects with error 47.
  for (const CNV3318Channel& channel : channels) {
    const PeripheralRef found = peripherals.FindByChannel(channel);
    if (!found || found->GetDeviceType() != CNV3318Peripheral::kPulsedProbe) {
      return kChannelClassNone;
    }
  }
  return kChannelClassProbes;
}

// Leaves skipSearch at 0 unless a measurement was started here. A null return means that no probe
// was selected and the sequence has to search.
MeasuringProbeRef AcquisitionSetupFlow(const sAcqSelection& selection, CAcqPeripherals& peripherals,
                                       double startFrequency, int& skipSearch) {
  Logger.Printf("CNV3318HostAcquisition::AcquisitionSetupFlow, Entering\n");
  skipSearch = 0;
  DSPTransaction(PW_MEASURE_PARMS, PW_MEASURE_PARMS_ACK, kAcqReplyTimeoutMs);

  switch (selection.channelClass) {
    case kChannelClassOneCamera:
      return SelectOrFail(selection, peripherals, 0);
    case kChannelClassOneProbe:
    case kChannelClassProbes:
      break;
    default:
      throw CAcqError(47);
  }

  // skipSearch stays 0, yet no search follows: the sequence tests for manual mode first and starts
  // a fixed measurement.
  if (SearchMode() == "MANual") return SelectOrFail(selection, peripherals, 0);

  // Zero means no start frequency was given. Any other value is used on the first channel without
  // checking it against the search limits or confirming it.
  if (startFrequency != 0.0) {
    MeasuringProbeRef probe = SelectOrFail(selection, peripherals, 0);
    MeasureAt(startFrequency, skipSearch);
    return probe;
  }

  const double low = LimitInHertz(MeasureParmsSearchLowNode);
  const double high = LimitInHertz(MeasureParmsSearchHighNode);
  double frequency = 0.0;
  uint16_t index = 0;
  const MeasuringProbeRef remembered =
      GetProbeFrequency(selection, peripherals, low, high, frequency, index);
  if (!remembered || std::isnan(frequency)) return nullptr;

  // Selection comes before the confirmation, so that the DSP is connected to the probe that
  // remembers this frequency.
  MeasuringProbeRef probe = SelectOrFail(selection, peripherals, index);
  const double confirmed = ConfirmFrequency(frequency);
  if (std::isnan(confirmed)) {
    // Not tried again until a measurement finds it anew.
    remembered->SetLastFrequency(std::numeric_limits<double>::quiet_NaN());
    // The probe stays selected with skipSearch 0, so the sequence searches.
    return probe;
  }
  MeasureAt(confirmed, skipSearch);
  return probe;
}

}  // namespace NV3318
