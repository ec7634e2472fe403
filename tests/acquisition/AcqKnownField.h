// AcqKnownField.h - test support: the known field that the acquisition
// tests measure on the simulated DSP program (1.5 T, protons, 40 Hz of
// noise) and the settings they measure it with: AUTO search without the
// Hall sensor between 0.5 T and 3.5 T in steps of 10 kHz, unit T, the
// IMMediate trigger with count 1.
//
// Context: the test's thread, with a bound tree. Depends on: the bound
// nodes.
#pragma once

#include "parameters/BoundParameterNodes.h"
#include "parameters/CParameterNode.h"

namespace acqtest {

constexpr double kProtonRatio = 42.577478e6;  // Hz/T
constexpr double kField = 1.5;                // T
constexpr double kNoiseHz = 40.0;

inline void SetKnownFieldSettings() {
  UnitConversionNominalPGyroRatioNode->SetFloat64Attribute(Value, kProtonRatio);
  SystemAcquisitionShortDurationNode->SetFloat64Attribute(Value, 0.001);
  SystemVersionsHardwareNode->SetStringAttribute(Value, "HWB3");
  UnitsParmsSelectedNode->SetStringAttribute(Value, "T");
  MeasureParmsSearchFstepNode->SetFloat64Attribute(Value, 10e3);
  MeasureParmsSearchModeNode->SetStringAttribute(Value, "AUTO");
  MeasureParmsSearchHallEnabledNode->SetAttribute(Value, false);
  MeasureParmsSearchLowNode->SetFloat64Attribute(Value, 0.5);
  MeasureParmsSearchHighNode->SetFloat64Attribute(Value, 3.5);
  TriggerParmsTriggerInSourceNode->SetStringAttribute(Value, "IMMediate");
  TriggerParmsTriggerInCountNode->SetAttribute(Value, 1);
}

}  // namespace acqtest
