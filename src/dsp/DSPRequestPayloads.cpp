// DSPRequestPayloads.cpp - the payloads of the DSP requests (see
// DSPRequestPayloads.h). Word n of a message is byte 4n; the comments give
// the byte offsets of the protocol's tables.
//
// Context: the owner of the DSP lock.
// Depends on: DSPMessage.h, parameters (nodes, bound handles, units,
// logger), peripherals (the measuring peripheral's slots).
#include "dsp/DSPRequestPayloads.h"

#include <algorithm>
#include <string>

#include "dsp/DSPMessage.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/CParameterNode.h"
#include "parameters/Units.h"
#include "peripherals/CNV3318PwMeasuringPeripheral.h"

namespace NV3318 {

namespace {

// Fills the words behind a DSP request's header. DSPBuildRequestPayload picks the builder by
// request ID, and the builder draws on parameter nodes, the caller's request parameters or the
// selected probe. Small readers turn one node attribute into one wire word and throw an error
// number when the read fails, so a throw can leave the message partly written. Refusals that a
// builder decides itself come back as return codes. Only the probe description and the pulse
// sequence have a variable part, whose byte length excludes the spare zero word behind it.
constexpr uint32_t kMaxListEntries = 128;

// ------------------------------------------------------------ node reads --

// A bound node, or the error number 5 thrown.
CParameterNode* Bound(CParameterNode* node) {
  // The cast matters: C++ matches thrown integers by exact type, so a handler for uint32_t catches
  // this and the status thrown by ReadAttribute, while one for int would catch neither.
  if (node == nullptr) throw static_cast<uint32_t>(5);
  return node;
}

// T fixes the type that the node is asked for. A nonzero status from GetAttribute is thrown
// unchanged, so callers can use the result without checking it.
template <typename T>
T ReadAttribute(CParameterNode* node, int attribute) {
  T value{};
  const int status = Bound(node)->GetAttribute(attribute, value);
  if (status != 0) throw static_cast<uint32_t>(status);
  return value;
}

double ReadDouble(CParameterNode* node, int attribute = Value) {
  return ReadAttribute<double>(node, attribute);
}

// Float: a Float64 attribute as an IEEE single.
uint32_t FloatWord(CParameterNode* node, int attribute = Value) {
  // Narrowing keeps 24 significant bits: 16777217.0 goes out as 16777216.
  return DSPFloatWord(static_cast<float>(ReadDouble(node, attribute)));
}
// Int: an Int32 attribute.
uint32_t IntWord(CParameterNode* node, int attribute = Value) {
  // A negative value keeps its two's complement bits: -1 becomes 0xFFFFFFFF.
  return static_cast<uint32_t>(ReadAttribute<int32_t>(node, attribute));
}
// Bool: a Boolean attribute as 0 or 1.
uint32_t BoolWord(CParameterNode* node, int attribute = Value) {
  return ReadAttribute<bool>(node, attribute) ? 1u : 0u;
}
// AUTO flag: the String value is "AUTO".
uint32_t AutoFlag(CParameterNode* node) {
  // The comparison is exact, including case; any other string counts as manual and gives 0.
  return ReadAttribute<std::string>(node, Value) == "AUTO" ? 1u : 0u;
}

// A row pairs the exact spelling of a node's keyword with its wire code. Rows may stand in any
// order, because the code is stated and not taken from the position.
struct sKeywordCode {
  const char* keyword;
  uint32_t code;
};

// Keyword code: the first keyword equal to the String value; 0 for none.
template <size_t N>
uint32_t KeywordCode(CParameterNode* node, const sKeywordCode (&table)[N]) {
  // The value is read once, then compared case-sensitively. A string missing from the table gives
  // the same 0 as a keyword coded 0, so in kTriggerSource an unlisted value is sent like
  // IMMediate.
  const std::string value = ReadAttribute<std::string>(node, Value);
  for (const sKeywordCode& row : table) {
    if (value == row.keyword) return row.code;
  }
  return 0;
}

// TIMer and BUS share code 1, so the DSP cannot tell from this word which of the two is selected.
const sKeywordCode kTriggerSource[] = {{"IMMediate", 0}, {"EXTernal", 2}, {"TIMer", 1}, {"BUS", 1}};
const sKeywordCode kSlope[] = {{"POSitive", 0}, {"NEGative", 1}, {"EITHer", 2}};
const sKeywordCode kShape[] = {{"DC", 0}, {"PULSe", 1}};
const sKeywordCode kPolarity[] = {{"NORMal", 0}, {"INVerted", 1}};
const sKeywordCode kSignalAveraging[] = {{"EXPonential", 0}, {"REPeat", 1}};
// This table stays apart from kSignalAveraging because only measurement averaging has MOVing. The
// codes of the two shared keywords agree.
const sKeywordCode kMeasurementAveraging[] = {{"EXPonential", 0}, {"MOVing", 2}, {"REPeat", 1}};
// One row is enough: each other mode falls through to KeywordCode's 0.
const sKeywordCode kReferenceClock[] = {{"EXTernal", 1}};

// A flux density node's value (T) as the probe's frequency (Hz). When the
// conversion fails (at start-up no probe is selected yet) the value it left
// is sent, and the request is still built.
double FrequencyOf(CParameterNode* node) {
  double value = ReadDouble(node);
  ConvertUnits(&value, kUnitTesla, kUnitHertz, 0.0);
  return value;
}

// ------------------------------------------------------------- builders --

// Hardware version from its third and fourth characters ("HWB3": 2 and 3);
// a missing character gives 0.
uint32_t BuildDefaultConfiguration(uint32_t* m) {
  // Each character is sent as its distance from a base: 'B' is 0x42 and 0x42 - 0x40 gives 2, '3'
  // is 0x33 and 0x33 - 0x30 gives 3.
  const std::string hardware = ReadAttribute<std::string>(SystemVersionsHardwareNode, Value);
  const auto character = [&](size_t index, int base) -> uint32_t {
    if (hardware.size() <= index) return 0;
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<unsigned char>(hardware[index])) -
                                 base);
  };
  m[4] = character(2, 0x40);                                        // 16
  m[5] = character(3, 0x30);                                        // 20
  // From here on the Default attribute is read, not Value, so the present settings of these nodes
  // do not change this message. BuildMeasureParameters sends the present ones.
  m[6] = FloatWord(MeasureParmsSampleRateNode, Default);            // 24
  m[7] = BoolWord(MeasureParmsMeasurementRejectNode, Default);      // 28
  m[8] = FloatWord(MeasureParmsMeasurementBandwidthNode, Default);  // 32
  m[9] = IntWord(MeasureParmsMeasurementPointsNode, Default);       // 36
  m[10] = IntWord(MeasureParmsTrackingHysteresisNode, Default);     // 40
  m[11] = IntWord(MeasureParmsMeasurementHysteresisNode, Default);  // 44
  return kDSPOk;
}

// Pack a curve two values per word, the first in the low half.
void PackCurve(uint32_t* words, const std::vector<uint16_t>& curve) {
  // The values are ORed in, so the target words must be zero beforehand. The curve {0x1111,
  // 0x2222, 0x3333} becomes 0x22221111 and 0x00003333.
  for (size_t i = 0; i < curve.size(); ++i) {
    words[i / 2] |= static_cast<uint32_t>(curve[i]) << (16 * (i % 2));
  }
}

// Rounds up to whole words: 5 values need 3 words, an empty curve needs none. Sizing and placing
// both rely on this count and must keep using the same one.
uint32_t CurveWords(const std::vector<uint16_t>& curve) {
  return static_cast<uint32_t>((curve.size() + 1) / 2);
}

// The selected probe's description, read under ParameterTreeLock (the lock
// that keeps the probe object alive while it is used).
uint32_t BuildProbeConnect(uint32_t* m, uint32_t* variableBytes) {
  // Held until the function returns or throws, since the records and curves used below are reached
  // through pointers obtained from the probe. The mutex is recursive, so this thread may lock it
  // again while reading nodes.
  CRecursiveMutexGuard guard(ParameterTreeLock);
  void* object = ReadAttribute<void*>(CurrentProbeObjectNode, Value);
  if (object == nullptr) return kDSPNotAllowed;
  // A void pointer may only be cast back to the type it was stored as, hence the step through
  // CProbeRatioSource. The dynamic_cast then adjusts the address and gives null for an object of
  // another class.
  const auto* probe = dynamic_cast<const CNV3318PwMeasuringPeripheral*>(
      static_cast<const CProbeRatioSource*>(object));
  if (probe == nullptr || probe->OmitsPhysicalInformation()) return kDSPNotAllowed;
  uint32_t kind = 0;
  // Only these two device types have a wire code; any other is refused rather than sent with a
  // default kind.
  switch (probe->GetDeviceType()) {
    case CNV3318Peripheral::kPulsedProbe:
      kind = 0;
      break;
    case CNV3318Peripheral::kPulsedCamera:
      kind = 1;
      break;
    default:
      return kDSPNotAllowed;
  }

  const std::vector<sMeasurementChannel> channels = probe->GetMeasurementChannels();
  static const std::vector<sPwPhysicalInformation*> kNone;
  const std::vector<sPwPhysicalInformation*>* recordsOf = probe->GetPhysicalInformation();
  // Both branches are lvalues of the same const type, so the reference binds without copying the
  // list. A null list is treated as an empty one and gives a record count of 0.
  const std::vector<sPwPhysicalInformation*>& records = recordsOf != nullptr ? *recordsOf : kNone;
  // All the refusals, and the last node read, come before the first write to the message, so a
  // refused probe leaves it untouched. The limits also bound the size sums below, which therefore
  // cannot overflow 32 bits.
  if (channels.size() > kMaxListEntries || records.size() > kMaxListEntries) return kDSPListTooLong;
  for (const sPwPhysicalInformation* record : records) {
    if (record == nullptr) return kDSPNotAllowed;
    for (const auto* curve :
         {&record->NoiseLevelCurve, &record->TuningCurve, &record->MatchingCurve,
          &record->PulseWidthCurve, &record->FreqStepCurve}) {
      if (curve->size() > kMaxListEntries) return kDSPListTooLong;
    }
  }
  const float shortDuration = static_cast<float>(ReadDouble(SystemAcquisitionShortDurationNode));

  const uint32_t h = static_cast<uint32_t>(channels.size());
  const uint32_t r = static_cast<uint32_t>(records.size());
  uint32_t curveWords = 0;
  for (const sPwPhysicalInformation* record : records) {
    curveWords += CurveWords(record->TuningCurve) + CurveWords(record->MatchingCurve) +
                  CurveWords(record->PulseWidthCurve) + CurveWords(record->FreqStepCurve) +
                  CurveWords(record->NoiseLevelCurve);
  }
  // The maximum follows from 128 entries per list: 8 * 128 = 1024 for channels, 88 * 128 = 11264
  // for records, and 128 records * 5 curves * 64 words * 4 = 163840 for curves.
  const uint32_t variable = 8 * h + 88 * r + 4 * curveWords;  // at most 176128 bytes

  m[4] = kind;                                                   // 16
  m[5] = 0;                                                      // 20 padding
  m[6] = DSPFloatWord(static_cast<float>(probe->GetMinFreq()));  // 24
  m[7] = DSPFloatWord(static_cast<float>(probe->GetMaxFreq()));  // 28
  DSPPutDouble(m + 8, probe->GetGyroRatio());                    // 32
  m[10] = h;                                                     // 40
  m[11] = 0;                                                     // 44 channel entries' offset
  m[12] = r;                                                     // 48
  // Offsets in this message count from byte 56, the start of the variable area, not from the start
  // of the message. With 2 channels the records begin at offset 16, which is message byte 72.
  m[13] = 8 * h;                                                 // 52 records' offset

  // The variable area from byte 56, its spare word included, starts zeroed
  // (the half-word after an odd-length curve stays 0).
  uint32_t* area = m + 14;
  // The size is a sum of multiples of 4, so the division is exact. PackCurve depends on this
  // zeroing.
  std::fill(area, area + variable / 4 + 1, 0u);
  for (uint32_t i = 0; i < h; ++i) {
    // The channel takes the low half and the record index the high half: channel 2 with record 1
    // gives 0x00010002.
    area[2 * i] = static_cast<uint32_t>(channels[i].channel) |
                  (static_cast<uint32_t>(channels[i].recordIndex) << 16);
    area[2 * i + 1] = channels[i].normalisation;
  }
  // Curves start right behind the last record; with 2 channels and 1 record that is offset 16 + 88
  // = 104.
  uint32_t cursor = 8 * h + 88 * r;  // byte offset of the next curve array
  for (uint32_t j = 0; j < r; ++j) {
    const sPwPhysicalInformation& record = *records[j];
    // Records are 22 words apart. With 2 channels, record 1 starts at byte offset 16 + 88 = 104,
    // word 26 of the area.
    uint32_t* w = area + (8 * h + 88 * j) / 4;
    w[0] = DSPFloatWord(static_cast<float>(record.MinFreq));
    w[1] = DSPFloatWord(static_cast<float>(record.MaxFreq));
    DSPPutDouble(w + 2, record.GyroRatio);
    w[4] = DSPFloatWord(static_cast<float>(record.FreqMultiplier));
    w[5] = DSPFloatWord(static_cast<float>(record.T2));
    w[6] = DSPFloatWord(static_cast<float>(record.MinIF));
    w[7] = DSPFloatWord(static_cast<float>(record.MaxIF));
    w[8] = DSPFloatWord(static_cast<float>(record.PulsePeriod));
    w[9] = DSPFloatWord(static_cast<float>(record.SampleLength));  // physical information is given
    // This value comes from a system node, not from the record, so it is the same in each record
    // and is read once before the loop.
    w[10] = DSPFloatWord(shortDuration);
    // The one field scaled on its way out: a DeadTime of 200 is sent as 0.0002.
    w[11] = DSPFloatWord(static_cast<float>(record.DeadTime * 1e-6));
    // Count and offset pairs at record bytes 48, 56, 64, 72, 80; the arrays
    // in the order tuning, matching, pulse width, frequency step, noise.
    const struct {
      // Row order decides where the arrays lie in the area, while the pair decides where count and
      // offset stand in the record. The tuning curve is laid down first, yet its pair is the
      // third, at word 16 (byte 64).
      const std::vector<uint16_t>* curve;
      uint32_t pair;  // word of the record holding the count
    } order[] = {{&record.TuningCurve, 16},
                 {&record.MatchingCurve, 14},
                 {&record.PulseWidthCurve, 12},
                 {&record.FreqStepCurve, 18},
                 {&record.NoiseLevelCurve, 20}};
    for (const auto& item : order) {
      w[item.pair] = static_cast<uint32_t>(item.curve->size());
      // An empty curve still gets an offset, the one at which the next curve will start; its count
      // of 0 marks it as having no data.
      w[item.pair + 1] = cursor;
      PackCurve(area + cursor / 4, *item.curve);
      // Advances by whole words, so an odd-length curve also uses up its padding half: 5 values
      // move the cursor by 12 bytes. After the last curve the cursor equals the variable length
      // computed above.
      cursor += 4 * CurveWords(*item.curve);
    }
  }
  *variableBytes = variable;
  return kDSPOk;
}

// Word positions are the wire layout, so a new setting cannot be inserted between others. Manual
// values are sent even when their AUTO flag is 1, and averaging type and count even when averaging
// is inactive.
uint32_t BuildMeasureParameters(uint32_t* m) {
  m[4] = KeywordCode(TriggerParmsTriggerInSourceNode, kTriggerSource);                   // 16
  m[5] = KeywordCode(TriggerParmsTriggerInSlopeNode, kSlope);                            // 20
  m[6] = AutoFlag(MeasureParmsProbeMatchingTuningModeNode);                              // 24
  m[7] = FloatWord(MeasureParmsProbeMatchingNode);                                       // 28
  m[8] = FloatWord(MeasureParmsProbeTuningNode);                                         // 32
  m[9] = AutoFlag(MeasureParmsPulseModeNode);                                            // 36
  m[10] = FloatWord(MeasureParmsPulseWidthNode);                                         // 40
  m[11] = FloatWord(MeasureParmsPulsePeriodNode);                                        // 44
  m[12] = AutoFlag(MeasureParmsSampleModeNode);                                          // 48
  m[13] = FloatWord(MeasureParmsSampleLengthNode);                                       // 52
  m[14] = FloatWord(MeasureParmsSampleRateNode);                                         // 56
  m[15] = FloatWord(MeasureParmsSampleOffsetNode);                                       // 60
  m[16] = BoolWord(MeasureParmsAveragingSignalActiveNode);                               // 64
  m[17] = KeywordCode(MeasureParmsAveragingSignalTypeNode, kSignalAveraging);            // 68
  m[18] = IntWord(MeasureParmsAveragingSignalCountNode);                                 // 72
  m[19] = BoolWord(MeasureParmsAveragingMeasurementActiveNode);                          // 76
  m[20] = KeywordCode(MeasureParmsAveragingMeasurementTypeNode, kMeasurementAveraging);  // 80
  m[21] = IntWord(MeasureParmsAveragingMeasurementCountNode);                            // 84
  m[22] = AutoFlag(MeasureParmsMeasurementModeNode);                                     // 88
  m[23] = FloatWord(MeasureParmsMeasurementLevelNode);                                   // 92
  m[24] = IntWord(MeasureParmsMeasurementHysteresisNode);                                // 96
  m[25] = BoolWord(MeasureParmsMeasurementRejectNode);                                   // 100
  m[26] = FloatWord(MeasureParmsMeasurementBandwidthNode);                               // 104
  m[27] = IntWord(MeasureParmsMeasurementPointsNode);                                    // 108
  m[28] = FloatWord(MeasureParmsTrackingMinFreqNode);                                    // 112
  m[29] = FloatWord(MeasureParmsTrackingMaxFreqNode);                                    // 116
  m[30] = IntWord(MeasureParmsTrackingHysteresisNode);                                   // 120
  return kDSPOk;
}

// The range and its kind come from the caller and are sent without unit conversion; only the mode,
// step and level are read from nodes.
uint32_t BuildInitiateSearch(uint32_t* m, const sDSPRequestParameters& p) {
  m[4] = DSPFloatWord(p.searchLow);                // 16
  m[5] = DSPFloatWord(p.searchHigh);               // 20
  m[6] = DSPFloatWord(p.searchCentre);             // 24
  m[7] = p.searchKind;                             // 28
  m[8] = AutoFlag(MeasureParmsSearchModeNode);     // 32
  m[9] = FloatWord(MeasureParmsSearchFstepNode);   // 36
  m[10] = FloatWord(MeasureParmsSearchLevelNode);  // 40
  return kDSPOk;                                   // 44 padding
}

uint32_t BuildFixedMeasurement(uint32_t* m) {
  // The double fills words 4 and 5. Words 6 to 11 then carry the same nodes in the same places as
  // in BuildMeasureParameters, so a change to one layout should be checked against the other.
  DSPPutDouble(m + 4, FrequencyOf(MeasureParmsSearchValueNode));  // 16
  m[6] = AutoFlag(MeasureParmsProbeMatchingTuningModeNode);       // 24
  m[7] = FloatWord(MeasureParmsProbeMatchingNode);                // 28
  m[8] = FloatWord(MeasureParmsProbeTuningNode);                  // 32
  m[9] = AutoFlag(MeasureParmsPulseModeNode);                     // 36
  m[10] = FloatWord(MeasureParmsPulseWidthNode);                  // 40
  m[11] = FloatWord(MeasureParmsPulsePeriodNode);                 // 44
  return kDSPOk;
}

// The conversion from the DSP's frequency to the selected unit.
uint32_t BuildGetMeasurement(uint32_t* m, uint32_t* unitIndex) {
  // The index is stored before the conversion is tried, so the caller has it even when the
  // conversion fails.
  const int unit = GetUnitIndex(ReadAttribute<std::string>(UnitsParmsSelectedNode, Value));
  *unitIndex = static_cast<uint32_t>(unit);
  double factor = 0.0;
  double offset = 0.0;
  const int converted = ConvertUnitsWithProbe(unit, &factor, &offset);
  // The conversion's own error number is passed on, and words 4 to 7 are written only after it
  // succeeds.
  if (converted != 0) return static_cast<uint32_t>(converted);
  DSPPutDouble(m + 4, factor);  // 16
  DSPPutDouble(m + 6, offset);  // 24
  return kDSPOk;
}

uint32_t BuildTriggerOut(uint32_t* m, const sDSPRequestParameters& p) {
  // The level goes through the same flux density to frequency conversion as the fixed
  // measurement's value.
  DSPPutDouble(m + 4, FrequencyOf(TriggerParmsTriggerOutLevelNode));  // 16
  m[6] = BoolWord(TriggerParmsTriggerOutStateNode);                   // 24
  m[7] = KeywordCode(TriggerParmsTriggerOutSlopeNode, kSlope);        // 28
  m[8] = KeywordCode(TriggerParmsTriggerOutShapeNode, kShape);        // 32
  m[9] = KeywordCode(TriggerParmsTriggerOutPolarityNode, kPolarity);  // 36
  m[10] = FloatWord(TriggerParmsTriggerOutDelayNode);                 // 40
  m[11] = FloatWord(TriggerParmsTriggerOutWidthNode);                 // 44
  m[12] = p.triggerOut;                                               // 48
  return kDSPOk;                                                      // 52 padding
}

uint32_t BuildPulseSequence(uint32_t* m, const sDSPRequestParameters& p, uint32_t* variableBytes) {
  const size_t n = p.pulseSequence.size();
  // Checked before anything is written, because the copy below trusts the length. Exactly 128
  // entries are still accepted.
  if (n > kMaxListEntries) return kDSPListTooLong;
  m[4] = static_cast<uint32_t>(n);  // 16
  m[5] = 0;                         // 20
  std::copy(p.pulseSequence.begin(), p.pulseSequence.end(), m + 6);
  // Not counted in the variable length: 3 entries fill words 6 to 8, this zero goes to word 9 and
  // the length is 12 bytes.
  m[6 + n] = 0;  // the spare word
  *variableBytes = 4 * static_cast<uint32_t>(n);
  return kDSPOk;
}

}  // namespace

// Clears the variable length first, so only builders with a variable part need to set it. The unit
// index is written for GET_PW_MEASUREMENT alone and otherwise keeps the caller's value. Error
// numbers thrown by the node readers pass through uncaught.
uint32_t DSPBuildRequestPayload(uint32_t id, const sDSPRequestParameters& parameters,
                                uint32_t* message, uint32_t* variableBytes, uint32_t* unitIndex) {
  *variableBytes = 0;
  switch (id) {
    case PW_DEFAULT_CONFIGURATION:
      return BuildDefaultConfiguration(message);
    case PW_PROBE_CONNECT:
      return BuildProbeConnect(message, variableBytes);
    case PW_MEASURE_PARMS:
      return BuildMeasureParameters(message);
    case INITIATE_SEARCH:
      return BuildInitiateSearch(message, parameters);
    case INITIATE_MEASUREMENT:
      // Sent as the caller set it, with no unit conversion, whereas the fixed measurement converts
      // its node's value.
      DSPPutDouble(message + 4, parameters.measurementValue);
      return kDSPOk;
    case INITIATE_FIXED_MEASUREMENT:
      return BuildFixedMeasurement(message);
    case GET_PW_MEASUREMENT:
      return BuildGetMeasurement(message, unitIndex);
    case EXTERNAL_REFERENCE:
      message[4] = KeywordCode(RefClockParmsModeNode, kReferenceClock);
      return kDSPOk;
    case TRIGGER_OUT:
      return BuildTriggerOut(message, parameters);
    case LL_SET_FREQUENCY:
      message[4] = parameters.lowLevelFrequency[0];
      message[5] = parameters.lowLevelFrequency[1];
      return kDSPOk;
    case LL_SET_VOLTAGES:
      message[4] = parameters.lowLevelVoltages[0];
      message[5] = parameters.lowLevelVoltages[1];
      return kDSPOk;
    case LL_ARBITRARY_PLS_SEQUENCE:
      return BuildPulseSequence(message, parameters, variableBytes);
    // These IDs are listed although they write nothing, since an ID without a case is refused by
    // the default branch. A new header-only request has to be added here.
    case GET_SEARCH_RESULT:
    case TRIGGER:
    case ABORT:
    case REQUEST_SIGNAL:
    case RELEASE_SIGNAL:
    case QUIT:
      return kDSPOk;  // header only
    default:
      return kDSPNotAllowed;  // anything that is no request
  }
}

}  // namespace NV3318
