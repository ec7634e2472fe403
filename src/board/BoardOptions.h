// BoardOptions.h - the tunables of the board drivers (waits, settling
// delays, attempts, buffer sizes, interrupt priorities, the watchdog's
// period), each with its default and why it was chosen.
//
// Every knob is a macro that keeps its default unless the build defines it
// first, so a test configuration overrides a knob for a whole build (the
// top-level NV_OPTIONS list), never for one source file. The drivers' headers
// name the knobs callers see under their public names (kIicWaitTicks,
// kPipeBufferBytes, ...).
//
// What the hardware fixes (register addresses and bits, bus addresses, the
// clock bases of a 50 MHz PCLK, the devices' register lengths, the device
// names and configuration keys) is no knob and stays in board_registers.h
// and the drivers.
//
// Context: constants only.
// Limits: the checks at the end refuse a build whose overrides break an
// assumption of the code.
#pragma once

// ------------------------------------------------------------------ IIC ---

// Longest wait for the IIC controller, in kernel ticks: for the end of an
// address or data byte, and for the bus to go idle after a STOP or during a
// bus recovery. A byte takes 90 µs at 100 kHz; 2 ticks (10 to 20 ms, as a
// wait starts anywhere in a tick) leave a wide margin.
#ifndef NV_BOARD_IIC_WAIT_TICKS
#define NV_BOARD_IIC_WAIT_TICKS 2
#endif

// Reads of IICADD made as a settling delay after every write of IICDS, so
// that the data register has taken the byte before the bus is resumed.
#ifndef NV_BOARD_IIC_SETTLING_READS
#define NV_BOARD_IIC_SETTLING_READS 10
#endif

// Busy wait after a START in microseconds when the fast clock source
// (PCLK/16) is in use, before the controller is looked at.
#ifndef NV_BOARD_IIC_FAST_START_DELAY_US
#define NV_BOARD_IIC_FAST_START_DELAY_US 200
#endif

// Kernel priority of the IIC controller's interrupt object (vector 27).
#ifndef NV_BOARD_IIC_INTERRUPT_PRIORITY
#define NV_BOARD_IIC_INTERRUPT_PRIORITY 1
#endif

// ------------------------------------------------------- event devices ----

// Kernel priority of the event devices' interrupt objects (vectors 0 to 5).
#ifndef NV_BOARD_EVENT_INTERRUPT_PRIORITY
#define NV_BOARD_EVENT_INTERRUPT_PRIORITY 1
#endif

// Devices an event vector's ISR queues for its DSR; a full ring drops the
// entry (the device's count still rises). One device per vector on this
// board, so 16 only matters when the DSR lags far behind.
#ifndef NV_BOARD_EVENT_RING_SIZE
#define NV_BOARD_EVENT_RING_SIZE 16
#endif

// ------------------------------------------------------------------ ADC ---

// Longest wait for the end of an A/D conversion in kernel ticks (EIO
// beyond). A conversion takes microseconds; a converter that never ends one
// must not hang the caller.
#ifndef NV_BOARD_ADC_CONVERSION_TICKS
#define NV_BOARD_ADC_CONVERSION_TICKS 2
#endif

// ---------------------------------------------------------------- pipes ---

// Bytes each acquisition pipe holds: a write blocks while the pipe is full,
// and a record the pipe has room for goes in whole, so the largest record
// must fit.
#ifndef NV_BOARD_PIPE_BUFFER_BYTES
#define NV_BOARD_PIPE_BUFFER_BYTES 256
#endif

// --------------------------------------------------------------- EEPROM ---

// Attempts at reading the identity record before the read fails with EIO
// (each attempt polls the acknowledge for NV_BOARD_EEPROM_ACK_POLL_TICKS).
#ifndef NV_BOARD_EEPROM_READ_ATTEMPTS
#define NV_BOARD_EEPROM_READ_ATTEMPTS 4
#endif

// How long, in kernel ticks, the offset byte is offered before the EEPROM is
// taken as absent: a write cycle makes it refuse its address for up to
// 10 ms, so 7 ticks (70 ms) are a wide margin.
#ifndef NV_BOARD_EEPROM_ACK_POLL_TICKS
#define NV_BOARD_EEPROM_ACK_POLL_TICKS 7
#endif

// --------------------------------------------------- temperature sensor ---

// Attempts at one register transaction of the temperature sensor before it
// fails with EIO.
#ifndef NV_BOARD_TEMP_SENSOR_ATTEMPTS
#define NV_BOARD_TEMP_SENSOR_ATTEMPTS 5
#endif

// ------------------------------------------------------------ DSP reset ---

// Length in microseconds of the DSP's reset pulse, and of the wait after
// it before the host port is used (busy waits).
#ifndef NV_BOARD_DSP_RESET_PULSE_US
#define NV_BOARD_DSP_RESET_PULSE_US 1000
#endif

// ------------------------------------------------------------- watchdog ---

// Watchdog count loaded at every keep-alive, in watchdog clocks (PCLK / 256
// / 128, about 1526 Hz): 60000 clocks are about 39 s without a keep-alive
// before the watchdog resets the board. At most 65535 (a 16-bit counter).
#ifndef NV_BOARD_WATCHDOG_COUNT
#define NV_BOARD_WATCHDOG_COUNT 60000
#endif

// --------------------------------------------------------------- checks ---

static_assert(NV_BOARD_IIC_WAIT_TICKS > 0, "NV_BOARD_IIC_WAIT_TICKS");
static_assert(NV_BOARD_EVENT_RING_SIZE > 0, "NV_BOARD_EVENT_RING_SIZE");
static_assert(NV_BOARD_ADC_CONVERSION_TICKS > 0, "NV_BOARD_ADC_CONVERSION_TICKS");
static_assert(NV_BOARD_PIPE_BUFFER_BYTES > 0, "NV_BOARD_PIPE_BUFFER_BYTES");
static_assert(NV_BOARD_EEPROM_READ_ATTEMPTS > 0 && NV_BOARD_EEPROM_ACK_POLL_TICKS > 0,
              "NV_BOARD_EEPROM_READ_ATTEMPTS, NV_BOARD_EEPROM_ACK_POLL_TICKS");
static_assert(NV_BOARD_TEMP_SENSOR_ATTEMPTS > 0, "NV_BOARD_TEMP_SENSOR_ATTEMPTS");
static_assert(NV_BOARD_WATCHDOG_COUNT > 0 && NV_BOARD_WATCHDOG_COUNT <= 0xFFFF,
              "NV_BOARD_WATCHDOG_COUNT: a 16-bit count");
