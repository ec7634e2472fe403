// board_bootloader.cpp - boot-loader service calls and the watchdog (see
// board_bootloader.h).
//
// Context: bootloader_service_init from InitializePowerUnit (main, after
// board_init); the other calls from the keep-alive thread, the main thread
// and a panicking thread; the exit hook from the program's exit path.
// Depends on: platform/bootloader.h, platform/registers.h, platform/kernel.h.
#include "board/board_bootloader.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "board/board_registers.h"
#include "board/board_sync.h"
#include "platform/kernel.h"
#include "platform/registers.h"

namespace {

struct BootLoader {
  std::atomic<uintptr_t> service_entry{0};  // copied from slot 61 once
  std::atomic<bool> exit_hook_registered{false};
  plat::Mutex query_lock;
  std::atomic<int> query_support{0};  // 0 not checked, 1 present, -1 absent
};

// Built on first use and never destroyed: the exit hook runs during exit.
BootLoader& boot_loader() {
  static BootLoader* state = new BootLoader;
  return *state;
}

// Call the service entry; false when there is none.
bool call_entry(uint32_t request, uintptr_t argument) {
  const uintptr_t entry = boot_loader().service_entry.load();
  if (entry == 0) return false;
  reinterpret_cast<plat::boot_service_fn>(entry)(request, argument);
  return true;
}

void reload_watchdog() { plat::reg_write32(board_reg::WTCNT, board_reg::kWatchdogCount); }

void exit_hook_trampoline() { bootloader_exit_hook(); }

}  // namespace

// Mark the table, take the service entry and start the watchdog.
void bootloader_service_init() {
  BootLoader& b = boot_loader();
  plat::virtual_vector_write(plat::virtual_vector_address(plat::kSlotFirmwareMarker),
                             plat::kFirmwareMarker);
  b.service_entry.store(
      plat::virtual_vector_read(plat::virtual_vector_address(plat::kSlotServiceEntry)));
  if (!b.exit_hook_registered.exchange(true)) std::atexit(exit_hook_trampoline);
  plat::reg_write32(board_reg::WTDAT, board_reg::kWatchdogCount);
  reload_watchdog();
  plat::reg_write32(board_reg::WTCON, board_reg::kWtconRunning);
}

// Reload the watchdog and tell the boot loader the firmware is alive.
int bootloader_keep_alive() {
  if (boot_loader().service_entry.load() == 0) return 0;
  reload_watchdog();
  return call_entry(plat::kBootRequestKeepAlive, 0) ? 1 : 0;
}

// Ask for a board reset.
int bootloader_reset() { return call_entry(plat::kBootRequestReset, 0) ? 1 : 0; }

// Ask for the firmware-upgrade mode.
int bootloader_enter_dfu() { return call_entry(plat::kBootRequestUpgradeMode, 0) ? 1 : 0; }

// Ask for the boot-conditions word.
int bootloader_get_boot_conditions(uint32_t* word) {
  return call_entry(plat::kBootRequestConditions, reinterpret_cast<uintptr_t>(word)) ? 1 : 0;
}

// The program is exiting: the boot loader takes over in upgrade mode.
void bootloader_exit_hook() { call_entry(plat::kBootRequestUpgradeMode, 0); }

// Query an image block through the boot loader.
int rbl_query_block(uint32_t block, plat::BootBlockRecord* record) {
  BootLoader& b = boot_loader();
  int support = b.query_support.load();
  if (support == 0) {
    board_sync::MutexHold hold(b.query_lock);
    support = b.query_support.load();
    if (support == 0) {
      const uintptr_t marker =
          plat::virtual_vector_read(plat::virtual_vector_address(plat::kSlotBlockMarker));
      support = marker == plat::kBlockQueryMarker ? 1 : -1;
      if (support < 0)
        std::fprintf(stderr, "RBL: no RedBoot virtual vector entry for the RBL support\n");
      b.query_support.store(support);
    }
  }
  if (support < 0) return 0;
  board_sync::MutexHold hold(b.query_lock);
  const uintptr_t entry =
      plat::virtual_vector_read(plat::virtual_vector_address(plat::kSlotBlockQuery));
  if (entry == 0) return 0;
  return reinterpret_cast<plat::boot_block_query_fn>(entry)(block, record);
}
