// sim/src/SimulatedDsp.cpp - the simulated DSP program: boot check of the
// loaded image, the status block, the request checks, one handler per
// request of the DSP message protocol, the physics' timers and the fault
// knobs on the way out.
//
// Context: the program's own thread (run/step), the host's thread through
// the DspProgram notifications (board lock held), and the control API.
// Lock order: the board's lock, then m_lock.
//
// Depends on: platform/kernel.h (ticks, semaphore), DspMemory and
// HostPortInterface (under the board's lock), NmrPhysics.

#include "sim/SimulatedDsp.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "sim/DspImageManifest.h"
#include "sim/DspMessages.h"

namespace sim {
namespace msg = dspmsg;

namespace {

// Plays the DSP's side of the message protocol. Host notifications just change the state or queue
// a copy of a request; the program thread then calls step, which boots, advances the timers,
// answers the queue and rewrites the status block. Each answer passes through emit, where most
// fault knobs act, and place_reply, which signals the host. The state goes from held through
// boot-wait and booting to running, or to halted if the image check fails. m_lock guards the
// program's state, and code that also touches memory or the host port needs the board's lock,
// taken first.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Stands for "nothing scheduled". As the largest tick it loses every std::min in next_wake, and
// run answers it with a wait that has no timeout.
constexpr plat::tick_t kNever = std::numeric_limits<plat::tick_t>::max();
constexpr uint32_t kDefaultOversizedLength = 0x00040004u;  // one word past a 256 KiB buffer
constexpr uint32_t kWrongIdOffset = 0x10;                  // the next request's reply
constexpr uint32_t kMaxTableEntries = 128;                 // channels, records, curve values
constexpr uint32_t kMaxCount = 1000000;                    // averaging counts
// Microseconds of board time in one tick: the nominal tick.
constexpr uint64_t kMicrosecondsPerTick = plat::kDefaultTickMicroseconds;

// Adds three, then clears the two low bits: 61 becomes 64, and 64 stays 64.
uint32_t round_up4(uint32_t n) { return (n + 3u) & ~3u; }

// The four intermediate arrays, laid out one after the other, end below the
// message areas whatever their lengths.
static_assert(uint64_t{SimulatedDsp::kSignalArrays} + 16 * uint64_t{NmrPhysics::kMaxArrayPoints} <=
                  msg::kRequestArea,
              "NV_SIM_DSP_MAX_ARRAY_POINTS: the signal arrays would reach the message areas");

}  // namespace

const char* to_string(DspState state) {
  switch (state) {
    case DspState::kHeld:
      return "held";
    case DspState::kBootWait:
      return "boot-wait";
    case DspState::kBooting:
      return "booting";
    case DspState::kRunning:
      return "running";
    case DspState::kHalted:
      return "halted";
  }
  return "?";
}

const char* to_string(DspFault fault) {
  switch (fault) {
    case DspFault::kSilence:
      return "silence";
    case DspFault::kLateReply:
      return "late";
    case DspFault::kWrongReplyId:
      return "wrong-id";
    case DspFault::kBadChecksum:
      return "bad-xor";
    case DspFault::kErrorFlag:
      return "error-flag";
    case DspFault::kOversizedLength:
      return "oversized-length";
    case DspFault::kRecordsBeyondLength:
      return "records-beyond-length";
  }
  return "?";
}

// One request as the DSP took it at DSPINT.
struct SimulatedDsp::Request {
  // Comes from the separate request ID word, whereas words[0] is the ID inside the message.
  // take_request demands that the two agree.
  uint32_t id_word = 0;
  std::vector<uint32_t> words;  // the words its length covers (or its header only)
  bool whole = false;           // the stated length was usable and every word was read
  std::span<const uint32_t> m() const { return words; }
  size_t bytes() const { return words.size() * 4; }
};

// One reply being built.
struct SimulatedDsp::Reply {
  uint32_t id = 0;
  std::vector<uint32_t> words;
  bool error = false;  // sets bit 31 of the status word
  std::span<uint32_t> m() { return words; }
  // New words are zero, so a handler needs to write just the fields that carry something. Words
  // already present keep their values when the reply grows.
  void resize(uint32_t bytes) { words.resize(bytes / 4, 0); }
};

// take_request looks up the handler here once a request has passed its checks. A request known to
// find_request but absent from this table would be answered with a zeroed reply and no error, so a
// new message kind needs a row as well.
const SimulatedDsp::HandlerRow SimulatedDsp::kHandlers[] = {
    {msg::kPwDefaultConfiguration, &SimulatedDsp::on_default_configuration},
    {msg::kPwProbeConnect, &SimulatedDsp::on_probe_connect},
    {msg::kPwMeasureParms, &SimulatedDsp::on_measure_parms},
    {msg::kInitiateSearch, &SimulatedDsp::on_initiate_search},
    {msg::kGetSearchResult, &SimulatedDsp::on_get_search_result},
    {msg::kInitiateMeasurement, &SimulatedDsp::on_initiate_measurement},
    {msg::kInitiateFixedMeasurement, &SimulatedDsp::on_initiate_fixed_measurement},
    {msg::kTrigger, &SimulatedDsp::on_trigger},
    {msg::kGetPwMeasurement, &SimulatedDsp::on_get_measurement},
    {msg::kAbort, &SimulatedDsp::on_abort},
    {msg::kRequestSignal, &SimulatedDsp::on_request_signal},
    {msg::kReleaseSignal, &SimulatedDsp::on_release_signal},
    {msg::kExternalReference, &SimulatedDsp::on_external_reference},
    {msg::kTriggerOut, &SimulatedDsp::on_trigger_out},
    {msg::kQuit, &SimulatedDsp::on_acknowledge},
    {msg::kLlSetFrequency, &SimulatedDsp::on_acknowledge},
    {msg::kLlSetVoltages, &SimulatedDsp::on_acknowledge},
    {msg::kLlArbitraryPlsSequence, &SimulatedDsp::on_arbitrary_sequence},
};

SimulatedDsp::SimulatedDsp(std::recursive_mutex& boardLock, DspMemory& memory,
                           HostPortInterface& hostPort)
    : m_boardLock(boardLock), m_memory(memory), m_hostPort(hostPort) {
  // No step may run before the thread counts in them.
  plat::Semaphore counting;
  // The thread may enter run while the constructor is still in its body. The members that step
  // uses must therefore have their values from the initialisers, not from statements added below.
  m_thread = std::thread([this, &counting] {
    plat::CountedInSteps counted("simulated DSP");
    counting.post();
    run();
  });
  counting.wait();
}

SimulatedDsp::~SimulatedDsp() { stop(); }

// A second call returns at the joinable test, so the destructor may follow an explicit stop. The
// flag is set before the post, so the woken thread sees it. The caller must hold neither the
// board's lock nor m_lock, because the thread may need both before it can look at the flag, and
// the join would never return.
void SimulatedDsp::stop() {
  if (!m_thread.joinable()) return;
  m_stopping.store(true);
  m_wake.post();
  m_thread.join();
}

// ------------------------------------------------------------ the thread --

void SimulatedDsp::run() {
  while (!m_stopping.load()) {
    plat::tick_t wake = kNever;
    {
      std::lock_guard<std::recursive_mutex> board(m_boardLock);
      std::lock_guard<std::mutex> own(m_lock);
      const plat::tick_t now = plat::now_ticks();
      step(now);
      // The wake time is computed under the locks, but the wait happens after they are released,
      // so the host can carry on meanwhile. A post that arrives between the two is kept in the
      // semaphore's count and ends the wait at once.
      wake = next_wake(now);
    }
    if (m_stopping.load()) break;
    if (wake == kNever) {
      m_wake.wait();
    } else {
      m_wake.timed_wait(wake);
    }
  }
}

// One step of the program at tick `now`: boot, timers, late replies,
// requests, status block.
void SimulatedDsp::step(plat::tick_t now) {
  m_activityTick = now;
  // A successful boot sets the state to running, so the same step goes on to the timers and the
  // status block.
  if (m_state == DspState::kBooting && now >= m_bootDue) boot(now);
  if (m_state != DspState::kRunning) return;
  // Timers come before requests, so a measurement that has ended by this tick is already finished
  // when a queued request asks for its result.
  advance_timers(now);
  while (!m_requests.empty() && m_state == DspState::kRunning) {
    Request request = std::move(m_requests.front());
    m_requests.pop_front();
    take_request(request, now);
  }
  write_status_block();
}

// Picks the earliest deadline: a measurement ending at tick 150 and a late reply due at 140 give
// 140. Waiting for a trigger needs no deadline, because the request or call that brings the
// trigger posts m_wake itself.
plat::tick_t SimulatedDsp::next_wake(plat::tick_t now) const {
  if (m_state == DspState::kBooting) return m_bootDue;
  if (m_state != DspState::kRunning) return kNever;
  // The heartbeat needs no wake of its own: it is counted from the clock
  // whenever it is looked at (a host read of the status block, a step).
  plat::tick_t wake = kNever;
  // A search wakes the thread on every tick so that the progress in the status block keeps moving.
  if (m_searching) wake = std::min(wake, now + 1);
  if (m_phase == Phase::kMeasuring) wake = std::min(wake, m_measureEnd);
  for (const PendingReply& p : m_pending) wake = std::min(wake, p.due);
  if (!m_requests.empty()) wake = now;
  return wake;
}

// The program starts: check the image, then SYSTEM_READY.
void SimulatedDsp::boot(plat::tick_t now) {
  uint32_t version = 0;
  if (!image_intact(version)) {
    // A failed check sends no SYSTEM_READY and writes no status block. Host interrupts are ignored
    // in this state, and the way out is an asserted reset, which returns the program to held.
    m_state = DspState::kHalted;
    return;
  }
  m_state = DspState::kRunning;
  m_imageVersion = version;
  cancel_work();
  m_progress = 0;
  m_heartbeat = 0;
  // The first beat falls one full period after the boot. The minimum of one tick keeps the period
  // usable as a divisor.
  m_nextHeartbeat = now + std::max<plat::tick_t>(m_timing.heartbeat, 1);
  m_parms = MeasureParms{};
  m_probe = DspProbeInfo{};
  m_triggerOut = DspTriggerOut{};
  m_referenceExternal = false;
  m_searchResult = kNaN;
  // Written before SYSTEM_READY goes out, so a host that reacts to that message finds a status
  // block belonging to this boot.
  write_status_block();

  DspVersions v;
  if (m_versionOverride) {
    v = *m_versionOverride;
  } else {
    // The upper half of the version word is the major number and the lower half the minor:
    // 0x00010002 gives 1 and 2.
    v.program_major = static_cast<uint16_t>(m_imageVersion >> 16);
    v.program_minor = static_cast<uint16_t>(m_imageVersion);
  }
  Reply ready;
  ready.id = msg::kSystemReady;
  ready.resize(msg::kSystemReadyBytes);
  msg::put_u32(ready.m(), 24, v.program_major);
  msg::put_u32(ready.m(), 28, v.program_minor);
  msg::put_u32(ready.m(), 32, v.cpld_major);
  msg::put_u32(ready.m(), 36, v.cpld_minor);
  // Request ID 0 marks a message that answers no request, which is how emit recognises
  // SYSTEM_READY.
  emit(ready, 0, now);
}

// True when the manifest and every section it lists read back intact.
bool SimulatedDsp::image_intact(uint32_t& version_word) {
  namespace mf = manifest;
  const uint32_t base = mf::kManifestAddress;
  auto word = [&](uint32_t index) { return m_memory.read(base + 4 * index); };
  if (word(0) != mf::kManifestMagic || word(1) != mf::kManifestFormat) return false;
  // The entry count is bounded before it is used to find the manifest's checksum, so a damaged
  // count cannot send the loop below far through memory.
  const uint32_t entries = word(3);
  if (entries == 0 || entries > mf::kManifestMaxEntries) return false;
  const uint32_t crcIndex = mf::kHeaderWords + mf::kEntryWords * entries;
  mf::Crc32 own;
  // The manifest's own CRC covers every word ahead of it, and is compared before an entry's
  // address or size is used.
  for (uint32_t i = 0; i < crcIndex; ++i) own.add_word(word(i));
  if (own.value() != word(crcIndex)) return false;

  for (uint32_t e = 0; e < entries; ++e) {
    const uint32_t at = mf::kHeaderWords + mf::kEntryWords * e;
    const uint32_t address = word(at);
    const uint32_t size = word(at + 1);
    // Sections are read word by word, so address and size must be multiples of four. An empty
    // section or one outside the fitted memory fails the check before it is read.
    if (address % 4 != 0 || size % 4 != 0 || size == 0 || !DspMemory::fitted(address, size)) {
      return false;
    }
    mf::Crc32 crc;
    for (uint32_t offset = 0; offset < size; offset += 4)
      crc.add_word(m_memory.read(address + offset));
    if (crc.value() != word(at + 2)) return false;
  }
  // Assigned on success alone; on the failure paths the caller's value stays as it was.
  version_word = word(2);
  return true;
}

// The heartbeat counts the periods that have passed (unless frozen).
void SimulatedDsp::advance_heartbeat(plat::tick_t now) {
  const plat::tick_t period = std::max<plat::tick_t>(m_timing.heartbeat, 1);
  if (now >= m_nextHeartbeat) {
    // Counts all periods that have passed, however late the call. With the next beat due at 100, a
    // period of 10 and now at 125, (125 - 100) / 10 + 1 gives 3 beats, for 100, 110 and 120, and
    // the next is due at 130.
    const plat::tick_t periods = (now - m_nextHeartbeat) / period + 1;
    // The due time moves on even while frozen, so the counter does not jump by the missed beats
    // once it is released.
    if (!m_heartbeatFrozen) m_heartbeat += static_cast<uint32_t>(periods);
    m_nextHeartbeat += periods * period;
  }
}

// The heartbeat brought up to this moment before its period or its freeze
// changes (m_lock held).
void SimulatedDsp::catch_up_heartbeat() {
  if (m_state == DspState::kRunning) advance_heartbeat(plat::now_ticks());
}

// A read of the status block finds the heartbeat of this moment, not of the
// program thread's last step (which may lag on a loaded host).
void SimulatedDsp::on_host_read(uint32_t address) {
  // Reads outside the status block leave here without taking m_lock.
  if (address < msg::kStatusBlock || address >= msg::kStatusBlock + 4 * msg::kStatusBlockWords) {
    return;
  }
  std::lock_guard<std::mutex> own(m_lock);
  if (m_state != DspState::kRunning) return;
  advance_heartbeat(plat::now_ticks());
  write_status_block();
}

// Heartbeat, search progress, measurement end, late replies.
void SimulatedDsp::advance_timers(plat::tick_t now) {
  advance_heartbeat(now);

  if (m_searching) {
    if (now >= m_searchEnd) {
      m_searching = false;
      m_progress = 100;
      // Kind 2 tests a window around the low frequency alone, and gives NaN if the resonance lies
      // outside it. The other kinds scan from low to high by the requested step.
      if (m_searchKind == 2) {
        m_searchResult = m_physics.within_window(m_searchLow) ? m_physics.resonance_hz() : kNaN;
      } else {
        m_searchResult = m_physics.search_range(m_searchLow, m_searchHigh, m_searchStep);
      }
    } else {
      // This branch runs while now is still before the end, so the divisor is above zero and the
      // result stays below 100. Halfway through a search from tick 100 to 200, at 150, it gives
      // 50.
      m_progress =
          static_cast<uint32_t>((now - m_searchStart) * 100 / (m_searchEnd - m_searchStart));
    }
  }

  if (m_phase == Phase::kMeasuring && now >= m_measureEnd) finish_measurement(now);

  // The stable sort lets replies due on the same tick go out in the order they were queued.
  std::stable_sort(m_pending.begin(), m_pending.end(),
                   [](const PendingReply& a, const PendingReply& b) { return a.due < b.due; });
  while (!m_pending.empty() && m_pending.front().due <= now) {
    PendingReply p = std::move(m_pending.front());
    m_pending.erase(m_pending.begin());
    place_reply(p.id, p.words, now);
  }
}

// --------------------------------------------------------- one request ----

// Check one request and answer it.
void SimulatedDsp::take_request(Request& request, plat::tick_t now) {
  // Counting and tracing come before the checks and the silence knob, so rejected and dropped
  // requests are visible to the control API too.
  ++m_requestsTaken;
  m_lastRequestId = request.id_word;
  m_lastRequestTick = now;

  // A full trace keeps its oldest entries and ignores new ones until clear_trace makes room.
  if (m_trace.size() < kMaxTraceEntries) {
    DspTraceEntry entry;
    entry.request_id = request.id_word;
    const auto m = request.m();
    // The trace is filled before the length is checked, so these readers return zero for a field
    // that the request is too short to hold.
    const auto f64 = [&](size_t at) {
      return request.bytes() >= at + 8 ? msg::get_f64(m, at) : 0.0;
    };
    const auto f32 = [&](size_t at) {
      return request.bytes() >= at + 4 ? msg::get_f32(m, at) : 0.0f;
    };
    if (request.id_word == msg::kInitiateSearch) {
      entry.value[0] = f32(16);
      entry.value[1] = f32(20);
      entry.kind = request.bytes() >= 32 ? msg::get_u32(m, 28) : 0;
    } else if (request.id_word == msg::kInitiateMeasurement) {
      entry.value[0] = f64(16);
    } else if (request.id_word == msg::kGetPwMeasurement) {
      entry.value[0] = f64(16);
      entry.value[1] = f64(24);
    }
    m_trace.push_back(entry);
  }

  // The silence knob drops the request before anything is carried out.
  if (take_fault(DspFault::kSilence, request.id_word, request.id_word + msg::kReplyOffset)) return;

  const msg::MessageKind* kind = msg::find_request(request.id_word);
  Reply reply;
  reply.id = request.id_word + msg::kReplyOffset;
  reply.resize(kind != nullptr ? kind->reply_bytes : msg::kAckBytes);

  // The order of the checks matters: each one runs only if those before it passed. The stated
  // length in words[2] is compared once the fields that determine it are known to be present, and
  // the checksum last. A message including its checksum word must XOR to zero.
  bool ok = kind != nullptr && request.whole && request.words[0] == request.id_word;
  uint32_t expected = 0;
  ok = ok && request_length(request, expected) && expected == request.words[2];
  ok = ok && msg::xor_words(request.m()) == 0;
  if (ok) {
    for (const HandlerRow& row : kHandlers) {
      if (row.request_id == request.id_word) (this->*row.handler)(request, reply, now);
    }
  } else {
    // A rejected request still gets a reply of its usual size, with a zeroed body and the error
    // bit set. An unknown ID gets one of acknowledge size.
    reply.error = true;
  }
  reply.words[1] = request.words.size() > 1 ? request.words[1] : 0;  // echo the sequence number
  emit(reply, request.id_word, now);
}

// The length a request must state: its fixed length, plus its variable
// part as its own fields describe it. False when those fields are out of
// their bounds or lie outside the words taken.
bool SimulatedDsp::request_length(const Request& request, uint32_t& bytes) const {
  const msg::MessageKind* kind = msg::find_request(request.id_word);
  if (kind == nullptr) return false;
  const auto m = request.m();
  // The fixed part must be present before any of the fields that describe the variable part are
  // read.
  if (request.bytes() < kind->request_bytes) return false;
  if (!kind->variable) {
    bytes = kind->request_bytes;
    return true;
  }
  if (request.id_word == msg::kLlArbitraryPlsSequence) {
    const uint32_t n = msg::get_u32(m, 16);
    if (n > kMaxTableEntries) return false;
    // Three entries make 28 + 4 * 3 = 40 bytes.
    bytes = 28 + 4 * n;
    return true;
  }
  // PW_PROBE_CONNECT: h channel entries, r records of 88 bytes, five curves
  // per record packed two values per word.
  const uint32_t h = msg::get_u32(m, 40);
  const uint32_t r = msg::get_u32(m, 48);
  // Besides limiting the loops, these bounds keep the 32-bit sums below from overflowing: 128 of
  // each make 8 * 128 + 88 * 128 = 12288 bytes.
  if (h > kMaxTableEntries || r > kMaxTableEntries) return false;
  // The channel entries must sit at offset 0 of the variable area and the records directly behind
  // them, since the reads here and in on_probe_connect assume that layout.
  if (msg::get_u32(m, 44) != 0 || msg::get_u32(m, 52) != 8 * h) return false;
  const uint32_t tables = 8 * h + 88 * r;
  // Ensures that every record lies within the words taken before its curve lengths are read.
  if (56 + tables > request.bytes()) return false;
  uint32_t curves = 0;
  for (uint32_t i = 0; i < r; ++i) {
    const size_t record = 56 + 8 * h + 88 * i;
    for (size_t curve = 48; curve <= 80; curve += 8) {
      const uint32_t n = msg::get_u32(m, record + curve);
      if (n > kMaxTableEntries) return false;
      // Two values share a word, so an odd count is rounded up: 3 values take 8 bytes.
      curves += 4 * ((n + 1) / 2);
    }
  }
  // Every curve's array lies behind the tables and inside the variable area.
  for (uint32_t i = 0; i < r; ++i) {
    const size_t record = 56 + 8 * h + 88 * i;
    for (size_t curve = 48; curve <= 80; curve += 8) {
      const uint32_t n = msg::get_u32(m, record + curve);
      const uint32_t offset = msg::get_u32(m, record + curve + 4);
      // An empty curve may carry any offset. The sum is made in 64 bits so that a huge offset
      // cannot wrap round and pass the test.
      if (n != 0 && (offset < tables || offset % 4 != 0 ||
                     static_cast<uint64_t>(offset) + 4 * ((n + 1) / 2) > tables + curves)) {
        return false;
      }
    }
  }
  // One channel and one record with curves of 4, 2, 2, 3 and 1 values give tables = 8 + 88 = 96
  // and curves = 8 + 4 + 4 + 8 + 4 = 28, so the request must state 60 + 96 + 28 = 184 bytes.
  bytes = round_up4(60 + tables + curves);
  return true;
}

// Finish a reply (length, status word, XOR), pass it through the fault
// knobs and place it, now or later.
void SimulatedDsp::emit(Reply& reply, uint32_t request_id, plat::tick_t now) {
  auto& w = reply.words;
  const uint32_t replyId = reply.id;
  // For ordinary requests take_request has already consulted the silence knob. Asking again here
  // would use up a second count for the same request.
  if (request_id == 0 && take_fault(DspFault::kSilence, request_id, replyId))
    return;  // SYSTEM_READY

  w[0] = replyId;
  w[2] = static_cast<uint32_t>(w.size() * 4);
  // The status is taken after the handler has run, so the reply that starts a search or an
  // immediate measurement already shows it as active.
  w[3] = status_word() | (reply.error ? msg::kStatusError : 0u);
  if (take_fault(DspFault::kErrorFlag, request_id, replyId)) w[3] |= msg::kStatusError;
  uint32_t idWord = replyId;
  if (auto f = take_fault(DspFault::kWrongReplyId, request_id, replyId)) {
    // The changed ID goes into the message and, through idWord, into the reply ID word, so the two
    // still agree with each other.
    idWord = f->value != 0 ? f->value : replyId + kWrongIdOffset;
    w[0] = idWord;
  }
  if (replyId == msg::kGetPwMeasurement + msg::kReplyOffset) {
    if (auto f = take_fault(DspFault::kRecordsBeyondLength, request_id, replyId)) {
      // Raises the record count while the length stays as it is, so the reply announces records
      // that it does not contain.
      msg::put_u32(reply.m(), 48, msg::get_u32(reply.m(), 48) + (f->value != 0 ? f->value : 1));
    }
  }
  if (auto f = take_fault(DspFault::kOversizedLength, request_id, replyId)) {
    w[2] = f->value != 0 ? f->value : kDefaultOversizedLength;
  }
  // The checksum word must be zero while the XOR is formed, so that the finished message XORs to
  // zero. The faults above are applied earlier and are therefore covered by a matching checksum;
  // the bad-checksum knob alone breaks it afterwards.
  w[4] = 0;
  w[4] = msg::xor_words(w);
  if (take_fault(DspFault::kBadChecksum, request_id, replyId)) w[4] ^= 1u;

  if (auto f = take_fault(DspFault::kLateReply, request_id, replyId)) {
    const plat::tick_t delay = f->value != 0 ? f->value : m_timing.late_reply;
    // The words are complete at this point, so a late reply carries the status of the tick when it
    // was built, not of the tick when it is delivered.
    m_pending.push_back({now + delay, idWord, std::move(w)});
    return;
  }
  place_reply(idWord, w, now);
}

// The reply into the reply area, its ID into the reply ID word, then HINT.
void SimulatedDsp::place_reply(uint32_t id, std::span<const uint32_t> words, plat::tick_t now) {
  for (size_t i = 0; i < words.size(); ++i) {
    m_memory.write(msg::kReplyArea + static_cast<uint32_t>(4 * i), words[i]);
  }
  m_memory.write(msg::kReplyIdWord, id);
  // Raised last, so a host that reacts to it finds the message and its ID already in memory.
  m_hostPort.dsp_raise_hint();
  ++m_repliesWritten;
  m_lastReplyTick = now;
}

// Returns the first matching setting in the order of injection. A message ID of 0 matches any
// message; otherwise it may name either the request or the reply. A count of 2 acts twice and the
// entry is then removed, while kAlways is never counted down.
std::optional<DspFaultSetting> SimulatedDsp::take_fault(DspFault kind, uint32_t request_id,
                                                        uint32_t reply_id) {
  for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
    if (it->kind != kind || it->count == 0) continue;
    if (it->message_id != 0 && it->message_id != request_id && it->message_id != reply_id) continue;
    // Copied out first, because the erase below destroys the entry.
    const DspFaultSetting taken = *it;
    if (it->count != kAlways && --it->count == 0) m_faults.erase(it);
    return taken;
  }
  return std::nullopt;
}

// Waiting for an external trigger counts as measuring, but waiting for a TRIGGER request does not.
// The condition bits come from the set that belongs to the reference in use.
uint32_t SimulatedDsp::status_word() const {
  uint32_t status =
      (m_referenceExternal ? m_conditionsExternal : m_conditionsInternal) & msg::kConditionMask;
  if (m_searching) status |= msg::kStatusSearching;
  if (m_phase == Phase::kWaitExternal || m_phase == Phase::kMeasuring) {
    status |= msg::kStatusMeasuring;
  }
  return status;
}

void SimulatedDsp::write_status_block() {
  const uint32_t block[msg::kStatusBlockWords] = {m_heartbeat, m_progress & 0xFFu, status_word(), 0,
                                                  0};
  for (uint32_t i = 0; i < msg::kStatusBlockWords; ++i) {
    m_memory.write(msg::kStatusBlock + 4 * i, block[i]);
  }
}

// Stop every activity: search, measurement, late replies, held signal.
void SimulatedDsp::cancel_work() {
  // Queued requests, the probe and the measurement parameters are left alone, so requests waiting
  // behind an ABORT are still answered with the same settings. The progress is not reset here
  // either; on_abort and boot do that themselves.
  m_searching = false;
  m_searchResult = kNaN;
  m_phase = Phase::kIdle;
  m_initiated = false;
  m_results.clear();
  m_pending.clear();
  m_lastSignalHz.reset();
  m_signalHeld = false;
}

// ------------------------------------------------------------ measuring ---

// INITIATE_(FIXED_)MEASUREMENT: a new measurement waits for its trigger.
void SimulatedDsp::arm_measurement(plat::tick_t now) {
  m_searching = false;
  m_initiated = true;
  m_results.clear();
  // Source 0 starts at once, 1 waits for a TRIGGER request, and anything else waits for
  // external_trigger. on_measure_parms lets no value above 2 through.
  switch (m_parms.trigger_source) {
    case 0:
      start_measurement(now);
      break;
    case 1:
      m_phase = Phase::kWaitTrigger;
      break;
    default:
      m_phase = Phase::kWaitExternal;
      break;
  }
}

// Sets the deadline only. The results appear when advance_timers finds it reached, which is in a
// later step even for a duration of zero.
void SimulatedDsp::start_measurement(plat::tick_t now) {
  m_phase = Phase::kMeasuring;
  m_results.clear();
  m_measureEnd = now + m_timing.measurement;
}

uint32_t SimulatedDsp::signal_averages() const {
  return m_parms.signal_averaging ? m_parms.signal_count : 1;
}

// One result per channel entry of the connected probe (one without a probe).
void SimulatedDsp::finish_measurement(plat::tick_t now) {
  const size_t channels =
      m_probe.connected && !m_probe.channels.empty() ? m_probe.channels.size() : 1;
  m_results.clear();
  // The probe is excited at the frequency the measurement was started on:
  // a resonance outside the window around it gives no signal.
  const bool resonates = m_physics.within_window(m_fixed ? m_fixedHz : m_measureHz);
  for (size_t i = 0; i < channels; ++i) {
    m_results.push_back(resonates ? m_physics.measure(signal_averages()) : kNaN);
  }
  m_resultTime = now * kMicrosecondsPerTick;
  m_phase = Phase::kDone;
  // The channel count is at least one, so there is a first element. It may be NaN, which still
  // counts as a measurement for hold_signal.
  m_lastSignalHz = m_results.front();
}

// The last measurement's arrays into external memory, held until
// RELEASE_SIGNAL.
void SimulatedDsp::hold_signal() {
  m_signal = SignalInfo{};
  m_signal.if_hz = kNaN;
  m_signal.rf_hz = kNaN;
  const DspPhysics& c = m_physics.config();
  m_signal.t2 = static_cast<float>(c.t2_seconds);
  m_signal.sample_rate = static_cast<float>(c.sample_rate_hz);
  uint32_t address = kSignalArrays;
  for (int i = 0; i < 4; ++i) m_signal.address[i] = address;
  // Without a measurement the description has zero counts and all four addresses at the start of
  // the area. m_signalHeld stays false, so the next request tries again.
  if (!m_lastSignalHz) return;

  const double f = *m_lastSignalHz;
  const SignalArrays arrays = m_physics.signal_arrays(f, signal_averages());
  const std::vector<uint32_t>* parts[4] = {&arrays.nmr, &arrays.fft, &arrays.spectrum, &arrays.fit};
  // The arrays are packed without gaps. If the first holds 1024 words, the second begins 4096
  // bytes after it.
  for (int i = 0; i < 4; ++i) {
    m_signal.address[i] = address;
    m_signal.count[i] = static_cast<uint32_t>(parts[i]->size());
    for (const uint32_t value : *parts[i]) {
      m_memory.write(address, value);
      address += 4;
    }
  }
  // The intermediate frequency moves with the measurement error: a result 20 Hz above the
  // resonance gives the configured value plus 20.
  m_signal.if_hz = std::isfinite(f) ? c.if_hz + (f - m_physics.resonance_hz()) : kNaN;
  m_signal.rf_hz = f;
  m_signal.fft_resolution = arrays.fft_resolution;
  m_signal.fft_noise_floor = arrays.fft_noise_floor;
  m_signal.spectrum_resolution = arrays.spectrum_resolution;
  m_signal.spectrum_centre = arrays.spectrum_centre;
  m_signal.fit_residue = arrays.fit_residue;
  m_signalHeld = true;
}

// --------------------------------------------------------------- handlers --

void SimulatedDsp::on_default_configuration(const Request&, Reply&, plat::tick_t) {}

void SimulatedDsp::on_probe_connect(const Request& request, Reply& reply, plat::tick_t) {
  const auto m = request.m();
  const uint32_t kind = msg::get_u32(m, 16);
  // Refused before anything is stored, so the previously connected probe stays in force.
  if (kind > 1) {
    reply.error = true;
    return;
  }
  DspProbeInfo probe;
  probe.connected = true;
  probe.device_kind = kind;
  probe.min_freq = msg::get_f32(m, 24);
  probe.max_freq = msg::get_f32(m, 28);
  probe.gyro_ratio = msg::get_f64(m, 32);
  // request_length has already checked this count, the record count and the space for both tables,
  // so the loops below can read without checks of their own.
  const uint32_t h = msg::get_u32(m, 40);
  for (uint32_t i = 0; i < h; ++i) {
    probe.channels.push_back(static_cast<uint16_t>(msg::get_u32(m, 56 + 8 * i)));
  }
  probe.records = msg::get_u32(m, 48);
  for (uint32_t i = 0; i < probe.records; ++i) {
    // The five curve lengths are eight bytes apart, each followed by its offset. Lengths of 4, 2,
    // 2, 3 and 1 add 12 to the total.
    for (size_t curve = 48; curve <= 80; curve += 8) {
      probe.curve_values += msg::get_u32(m, 56 + 8 * h + 88 * i + curve);
    }
  }
  m_probe = std::move(probe);
}

void SimulatedDsp::on_measure_parms(const Request& request, Reply& reply, plat::tick_t) {
  const auto m = request.m();
  MeasureParms p;
  p.trigger_source = msg::get_u32(m, 16);
  if (p.trigger_source > 2) {
    reply.error = true;
    return;
  }
  p.matching_auto = msg::get_u32(m, 24) != 0;
  p.matching = msg::get_f32(m, 28);
  p.tuning = msg::get_f32(m, 32);
  p.signal_averaging = msg::get_u32(m, 64) != 0;
  // Out-of-range counts are adjusted, not refused: 0 becomes 1, and 2000000 becomes 1000000. A
  // measurement already running picks up the new averaging, because finish_measurement reads it at
  // the end.
  p.signal_count = std::clamp<uint32_t>(msg::get_u32(m, 72), 1, kMaxCount);
  p.measurement_averaging = msg::get_u32(m, 76) != 0;
  p.measurement_count = std::clamp<uint32_t>(msg::get_u32(m, 84), 1, kMaxCount);
  m_parms = p;
}

void SimulatedDsp::on_initiate_search(const Request& request, Reply& reply, plat::tick_t now) {
  const auto m = request.m();
  const uint32_t kind = msg::get_u32(m, 28);
  if (kind > 2) {
    reply.error = true;
    return;
  }
  // A search displaces the measurement. Its results can no longer be fetched, and a TRIGGER has no
  // effect until a new measurement is initiated.
  m_phase = Phase::kIdle;
  m_initiated = false;
  m_searchKind = kind;
  m_searchLow = msg::get_f32(m, 16);
  m_searchHigh = msg::get_f32(m, 20);
  m_searchStep = msg::get_f32(m, 36);
  m_searchResult = kNaN;
  m_searching = true;
  m_searchStart = now;
  m_searchEnd = now + m_timing.search;
  m_progress = 0;
}

// Gives NaN while the search runs, and also after it was cut short by an abort or a new
// measurement, since the result is set to NaN when the search starts.
void SimulatedDsp::on_get_search_result(const Request&, Reply& reply, plat::tick_t) {
  msg::put_f64(reply.m(), 24, m_searching ? kNaN : m_searchResult);
}

void SimulatedDsp::on_initiate_measurement(const Request& request, Reply&, plat::tick_t now) {
  m_fixed = false;
  m_measureHz = msg::get_f64(request.m(), 16);
  arm_measurement(now);
}

// Matching and tuning come with this request, so on_get_measurement reports them in place of the
// values from the measurement parameters.
void SimulatedDsp::on_initiate_fixed_measurement(const Request& request, Reply&, plat::tick_t now) {
  const auto m = request.m();
  m_fixed = true;
  m_fixedHz = msg::get_f64(m, 16);
  m_fixedMatchingAuto = msg::get_u32(m, 24) != 0;
  m_fixedMatching = msg::get_f32(m, 28);
  m_fixedTuning = msg::get_f32(m, 32);
  arm_measurement(now);
}

void SimulatedDsp::on_trigger(const Request&, Reply&, plat::tick_t now) {
  // A trigger with nothing initiated, or during a measurement, is acknowledged without effect.
  // After a finished measurement m_initiated is still set, so another TRIGGER measures again at
  // the same frequency.
  if (!m_initiated || m_phase == Phase::kMeasuring) return;
  if (m_parms.trigger_source == 2) {
    m_phase = Phase::kWaitExternal;
  } else {
    start_measurement(now);
  }
}

void SimulatedDsp::on_get_measurement(const Request& request, Reply& reply, plat::tick_t) {
  const double factor = msg::get_f64(request.m(), 16);
  const double offset = msg::get_f64(request.m(), 24);
  // Until the measurement is done the reply has no records. Reading does not consume the results,
  // so the host can fetch them again, for example with another factor.
  const uint32_t k = m_phase == Phase::kDone ? static_cast<uint32_t>(m_results.size()) : 0;
  reply.resize(msg::measurement_reply_bytes(k));
  const auto m = reply.m();

  const bool automatic = m_fixed ? m_fixedMatchingAuto : m_parms.matching_auto;
  const DspPhysics& c = m_physics.config();
  msg::put_u32(m, 24, k > 1 ? 1 : 0);  // result kind
  msg::put_f32(m, 40, automatic ? c.auto_matching : (m_fixed ? m_fixedMatching : m_parms.matching));
  msg::put_f32(m, 44, automatic ? c.auto_tuning : (m_fixed ? m_fixedTuning : m_parms.tuning));
  msg::put_u32(m, 48, k);
  msg::put_u32(m, 52, 0);  // the records start right at byte 56
  // The offset shifts the value but not its spread, so the noise is scaled by the factor's
  // magnitude alone.
  const float sigma = static_cast<float>(m_physics.noise_hz(signal_averages()) * std::fabs(factor));
  const uint32_t count = m_parms.measurement_averaging ? m_parms.measurement_count : 1;
  for (uint32_t i = 0; i < k; ++i) {
    const size_t at = msg::kMeasurementRecordsAt + msg::kMeasurementRecordBytes * i;
    const double f = m_results[i];
    const bool valid = std::isfinite(f);
    msg::put_u64(m, at + 0, m_resultTime);
    // The scaled value and the plain frequency are both reported: 100 Hz with factor 2 and offset
    // 5 gives 205 here and 100 in the next field. A result without a signal is NaN in both and has
    // a count of 0.
    msg::put_f64(m, at + 8, valid ? f * factor + offset : kNaN);
    msg::put_f64(m, at + 16, f);
    msg::put_f32(m, at + 24, sigma);
    msg::put_u32(m, at + 28, valid ? count : 0);
    msg::put_f32(m, at + 36, static_cast<float>(c.uniformity));
    // The probe may have been replaced since the measurement ended, so the index is checked
    // against its current channel list, with 1 as the fallback.
    const uint32_t channel =
        m_probe.connected && i < m_probe.channels.size() ? m_probe.channels[i] : 1;
    msg::put_u32(m, at + 40, channel & 0xFFu);
  }
}

void SimulatedDsp::on_abort(const Request&, Reply&, plat::tick_t) {
  cancel_work();
  m_progress = 0;
}

void SimulatedDsp::on_request_signal(const Request&, Reply& reply, plat::tick_t) {
  // While a signal is held, repeated requests describe the same arrays and leave the memory
  // untouched, even if a newer measurement has finished. RELEASE_SIGNAL or cancel_work ends that.
  if (!m_signalHeld) hold_signal();
  const auto m = reply.m();
  const SignalInfo& s = m_signal;
  msg::put_f64(m, 24, s.if_hz);
  msg::put_f64(m, 32, s.rf_hz);
  msg::put_f32(m, 40, s.t2);
  msg::put_u32(m, 48, s.address[0]);
  msg::put_u32(m, 52, s.count[0]);
  msg::put_f32(m, 56, s.sample_rate);
  msg::put_u32(m, 64, s.address[1]);
  msg::put_u32(m, 68, s.count[1]);
  msg::put_f32(m, 72, s.fft_resolution);
  msg::put_f32(m, 76, s.fft_noise_floor);
  msg::put_u32(m, 80, s.address[2]);
  msg::put_u32(m, 84, s.count[2]);
  msg::put_f32(m, 88, s.spectrum_resolution);
  msg::put_f32(m, 92, s.spectrum_centre);
  msg::put_u32(m, 96, s.address[3]);
  msg::put_u32(m, 100, s.count[3]);
  msg::put_f32(m, 104, s.fit_residue);
}

void SimulatedDsp::on_release_signal(const Request&, Reply&, plat::tick_t) { m_signalHeld = false; }

void SimulatedDsp::on_external_reference(const Request& request, Reply&, plat::tick_t) {
  // Exactly 1 selects the external reference; any other value selects the internal one. This also
  // switches which condition bits status_word reports.
  m_referenceExternal = msg::get_u32(request.m(), 16) == 1;
}

void SimulatedDsp::on_trigger_out(const Request& request, Reply& reply, plat::tick_t) {
  const auto m = request.m();
  DspTriggerOut t;
  t.level_hz = msg::get_f64(m, 16);
  t.state = msg::get_u32(m, 24) != 0;
  t.slope = msg::get_u32(m, 28);
  t.shape = msg::get_u32(m, 32);
  t.polarity = msg::get_u32(m, 36);
  t.delay = msg::get_f32(m, 40);
  t.width = msg::get_f32(m, 44);
  t.output = msg::get_u32(m, 48);
  m_triggerOut = t;
  msg::put_u32(reply.m(), 24, t.state ? 1 : 0);
}

// Serves QUIT and two low-level requests: the reply goes out, and the program keeps running with
// its state unchanged.
void SimulatedDsp::on_acknowledge(const Request&, Reply&, plat::tick_t) {}

// The sequence is not carried out, but request_length has still checked its entry count and length
// before this point.
void SimulatedDsp::on_arbitrary_sequence(const Request&, Reply&, plat::tick_t) {}

// ------------------------------------------- DspProgram (board lock held) --

void SimulatedDsp::on_reset(bool asserted) {
  std::lock_guard<std::mutex> own(m_lock);
  if (asserted) {
    m_state = DspState::kHeld;
    cancel_work();
    // Requests taken before the reset must not be answered after the next boot, and cancel_work
    // does not remove them.
    m_requests.clear();
  } else if (m_state == DspState::kHeld) {
    m_state = DspState::kBootWait;
  }
  m_wake.post();
}

// DSPINT: the boot, or one request, taken whole right now.
void SimulatedDsp::on_host_interrupt() {
  std::lock_guard<std::mutex> own(m_lock);
  // The first interrupt after the reset is released starts the boot and is not treated as a
  // request. Further ones are ignored until the program runs.
  if (m_state == DspState::kBootWait) {
    m_state = DspState::kBooting;
    m_bootDue = plat::now_ticks() + m_timing.boot;
    m_wake.post();
    return;
  }
  // A full queue drops the request without a reply or a trace entry.
  if (m_state != DspState::kRunning || m_requests.size() >= kMaxQueuedRequests) return;

  Request request;
  request.id_word = m_memory.read(msg::kRequestIdWord);
  uint32_t header[4];
  for (uint32_t i = 0; i < 4; ++i) header[i] = m_memory.read(msg::kRequestArea + 4 * i);
  const uint32_t length = header[2];
  // The length is checked before it sizes the copy. It must be a whole number of words: 18 fails,
  // for instance.
  if (length >= msg::kHeaderBytes && length <= msg::kMaxRequestBytes && length % 4 == 0) {
    request.words.resize(length / 4);
    for (uint32_t i = 0; i < length / 4; ++i) {
      request.words[i] = m_memory.read(msg::kRequestArea + 4 * i);
    }
    request.whole = true;
  } else {
    // The header is kept so that the error reply can still echo the sequence number.
    request.words.assign(header, header + 4);
  }
  m_requests.push_back(std::move(request));
  m_wake.post();
}

// ------------------------------------------------------------ control API --

void SimulatedDsp::set_physics(const DspPhysics& physics) {
  std::lock_guard<std::mutex> own(m_lock);
  m_physics.configure(physics);
}

DspPhysics SimulatedDsp::physics() const {
  std::lock_guard<std::mutex> own(m_lock);
  return m_physics.config();
}

// The other physics settings are read and written back under one lock, so a concurrent setter's
// change is not lost. A running search or measurement sees the new field, because the physics is
// consulted when it ends.
void SimulatedDsp::set_field(double tesla) {
  std::lock_guard<std::mutex> own(m_lock);
  DspPhysics c = m_physics.config();
  c.field_tesla = tesla;
  m_physics.configure(c);
}

void SimulatedDsp::set_gyro_ratio(double hz_per_tesla) {
  std::lock_guard<std::mutex> own(m_lock);
  DspPhysics c = m_physics.config();
  c.gyro_ratio = hz_per_tesla;
  m_physics.configure(c);
}

void SimulatedDsp::set_noise(double hz) {
  std::lock_guard<std::mutex> own(m_lock);
  DspPhysics c = m_physics.config();
  c.noise_hz = hz;
  m_physics.configure(c);
}

void SimulatedDsp::set_timing(const DspTiming& timing) {
  std::lock_guard<std::mutex> own(m_lock);
  catch_up_heartbeat();  // the periods that passed count at the old period
  // Deadlines already set, for a boot, search, measurement or next beat, stay as they are. The new
  // durations apply from the next start.
  m_timing = timing;
  m_timing.heartbeat = std::max<plat::tick_t>(m_timing.heartbeat, 1);
  m_wake.post();
}

DspTiming SimulatedDsp::timing() const {
  std::lock_guard<std::mutex> own(m_lock);
  return m_timing;
}

void SimulatedDsp::set_conditions(bool external_reference, uint32_t bits) {
  std::lock_guard<std::mutex> own(m_lock);
  (external_reference ? m_conditionsExternal : m_conditionsInternal) = bits & msg::kConditionMask;
  // Wakes the program so that the status block shows the new bits without waiting for other work.
  m_wake.post();
}

void SimulatedDsp::set_versions(const DspVersions& versions) {
  std::lock_guard<std::mutex> own(m_lock);
  // Read when the program boots, so a running program has already announced its versions and does
  // not do so again.
  m_versionOverride = versions;
}

void SimulatedDsp::reset_versions() {
  std::lock_guard<std::mutex> own(m_lock);
  m_versionOverride.reset();
}

void SimulatedDsp::external_trigger() {
  std::lock_guard<std::mutex> own(m_lock);
  if (m_state == DspState::kRunning && m_phase == Phase::kWaitExternal) {
    start_measurement(plat::now_ticks());
    m_wake.post();
  } else {
    // A trigger counts as missed if the program is not running or no measurement is waiting for an
    // external one. It is not remembered for later.
    ++m_triggersMissed;
  }
}

void SimulatedDsp::inject(const DspFaultSetting& fault) {
  std::lock_guard<std::mutex> own(m_lock);
  if (fault.count != 0) m_faults.push_back(fault);
}

void SimulatedDsp::clear_faults() {
  std::lock_guard<std::mutex> own(m_lock);
  // Late replies already queued are not withdrawn; they still go out when due.
  m_faults.clear();
  // Must come before the release, so that the periods spent frozen are passed over and not added
  // to the counter.
  catch_up_heartbeat();
  m_heartbeatFrozen = false;
}

void SimulatedDsp::freeze_heartbeat(bool frozen) {
  std::lock_guard<std::mutex> own(m_lock);
  // The periods before the change count as they were: running ones advance
  // the word, frozen ones do not.
  catch_up_heartbeat();
  m_heartbeatFrozen = frozen;
}

void SimulatedDsp::flip_host_writes(uint32_t address, uint32_t mask, uint32_t count) {
  // The host port belongs to the board's lock and none of the program's own state is touched, so
  // m_lock is not needed.
  std::lock_guard<std::recursive_mutex> board(m_boardLock);
  m_hostPort.flip_host_writes(address, mask, count);
}

DspState SimulatedDsp::state() const {
  std::lock_guard<std::mutex> own(m_lock);
  return m_state;
}

uint64_t SimulatedDsp::requests_taken() const {
  std::lock_guard<std::mutex> own(m_lock);
  return m_requestsTaken;
}

uint64_t SimulatedDsp::replies_written() const {
  std::lock_guard<std::mutex> own(m_lock);
  return m_repliesWritten;
}

uint32_t SimulatedDsp::last_request_id() const {
  std::lock_guard<std::mutex> own(m_lock);
  return m_lastRequestId;
}

plat::tick_t SimulatedDsp::last_request_tick() const {
  std::lock_guard<std::mutex> own(m_lock);
  return m_lastRequestTick;
}

plat::tick_t SimulatedDsp::last_reply_tick() const {
  std::lock_guard<std::mutex> own(m_lock);
  return m_lastReplyTick;
}

plat::tick_t SimulatedDsp::activity_tick() const {
  std::lock_guard<std::mutex> own(m_lock);
  return m_activityTick;
}

// Runs a step on the caller's thread, so its effects are in place on return. The board's lock is
// recursive and may already be held by the caller, but m_lock is not and must be free.
plat::tick_t SimulatedDsp::step_now() {
  std::lock_guard<std::recursive_mutex> board(m_boardLock);
  std::lock_guard<std::mutex> own(m_lock);
  const plat::tick_t now = plat::now_ticks();
  step(now);
  m_wake.post();  // the thread's next wake may have changed
  return now;
}

bool SimulatedDsp::reference_external() const {
  std::lock_guard<std::mutex> own(m_lock);
  return m_referenceExternal;
}

DspProbeInfo SimulatedDsp::probe() const {
  std::lock_guard<std::mutex> own(m_lock);
  return m_probe;
}

std::vector<DspTraceEntry> SimulatedDsp::trace() const {
  std::lock_guard<std::mutex> own(m_lock);
  return m_trace;
}

void SimulatedDsp::clear_trace() {
  std::lock_guard<std::mutex> own(m_lock);
  m_trace.clear();
}

DspTriggerOut SimulatedDsp::trigger_out() const {
  std::lock_guard<std::mutex> own(m_lock);
  return m_triggerOut;
}

uint64_t SimulatedDsp::external_triggers_missed() const {
  std::lock_guard<std::mutex> own(m_lock);
  return m_triggersMissed;
}

}  // namespace sim
