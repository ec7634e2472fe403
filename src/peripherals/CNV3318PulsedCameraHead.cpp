// CNV3318PulsedCameraHead.cpp - a camera head (see CNV3318PulsedCameraHead.h).
//
// Context: as CNV3318Peripheral.
#include "peripherals/CNV3318PulsedCameraHead.h"

#include "parameters/CParameterNode.h"
#include "parameters/CRecursiveMutex.h"
#include "peripherals/PeripheralResults.h"

namespace NV3318 {
namespace {

const sPwPhysicalInformation DefaultHeadRecord;

}  // namespace

std::unique_ptr<CNV3318PulsedCameraHead> CNV3318PulsedCameraHead::Create(
    CNV3318PulsedCamera& camera, uint8_t head) {
  const CNV3318Channel cameraPath = camera.GetChannel();
  if (head < 1 || head > camera.GetChildCount() ||
      cameraPath.GetLength() >= CNV3318Channel::kMaxPathLength) {
    return nullptr;
  }
  uint8_t bytes[CNV3318Channel::kMaxPathLength] = {};
  for (uint8_t i = 0; i < cameraPath.GetLength(); ++i) bytes[i] = cameraPath[i];
  bytes[cameraPath.GetLength()] = head;
  const CNV3318Channel path(bytes, static_cast<uint8_t>(cameraPath.GetLength() + 1));
  return std::unique_ptr<CNV3318PulsedCameraHead>(new CNV3318PulsedCameraHead(path, camera, head));
}

const sPwPhysicalInformation& CNV3318PulsedCameraHead::Record() const {
  return m_records.empty() || m_records.front() == nullptr ? DefaultHeadRecord : *m_records.front();
}

// The borrowed record is read by the selected probe's users under
// ParameterTreeLock without PeripheralLock (the DSP's probe description is
// built with the DSP lock held, which never waits for PeripheralLock; the
// unit conversion takes the ratio): it is changed under the tree lock, and
// only when the camera's record for the head is another one, so routing to
// a selected head again writes nothing.
int CNV3318PulsedCameraHead::Init() {
  sPwPhysicalInformation* record = m_camera.GetHeadRecord(m_head);
  CRecursiveMutexGuard tree(ParameterTreeLock);
  if (record == nullptr) {
    if (!m_records.empty()) m_records.clear();
    return kNoData;
  }
  if (m_records.size() != 1 || m_records.front() != record) m_records.assign(1, record);
  return 0;
}

bool CNV3318PulsedCameraHead::IsInitialised() const {
  if (!m_camera.IsInitialised()) return false;
  CRecursiveMutexGuard tree(ParameterTreeLock);
  return !m_records.empty() && m_records.front() != nullptr;
}

int CNV3318PulsedCameraHead::ReadMemory(std::vector<uint8_t>&) { return kNoData; }

int CNV3318PulsedCameraHead::WriteMemory(const std::vector<uint8_t>&) { return kNoData; }

int CNV3318PulsedCameraHead::Connect() {
  int result = m_camera.RouteToHead(m_head);
  if (result == 0) result = m_camera.Init();
  if (result == 0) result = m_camera.SendSampleTiming();
  return result;
}

std::vector<sMeasurementChannel> CNV3318PulsedCameraHead::GetMeasurementChannels() const {
  return {sMeasurementChannel{m_head, 0, m_camera.GetHeadNormalisation(m_head)}};
}

}  // namespace NV3318
