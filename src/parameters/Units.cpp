// Units.cpp - unit keywords, their factors, and conversions between units.
//
// Context: any thread (SCPI parser, acquisition, DSP link). Depends on the
// bound handles of the nominal proton ratio, the ppm reference and the
// selected probe.
#include "parameters/Units.h"

#include "parameters/BoundParameterNodes.h"
#include "parameters/CParameterNode.h"

// The SCPI unit suffixes with their factors, indexed by unit number
// (eUnitIndex).
const sUnitFactor UnitFactorTable[kUnitCount] = {
    {"Invalid Units", 1.0},
    {"T", 1.0},
    {"MT", 1e-3},
    {"UT", 1e-6},
    {"NT", 1e-9},
    {"GAUSs", 1e-4},
    {"KGAUss", 0.1},
    {"MGAUss", 1e-7},
    {"UGAUss", 1e-4 * 1e-6},  // gauss times micro, kept as the product
    {"PPM", 1e-6},
    {"HZP", 1.0},
    {"KHZP", 1e3},
    {"MAHZP", 1e6},
    {"GHZP", 1e9},
    {"HZ", 1.0},
    {"KHZ", 1e3},
    {"MAHZ", 1e6},
    {"GHZ", 1e9},
};

namespace {

bool IsFluxUnit(int unit) { return unit >= kUnitTesla && unit <= kUnitMicrogauss; }
bool IsProtonUnit(int unit) { return unit >= kUnitProtonHertz && unit <= kUnitProtonGigahertz; }
bool IsFrequencyUnit(int unit) { return unit >= kUnitHertz && unit <= kUnitGigahertz; }

// The value of a bound Float64 node; 0.0 when the handle is not bound.
double ReadFloat64Node(CParameterNode* node) {
  return node != nullptr ? node->GetFloat64Attribute(Value) : 0.0;
}

double NominalProtonRatio() { return ReadFloat64Node(UnitConversionNominalPGyroRatioNode); }
double PpmReference() { return ReadFloat64Node(UnitsParmsPpmRefNode); }

}  // namespace

// Unit number of a keyword; row 0 is never matched.
int GetUnitIndex(std::string_view keyword) {
  for (int unit = kUnitTesla; unit < kUnitCount; ++unit) {
    if (keyword == UnitFactorTable[unit].keyword) return unit;
  }
  return 0;
}

// Select a probe by writing the node (the write takes ParameterTreeLock, so
// no reader still uses the previous probe once this returns).
int PublishSelectedProbe(NV3318::CProbeRatioSource* probe) {
  CParameterNode* node = CurrentProbeObjectNode;
  if (node == nullptr) return 5;
  return node->SetAttribute(Value, static_cast<void*>(probe));
}

// Read the selected probe's ratio with the node read and the call under one
// hold of the tree lock.
int ReadSelectedProbeRatio(double* ratio) {
  CRecursiveMutexGuard guard(ParameterTreeLock);  // never use the probe outside the lock
  CParameterNode* node = CurrentProbeObjectNode;
  void* object = nullptr;
  if (node == nullptr || node->GetAttribute(Value, object) != 0 || object == nullptr) return 46;
  *ratio = static_cast<const NV3318::CProbeRatioSource*>(object)->GetGyroRatio();
  return 0;
}

// Convert a value between two units through tesla.
int ConvertUnits(double* value, int from, int to, double ratio) {
  if (from == to) return 0;

  // First step: to tesla.
  double tesla = *value;
  if (IsFluxUnit(from)) {
    tesla = *value * UnitFactorTable[from].factor;
  } else if (from == kUnitPpm) {
    tesla = (UnitFactorTable[kUnitPpm].factor * *value + 1.0) * PpmReference();
  } else if (IsProtonUnit(from)) {
    tesla = (*value * UnitFactorTable[from].factor) / NominalProtonRatio();
  } else if (IsFrequencyUnit(from)) {
    double r = ratio;
    if (r == 0.0 && ReadSelectedProbeRatio(&r) != 0) return 46;
    tesla = (*value * UnitFactorTable[from].factor) / r;
  }
  *value = tesla;

  // Second step: from tesla.
  if (IsFluxUnit(to)) {
    *value = tesla / UnitFactorTable[to].factor;
  } else if (to == kUnitPpm) {
    const double reference = PpmReference();
    if (reference == 0.0) return 37;
    *value = (tesla - reference) / (UnitFactorTable[kUnitPpm].factor * reference);
  } else if (IsProtonUnit(to)) {
    *value = (tesla * NominalProtonRatio()) / UnitFactorTable[to].factor;
  } else if (IsFrequencyUnit(to)) {
    double r = ratio;
    if (r == 0.0 && ReadSelectedProbeRatio(&r) != 0) return 46;
    *value = (tesla * r) / UnitFactorTable[to].factor;
  }
  return 0;
}

// Coefficients from a frequency of the selected probe's nucleus to a unit.
int ConvertUnitsWithProbe(int unit, double* scale, double* offset) {
  double r = 0.0;
  if (ReadSelectedProbeRatio(&r) != 0) return 46;
  const double nominal = NominalProtonRatio();
  const double reference = PpmReference();

  double s = 0.0;
  double o = 0.0;
  if (IsFluxUnit(unit)) {
    if (r == 0.0) return 37;
    s = 1.0 / (UnitFactorTable[unit].factor * r);
  } else if (unit == kUnitPpm) {
    if (r == 0.0 || reference == 0.0) return 37;
    s = 1.0 / ((UnitFactorTable[kUnitPpm].factor * r) * reference);
    o = -1000000.0;
  } else if (IsProtonUnit(unit)) {
    if (r == 0.0) return 37;
    s = nominal / (UnitFactorTable[unit].factor * r);
  } else if (IsFrequencyUnit(unit)) {
    s = 1.0 / UnitFactorTable[unit].factor;
  } else {
    return 36;
  }
  *scale = s;
  *offset = o;
  return 0;
}
