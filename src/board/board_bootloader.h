// board_bootloader.h - the firmware's side of the resident boot loader: its
// service entry (keep-alive, reset, firmware-upgrade mode, boot conditions),
// its block query (where the read-only file-system image lies), and the
// hardware watchdog that the keep-alive reloads.
//
// The service entry is taken once from the virtual-vector table by
// bootloader_service_init; without one every service call does nothing and
// reports 0, and the keep-alive does not reload the watchdog either, so the
// board resets when the watchdog period ends.
//
// bootloader_service_init registers bootloader_exit_hook as an exit handler
// of the program: any call of the program exit asks the boot loader for its
// firmware-upgrade mode.
//
// Context: any thread. The service calls take no lock; block queries are
// serialised by the query lock.
// Depends on: platform/bootloader.h, platform/registers.h, platform/kernel.h.
#pragma once

#include <cstdint>

#include "platform/bootloader.h"

// Mark the table, take the service entry, register the exit hook (once per
// process), load the watchdog and start it.
void bootloader_service_init();
// Reload the watchdog and send the keep-alive request; 1 when the entry was
// called, else 0 (and the watchdog is not reloaded).
int bootloader_keep_alive();
// Ask the boot loader to reset the board; 1 when the entry was called.
int bootloader_reset();
// Ask the boot loader for its firmware-upgrade mode; 1 when the entry was called.
int bootloader_enter_dfu();
// Ask the boot loader for its boot-conditions word; 1 when the entry was
// called, else 0 and the word is left unwritten.
int bootloader_get_boot_conditions(uint32_t* word);
// The exit handler: ask for the firmware-upgrade mode when an entry exists.
void bootloader_exit_hook();
// Query an image block of the boot loader; non-zero on success. Without the
// block-query marker it prints "RBL: no RedBoot virtual vector entry for the
// RBL support\n" on the diagnostic console once and fails from then on.
int rbl_query_block(uint32_t block, plat::BootBlockRecord* record);
