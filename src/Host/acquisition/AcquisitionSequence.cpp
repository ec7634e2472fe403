// AcquisitionSequence.cpp - one measurement sequence of the acquisition
// thread (see AcquisitionFlows.h): start the DSP on the resonance, serve the
// triggers of "trigger_parms/trigger_in/count", store every measurement in
// the result record being written, and hand the record to the reader.
//
// Context: the acquisition thread.
// Depends on: AcquisitionFlows.h, AcquisitionStores, dsp/CNV3318DSP.h, the
// bound nodes, Units, CSCPIStatus, CLogger.
#include <cmath>
#include <limits>
#include <string>

#include "Host/CAcqException.h"
#include "Host/CSCPIStatus.h"
#include "Host/acquisition/AcqLocation.h"
#include "Host/acquisition/AcquisitionFlows.h"
#include "Host/acquisition/AcquisitionStores.h"
#include "dsp/CNV3318DSP.h"
#include "dsp/DSPMessage.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/CLogger.h"
#include "parameters/CParameterNode.h"
#include "parameters/Units.h"
#include "peripherals/CNV3318PwMeasuringPeripheral.h"
#include "platform/lock_hold.h"

namespace NV3318 {

namespace {

std::string ReadMode() {
  plat::ScopedHold<CRecursiveMutex> hold(ParameterTreeLock);
  return MeasureParmsSearchModeNode != nullptr
             ? MeasureParmsSearchModeNode->GetStringAttribute(Value)
             : std::string();
}

double ReadFloat64(CParameterNode* node) {
  plat::ScopedHold<CRecursiveMutex> hold(ParameterTreeLock);
  return node != nullptr ? node->GetFloat64Attribute(Value) : 0.0;
}

// The low 16 bits of the trigger count (70000 counts 4464).
uint16_t ReadTriggerCount() {
  int32_t count = 0;
  plat::ScopedHold<CRecursiveMutex> hold(ParameterTreeLock);
  if (TriggerParmsTriggerInCountNode != nullptr) {
    TriggerParmsTriggerInCountNode->GetAttribute(Value, count);
  }
  return static_cast<uint16_t>(static_cast<uint32_t>(count) & 0xFFFFu);
}

// The probe's channel with the record's channel byte as one more level; a
// probe path that is already full keeps its levels (there is no room).
CNV3318Channel ResultChannel(const MeasuringProbeRef& probe, uint8_t channelByte) {
  uint8_t path[CNV3318Channel::kMaxPathLength] = {};
  uint8_t length = 0;
  if (probe) {
    const CNV3318Channel channel = probe->GetChannel();
    for (; length < channel.GetLength() && length < CNV3318Channel::kMaxPathLength; ++length) {
      path[length] = channel[length];
    }
  }
  if (length < CNV3318Channel::kMaxPathLength) path[length++] = channelByte;
  return CNV3318Channel(path, length);
}

void StoreEntry(sAcqResults& record, uint32_t index, const sDspResultRecord& source,
                const sTriggerResult& trigger, const MeasuringProbeRef& probe) {
  record.timeStamps[index] = source.timeStamp;
  record.flux[index] = source.flux;
  record.frequency[index] = source.frequency;
  record.sigma[index] = source.sigma;
  record.uniformity[index] = source.uniformity;
  record.validMeasurements[index] = source.validCount;
  record.channels[index] = ResultChannel(probe, source.channel);
  record.fluxUnit[index] = trigger.fluxUnit;
  record.status[index] = trigger.status;
  record.count = index + 1;
}

void SetLastFrequency(const MeasuringProbeRef& probe, double frequency) {
  if (probe) probe->SetLastFrequency(frequency);
}

}  // namespace

uint32_t AcquisitionSequenceFlow(const sAcqSelection& selection, CAcqPeripherals& peripherals,
                                 MeasuringProbeRef& probe, int skipSearch,
                                 const TriggerWait& waitForTrigger,
                                 const sSequenceHandOver& handOver) {
  Logger.Printf("CNV3318HostAcquisition::AcquisitionSequenceFlow, Entering\n");

  // Start of the DSP measurement.
  if (ReadMode() == "MANual") {
    DSPTransaction(INITIATE_FIXED_MEASUREMENT, INITIATE_FIXED_MEASUREMENT_ACK, kAcqReplyTimeoutMs);
  } else if (skipSearch != 1) {
    SetOperationState(kOperationSearching);
    double low = ReadFloat64(MeasureParmsSearchLowNode);
    double high = ReadFloat64(MeasureParmsSearchHighNode);
    // With no probe selected yet the limits cannot be converted and stay in
    // tesla: no probe's range meets them, nothing is searched, and the
    // sequence fails with no data. The search has selected the list's probe
    // by then, so the next sequence converts them.
    ConvertUnits(&low, kUnitTesla, kUnitHertz, 0.0);
    ConvertUnits(&high, kUnitTesla, kUnitHertz, 0.0);
    const double found = SearchFlow(selection, peripherals, probe, low, high);
    if (std::isnan(found)) return kSequenceFailed;
    CNV3318DSP::SetMeasurementParameters(found);
    DSPTransaction(INITIATE_MEASUREMENT, INITIATE_MEASUREMENT_ACK, kAcqReplyTimeoutMs);
  }

  // The trigger loop.
  sAcqResults* record = AcqResultStore.GetRecord(kAcqWriter);
  if (record == nullptr) record = AcqResultStore.TryTake(kAcqWriter);
  if (record == nullptr) throw CAcqError(47);
  sTriggerResult trigger;
  const uint16_t triggerCount = ReadTriggerCount();
  uint32_t outcome = kSequenceSucceeded;
  uint16_t served = 0;
  uint32_t stored = 0;  // counts up to the capacity, which may exceed 16 bits
  record->count = 0;
  while (outcome != kSequenceFailed && stored < record->capacity && served < triggerCount) {
    Logger.Printf("CNV3318HostAcquisition::AcquisitionSequenceFlow: Waiting for trigger No %d\n",
                  static_cast<int>(served) + 1);
    trigger.records.clear();
    waitForTrigger(trigger);
    if (trigger.resultKind == 0) {
      if (trigger.records.empty() || std::isnan(trigger.records[0].frequency)) {
        outcome = kSequenceFailed;
        SetLastFrequency(probe, std::numeric_limits<double>::quiet_NaN());
      } else {
        StoreEntry(*record, stored++, trigger.records[0], trigger, probe);
        outcome = kSequenceSucceeded;
        SetLastFrequency(probe, trigger.records[0].frequency);
      }
    } else if (trigger.resultKind == 1) {
      bool missing = false;
      for (const sDspResultRecord& result : trigger.records) {
        if (stored >= record->capacity) break;
        StoreEntry(*record, stored++, result, trigger, probe);
        if (std::isnan(result.frequency)) missing = true;
      }
      outcome = missing ? kSequencePartial : kSequenceSucceeded;
      SetLastFrequency(probe, std::numeric_limits<double>::quiet_NaN());
    } else {
      throw CAcqError(47);
    }
    CSCPIStatus::SetDeviceCondition(kEventTriggerServed, true, true);
    ++served;
  }

  switch (outcome) {
    case kSequenceSucceeded:
      Logger.Printf("CNV3318HostAcquisition::AcquisitionSequenceFlow: Measurements succeeded\n");
      CSCPIStatus::SetDeviceCondition(kEventAcquisitionError, false, true);
      CSCPIStatus::SetDeviceCondition(kEventSequenceMeasured, true, true);
      break;
    case kSequencePartial:
      Logger.Printf(
          "CNV3318HostAcquisition::AcquisitionSequenceFlow: Measurements partially succeeded\n");
      CSCPIStatus::SetDeviceCondition(kEventAcquisitionError, false, true);
      CSCPIStatus::SetDeviceCondition(kEventSequenceMeasured, true, true);
      break;
    case kSequenceFailed:
      Logger.Printf("CNV3318HostAcquisition::AcquisitionSequenceFlow: Measurements failed\n");
      CSCPIStatus::SetDeviceCondition(kEventAcquisitionError, true, true);
      break;
    default:
      throw CFatalAcqException(AcqLocation(kSiteSequenceOutcome));
  }

  // The outcome's status goes up before the record is handed over: a
  // client whose FETCh? has answered finds the sequence's end (or its
  // failure) in the status registers. The record taken in exchange is the
  // one the next sequence writes.
  if (handOver.decide) handOver.decide();
  AcqResultStore.ReleaseAndTake(record, kAcqWriter, handOver.apply);
  return outcome;
}

}  // namespace NV3318
