// TopologyRegistry.h - the registry's lists and its selection, shared by the
// topology and the routing operations of CNV3318Peripheral (not for other
// callers: they use the static operations of CNV3318Peripheral).
//
// Context: every name here is read and written under PeripheralLock; the
// current channel list is also written under ParameterTreeLock (its node
// publishes its address).
// Depends on: CNV3318Peripheral.h.
#pragma once

#include <vector>

#include "peripherals/CNV3318Peripheral.h"

namespace NV3318::registry {

extern std::vector<PeripheralRef> PeripheralList;
extern std::vector<sScanRecord> ScanList;
extern std::vector<CNV3318Channel> ProbeChannelList;
extern std::vector<CNV3318Channel> CurrentChannelList;
// The object "current_probe/object" names (kept alive while it is named).
extern PeripheralRef SelectedDevice;

// Publish a measuring object as the selected one (a non-measuring one
// unpublishes); the previous one is let go after the node changed.
void Publish(const PeripheralRef& device);
// Write null to "current_probe/object" and let the selected object go.
void Unpublish();
// Replace the current channel list under both locks.
void SetCurrentChannelList(const std::vector<CNV3318Channel>& channels);

}  // namespace NV3318::registry
