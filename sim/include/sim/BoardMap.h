// sim/BoardMap.h - where the simulated board's devices sit: SoC register
// windows, interrupt sources, the board's GPIO lines and I2C addresses, the
// DSP's memory map, and the clocks the models count with.
//
// Sources: the Samsung S3C2410 user's manual (special function register
// map, interrupt source numbering, GPIO port functions), the TMS320C671x
// data sheets (memory map, EMIF registers) and the NV3318 board's wiring.
//
// Context: constants only; no thread concerns.
#pragma once

#include <cstdint>

namespace sim::map {

// ------------------------------------------------ SoC register windows ----

constexpr uint32_t kInterruptControllerBase = 0x4A000000u;  // SRCPND ... INTSUBMSK
constexpr uint32_t kWatchdogBase = 0x53000000u;             // WTCON, WTDAT, WTCNT
constexpr uint32_t kIicBase = 0x54000000u;                  // IICCON, IICSTAT, IICADD, IICDS
constexpr uint32_t kGpioBase = 0x56000000u;                 // GPACON ... GSTATUS4
constexpr uint32_t kAdcBase = 0x58000000u;                  // ADCCON ... ADCDAT1
constexpr uint32_t kHostPortBase = 0x08000000u;             // the DSP host port (nGCS1)
constexpr uint32_t kUsbDeviceBase = 0x52000140u;            // FUNC_ADDR_REG ... EP4_FIFO_REG

// PCLK of the board (the IIC, ADC and watchdog clocks derive from it).
constexpr uint32_t kPclkHz = 50000000u;

// ------------------------------------------- S3C2410 interrupt sources ----

constexpr uint32_t kIntEint0 = 0;
constexpr uint32_t kIntEint1 = 1;
constexpr uint32_t kIntEint2 = 2;
constexpr uint32_t kIntEint3 = 3;
constexpr uint32_t kIntEint4To7 = 4;
constexpr uint32_t kIntEint8To23 = 5;
constexpr uint32_t kIntWdt = 9;
constexpr uint32_t kIntUart2 = 15;
constexpr uint32_t kIntUart1 = 23;
constexpr uint32_t kIntUsbDevice = 25;
constexpr uint32_t kIntIic = 27;
constexpr uint32_t kIntUart0 = 28;
constexpr uint32_t kIntAdc = 31;
constexpr uint32_t kSourceCount = 32;

// SUBSRCPND / INTSUBMSK bits.
constexpr uint32_t kSubIntTc = 9;    // touch screen
constexpr uint32_t kSubIntAdc = 10;  // end of conversion

// ---------------------------------------------------------- GPIO ports ----

enum Port : uint32_t { kPortA, kPortB, kPortC, kPortD, kPortE, kPortF, kPortG, kPortH, kPortCount };

// ------------------------------------------------- the board's wiring -----

// Port E: DSP reset (0 = held in reset), the two bus-control lines that the
// host port shares with the NAND flash, and the I2C branch select.
constexpr uint32_t kLineDspReset = 2;     // GPE2
constexpr uint32_t kLineBusControlA = 3;  // GPE3
constexpr uint32_t kLineBusControlB = 4;  // GPE4
constexpr uint32_t kLineIicBranch = 8;    // GPE8: 0 on-board devices, 1 peripheral slots
constexpr uint32_t kLineUsbPullup = 9;    // GPE9: the USB D+ pull-up, 1 = attached
constexpr uint32_t kLineIicScl = 14;      // GPE14 (IICSCL function)
constexpr uint32_t kLineIicSda = 15;      // GPE15 (IICSDA function)
// Port F: external interrupt pins.
constexpr uint32_t kLineDspHostInterrupt = 0;  // GPF0 = EINT0, the DSP's /HINT
constexpr uint32_t kLineTemperatureAlarm = 2;  // GPF2 = EINT2, the sensor's O.S.
constexpr uint32_t kLinePowerButton = 7;       // GPF7 = EINT7, 0 while pressed
// Port G: the power latch (clearing it switches the power off).
constexpr uint32_t kLinePowerLatch = 0;  // GPG0

// I2C addresses (7-bit) on branch 0.
constexpr uint8_t kEepromAddress = 0x54;
constexpr uint8_t kTemperatureSensorAddress = 0x48;

// ------------------------------------------------------ the DSP's map -----

constexpr uint32_t kDspInternalRamBase = 0x00000000u;
constexpr uint32_t kDspInternalRamBytes = 256u * 1024u;  // L2 SRAM
constexpr uint32_t kDspEmifBase = 0x01800000u;           // GBLCTL ... SDEXT
constexpr uint32_t kDspCe0Base = 0x80000000u;
constexpr uint32_t kDspCe1Base = 0x90000000u;
constexpr uint32_t kDspCe2Base = 0xA0000000u;
constexpr uint32_t kDspCe3Base = 0xB0000000u;
constexpr uint32_t kDspCeSpaceBytes = 0x10000000u;
constexpr uint32_t kDspSdramBytes = 16u * 1024u * 1024u;  // on CE1
constexpr uint32_t kDspCe0RamBytes = 1024u * 1024u;       // 32-bit asynchronous RAM on CE0

}  // namespace sim::map
