// SearchLimits.h - keeps the field search's low, high and start values consistent.
//
// The acquisition's field search scans between "measure_parms/search/low"
// and "measure_parms/search/high" and starts from "measure_parms/search/value"
// (Float64 nodes, tesla). These operations keep
//   low.value <= value.value <= high.value, low.value <= high.value,
//   value.minimum = low.value, value.maximum = high.value.
// Each read and write is one node operation under ParameterTreeLock; a write
// stores and notifies only when the attribute changes, so subscribers of the
// three nodes run during the operation, in the calling thread.
//
// Context: the SCPI parser thread (after a host sets high or low) and the
// thread that routes a channel (a new probe range).
// Depends on: CParameterNode, BoundParameterNodes.
// Limits: no lock is held around the whole sequence; a NaN compares false
// and is kept. Nothing happens while the three handles are not bound.
#pragma once

// Set the search range of a newly routed probe set (tesla): low and high
// take the range as their limits and its ends as default and value; the
// search value's limits follow and the value is clamped into them.
void SetSearchRangeLimits(double minimumField, double maximumField);

// After the host set the high limit: the low limit follows down and the
// search value is clamped into [low, high].
void SetSearchHighLimit();

// After the host set the low limit: the high limit follows up and the
// search value is clamped into [low, high].
void SetSearchLowLimit();
