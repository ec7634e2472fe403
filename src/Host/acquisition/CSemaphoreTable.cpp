// CSemaphoreTable.cpp - the semaphore handle table (see CSemaphoreTable.h).
//
// Context: any thread. Every slot is guarded by the table's one mutex.
// Depends on: platform/kernel.h, platform/lock_hold.h.
#include "Host/acquisition/CSemaphoreTable.h"

#include "platform/lock_hold.h"

namespace NV3318 {
namespace {

constexpr uint32_t kSlotBits = 8;
constexpr uint32_t kSlotMask = (1u << kSlotBits) - 1;
constexpr uint32_t kGenerationMask = 0xFFFFFFu;
static_assert(kSemaphoreTableSlots <= kSlotMask);

struct sSlot {
  plat::Semaphore* semaphore = nullptr;
  uint32_t generation = 1;  // 1 .. kGenerationMask
};

struct sTable {
  plat::Mutex mutex;
  sSlot slots[kSemaphoreTableSlots];
};

// Built on first use and never destroyed (posts may come during exit).
sTable& Table() {
  static sTable* table = new sTable;
  return *table;
}

uint32_t MakeHandle(uint32_t index, uint32_t generation) {
  return generation << kSlotBits | (index + 1);
}

// The slot that `handle` names while it is current; null otherwise. The
// caller holds the table's mutex.
sSlot* FindLocked(sTable& table, uint32_t handle) {
  const uint32_t number = handle & kSlotMask;
  if (number == 0 || number > kSemaphoreTableSlots) return nullptr;
  sSlot& slot = table.slots[number - 1];
  if (slot.semaphore == nullptr || slot.generation != handle >> kSlotBits) return nullptr;
  return &slot;
}

}  // namespace

uint32_t CSemaphoreTable::Register(plat::Semaphore& semaphore) {
  sTable& table = Table();
  plat::ScopedHold<plat::Mutex> hold(table.mutex);
  for (uint32_t i = 0; i < kSemaphoreTableSlots; ++i) {
    sSlot& slot = table.slots[i];
    if (slot.semaphore == nullptr) {
      slot.semaphore = &semaphore;
      return MakeHandle(i, slot.generation);
    }
  }
  return 0;
}

void CSemaphoreTable::Unregister(uint32_t handle) {
  sTable& table = Table();
  plat::ScopedHold<plat::Mutex> hold(table.mutex);
  sSlot* slot = FindLocked(table, handle);
  if (slot == nullptr) return;
  slot->semaphore = nullptr;
  slot->generation = slot->generation == kGenerationMask ? 1 : slot->generation + 1;
}

bool CSemaphoreTable::Post(uint32_t handle) {
  sTable& table = Table();
  plat::ScopedHold<plat::Mutex> hold(table.mutex);
  sSlot* slot = FindLocked(table, handle);
  if (slot == nullptr) return false;
  slot->semaphore->post();
  return true;
}

plat::Semaphore* CSemaphoreTable::Resolve(uint32_t handle) {
  sTable& table = Table();
  plat::ScopedHold<plat::Mutex> hold(table.mutex);
  sSlot* slot = FindLocked(table, handle);
  return slot == nullptr ? nullptr : slot->semaphore;
}

uint32_t CSemaphoreTable::RegisteredCount() {
  sTable& table = Table();
  plat::ScopedHold<plat::Mutex> hold(table.mutex);
  uint32_t count = 0;
  for (const sSlot& slot : table.slots) count += slot.semaphore != nullptr ? 1 : 0;
  return count;
}

}  // namespace NV3318
