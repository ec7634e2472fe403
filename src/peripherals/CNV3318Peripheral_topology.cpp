// CNV3318Peripheral_topology.cpp - the peripheral registry: topology
// discovery, the objects built from it and their paths, the numbering of
// the measuring devices, the derived lists and the start-up of the
// peripherals (see CNV3318Peripheral.h).
//
// Context: every operation holds PeripheralLock for its whole run (the
// start-up thread, the SCPI parser thread, the settings thread, the
// acquisition). The topology monitor thread never takes it.
#include <cstdio>
#include <utility>

#include "parameters/BoundParameterNodes.h"
#include "parameters/CLogger.h"
#include "parameters/CParameterNode.h"
#include "parameters/Units.h"
#include "peripherals/CNV3318Multiplexer.h"
#include "peripherals/CNV3318Peripheral.h"
#include "peripherals/CNV3318PulsedCamera.h"
#include "peripherals/CNV3318PulsedCameraHead.h"
#include "peripherals/CNV3318PulsedProbe.h"
#include "peripherals/CTopologyMonitorThread.h"
#include "peripherals/PeripheralLink.h"
#include "peripherals/PeripheralLinkCommands.h"
#include "peripherals/PeripheralResults.h"
#include "peripherals/ProbeXml.h"
#include "peripherals/TopologyRegistry.h"

// Keeps the registry of peripheral objects and everything derived from it, each operation under
// PeripheralLock. RetrieveTopology reads the path state, asks TopologyChanged whether the list
// still holds and calls BuildPeripherals when it is empty or outdated; a failure leaves the
// registry empty. BuildPeripherals turns the topology records into objects and then numbers the
// measuring ones by walking their paths. The scan list and the probe channels are made anew from
// PeripheralList on each retrieval. An object has to be unpublished before the registry lets go of
// it, because the published pointer does not own it.
CRecursiveMutex NV3318::PeripheralLock;

namespace NV3318 {
namespace registry {

// Objects stand in the order of the topology records, with a camera's heads directly behind their
// camera.
std::vector<PeripheralRef> PeripheralList;
std::vector<sScanRecord> ScanList;
std::vector<CNV3318Channel> ProbeChannelList;
// InitCNV3318Peripheral hands the address of this vector to a parameter node, so the vector stays
// in place and only its contents are replaced.
std::vector<CNV3318Channel> CurrentChannelList;
// Owns a share of the published probe, so the plain pointer given to PublishSelectedProbe stays
// valid even after the list drops the object.
PeripheralRef SelectedDevice;

namespace {

std::unique_ptr<CTopologyMonitorThread> Monitor;

// The input's own byte in front of a controller path; false when the path
// would not fit.
bool PrefixInput(const CNV3318Channel& devicePath, CNV3318Channel& path) {
  const uint8_t length = devicePath.GetLength();
  if (length >= CNV3318Channel::kMaxPathLength) return false;
  // The first byte is the input, always 1, and the device path follows it: 2/3 becomes 1/2/3, and
  // an empty path becomes just 1, the root.
  uint8_t bytes[CNV3318Channel::kMaxPathLength] = {1};
  for (uint8_t i = 0; i < length; ++i) bytes[i + 1] = devicePath[i];
  path = CNV3318Channel(bytes, static_cast<uint8_t>(length + 1));
  return true;
}

sDeviceIdentity IdentityOf(const sTopologyRecord& record) {
  sDeviceIdentity identity;
  // The registry keeps 16 bits of the presence and the identifier; TopologyChanged cuts a fresh
  // record's identifier the same way before it compares.
  identity.presence = static_cast<uint16_t>(record.presence);
  identity.deviceType = record.deviceType;
  identity.deviceId = static_cast<uint16_t>(record.deviceId);
  identity.serialNumber = record.serialNumber;
  identity.capability = record.dataWord;
  return identity;
}

// List a camera's heads; a head's reference keeps its camera alive.
void ListHeads(const std::shared_ptr<CNV3318PulsedCamera>& camera) {
  // The count comes from the camera's head table, so the camera must have completed Init before
  // this runs.
  const unsigned count = camera->GetChildCount();
  // The counter is wider than the head number on purpose: with 255 heads an 8-bit counter would
  // wrap to 0 and the loop would not end.
  for (unsigned k = 1; k <= count; ++k) {
    std::unique_ptr<CNV3318PulsedCameraHead> head =
        CNV3318PulsedCameraHead::Create(*camera, static_cast<uint8_t>(k));
    if (head == nullptr) {
      // The camera's path leaves no room for the head number.
      Logger.Printf("Camera %s: heads too deep, not listed\n",
                    camera->GetChannel().GetText().c_str());
      // All heads share the camera's path length, so if one does not fit, none does.
      return;
    }
    // The head's record from the initialised camera, before anyone asks
    // for its range.
    if (head->Init() != 0) {
      Logger.Printf("Camera %s: head %u has no record\n", camera->GetChannel().GetText().c_str(),
                    k);
    }
    // The head holds only a plain reference to its camera. The shared pointer captured by the
    // deleter is what keeps the camera until the head is deleted, also when a caller still holds
    // the head after the list was cleared.
    PeripheralList.push_back(std::shared_ptr<CNV3318PulsedCameraHead>(
        head.release(), [camera](CNV3318PulsedCameraHead* h) { delete h; }));
  }
}

// Build and list the object of one topology record.
void BuildOne(const sTopologyRecord& record) {
  CNV3318Channel path;
  if (!PrefixInput(record.path, path)) {
    Logger.Printf("Topology record too deep, not listed\n");
    return;
  }
  const sDeviceIdentity identity = IdentityOf(record);
  switch (record.deviceType) {
    case CNV3318Peripheral::kPulsedProbe:
      // A probe is listed without running Init, unlike the multiplexer and the camera below.
      PeripheralList.push_back(std::make_shared<CNV3318PulsedProbe>(path, identity));
      break;
    case CNV3318Peripheral::kMultiplexer: {
      auto multiplexer = std::make_shared<CNV3318Multiplexer>(path, identity, record.portCount);
      if (multiplexer->Init() == 0) PeripheralList.push_back(std::move(multiplexer));
      break;
    }
    case CNV3318Peripheral::kPulsedCamera: {
      auto camera = std::make_shared<CNV3318PulsedCamera>(path, identity);
      if (camera->Init() != 0) break;
      PeripheralList.push_back(camera);
      ListHeads(camera);
      break;
    }
    default:
      break;
  }
}

}  // namespace

void Unpublish() {
  PublishSelectedProbe(nullptr);  // no reader uses the old object once this returns
  SelectedDevice.reset();
}

// A null device or one that does not measure ends the current selection instead of replacing it.
void Publish(const PeripheralRef& device) {
  auto* measuring = dynamic_cast<CNV3318PwMeasuringPeripheral*>(device.get());
  if (measuring == nullptr) {
    Unpublish();
    return;
  }
  PeripheralRef previous = std::move(SelectedDevice);
  SelectedDevice = device;
  PublishSelectedProbe(measuring);
  // `previous` is let go only now that the node no longer names it.
}

void SetCurrentChannelList(const std::vector<CNV3318Channel>& channels) {
  // Taken inside PeripheralLock when ClearPeripherals calls this, so the order is PeripheralLock
  // first, tree lock second. GetCurrentChannelList copies under PeripheralLock alone, so whoever
  // changes the list needs that lock as well.
  CRecursiveMutexGuard tree(ParameterTreeLock);
  CurrentChannelList = channels;
}

}  // namespace registry

using namespace registry;

void CNV3318Peripheral::InitCNV3318Peripheral() {
  Logger.Printf("Entering CNV3318Peripheral::InitCNV3318Peripheral\n");
  CRecursiveMutexGuard guard(PeripheralLock);
  PeripheralLinkInit();
  if (CurrentProbeCurrentChannelListNode != nullptr) {
    CurrentProbeCurrentChannelListNode->SetAttribute(0, static_cast<void*>(&CurrentChannelList));
  }
  Unpublish();
  PeripheralLinkReset(true);
  ClearPeripherals();
  // The monitor never takes PeripheralLock, so it can start while it is held.
  GetTopologyMonitor().Start();
  Logger.Printf("Retrieving topology.\n");
  // A failed retrieval is only logged; start-up goes on with an empty registry and still loads the
  // probe file.
  if (RetrieveTopology() != 0) Logger.Printf("Topology couldn't be (or not totally) retrieved.\n");
  LoadProbeFile();  // UseProbeMemory 0 only when a probe file loaded
}

void CNV3318Peripheral::ShutdownCNV3318Peripheral() {
  std::unique_ptr<CTopologyMonitorThread> monitor;
  {
    CRecursiveMutexGuard guard(PeripheralLock);
    // The monitor is moved out under the lock but destroyed after it is released, so the wait for
    // its thread does not hold up other users of PeripheralLock.
    monitor = std::move(Monitor);
    ClearPeripherals();
  }
  monitor.reset();  // ends its loop and waits for it
}

CTopologyMonitorThread& CNV3318Peripheral::GetTopologyMonitor(void (*setter)(uint32_t event,
                                                                             bool set,
                                                                             bool defer)) {
  CRecursiveMutexGuard guard(PeripheralLock);
  // The setter counts only in the call that creates the monitor; later calls get the existing one
  // and their argument is ignored.
  if (Monitor == nullptr) Monitor = std::make_unique<CTopologyMonitorThread>(setter);
  return *Monitor;
}

int CNV3318Peripheral::RetrieveTopology() {
  CRecursiveMutexGuard guard(PeripheralLock);
  int result = 0;
  bool changed = false;
  bool secondKind = false;
  bool wasEmpty = PeripheralList.empty();
  uint32_t state = 0;
  if (PeripheralLinkReadPathState(state) != 0) {
    result = kNotAllowed;
  } else if (state == 0) {
    // A path state of zero is no error: the registry is emptied and the result stays 0.
    ClearPeripherals();
    wasEmpty = changed = secondKind = true;
  } else if (TopologyChanged(changed, secondKind) != 0) {
    result = kSelectFailed;
  } else if (wasEmpty || changed) {
    Logger.Printf("Retrieving topology.\n");
    result = BuildPeripherals();
    if (result != 0) Logger.Printf("\nTopology couldn't be (or not totally) retrieved.\n");
  } else if (!secondKind) {
    Logger.Printf("Topology didn't change\n");
  }
  // After any failure no object of the earlier topology stays listed.
  if (result != 0) ClearPeripherals();
  // Runs on every outcome, so the derived lists match PeripheralList even when it was just
  // emptied.
  BuildScanList();
  BuildProbeChannels();
  UpdateFCAPresence();
  if (ProbeChannelList.empty()) Logger.Printf("EMPTY\n");
  return result;
}

int CNV3318Peripheral::TopologyChanged(bool& changed, bool& secondKind) {
  CRecursiveMutexGuard guard(PeripheralLock);
  // Both flags start as true, so each early return below reports a change.
  changed = secondKind = true;
  uint32_t status = 0;
  int result = PeripheralLinkReadTopologyStatus(status);
  if (result != 0) return result;
  bool broken = false;
  // The broken flag is asked for only when the status itself reports nothing.
  if (status == 0 && CurrentProbeNmrPathBrokenNode != nullptr) {
    CurrentProbeNmrPathBrokenNode->GetAttribute(0, broken);
  }
  const bool changedNow = status != 0 || broken;
  // Status 0x11 sets both flags, any other nonzero status sets changed alone, and 0 with an intact
  // path and the same root device clears both.
  const bool secondNow = status == 0x11;
  if (!changedNow) {
    const PeripheralRef root = FindByPath("1");
    if (root == nullptr) return 0;  // both flags stay set
    sTopologyRecord record;
    // A quiet status does not prove that the same device is connected, so the root's identifier
    // and serial number are compared with the listed object.
    result = PeripheralLinkReadRootRecord(record);
    if (result != 0) return result;
    if (static_cast<uint16_t>(record.deviceId) != root->GetDeviceId() ||
        record.serialNumber != root->GetSerialNumber()) {
      return 0;
    }
  }
  changed = changedNow;
  secondKind = secondNow;
  return 0;
}

int CNV3318Peripheral::BuildPeripherals() {
  CRecursiveMutexGuard guard(PeripheralLock);
  std::vector<sTopologyRecord> records;
  // Read before anything is cleared, so a failed read leaves the old objects to the caller, and
  // RetrieveTopology then drops them.
  const int result = PeripheralLinkReadTopology(records);
  if (result != 0) return result;
  ClearPeripherals();
  for (const sTopologyRecord& record : records) BuildOne(record);
  // Numbering looks children up by path, so every object must be listed first.
  NumberMeasuringPeripherals("1", 0);
  // Resets the flag that TopologyChanged reads; left set, it would force a rebuild on every
  // retrieval.
  if (CurrentProbeNmrPathBrokenNode != nullptr)
    CurrentProbeNmrPathBrokenNode->SetAttribute(0, false);
  return 0;
}

void CNV3318Peripheral::ClearPeripherals() {
  CRecursiveMutexGuard guard(PeripheralLock);
  // Unpublished first: no reader of "current_probe/object" may meet an
  // object the registry let go.
  Unpublish();
  std::vector<PeripheralRef> dropped;
  // The list is already empty when the first object is destroyed.
  dropped.swap(PeripheralList);
  ScanList.clear();
  ProbeChannelList.clear();
  SetCurrentChannelList({});
  dropped.clear();  // the objects go unless a caller still holds them
}

// The returned reference keeps the object alive after the lock is released, even if the registry
// is cleared meanwhile.
PeripheralRef CNV3318Peripheral::FindByPath(const std::string& path) {
  CRecursiveMutexGuard guard(PeripheralLock);
  for (const PeripheralRef& device : PeripheralList) {
    if (device->GetChannel().GetText() == path) return device;
  }
  return nullptr;
}

// Depth-first numbering that returns the next free number. With a non-measuring device at 1,
// measuring ones at 1/1 and 1/3 and nothing at 1/2, they get 0 and 1 and the call returns 2.
uint16_t CNV3318Peripheral::NumberMeasuringPeripherals(const std::string& path, uint16_t next) {
  CRecursiveMutexGuard guard(PeripheralLock);
  const PeripheralRef device = FindByPath(path);
  if (device == nullptr) return next;
  if (device->IsMeasuring()) {
    device->SetMeasuringIndex(next);
    // A measuring device ends the descent, so its own children get no number here.
    return static_cast<uint16_t>(next + 1);
  }
  const unsigned count = device->GetChildCount();
  for (unsigned k = 1; k <= count; ++k) {
    next = NumberMeasuringPeripherals(path + "/" + std::to_string(k), next);
  }
  return next;
}

void CNV3318Peripheral::BuildScanList() {
  CRecursiveMutexGuard guard(PeripheralLock);
  ScanList.clear();
  for (const PeripheralRef& device : PeripheralList) {
    sScanRecord record;
    record.path = device->GetChannel();
    record.deviceType = device->GetDeviceType();
    record.deviceId = device->GetDeviceId();
    record.serialNumber = device->GetSerialNumber();
    record.childCount = device->GetChildCount();
    record.measuring = device->IsMeasuring() ? 1 : 0;
    ScanList.push_back(record);
  }
}

void CNV3318Peripheral::BuildProbeChannels() {
  CRecursiveMutexGuard guard(PeripheralLock);
  ProbeChannelList.clear();
  // The channels follow the order of the list, which need not be the order of the measuring
  // numbers.
  for (const PeripheralRef& device : PeripheralList) {
    if (device->IsMeasuring()) ProbeChannelList.push_back(device->GetChannel());
  }
}

void CNV3318Peripheral::UpdateFCAPresence() {
  CRecursiveMutexGuard guard(PeripheralLock);
  std::vector<const CNV3318Peripheral*> listed;
  // Plain pointers are enough here, because the held lock keeps the list and its objects in place
  // during the call.
  for (const PeripheralRef& device : PeripheralList) listed.push_back(device.get());
  UpdateFCAPresence(listed);
}

std::vector<PeripheralRef> CNV3318Peripheral::GetPeripherals() {
  CRecursiveMutexGuard guard(PeripheralLock);
  // The copy shares ownership, so a caller can walk it without the lock while the registry is
  // rebuilt.
  return PeripheralList;
}

void CNV3318Peripheral::GetCurrentChannelList(std::vector<CNV3318Channel>& channels) {
  CRecursiveMutexGuard guard(PeripheralLock);
  channels = CurrentChannelList;
}

}  // namespace NV3318
