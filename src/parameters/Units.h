// Units.h - unit keywords, their factors, and conversions between units.
//
// The instrument measures the resonance frequency of the probe's nucleus and
// reports it as a flux density (tesla or gauss with a decimal prefix), as a
// deviation in parts per million from a reference field, as the equivalent
// proton frequency, or as the plain frequency. Every conversion passes
// through the flux density in tesla, using three nodes of the tree: the
// nominal proton gyromagnetic ratio ("unit_conversion/nominal_p_gyro_ratio",
// Hz/T), the ppm reference field ("units_parms/ppm_ref", T) and the selected
// probe ("current_probe/object", a CProbeRatioSource).
//
// Unit numbers (eUnitIndex, the rows of UnitFactorTable): 1..8 flux density,
// 9 ppm, 10..13 proton frequency, 14..17 frequency of the probe's nucleus;
// 0 and every other number are invalid.
//
// Status values: 0 success; 36 unit number outside 1..17 (coefficients
// only); 37 a needed reference is zero (ppm reference, probe ratio); 46 a
// probe's ratio is needed and no probe is selected.
//
// Context: any thread. Each node read takes ParameterTreeLock on its own, so
// two reads of one conversion are not one snapshot.
// Depends on: CParameterNode, BoundParameterNodes (the three handles),
// CProbeRatioSource.
// Limits: divisions by a zero nominal ratio or a zero caller-given ratio are
// not checked (floating-point result). An unbound handle reads as 0.0 (or
// no probe).
#pragma once

#include <string_view>

#include "parameters/CProbeRatioSource.h"

struct sUnitFactor {
  const char* keyword;  // SCPI unit suffix; upper case marks the short form
  double factor;        // tesla, hertz or relative deviation per unit
};

// The unit numbers: the rows of UnitFactorTable.
enum eUnitIndex : int {
  kUnitInvalid = 0,  // "Invalid Units"
  kUnitTesla = 1,    // "T"
  kUnitMillitesla = 2,
  kUnitMicrotesla = 3,
  kUnitNanotesla = 4,
  kUnitGauss = 5,  // "GAUSs"
  kUnitKilogauss = 6,
  kUnitMilligauss = 7,
  kUnitMicrogauss = 8,
  kUnitPpm = 9,           // "PPM"
  kUnitProtonHertz = 10,  // "HZP"
  kUnitProtonKilohertz = 11,
  kUnitProtonMegahertz = 12,
  kUnitProtonGigahertz = 13,
  kUnitHertz = 14,  // "HZ"
  kUnitKilohertz = 15,
  kUnitMegahertz = 16,
  kUnitGigahertz = 17,
};

constexpr int kUnitCount = kUnitGigahertz + 1;  // row 0 is "Invalid Units"
extern const sUnitFactor UnitFactorTable[kUnitCount];

// Unit number (1..17) of a keyword, matched exactly; 0 when none matches.
int GetUnitIndex(std::string_view keyword);

// Convert *value in place from unit `from` to unit `to` through tesla.
// `ratio` (Hz/T) serves the frequency units; 0.0 means the selected probe's.
// Returns 0, 37 or 46; a failure in the second step leaves *value in tesla.
int ConvertUnits(double* value, int from, int to, double ratio);

// Coefficients that turn a frequency (Hz) of the selected probe's nucleus
// into a value of `unit`: value = frequency x scale + offset. Returns 0, 36,
// 37 or 46; scale and offset are written only on 0.
int ConvertUnitsWithProbe(int unit, double* scale, double* offset);

// Select a probe (null: none) by writing "current_probe/object". Returns 0,
// 5 when the node is not bound, or the write's status.
int PublishSelectedProbe(NV3318::CProbeRatioSource* probe);

// The selected probe's gyromagnetic ratio, read under ParameterTreeLock.
// Returns 0, or 46 when no probe is selected (*ratio untouched).
int ReadSelectedProbeRatio(double* ratio);
