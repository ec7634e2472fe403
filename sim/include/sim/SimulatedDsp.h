// sim/SimulatedDsp.h - the simulated DSP program: what the board's DSP does
// once the host has loaded our program file into it, and the knobs and
// observations that tests and the control socket use.
//
// Behaviour (the DSP message protocol, DSP side; sim/README.md lists the
// simulation's own choices):
//   * Out of reset the DSP waits for DSPINT (HPI boot). Then, DspTiming::boot
//     ticks later, it checks the loaded image through its manifest
//     (sim/DspImageManifest.h): the manifest's own CRC and the CRC-32 of
//     every section it lists, read from the DSP's memory. A bad image leaves
//     the DSP halted and silent until the next reset; a good one starts the
//     program, which writes SYSTEM_READY (0x10001, 40 bytes, program and
//     CPLD versions at bytes 24-36) and raises HINT.
//   * While running it advances the heartbeat (status block word 0) every
//     DspTiming::heartbeat ticks and keeps the search progress (word 1) and
//     the status word (word 2) current. The heartbeat is counted from the
//     clock when the host reads the status block, so the program's thread
//     does not wake for it: an idle DSP sleeps until a request, a reset or
//     one of its own timers (search, measurement, a late reply).
//   * Each DSPINT takes one request: the ID word at 0xFFE0 and the whole
//     request from 0x90FF0000 are read at once (the reply area, 32 KiB
//     further, overlaps a long request). Every request is checked (the ID
//     word equals header word 0, the ID is known, the length equals the
//     fixed length plus the variable part, the XOR of its words is 0) and
//     answered with exactly one reply: the reply at 0x90FF8000, then its ID
//     at 0xFFE4, then HINT. Reply word 1 echoes the request's sequence
//     number, word 3 is the status word (bit 31 set when the request failed
//     its checks or could not be carried out), word 4 balances the XOR.
//   * The physics (sim/NmrPhysics.h): searches, measurements with trigger
//     sources, intermediate arrays in external memory at kSignalArrays.
//
// Time: every delay is counted in kernel ticks (platform/kernel.h), so a
// test that shortens the tick speeds the DSP up with it.
//
// Threads and locks: the program runs in a plain thread of its own (not a
// kernel thread: it is hardware, not firmware). It takes the board's lock,
// then its own lock, for each step; the DspProgram notifications come with
// the board's lock held and take its own lock. The control API takes its
// own lock only (flip_host_writes the board's lock only), so any thread may
// call it, holding the board's lock or not: the order is always board, then
// program. stop() (and the destructor) ends the thread; the board calls it
// before it tears anything down.
//
// The thread counts itself in the kernel's manual-tick steps
// (plat::CountedInSteps) before the constructor returns, so a step waits
// for the program's answer as for a kernel thread's work: it sleeps only
// in its semaphore, and neither lock is ever held across a kernel wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel.h"
#include "sim/DspMemory.h"
#include "sim/DspProgram.h"
#include "sim/HostPortInterface.h"
#include "sim/NmrPhysics.h"
#include "sim/SimOptions.h"

namespace sim {

enum class DspState : uint8_t {
  kHeld,      // reset asserted
  kBootWait,  // out of reset, waiting for DSPINT
  kBooting,   // DSPINT seen; the image is checked after DspTiming::boot
  kRunning,   // SYSTEM_READY written; requests are answered
  kHalted,    // the image failed its check: silent until the next reset
};
const char* to_string(DspState state);

enum class DspFault : uint8_t {
  kSilence,          // the request is dropped: no reply, no HINT
  kLateReply,        // the reply lands `value` ticks late (0: DspTiming::late_reply)
  kWrongReplyId,     // ID word and header word 0 carry `value` (0: the right ID + 0x10)
  kBadChecksum,      // the reply's XOR comes out 1
  kErrorFlag,        // bit 31 of the reply's status word is set (XOR balanced)
  kOversizedLength,  // the length field states `value` bytes (0: 0x40004); XOR of what is written
                     // balanced
  kRecordsBeyondLength,  // RETURN_PW_MEASUREMENT: the record count says `value` (0: 1) more than
                         // the length holds
};
const char* to_string(DspFault fault);

constexpr uint32_t kAlways = 0xFFFFFFFFu;

struct DspFaultSetting {
  DspFault kind = DspFault::kSilence;
  uint32_t count = 1;       // replies it changes; kAlways: until cleared
  uint32_t message_id = 0;  // request or reply ID it applies to; 0 any (0x10001: SYSTEM_READY)
  uint32_t value = 0;       // see DspFault
};

// Kernel ticks (defaults in sim/SimOptions.h).
struct DspTiming {
  plat::tick_t boot = NV_SIM_DSP_BOOT_TICKS;                // from DSPINT to SYSTEM_READY
  plat::tick_t heartbeat = NV_SIM_DSP_HEARTBEAT_TICKS;      // between heartbeat advances
  plat::tick_t search = NV_SIM_DSP_SEARCH_TICKS;            // one search
  plat::tick_t measurement = NV_SIM_DSP_MEASUREMENT_TICKS;  // one measurement
  plat::tick_t late_reply = NV_SIM_DSP_LATE_REPLY_TICKS;    // the late-reply knob's default delay
};

struct DspVersions {
  uint16_t program_major = 2;
  uint16_t program_minor = 8;
  uint16_t cpld_major = 1;
  uint16_t cpld_minor = 9;
};

// What the last PW_PROBE_CONNECT described.
struct DspProbeInfo {
  bool connected = false;
  uint32_t device_kind = 0;
  double gyro_ratio = 0;
  float min_freq = 0;
  float max_freq = 0;
  std::vector<uint16_t> channels;  // channel numbers of the channel entries
  uint32_t records = 0;
  uint32_t curve_values = 0;  // 16-bit curve values over all records
};

// What the last TRIGGER_OUT asked for.
struct DspTriggerOut {
  double level_hz = 0;
  bool state = false;
  uint32_t slope = 0;
  uint32_t shape = 0;
  uint32_t polarity = 0;
  float delay = 0;
  float width = 0;
  uint32_t output = 0;
};

// One request as the program took it, with the values that an
// acquisition's trace is checked by (0 where the request carries none).
struct DspTraceEntry {
  uint32_t request_id = 0;
  // INITIATE_SEARCH: the low and high bound (Hz); INITIATE_MEASUREMENT: the
  // frequency (Hz); GET_PW_MEASUREMENT: the factor and the offset.
  double value[2] = {0, 0};
  uint32_t kind = 0;  // INITIATE_SEARCH: the search kind
};

class SimulatedDsp : public DspProgram {
 public:
  // Where the intermediate arrays of RETURN_SIGNAL live (CE1 SDRAM).
  static constexpr uint32_t kSignalArrays = 0x90800000u;
  static constexpr size_t kMaxQueuedRequests = NV_SIM_DSP_MAX_QUEUED_REQUESTS;

  SimulatedDsp(std::recursive_mutex& boardLock, DspMemory& memory, HostPortInterface& hostPort);
  ~SimulatedDsp() override;
  SimulatedDsp(const SimulatedDsp&) = delete;
  SimulatedDsp& operator=(const SimulatedDsp&) = delete;

  // End the program's thread (idempotent). Not with the board's lock held.
  void stop();

  // ------------------------------------------ DspProgram (board lock held) --
  void on_reset(bool asserted) override;
  void on_host_interrupt() override;
  void on_host_read(uint32_t address) override;

  // ------------------------------------------------------- control API --
  void set_physics(const DspPhysics& physics);
  DspPhysics physics() const;
  void set_field(double tesla);
  void set_gyro_ratio(double hz_per_tesla);
  void set_noise(double hz);
  void set_timing(const DspTiming& timing);
  DspTiming timing() const;
  // The condition bits (of kConditionMask) reported while the reference
  // clock is external, or internal; EXTERNAL_REFERENCE selects which.
  void set_conditions(bool external_reference, uint32_t bits);
  // Versions reported in SYSTEM_READY instead of the image's program
  // version and the board's CPLD 1.9; reset_versions() goes back.
  void set_versions(const DspVersions& versions);
  void reset_versions();
  // A pulse on the external trigger input.
  void external_trigger();
  void inject(const DspFaultSetting& fault);
  void clear_faults();
  void freeze_heartbeat(bool frozen);
  // The host port's read-back knob (HostPortInterface::flip_host_writes).
  void flip_host_writes(uint32_t address, uint32_t mask, uint32_t count);

  // ------------------------------------------------------- observation --
  DspState state() const;
  uint64_t requests_taken() const;   // requests checked and handled (or dropped by silence)
  uint64_t replies_written() const;  // replies placed, SYSTEM_READY included
  uint32_t last_request_id() const;
  plat::tick_t last_request_tick() const;
  plat::tick_t last_reply_tick() const;
  plat::tick_t activity_tick() const;  // the tick of the thread's latest step
  // Runs one step of the program in the caller's thread at the current tick,
  // as its thread would (timers due, requests, status block), and returns
  // that tick: a test's proof that nothing was left due up to it. Takes the
  // board's lock, then its own.
  plat::tick_t step_now();
  bool reference_external() const;
  DspProbeInfo probe() const;
  DspTriggerOut trigger_out() const;
  uint64_t external_triggers_missed() const;  // pulses that came while nothing waited
  // The requests taken since the last clear_trace(), the first
  // kMaxTraceEntries of them.
  static constexpr size_t kMaxTraceEntries = 512;
  std::vector<DspTraceEntry> trace() const;
  void clear_trace();

 private:
  struct Request;
  struct Reply;
  struct PendingReply {
    plat::tick_t due;
    uint32_t id;
    std::vector<uint32_t> words;
  };
  enum class Phase : uint8_t { kIdle, kWaitTrigger, kWaitExternal, kMeasuring, kDone };
  struct MeasureParms {
    uint32_t trigger_source = 0;  // 0 immediate, 1 timer/bus, 2 external
    bool matching_auto = true;
    float matching = 0;
    float tuning = 0;
    bool signal_averaging = false;
    uint32_t signal_count = 1;
    bool measurement_averaging = false;
    uint32_t measurement_count = 1;
  };
  // The intermediate results that RETURN_SIGNAL describes.
  struct SignalInfo {
    double if_hz;
    double rf_hz;
    float t2;
    float sample_rate;
    uint32_t address[4];  // NMR signal, FFT, spectrum, fit
    uint32_t count[4];
    float fft_resolution;
    float fft_noise_floor;
    float spectrum_resolution;
    float spectrum_centre;
    float fit_residue;
  };
  using Handler = void (SimulatedDsp::*)(const Request&, Reply&, plat::tick_t);
  struct HandlerRow {
    uint32_t request_id;
    Handler handler;
  };
  static const HandlerRow kHandlers[];

  void run();
  void step(plat::tick_t now);
  plat::tick_t next_wake(plat::tick_t now) const;
  void boot(plat::tick_t now);
  bool image_intact(uint32_t& version_word);
  void advance_timers(plat::tick_t now);
  void advance_heartbeat(plat::tick_t now);
  void catch_up_heartbeat();
  void take_request(Request& request, plat::tick_t now);
  bool request_length(const Request& request, uint32_t& bytes) const;
  void emit(Reply& reply, uint32_t request_id, plat::tick_t now);
  void place_reply(uint32_t id, std::span<const uint32_t> words, plat::tick_t now);
  std::optional<DspFaultSetting> take_fault(DspFault kind, uint32_t request_id, uint32_t reply_id);
  void write_status_block();
  uint32_t status_word() const;
  void cancel_work();
  void start_measurement(plat::tick_t now);
  void finish_measurement(plat::tick_t now);
  void arm_measurement(plat::tick_t now);
  uint32_t signal_averages() const;
  void hold_signal();

  void on_default_configuration(const Request&, Reply&, plat::tick_t);
  void on_probe_connect(const Request&, Reply&, plat::tick_t);
  void on_measure_parms(const Request&, Reply&, plat::tick_t);
  void on_initiate_search(const Request&, Reply&, plat::tick_t);
  void on_get_search_result(const Request&, Reply&, plat::tick_t);
  void on_initiate_measurement(const Request&, Reply&, plat::tick_t);
  void on_initiate_fixed_measurement(const Request&, Reply&, plat::tick_t);
  void on_trigger(const Request&, Reply&, plat::tick_t);
  void on_get_measurement(const Request&, Reply&, plat::tick_t);
  void on_abort(const Request&, Reply&, plat::tick_t);
  void on_request_signal(const Request&, Reply&, plat::tick_t);
  void on_release_signal(const Request&, Reply&, plat::tick_t);
  void on_external_reference(const Request&, Reply&, plat::tick_t);
  void on_trigger_out(const Request&, Reply&, plat::tick_t);
  void on_acknowledge(const Request&, Reply&, plat::tick_t);
  void on_arbitrary_sequence(const Request&, Reply&, plat::tick_t);

  std::recursive_mutex& m_boardLock;
  DspMemory& m_memory;
  HostPortInterface& m_hostPort;

  mutable std::mutex m_lock;  // everything below; taken after the board's lock
  DspState m_state = DspState::kBootWait;
  plat::tick_t m_bootDue = 0;
  std::deque<Request> m_requests;
  std::vector<PendingReply> m_pending;
  std::vector<DspFaultSetting> m_faults;
  DspTiming m_timing;
  NmrPhysics m_physics;
  std::optional<DspVersions> m_versionOverride;
  uint32_t m_imageVersion = 0;
  uint32_t m_conditionsExternal = 0;
  uint32_t m_conditionsInternal = 0;
  bool m_referenceExternal = false;
  bool m_heartbeatFrozen = false;
  uint32_t m_heartbeat = 0;
  plat::tick_t m_nextHeartbeat = 0;

  // Search.
  bool m_searching = false;
  plat::tick_t m_searchStart = 0;
  plat::tick_t m_searchEnd = 0;
  uint32_t m_searchKind = 0;
  double m_searchLow = 0;
  double m_searchHigh = 0;
  double m_searchStep = 0;
  double m_searchResult = 0;
  uint32_t m_progress = 0;

  // Measurement.
  MeasureParms m_parms;
  Phase m_phase = Phase::kIdle;
  bool m_initiated = false;
  bool m_fixed = false;
  double m_fixedHz = 0;
  double m_measureHz = 0;  // INITIATE_MEASUREMENT: the frequency the probe is set to
  bool m_fixedMatchingAuto = true;
  float m_fixedMatching = 0;
  float m_fixedTuning = 0;
  plat::tick_t m_measureEnd = 0;
  std::vector<double> m_results;  // measured frequency per channel (NaN: no resonance)
  uint64_t m_resultTime = 0;      // microseconds of board time
  // The frequency of the last measurement's signal (its first channel),
  // kept from the end of each measurement until a search or ABORT, also
  // while the next measurement waits or runs.
  std::optional<double> m_lastSignalHz;
  bool m_signalHeld = false;
  SignalInfo m_signal{};

  DspProbeInfo m_probe;
  DspTriggerOut m_triggerOut;
  std::vector<DspTraceEntry> m_trace;
  uint64_t m_requestsTaken = 0;
  uint64_t m_repliesWritten = 0;
  uint64_t m_triggersMissed = 0;
  uint32_t m_lastRequestId = 0;
  plat::tick_t m_lastRequestTick = 0;
  plat::tick_t m_lastReplyTick = 0;
  plat::tick_t m_activityTick = 0;

  std::atomic<bool> m_stopping{false};
  plat::Semaphore m_wake;
  std::thread m_thread;
};

}  // namespace sim
