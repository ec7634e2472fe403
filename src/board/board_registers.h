// board_registers.h - the register map of the NV3318 board: every address,
// field and bit that the board drivers touch, in one place.
//
// Sources: the Samsung S3C2410 user's manual (interrupt controller, I/O
// ports, watchdog timer, ADC, IIC-bus interface; register names as there),
// the TI TMS320C6000 host-port interface and EMIF register descriptions
// (HPIC, HPIA, HPID, GBLCTL, CECTLn, SDCTL, SDTIM, SDEXT), and the board's
// wiring (which interrupt line, GPIO bit and I2C address serves what).
//
// Context: constants only; included by the drivers in src/board and by the
// firmware code that reads a board line (power button, power latch,
// peripheral controller reset).
// Limits: only what the firmware uses is listed; all registers are accessed
// as 32-bit words through plat::reg_read32 / plat::reg_write32.
#pragma once

#include <cstdint>

#include "board/BoardOptions.h"

namespace board_reg {

// ---------------------------------------------------- interrupt vectors ---
// S3C2410 interrupt controller source numbers (bit positions in SRCPND).
constexpr uint32_t kVectorEint0 = 0;    // DSP host interrupt (HINT)
constexpr uint32_t kVectorEint2 = 2;    // temperature sensor O.S. output
constexpr uint32_t kVectorEint4_7 = 4;  // EINT4..7 group (power button on EINT7)
constexpr uint32_t kVectorIic = 27;     // INT_IIC

// ------------------------------------------------ interrupt controller ----
constexpr uint32_t SRCPND = 0x4A000000;  // source pending, write 1 to clear

// ----------------------------------------------- external interrupts ------
constexpr uint32_t EXTINT0 = 0x56000088;   // trigger mode of EINT0..7, 4 bits each
constexpr uint32_t EINTMASK = 0x560000A4;  // 1 = EINT4..23 sub-source masked
constexpr uint32_t EINTPEND = 0x560000A8;  // sub-source pending, write 1 to clear

// EXTINTn field codes (3 bits, in the low bits of each 4-bit field).
constexpr uint32_t kExtintLowLevel = 0x0;   // 000
constexpr uint32_t kExtintRising = 0x4;     // 10x
constexpr uint32_t kExtintBothEdges = 0x6;  // 11x
constexpr uint32_t kExtintFieldMask = 0x7;
constexpr uint32_t extint_shift(uint32_t eint) { return eint * 4; }

constexpr uint32_t kEintPowerButton = 7;  // EINT7, sub-source of vector 4

// ----------------------------------------------------------- I/O ports ----
constexpr uint32_t GPBCON = 0x56000010;
constexpr uint32_t GPBDAT = 0x56000014;
constexpr uint32_t GPEDAT = 0x56000044;
constexpr uint32_t GPFDAT = 0x56000054;
constexpr uint32_t GPGDAT = 0x56000064;

constexpr uint32_t kGpbPeripheralReset = 1u << 7;  // GPB7: peripheral controller reset
constexpr uint32_t kGpbconGpb7Shift = 14;          // GPBCON[15:14]: 00 input, 01 output
constexpr uint32_t kGpbconGpb7Mask = 3u << kGpbconGpb7Shift;
constexpr uint32_t kGpeDspReset = 1u << 2;     // GPE2: DSP reset, 0 = asserted
constexpr uint32_t kGpeBusControl3 = 1u << 3;  // GPE3: bus control shared by HPI and NAND
constexpr uint32_t kGpeBusControl4 = 1u << 4;  // GPE4: bus control shared by HPI and NAND
constexpr uint32_t kGpeI2cBranch = 1u << 8;    // GPE8: I2C branch select, 1 = peripheral branch
constexpr uint32_t kGpfPowerButton = 1u << 7;  // GPF7: power button, 0 = pressed
constexpr uint32_t kGpgPowerLatch = 1u << 0;   // GPG0: power latch, clear = power off

// ------------------------------------------------------ watchdog timer ----
constexpr uint32_t WTCON = 0x53000000;
constexpr uint32_t WTDAT = 0x53000004;
constexpr uint32_t WTCNT = 0x53000008;

// WTCON: prescaler 255 [15:8], timer enable [5], clock select 128 [4:3] = 11,
// interrupt disabled [2] = 0, reset enable [0] = 1.
constexpr uint32_t kWtconRunning = 0xFF39;
// Count loaded at every keep-alive (NV_BOARD_WATCHDOG_COUNT, BoardOptions.h:
// 60000 = 0xEA60 watchdog clocks by default).
constexpr uint32_t kWatchdogCount = NV_BOARD_WATCHDOG_COUNT;

// ---------------------------------------------------------------- ADC -----
constexpr uint32_t ADCCON = 0x58000000;
constexpr uint32_t ADCTSC = 0x58000004;
constexpr uint32_t ADCDAT0 = 0x5800000C;

constexpr uint32_t kAdcconEcflg = 1u << 15;   // end of conversion (read only)
constexpr uint32_t kAdcconPrscen = 1u << 14;  // prescaler enable
constexpr uint32_t kAdcconPrscvlShift = 6;    // prescaler value [13:6]
constexpr uint32_t kAdcconPrscvlMask = 0xFFu << kAdcconPrscvlShift;
constexpr uint32_t kAdcconSelMuxShift = 3;  // input select [5:3]
constexpr uint32_t kAdcconSelMuxMask = 7u << kAdcconSelMuxShift;
constexpr uint32_t kAdcconStdbm = 1u << 2;        // standby mode
constexpr uint32_t kAdcconReadStart = 1u << 1;    // start by read
constexpr uint32_t kAdcconEnableStart = 1u << 0;  // start a conversion
constexpr uint32_t kAdctscModeMask = 7u;          // XY_PST [1:0] and AUTO_PST [2]
constexpr uint32_t kAdcdatDataMask = 0x3FF;       // 10-bit result

// -------------------------------------------------------- IIC-bus ---------
constexpr uint32_t IICCON = 0x54000000;
constexpr uint32_t IICSTAT = 0x54000004;
constexpr uint32_t IICADD = 0x54000008;
constexpr uint32_t IICDS = 0x5400000C;

constexpr uint32_t kIicconAckEnable = 1u << 7;
constexpr uint32_t kIicconTxClkPclk512 = 1u << 6;  // 0: PCLK/16, 1: PCLK/512
constexpr uint32_t kIicconIntEnable = 1u << 5;
constexpr uint32_t kIicconIntPending = 1u << 4;  // write 0 to resume the bus
constexpr uint32_t kIicconPrescalerMask = 0xFu;  // Tx clock = IICCLK / (value + 1)

constexpr uint32_t kIicstatModeMask = 3u << 6;
constexpr uint32_t kIicstatMasterRx = 2u << 6;
constexpr uint32_t kIicstatMasterTx = 3u << 6;
constexpr uint32_t kIicstatBusyStart = 1u << 5;  // read: busy; write: 1 START, 0 STOP
constexpr uint32_t kIicstatTxRxEnable = 1u << 4;
constexpr uint32_t kIicstatLastBitNack = 1u << 0;  // last received bit: 1 = no ACK

// -------------------------------------------- DSP host-port interface -----
constexpr uint32_t kHpiBase = 0x08000000;  // the host-port window
constexpr uint32_t kHpiHpicOffset = 0;     // write: HPIC
constexpr uint32_t kHpiHpiaOffset = 4;     // write: HPIA
constexpr uint32_t kHpiHpidIncWriteOffset = 8;
constexpr uint32_t kHpiHpidWriteOffset = 12;
constexpr uint32_t kHpiDummyReadOffset = 20;
constexpr uint32_t kHpiHpidIncReadOffset = 24;
constexpr uint32_t kHpiHpidReadOffset = 28;

// HPIC values, written to both 16-bit halves.
constexpr uint32_t kHpicHwob = 0x00010001;          // first half-word least significant
constexpr uint32_t kHpicInterruptDsp = 0x00030003;  // HWOB | DSPINT
constexpr uint32_t kHpicClearHint = 0x00050005;     // HWOB | HINT (write 1 clears)

// DSP EMIF registers (DSP addresses).
constexpr uint32_t kDspGblctl = 0x01800000;
constexpr uint32_t kDspCectl1 = 0x01800004;
constexpr uint32_t kDspCectl0 = 0x01800008;
constexpr uint32_t kDspCectl2 = 0x01800010;
constexpr uint32_t kDspCectl3 = 0x01800014;
constexpr uint32_t kDspSdctl = 0x01800018;
constexpr uint32_t kDspSdtim = 0x0180001C;
constexpr uint32_t kDspSdext = 0x01800020;

// ------------------------------------------------- I2C devices (7-bit) ----
constexpr uint8_t kI2cAddressEeprom = 0x54;
constexpr uint8_t kI2cAddressTemperatureSensor = 0x48;

}  // namespace board_reg
