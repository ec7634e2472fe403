// board_hpi.h - the DSP host port: word and block access to the TMS320C67xx's
// memory through its host-port interface (HPIC, HPIA, HPID mapped into the
// host's address space), the two host-port interrupts, the DSP reset line
// and the set-up of the DSP's external memory interface (EMIF).
//
// Every call is one step on the host port: a host-port lock is held from
// the address write to the last data access, so two threads (the parser's
// and the acquisition's DSP exchanges) never mix their address and data
// accesses. The NAND flash shares the port's bus-control lines: a flash
// driver brackets every flash access with board_nand_access_begin/end,
// which holds the same lock, so flash and host-port accesses never overlap
// either (see the declaration for who calls it here).
//
// Acknowledging the DSP's interrupt also forgets an interrupt event that
// "/dev/dsp-int" counted and nobody took (see event_dsp_interrupt_discard).
//
// Context: any thread, never an ISR or DSR.
// Depends on: platform/registers.h, platform/kernel.h, board_gpio.h,
// board_event.h.
// Limits: block transfers of 0 words do nothing.
#pragma once

#include <cstdint>

// Write one 32-bit word at a DSP address (the access is made twice).
void hpi_write_word(uint32_t dsp_address, uint32_t value);
// Read one 32-bit word at a DSP address.
uint32_t hpi_read_word(uint32_t dsp_address);
// Write `count` words from `words` to consecutive DSP addresses.
void hpi_write_block(uint32_t dsp_address, const uint32_t* words, uint32_t count);
// Read `count` words from consecutive DSP addresses into `buffer`.
void hpi_read_block(uint32_t dsp_address, uint32_t* buffer, uint32_t count);
// The same into an array of single-precision values (each word's bits as
// one value).
void hpi_read_block(uint32_t dsp_address, float* buffer, uint32_t count);
// Interrupt the DSP (HPIC DSPINT).
void hpi_interrupt_dsp();
// Clear the DSP's interrupt to the host (HPIC HINT) and forget its event.
void hpi_ack_dsp_interrupt();

// Pulse the DSP's reset line, when `force` is set or no reset was made yet.
void dsp_reset(bool force);
// Program the DSP's EMIF registers and read them back; returns 1.
int dsp_emif_setup();

// Bracket of one NAND flash access. The flash and the host port share the
// bus-control lines GPE3/GPE4: on the board, the RTOS's NAND flash driver
// (under its own lock) calls begin before and end after every page read,
// page write and block erase, so that a flash access never overlaps a
// host-port step (begin takes the host-port lock and raises GPE4 then
// GPE3; end lowers GPE3 then GPE4 and frees the lock). In this build the
// "/yaffs" partition is the platform's file layer over the instance
// directory, which drives no bus lines, so nothing here calls the bracket;
// it stays as the board's side of that interlock for a flash driver that
// does.
void board_nand_access_begin();
void board_nand_access_end();
