// sim/SimOptions.h - the tunables of the simulated board: its control
// socket, the timings of its device models and the defaults of the
// simulated DSP program, each with its default and why it was chosen.
//
// Every knob is a macro that keeps its default unless the build defines it
// first, so a test configuration overrides a knob for a whole build (the
// top-level NV_OPTIONS list), never for one source file. The models name
// each knob under their own public names (ControlSocket::kMaxLine,
// DspTiming's members, ...); tests change the run-time ones (timings, write
// cycle, conversion reads) through the control API instead.
//
// What the hardware or a protocol fixes (register maps, reset values, the
// LM75's fault queues, the DSP message protocol's lengths and list bounds,
// the control lines' number ranges) is no knob and stays with its model.
//
// Context: constants only; included by the models' headers.
// Limits: the checks at the end refuse a build whose overrides break an
// assumption of the code.
#pragma once

// -------------------------------------------------------- control socket --

// Longest command line in bytes; a longer one is answered "error line too
// long". Commands are a few short words; a file path for "eeprom load" is
// the only long part.
#ifndef NV_SIM_CONTROL_MAX_LINE
#define NV_SIM_CONTROL_MAX_LINE 256
#endif

// Connections served at once (more are closed at once): a test and a few
// helper scripts.
#ifndef NV_SIM_CONTROL_MAX_CLIENTS
#define NV_SIM_CONTROL_MAX_CLIENTS 8
#endif

// Reply bytes kept for a client that does not read; beyond them its further
// commands wait in the socket. Far above any reply burst of a script.
#ifndef NV_SIM_CONTROL_REPLY_BACKLOG
#define NV_SIM_CONTROL_REPLY_BACKLOG (64 * 1024)
#endif

// Bytes taken from a client's socket at a time (a stack buffer).
#ifndef NV_SIM_CONTROL_RECEIVE_BYTES
#define NV_SIM_CONTROL_RECEIVE_BYTES 4096
#endif

// Default idle time-out of a client in milliseconds at the nominal tick: a
// client that completes no line and reads no reply for this long is closed,
// so that silent clients cannot hold the slots. One minute.
#ifndef NV_SIM_CONTROL_IDLE_MS
#define NV_SIM_CONTROL_IDLE_MS 60000
#endif

// ------------------------------------------------------- device models ----

// Events the IIC controller's bus trace keeps (the oldest are dropped).
#ifndef NV_SIM_IIC_TRACE_LIMIT
#define NV_SIM_IIC_TRACE_LIMIT 65536
#endif

// The serial EEPROM's internal write cycle in kernel ticks: 5-10 ms on the
// part fits in one 10 ms tick.
#ifndef NV_SIM_EEPROM_WRITE_CYCLE_TICKS
#define NV_SIM_EEPROM_WRITE_CYCLE_TICKS 1
#endif

// Reads of ADCCON that one A/D conversion lasts: a conversion takes a few
// microseconds, far below a tick; two reads make a driver poll the end of
// conversion before it takes the result.
#ifndef NV_SIM_ADC_CONVERSION_READS
#define NV_SIM_ADC_CONVERSION_READS 2
#endif

// Kernel ticks after which a running A/D conversion has ended whatever the
// polls (the converter does not wait for a driver thread the host did not
// schedule). Two ticks are far beyond the part's microseconds; the driver's
// own wait must be at least as long.
#ifndef NV_SIM_ADC_CONVERSION_TICKS_AT_MOST
#define NV_SIM_ADC_CONVERSION_TICKS_AT_MOST 2
#endif

// -------------------------------------------- simulated DSP program ------

// Timings in kernel ticks (defaults of DspTiming; the control API sets
// others at run time). Short enough for quick tests, long enough that the
// firmware sees a search and a measurement in progress.
#ifndef NV_SIM_DSP_BOOT_TICKS
#define NV_SIM_DSP_BOOT_TICKS 5  // from DSPINT to SYSTEM_READY
#endif
#ifndef NV_SIM_DSP_HEARTBEAT_TICKS
#define NV_SIM_DSP_HEARTBEAT_TICKS 1  // between heartbeat advances
#endif
#ifndef NV_SIM_DSP_SEARCH_TICKS
#define NV_SIM_DSP_SEARCH_TICKS 30  // one search (300 ms at the nominal tick)
#endif
#ifndef NV_SIM_DSP_MEASUREMENT_TICKS
#define NV_SIM_DSP_MEASUREMENT_TICKS 5  // one measurement
#endif
#ifndef NV_SIM_DSP_LATE_REPLY_TICKS
// The late-reply fault's default delay: 1 s at the nominal tick, twice the
// 500 ms that the host waits for each reply, so the reply comes after the
// host has given up on it.
#define NV_SIM_DSP_LATE_REPLY_TICKS 100
#endif

// Requests waiting to be handled; more are dropped. The firmware has one
// request outstanding at a time, so 16 only matters to a runaway host.
#ifndef NV_SIM_DSP_MAX_QUEUED_REQUESTS
#define NV_SIM_DSP_MAX_QUEUED_REQUESTS 16
#endif

// Longest intermediate array (NMR signal, FFT, spectrum, fit) in 32-bit
// values. The four arrays lie one after the other in the DSP's SDRAM and
// must end below the message areas (checked where they are laid out).
#ifndef NV_SIM_DSP_MAX_ARRAY_POINTS
#define NV_SIM_DSP_MAX_ARRAY_POINTS 65536
#endif

// --------------------------------------------------------------- checks ---

static_assert(NV_SIM_CONTROL_MAX_LINE > 0 && NV_SIM_CONTROL_MAX_CLIENTS > 0,
              "NV_SIM_CONTROL_MAX_LINE, NV_SIM_CONTROL_MAX_CLIENTS");
static_assert(NV_SIM_CONTROL_REPLY_BACKLOG > 0 && NV_SIM_CONTROL_RECEIVE_BYTES > 0,
              "NV_SIM_CONTROL_REPLY_BACKLOG, NV_SIM_CONTROL_RECEIVE_BYTES");
static_assert(NV_SIM_IIC_TRACE_LIMIT > 0, "NV_SIM_IIC_TRACE_LIMIT");
static_assert(NV_SIM_ADC_CONVERSION_READS > 0, "NV_SIM_ADC_CONVERSION_READS: at least 1");
static_assert(NV_SIM_ADC_CONVERSION_TICKS_AT_MOST > 0, "NV_SIM_ADC_CONVERSION_TICKS_AT_MOST");
static_assert(NV_SIM_DSP_MAX_QUEUED_REQUESTS > 0, "NV_SIM_DSP_MAX_QUEUED_REQUESTS");
static_assert(NV_SIM_DSP_MAX_ARRAY_POINTS > 0, "NV_SIM_DSP_MAX_ARRAY_POINTS");
