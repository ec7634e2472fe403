// platform/src/bootloader.cpp - the resident boot loader as this host
// provides it: the virtual-vector table, the service entry, the block query,
// and the power actions that end the process.
//
// Context: any thread; the service entry runs in the caller's thread (the
// keep-alive thread, main, a panicking thread, an at-exit handler). The table
// lives in a singleton built on first use and never destroyed, so static
// initialisers and at-exit handlers of other files can reach it.
//
// Depends on: the C library (_exit, stdio flushing).
//
// Limits: one table per process. The power-action handler is called in the
// thread that asked for the action, under no lock of this file.

#include "platform/bootloader.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace plat {
namespace {

// What block 2 points at: the ROMFS image is the instance directory's
// "romfs" tree, so the address only has to name one fixed object.
struct RomfsImageDescriptor {
  char name[16];
};
const RomfsImageDescriptor g_romfs_image = {"instance romfs"};

struct BootLoader {
  std::array<std::atomic<uintptr_t>, kVirtualVectorSlots> slots{};
  std::atomic<uint32_t> boot_conditions{kBootPowerOn};
  std::atomic<bool> romfs_block{true};
  std::atomic<uint64_t> keep_alives{0};

  std::mutex handler_m;
  std::shared_ptr<PowerActionHandler> handler;  // null: end the process
};

uint32_t service_entry(uint32_t request, uintptr_t argument);
int block_query(uint32_t block, BootBlockRecord* record);

void lay_out(BootLoader& b, const BootLoaderSetup& setup) {
  for (auto& slot : b.slots) slot.store(0);
  b.boot_conditions.store(setup.boot_conditions);
  b.romfs_block.store(setup.romfs_block);
  b.keep_alives.store(0);
  if (setup.service_entry) {
    b.slots[kSlotServiceEntry].store(reinterpret_cast<uintptr_t>(&service_entry));
  }
  if (setup.block_query) {
    b.slots[kSlotBlockMarker].store(kBlockQueryMarker);
    b.slots[kSlotBlockQuery].store(reinterpret_cast<uintptr_t>(&block_query));
  }
}

BootLoader& boot_loader() {
  static BootLoader* const b = [] {
    auto* created = new BootLoader();  // never destroyed, on purpose
    lay_out(*created, BootLoaderSetup{});
    return created;
  }();
  return *b;
}

// The slot that a board address names; aborts for any other address.
std::atomic<uintptr_t>& slot_at(uint32_t address, const char* what) {
  const uint32_t offset = address - kVirtualVectorBase;
  if (address < kVirtualVectorBase || offset % 4 != 0 || offset / 4 >= kVirtualVectorSlots) {
    std::fprintf(stderr, "bootloader: %s of 0x%08" PRIX32 ", not a virtual-vector slot\n", what,
                 address);
    std::fflush(stderr);
    std::abort();
  }
  return boot_loader().slots[offset / 4];
}

// The boot loader's service entry (slot 61).
uint32_t service_entry(uint32_t request, uintptr_t argument) {
  BootLoader& b = boot_loader();
  switch (request) {
    case kBootRequestKeepAlive:
      b.keep_alives.fetch_add(1);
      return 0;
    case kBootRequestReset:
      power_action(PowerAction::kReset);
      return 0;
    case kBootRequestUpgradeMode:
      power_action(PowerAction::kUpgradeMode);
      return 0;
    case kBootRequestConditions:
      if (argument != 0) *reinterpret_cast<uint32_t*>(argument) = b.boot_conditions.load();
      return 0;
    default:
      return 1;
  }
}

// The boot loader's block query (slot 63): only block 2 exists.
int block_query(uint32_t block, BootBlockRecord* record) {
  if (record == nullptr) return 0;
  *record = BootBlockRecord{0, 0, 0, 0};
  if (block != kRomfsBlock || !boot_loader().romfs_block.load()) return 0;
  record->valid = 1;
  record->address = reinterpret_cast<uintptr_t>(&g_romfs_image);
  return 1;
}

}  // namespace

// Read a slot of the table by its board address.
uintptr_t virtual_vector_read(uint32_t address) { return slot_at(address, "read").load(); }

// Write a slot of the table by its board address.
void virtual_vector_write(uint32_t address, uintptr_t value) {
  slot_at(address, "write").store(value);
}

// Lay out the table as the boot loader leaves it at a start.
void bootloader_install(const BootLoaderSetup& setup) { lay_out(boot_loader(), setup); }

// Keep-alive requests received so far.
uint64_t bootloader_keep_alive_count() { return boot_loader().keep_alives.load(); }

// The exit code that ends the process for an action.
int power_action_exit_code(PowerAction action) {
  switch (action) {
    case PowerAction::kPowerOff:
      return kExitPowerOff;
    case PowerAction::kReset:
      return kExitReset;
    case PowerAction::kUpgradeMode:
      return kExitUpgradeMode;
    case PowerAction::kWatchdogReset:
      return kExitWatchdogReset;
  }
  return kExitReset;
}

// Replace the action with a handler (empty: end the process again).
void set_power_action_handler(PowerActionHandler handler) {
  BootLoader& b = boot_loader();
  std::lock_guard<std::mutex> lock(b.handler_m);
  b.handler = handler ? std::make_shared<PowerActionHandler>(std::move(handler)) : nullptr;
}

// Carry out a power action.
void power_action(PowerAction action) {
  BootLoader& b = boot_loader();
  std::shared_ptr<PowerActionHandler> handler;
  {
    std::lock_guard<std::mutex> lock(b.handler_m);
    handler = b.handler;
  }
  if (handler) {
    (*handler)(action);
    return;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(power_action_exit_code(action));
}

}  // namespace plat
