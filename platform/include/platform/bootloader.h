// platform/bootloader.h - the resident boot loader's contract with the
// firmware, and the board's power actions.
//
// On the board the boot loader stays in memory and leaves a virtual-vector
// table of words in SDRAM at 0x30000050 (slot n at 0x30000050 + 4n). The
// firmware marks slot 60, takes its service entry from slot 61, and finds the
// block query in slot 63 once slot 62 holds the block-query marker. Here the
// table keeps those board addresses but its slots are pointer-sized, so that
// an entry slot holds a real function address on a 64-bit host; the slots
// are reached through virtual_vector_read/virtual_vector_write by the board
// address of the slot.
//
// The boot loader side (what its service entry and block query do) is ours:
//   request 0 keep-alive         counted (see bootloader_keep_alive_count)
//   request 1 reset              power_action(PowerAction::kReset)
//   request 2 upgrade mode       power_action(PowerAction::kUpgradeMode)
//   request 3 boot conditions    the conditions word is stored at the address
//                                given as argument (a pointer-sized address)
//   block 2 (the ROMFS image)    valid, with the address of the in-memory
//                                image descriptor (the file layer reads the
//                                image's content from the instance directory)
//
// Power actions end the process with a distinct exit code through _exit
// (never exit(): the firmware's at-exit hook would ask for upgrade mode).
// Tests replace the action with a handler and observe it without dying.
//
// Context: any thread. The table is built on first use (static initialisers
// of the firmware may call in before main) and never destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace plat {

// ------------------------------------------------ virtual-vector table ----

constexpr uint32_t kVirtualVectorBase = 0x30000050u;
constexpr uint32_t kVirtualVectorSlots = 64;
constexpr uint32_t kSlotFirmwareMarker = 60;  // written by the firmware
constexpr uint32_t kSlotServiceEntry = 61;    // boot_service_fn, or 0
constexpr uint32_t kSlotBlockMarker = 62;     // kBlockQueryMarker when a query exists
constexpr uint32_t kSlotBlockQuery = 63;      // boot_block_query_fn

constexpr uint32_t kFirmwareMarker = 0x00444655u;
constexpr uint32_t kBlockQueryMarker = 0x535E9F6Du;

// Board address of slot n (0x30000050 + 4n).
constexpr uint32_t virtual_vector_address(uint32_t slot) { return kVirtualVectorBase + 4u * slot; }

// Read or write the slot at a board address. An address that is not a slot
// of the table (outside it, or not on a 4-byte boundary) is a firmware bug:
// it is reported on stderr and the process aborts.
uintptr_t virtual_vector_read(uint32_t address);
void virtual_vector_write(uint32_t address, uintptr_t value);

// ------------------------------------------------------ service entry -----

enum BootServiceRequest : uint32_t {
  kBootRequestKeepAlive = 0,
  kBootRequestReset = 1,
  kBootRequestUpgradeMode = 2,
  kBootRequestConditions = 3,
};

// The service entry: request and argument (for request 3 the address of a
// 32-bit word). Returns 0 when the request was served, 1 for an unknown one.
using boot_service_fn = uint32_t (*)(uint32_t request, uintptr_t argument);

// Boot-conditions word values that this boot loader reports.
enum BootConditions : uint32_t {
  kBootPowerOn = 0,          // a power-on start
  kBootAfterReset = 1,       // restarted after a reset request
  kBootAfterWatchdog = 2,    // restarted after a watchdog expiry
  kBootFactorySettings = 3,  // the user asked for a start from factory settings
};

// ------------------------------------------------------- block query ------

// The boot loader's record of one image block. The firmware reads the valid
// word (byte 0) and the address (byte 8).
struct BootBlockRecord {
  uint32_t valid;     // non-zero when the block exists
  uint32_t reserved;  // 0
  uintptr_t address;  // where the image lies in memory
  uint64_t size;      // its length in bytes (0: not known)
};
static_assert(offsetof(BootBlockRecord, address) == 8, "address at byte 8");

constexpr uint32_t kRomfsBlock = 2;

// The block query: fills the record; non-zero when the block exists.
using boot_block_query_fn = int (*)(uint32_t block, BootBlockRecord* record);

// --------------------------------------- boot loader set-up (board side) --

struct BootLoaderSetup {
  bool service_entry = true;  // slot 61 holds the service entry (else 0)
  bool block_query = true;    // slots 62 and 63 hold the marker and the query
  bool romfs_block = true;    // block 2 exists
  uint32_t boot_conditions = kBootPowerOn;
};

// Lay the table out again as the boot loader leaves it at a start: every
// slot 0, then slots 61 to 63 as `setup` says. Clears the keep-alive count.
// The first access to the table lays it out with the default setup.
void bootloader_install(const BootLoaderSetup& setup = {});

// Number of keep-alive requests the service entry has received.
uint64_t bootloader_keep_alive_count();

// ------------------------------------------------------- power actions ----

enum class PowerAction {
  kPowerOff,       // the power latch was released
  kReset,          // the boot loader was asked to reset the board
  kUpgradeMode,    // the boot loader was asked for its firmware-upgrade mode
  kWatchdogReset,  // the watchdog expired with its reset enabled
};

// Exit codes of the process, one per action (documented in sim/README.md).
constexpr int kExitPowerOff = 80;
constexpr int kExitReset = 81;
constexpr int kExitUpgradeMode = 82;
constexpr int kExitWatchdogReset = 83;

int power_action_exit_code(PowerAction action);

// Replace what a power action does (an empty handler restores the default).
using PowerActionHandler = std::function<void(PowerAction)>;
void set_power_action_handler(PowerActionHandler handler);

// Carry out a power action: the handler when one is set (then it returns),
// else stdout and stderr are flushed and the process ends with the action's
// exit code through _exit, without running at-exit handlers.
void power_action(PowerAction action);

}  // namespace plat
