// CMxDeviceTable.cpp - handle table of device objects.
//
// Context: application threads under the table mutex. Depends on: CMxDevice.
#include "engine/core/CMxDeviceTable.h"

#include <new>

#include "engine/core/MxDeviceStatus.h"

CMxDeviceTable::CMxDeviceTable() {
  // Every slot starts as a null pointer, which is what marks it free; m_initFailed stays 1 unless
  // the mutex comes up.
  m_slots.resize(kInitialSlots);
  m_mutex.Initialize();
  if (!m_mutex.InitializationFailed()) m_initFailed = 0;
}

CMxDeviceTable::~CMxDeviceTable() {
  m_slots.clear();
  m_mutex.Destroy();
}

int64_t CMxDeviceTable::SlotOf(int32_t handle) const {
  // Widening to 64 bits first keeps the subtraction from overflowing for very negative handles.
  // Handle 12211970 gives slot 2; kNoHandle gives -12211969 and so -1.
  const int64_t index = static_cast<int64_t>(handle) - kHandleBase;
  if (index < 0 || index >= static_cast<int64_t>(m_slots.size())) return -1;
  return index;
}

// Adds a device in the first free slot, doubling the table when full.
int32_t CMxDeviceTable::Add(CPhysicalInterface* physicalInterface, uint32_t* status) {
  if (*status != 0) return kNoHandle;
  COSMutexHold hold(m_mutex);
  size_t index = 0;
  while (index < m_slots.size() && m_slots[index]) ++index;
  // The search ran off the end, so index equals the old size and is the first new slot after
  // doubling: with 16 full slots, index 16 yields handle 12211984.
  if (index == m_slots.size()) {
    try {
      m_slots.resize(m_slots.size() * 2);
    } catch (const std::bad_alloc&) {
      *status = kMxNoMemory;
      return kNoHandle;
    }
  }
  // Creation runs under the table mutex, so the chosen slot cannot be taken meanwhile; if it
  // fails, the slot stays empty.
  std::shared_ptr<CMxDevice> device = CMxDevice::Create(physicalInterface, status);
  if (!device) return kNoHandle;
  device->SetInTable(true);
  m_slots[index] = device;
  return static_cast<int32_t>(index) + kHandleBase;
}

std::shared_ptr<CMxDevice> CMxDeviceTable::Find(int32_t handle, uint32_t* status) {
  if (*status != 0) return nullptr;
  COSMutexHold hold(m_mutex);
  const int64_t index = SlotOf(handle);
  if (index < 0 || !m_slots[static_cast<size_t>(index)]) {
    *status = kMxNoDevice;
    return nullptr;
  }
  // The returned reference is copied before the hold ends, so a concurrent Remove cannot free the
  // device in between.
  return m_slots[static_cast<size_t>(index)];
}

void CMxDeviceTable::Remove(int32_t handle, uint32_t* status) {
  if (*status != 0) return;
  // Declared outside the locked block so that it outlives the hold.
  std::shared_ptr<CMxDevice> removed;
  {
    COSMutexHold hold(m_mutex);
    const int64_t index = SlotOf(handle);
    if (index < 0) {
      *status = kMxNoDevice;
      return;
    }
    removed.swap(m_slots[static_cast<size_t>(index)]);
    if (removed) removed->SetInTable(false);
  }
  // The device is destroyed here, outside the table mutex, unless an
  // operation still holds it.
}

std::vector<std::shared_ptr<CMxDevice>> CMxDeviceTable::TakeAll() {
  std::vector<std::shared_ptr<CMxDevice>> all;
  COSMutexHold hold(m_mutex);
  for (auto& slot : m_slots) {
    if (slot) {
      slot->SetInTable(false);
      // Moving the pointer out passes the table's share of ownership to the caller's list, so no
      // device is destroyed under the mutex here.
      all.push_back(std::move(slot));
    }
    slot.reset();
  }
  return all;
}

uint32_t CMxDeviceTable::GetSlotCount() const {
  COSMutexHold hold(m_mutex);
  return static_cast<uint32_t>(m_slots.size());
}
