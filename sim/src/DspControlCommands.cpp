// sim/src/DspControlCommands.cpp - parsing and execution of the "dsp"
// control lines.
//
// Context: any thread; the DSP's control API locks.
//
// Limits: real numbers are at most 32 characters and finite; ticks and
// counts at most 1000000; bits of a word 0-31.

#include "sim/DspControlCommands.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ControlLexing.h"
#include "sim/DspMessages.h"
#include "sim/SimulatedDsp.h"

namespace sim {
namespace {

using control_lexing::parse_real;
using control_lexing::parse_unsigned;
using control_lexing::words;

// Turns one text line into a call on the simulated DSP and a reply that starts with "ok" or
// "error". The line is split into words and a branch is chosen by verb and word count together, so
// a known verb with the wrong number of words ends at the final "unknown command". Arguments are
// parsed before the DSP is changed, so a rejected line leaves it as it was. Grouped settings are
// fetched, altered in one field and written back whole.
constexpr uint32_t kMaxTicks = 1000000;

// "<major>.<minor>", each 0-65535.
bool parse_version(std::string_view text, uint16_t& major, uint16_t& minor) {
  const size_t dot = text.find('.');
  uint32_t a = 0;
  uint32_t b = 0;
  // Both halves are parsed into locals first, so the outputs stay untouched on failure. The halves
  // are separate integers, not a decimal fraction: "3.17" gives major 3 and minor 17.
  if (dot == std::string_view::npos || !parse_unsigned(text.substr(0, dot), 0xFFFF, a) ||
      !parse_unsigned(text.substr(dot + 1), 0xFFFF, b)) {
    return false;
  }
  major = static_cast<uint16_t>(a);
  minor = static_cast<uint16_t>(b);
  return true;
}

// Compares against to_string, so the accepted spellings follow that function. A fault kind missing
// from this list cannot be selected by a control line.
bool parse_fault(std::string_view text, DspFault& fault) {
  for (const DspFault f :
       {DspFault::kSilence, DspFault::kLateReply, DspFault::kWrongReplyId, DspFault::kBadChecksum,
        DspFault::kErrorFlag, DspFault::kOversizedLength, DspFault::kRecordsBeyondLength}) {
    if (text == to_string(f)) {
      fault = f;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string DspControlCommands::execute(std::string_view line) {
  const std::vector<std::string_view> w = words(line);
  if (w.size() < 2 || w[0] != "dsp") return "error unknown command";
  const std::string_view verb = w[1];

  if ((verb == "field" || verb == "gamma" || verb == "noise" || verb == "uniformity" ||
       verb == "window") &&
      w.size() == 3) {
    double v = 0;
    if (verb == "field" || verb == "gamma") {
      // These two values may be negative, so the limit applies to both sides; the settings further
      // down start at 0.
      const double limit = verb == "field" ? 100.0 : 1e9;
      if (!parse_real(w[2], -limit, limit, v)) return "error value out of range";
      if (verb == "field") {
        m_dsp.set_field(v);
      } else {
        m_dsp.set_gyro_ratio(v);
      }
      return "ok";
    }
    if (!parse_real(w[2], 0.0, 1e9, v)) return "error value must be 0 to 1e9";
    // Starts from the current settings so that the two fields not named in the line keep their
    // values.
    DspPhysics p = m_dsp.physics();
    if (verb == "noise") {
      p.noise_hz = v;
    } else if (verb == "uniformity") {
      p.uniformity = v;
    } else {
      p.window_hz = v;
    }
    m_dsp.set_physics(p);
    return "ok";
  }
  if (verb == "timing" && w.size() == 4) {
    uint32_t ticks = 0;
    if (!parse_unsigned(w[3], kMaxTicks, ticks)) return "error ticks must be 0 to 1000000";
    DspTiming t = m_dsp.timing();
    if (w[2] == "boot") {
      t.boot = ticks;
    } else if (w[2] == "heartbeat" && ticks > 0) {
      // A heartbeat of 0 fails the condition above, matches none of the later names and ends in
      // the usage error, so a zero period is never set.
      t.heartbeat = ticks;
    } else if (w[2] == "search") {
      t.search = ticks;
    } else if (w[2] == "measurement") {
      t.measurement = ticks;
    } else if (w[2] == "late") {
      t.late_reply = ticks;
    } else {
      return "error timing boot|heartbeat|search|measurement|late <ticks> (heartbeat at least 1)";
    }
    m_dsp.set_timing(t);
    return "ok";
  }
  if (verb == "conditions" && w.size() == 4 && (w[2] == "external" || w[2] == "internal")) {
    uint32_t bits = 0;
    // One bit outside the mask rejects the whole word; stray bits are not silently dropped.
    if (!parse_unsigned(w[3], 0xFFFFFFFFu, bits) || (bits & ~dspmsg::kConditionMask) != 0) {
      return "error bits must lie within 0x00380003";
    }
    m_dsp.set_conditions(w[2] == "external", bits);
    return "ok";
  }
  if (verb == "versions" && w.size() == 3 && w[2] == "image") {
    m_dsp.reset_versions();
    return "ok";
  }
  if (verb == "versions" && w.size() == 4) {
    DspVersions v;
    if (!parse_version(w[2], v.program_major, v.program_minor) ||
        !parse_version(w[3], v.cpld_major, v.cpld_minor)) {
      return "error versions <major>.<minor> <major>.<minor>";
    }
    m_dsp.set_versions(v);
    return "ok";
  }
  if (verb == "trigger" && w.size() == 2) {
    m_dsp.external_trigger();
    return "ok";
  }
  // Must stay ahead of the general fault branch, which would look up "clear" as a fault kind and
  // answer with an error.
  if (verb == "fault" && w.size() == 3 && w[2] == "clear") {
    m_dsp.clear_faults();
    return "ok";
  }
  if (verb == "fault" && w.size() >= 3 && w.size() <= 6) {
    // The count, message id and value are optional but positional. Words left out keep the
    // defaults of this struct, and giving a value requires a count and an id before it, as in
    // "always any 5" after the kind.
    DspFaultSetting f;
    if (!parse_fault(w[2], f.kind)) return "error unknown fault";
    if (w.size() > 3) {
      if (w[3] == "always") {
        f.count = kAlways;
      } else if (!parse_unsigned(w[3], kMaxTicks, f.count)) {
        return "error count must be 0 to 1000000 or always";
      }
    }
    // The word "any" skips the parsing and leaves the message id at its default, the same as
    // leaving the word out.
    if (w.size() > 4 && w[4] != "any" && !parse_unsigned(w[4], 0xFFFFFFFFu, f.message_id)) {
      return "error message id must be a number or any";
    }
    if (w.size() > 5 && !parse_unsigned(w[5], 0xFFFFFFFFu, f.value)) return "error bad value";
    m_dsp.inject(f);
    return "ok";
  }
  if (verb == "heartbeat" && w.size() == 3 && (w[2] == "freeze" || w[2] == "run")) {
    m_dsp.freeze_heartbeat(w[2] == "freeze");
    return "ok";
  }
  if (verb == "flip" && (w.size() == 4 || w.size() == 5)) {
    uint32_t address = HostPortInterface::kAnyAddress;
    uint32_t bit = 0;
    // Used when the line has no fifth word: a single write is flipped.
    uint32_t count = 1;
    if (w[2] != "any" && !parse_unsigned(w[2], 0xFFFFFFFCu, address)) return "error bad address";
    if (!parse_unsigned(w[3], 31, bit)) return "error bit must be 0 to 31";
    if (w.size() == 5 && !parse_unsigned(w[4], kMaxTicks, count)) return "error bad count";
    // The bit number becomes a mask, so bit 5 gives 0x20. The limit of 31 above keeps the shift
    // within the 32-bit word.
    m_dsp.flip_host_writes(address, 1u << bit, count);
    return "ok";
  }
  if (verb == "state" && w.size() == 2) return std::string("ok ") + to_string(m_dsp.state());
  return "error unknown command";
}

}  // namespace sim
