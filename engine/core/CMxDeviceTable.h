// CMxDeviceTable.h - the handle table of the engine's device objects.
//
// A handle is the slot index plus 12211968 (0xBA5700); -1 means none. The
// table starts with 16 slots (MxDeviceOptions.h) and doubles when full. Devices are held by
// shared ownership: Find hands out a reference that keeps the device alive
// while an operation runs, so removing a device (or destroying the table at
// shutdown) never frees it under a running operation.
//
// Context: any application thread; the table mutex guards the slot array and
// is not held while a device works. Depends on: CMxDevice, COSMutex,
// MxDeviceStatus, MxDeviceOptions.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/MxDeviceOptions.h"
#include "engine/core/CMxDevice.h"
#include "engine/os/COSMutex.h"

class CPhysicalInterface;

class CMxDeviceTable {
 public:
  static constexpr int32_t kHandleBase = 12211968;  // 0xBA5700
  static constexpr int32_t kNoHandle = -1;
  static constexpr uint32_t kInitialSlots = kMxOptDeviceTableInitialSlots;

  CMxDeviceTable();
  ~CMxDeviceTable();
  CMxDeviceTable(const CMxDeviceTable&) = delete;
  CMxDeviceTable& operator=(const CMxDeviceTable&) = delete;

  bool InitializationFailed() const { return m_initFailed != 0; }

  // Builds a device around the interface in the first free slot; returns its
  // handle, or -1 with the device's construction status.
  int32_t Add(CPhysicalInterface* physicalInterface, uint32_t* status);
  // The device of a handle, or null with kMxNoDevice.
  std::shared_ptr<CMxDevice> Find(int32_t handle, uint32_t* status);
  // Empties the handle's slot (an empty slot is no error); the device goes
  // when its last running operation ends.
  void Remove(int32_t handle, uint32_t* status);
  // Takes every device out (shutdown); returns them to the caller.
  std::vector<std::shared_ptr<CMxDevice>> TakeAll();

  uint32_t GetSlotCount() const;

 private:
  // Slot index of a handle, or -1 when it is outside the table.
  int64_t SlotOf(int32_t handle) const;

  mutable COSMutex m_mutex;
  std::vector<std::shared_ptr<CMxDevice>> m_slots;
  uint8_t m_initFailed = 1;
};
