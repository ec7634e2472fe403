// SearchLimits.cpp - keeps the field search's low, high and start values consistent.
//
// Context: the calling thread; every node access takes ParameterTreeLock on
// its own. Depends on the bound search handles.
#include "parameters/SearchLimits.h"

#include "parameters/BoundParameterNodes.h"
#include "parameters/CParameterNode.h"

namespace {

bool SearchNodesBound() {
  return MeasureParmsSearchLowNode != nullptr && MeasureParmsSearchHighNode != nullptr &&
         MeasureParmsSearchValueNode != nullptr;
}

// The clamped search value and the new limits, written in the fixed order:
// the limit that follows, then value's minimum, maximum and value.
void WriteFollowers(CParameterNode* follower, double followerValue, double lo, double hi,
                    double v) {
  follower->SetFloat64Attribute(Value, followerValue);
  MeasureParmsSearchValueNode->SetFloat64Attribute(Minimum, lo);
  MeasureParmsSearchValueNode->SetFloat64Attribute(Maximum, hi);
  MeasureParmsSearchValueNode->SetFloat64Attribute(Value, v);
}

// Clamp v into [lo, hi], the lower bound first.
double Clamp(double v, double lo, double hi) {
  if (v < lo) v = lo;
  if (v > hi) v = hi;
  return v;
}

}  // namespace

// Install a probe's field range as the search range.
void SetSearchRangeLimits(double minimumField, double maximumField) {
  if (!SearchNodesBound()) return;
  CParameterNode* low = MeasureParmsSearchLowNode;
  CParameterNode* high = MeasureParmsSearchHighNode;
  CParameterNode* value = MeasureParmsSearchValueNode;

  low->SetFloat64Attribute(Minimum, minimumField);
  low->SetFloat64Attribute(Maximum, maximumField);
  low->SetFloat64Attribute(Default, minimumField);
  low->SetFloat64Attribute(Value, minimumField);

  high->SetFloat64Attribute(Minimum, minimumField);
  high->SetFloat64Attribute(Maximum, maximumField);
  high->SetFloat64Attribute(Default, maximumField);
  high->SetFloat64Attribute(Value, maximumField);

  value->SetFloat64Attribute(Minimum, low->GetFloat64Attribute(Value));
  value->SetFloat64Attribute(Maximum, high->GetFloat64Attribute(Value));

  if (value->GetFloat64Attribute(Value) < value->GetFloat64Attribute(Minimum)) {
    value->SetFloat64Attribute(Value, value->GetFloat64Attribute(Minimum));
  }
  if (value->GetFloat64Attribute(Value) > value->GetFloat64Attribute(Maximum)) {
    value->SetFloat64Attribute(Value, value->GetFloat64Attribute(Maximum));
  }
}

// The high limit was set: pull the low limit down to it when needed.
void SetSearchHighLimit() {
  if (!SearchNodesBound()) return;
  const double v = MeasureParmsSearchValueNode->GetFloat64Attribute(Value);
  double lo = MeasureParmsSearchLowNode->GetFloat64Attribute(Value);
  const double hi = MeasureParmsSearchHighNode->GetFloat64Attribute(Value);
  if (lo > hi) lo = hi;
  WriteFollowers(MeasureParmsSearchLowNode, lo, lo, hi, Clamp(v, lo, hi));
}

// The low limit was set: push the high limit up to it when needed.
void SetSearchLowLimit() {
  if (!SearchNodesBound()) return;
  const double v = MeasureParmsSearchValueNode->GetFloat64Attribute(Value);
  const double lo = MeasureParmsSearchLowNode->GetFloat64Attribute(Value);
  double hi = MeasureParmsSearchHighNode->GetFloat64Attribute(Value);
  if (hi < lo) hi = lo;
  WriteFollowers(MeasureParmsSearchHighNode, hi, lo, hi, Clamp(v, lo, hi));
}
