// sim/src/PeripheralControlCommands.cpp - parsing and execution of the
// "periph" control lines.
//
// Context: any thread; the controller's API takes the board's lock.
//
// Limits: counts at most 1000000; options are key=value words; a memory
// image at most 64 KiB from a regular file.

#include "sim/PeripheralControlCommands.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ControlLexing.h"
#include "RegularFile.h"
#include "sim/DeviceMemory.h"
#include "sim/MultiplexerModel.h"
#include "sim/PeripheralController.h"
#include "sim/PulsedCameraModel.h"
#include "sim/PulsedProbeModel.h"

namespace sim {
namespace {

using control_lexing::parse_real;
using control_lexing::parse_unsigned;
using control_lexing::words;

// Turns one text line starting with periph into a call on the peripheral controller and answers
// with a line that begins with ok or error. The second word and the word count together choose the
// branch, so a known verb with the wrong number of words falls through to the unknown-command
// reply. Arguments are parsed and range-checked first, so a line refused for its arguments does
// not reach the controller. The plug branch does more: it collects key=value options, builds a
// device model from them and hands that model over.
constexpr uint32_t kMaxCount = 1000000;

// An address 0x10-0x18, or "any" (0).
bool parse_address(std::string_view text, uint8_t& address) {
  if (text == "any") {
    // Zero lies outside the controller's address range, so the controller can use it as the
    // wildcard that matches each of its addresses.
    address = 0;
    return true;
  }
  uint32_t value = 0;
  // 0x7F caps the parse at seven bits, the size of an I2C address; the two comparisons then narrow
  // it to the controller's own block.
  if (!parse_unsigned(text, 0x7F, value) || value < PeripheralController::kFirstAddress ||
      value >= PeripheralController::kFirstAddress + PeripheralController::kAddressCount) {
    return false;
  }
  address = static_cast<uint8_t>(value);
  return true;
}

// The key=value options of a plug line.
struct Options {
  std::vector<std::pair<std::string_view, std::string_view>> items;
  bool find(std::string_view key, std::string_view& value) const {
    for (const auto& [k, v] : items) {
      // The first match wins, so serial=5 serial=9 gives 5.
      if (k == key) {
        value = v;
        return true;
      }
    }
    return false;
  }
};

bool split_options(const std::vector<std::string_view>& w, size_t from, Options& options,
                   std::string& error) {
  for (size_t i = from; i < w.size(); ++i) {
    const size_t eq = w[i].find('=');
    // Only the first equals sign splits: a=b=c gives key a and value b=c. An empty key is refused
    // here, while an empty value passes and is left to the option's own parser.
    if (eq == std::string_view::npos || eq == 0) {
      error = "error option must be key=value: " + std::string(w[i]);
      return false;
    }
    options.items.emplace_back(w[i].substr(0, eq), w[i].substr(eq + 1));
  }
  return true;
}

// An unsigned option within a limit (absent: unchanged); "" when good, else
// the error reply.
template <typename T>
std::string option_unsigned(const Options& o, std::string_view key, uint32_t limit, T& value) {
  std::string_view text;
  if (!o.find(key, text)) return "";
  uint32_t v = 0;
  if (!parse_unsigned(text, limit, v)) {
    return "error " + std::string(key) + " must be 0 to " + std::to_string(limit);
  }
  // The cast would cut off high bits, so the caller must pass a limit that fits T, such as 0xFFFF
  // for the 16-bit interface version.
  value = static_cast<T>(v);
  return "";
}

std::string option_real(const Options& o, std::string_view key, double low, double high,
                        double& value) {
  std::string_view text;
  if (!o.find(key, text)) return "";
  if (!parse_real(text, low, high, value)) return "error " + std::string(key) + " out of range";
  return "";
}

// Catches a misspelt or misplaced key, such as heads on a probe, which the option helpers would
// otherwise treat as absent and ignore.
bool only_keys(const Options& o, std::initializer_list<std::string_view> keys, std::string& error) {
  for (const auto& [k, v] : o.items) {
    bool known = false;
    for (const std::string_view key : keys) known = known || key == k;
    if (!known) {
      error = "error unknown option " + std::string(k);
      return false;
    }
  }
  return true;
}

// A device from "probe|mux|fca|camera [options]"; nullptr with the error.
std::shared_ptr<PeripheralDevice> make_device(std::string_view kind, const Options& o,
                                              std::optional<double> board_field,
                                              std::string& error) {
  if (kind == "probe") {
    if (!only_keys(o, {"serial", "id", "interface", "hall", "gamma", "min", "max"}, error)) {
      return nullptr;
    }
    uint32_t serial = 1001;
    uint16_t interface = 0x0200;
    // Assignment and test go together: error takes the helper's reply, and a non-empty reply ends
    // the build with a null device.
    if (!(error = option_unsigned(o, "serial", 0xFFFFFF, serial)).empty()) return nullptr;
    if (!(error = option_unsigned(o, "interface", 0xFFFF, interface)).empty()) return nullptr;
    std::string_view hall = "new";
    o.find("hall", hall);
    if (hall != "none" && hall != "old" && hall != "new") {
      error = "error hall must be none, old or new";
      return nullptr;
    }
    ProbeConfig c = proton_probe_config(serial, interface, hall == "new");
    // The configuration was built with the new-sensor argument false, as for old; here it also
    // loses its capability, Hall records and selectors.
    if (hall == "none") {
      c.capability = 0;
      c.hall.records.clear();
      c.selector_count = 0;
    }
    if (!(error = option_unsigned(o, "id", 0xFFFF, c.identifier)).empty()) return nullptr;
    if (!(error = option_real(o, "gamma", -1e12, 1e12, c.physical.gyro_ratio)).empty() ||
        !(error = option_real(o, "min", 0.0, 1e12, c.physical.min_freq)).empty() ||
        !(error = option_real(o, "max", 0.0, 1e12, c.physical.max_freq)).empty()) {
      return nullptr;
    }
    auto probe = std::make_shared<PulsedProbeModel>(c);
    // In the magnet, the probe's Hall sensor sees the board's field.
    if (board_field) probe->set_hall_field(0.0f, 0.0f, static_cast<float>(*board_field));
    return probe;
  }
  if (kind == "mux" || kind == "fca") {
    if (!only_keys(o, {"serial", "id", "ports"}, error)) return nullptr;
    MultiplexerConfig c;
    // The identifier is what the controller looks for when it decides whether an FCA is present.
    // The id option below is read later and can replace it.
    if (kind == "fca") {
      c.identifier = MultiplexerModel::kFcaIdentifier;
      c.identity = {"FCA", "Front-end unit"};
    }
    if (!(error = option_unsigned(o, "serial", 0xFFFFFF, c.serial)).empty() ||
        !(error = option_unsigned(o, "id", 0xFFFF, c.identifier)).empty() ||
        !(error = option_unsigned(o, "ports", 255, c.ports)).empty()) {
      return nullptr;
    }
    return std::make_shared<MultiplexerModel>(c);
  }
  if (kind == "camera") {
    if (!only_keys(o, {"serial", "id", "heads"}, error)) return nullptr;
    uint32_t serial = 6001;
    uint8_t heads = 3;
    if (!(error = option_unsigned(o, "serial", 0xFFFFFF, serial)).empty() ||
        !(error = option_unsigned(o, "heads", 8, heads)).empty()) {
      return nullptr;
    }
    // option_unsigned has no lower limit, and camera_config would raise 0 to 1 without an error,
    // so zero is refused here.
    if (heads == 0) {
      error = "error heads must be 1 to 8";
      return nullptr;
    }
    CameraConfig c = camera_config(serial, heads);
    // The id has to go into the configuration before the model is built, because the constructor
    // copies it into the memory block.
    if (!(error = option_unsigned(o, "id", 0xFFFF, c.identifier)).empty()) return nullptr;
    return std::make_shared<PulsedCameraModel>(c);
  }
  error = "error device must be probe, mux, fca or camera";
  return nullptr;
}

}  // namespace

std::string PeripheralControlCommands::execute(std::string_view line) {
  const std::vector<std::string_view> w = words(line);
  if (w.size() < 2 || w[0] != "periph") return "error unknown command";
  const std::string_view verb = w[1];
  PortPath path;

  // Example: periph plug 1/3 probe serial=5 has the path in w[2], the kind in w[3] and options
  // from w[4] on. Without a kind the line has too few words and ends as an unknown command.
  if (verb == "plug" && w.size() >= 4) {
    if (!parse_port_path(w[2], path)) return "error bad path";
    Options options;
    std::string error;
    if (!split_options(w, 4, options, error)) return error;
    auto device = make_device(w[3], options, m_boardField, error);
    if (!device) return error;
    std::string why;
    if (!m_controller.plug(path, std::move(device), &why)) return "error " + why;
    return "ok";
  }
  if (verb == "unplug" && w.size() == 3) {
    if (!parse_port_path(w[2], path)) return "error bad path";
    if (!m_controller.unplug(path)) return "error nothing there";
    return "ok";
  }
  if (verb == "clear" && w.size() == 2) {
    m_controller.clear();
    return "ok";
  }
  if (verb == "hall" && w.size() == 6) {
    if (!parse_port_path(w[2], path)) return "error bad path";
    double v[3] = {};
    for (size_t i = 0; i < 3; ++i) {
      // All three components are parsed before the controller is called, so a bad z leaves the old
      // field in place.
      if (!parse_real(w[3 + i], -1e6, 1e6, v[i])) return "error field out of range";
    }
    if (!m_controller.set_hall_field(path, static_cast<float>(v[0]), static_cast<float>(v[1]),
                                     static_cast<float>(v[2]))) {
      return "error no probe there";
    }
    return "ok";
  }
  if (verb == "image" && w.size() == 4) {
    if (!parse_port_path(w[2], path)) return "error bad path";
    std::vector<uint8_t> image;
    std::string error;
    // The file is read before the controller is called, so this code does not hold the lock during
    // file access; a missing device is reported only after a good read.
    if (!regular_file::read(std::string(w[3]), DeviceMemory::kSize, image, error)) {
      return "error " + error;
    }
    if (!m_controller.load_memory_image(path, image)) return "error no probe or camera there";
    return "ok";
  }
  if (verb == "corrupt" && w.size() >= 4 && w.size() <= 6) {
    uint8_t address = 0;
    uint32_t count = 0;
    // Byte 3 is the first payload byte, behind the address byte and the two length bytes.
    uint32_t offset = 3;
    uint32_t mask = 0x01;
    if (!parse_address(w[2], address)) return "error address must be 0x10 to 0x18 or any";
    if (!parse_unsigned(w[3], kMaxCount, count)) return "error count must be 0 to 1000000";
    if (w.size() >= 5 && !parse_unsigned(w[4], 0xFFFF, offset)) return "error bad offset";
    // A zero mask would use up the count without changing a byte, since the controller XORs it in.
    if (w.size() == 6 && (!parse_unsigned(w[5], 0xFF, mask) || mask == 0)) {
      return "error mask must be 1 to 0xff";
    }
    m_controller.corrupt_reads(address, count, offset, static_cast<uint8_t>(mask));
    return "ok";
  }
  if (verb == "result" && (w.size() == 4 || w.size() == 5)) {
    uint8_t address = 0;
    uint32_t code = 0;
    uint32_t count = 1;
    if (!parse_address(w[2], address)) return "error address must be 0x10 to 0x18 or any";
    // Result codes occupy bits 1 to 3 of the status byte, hence even and at most 14.
    if (!parse_unsigned(w[3], 14, code) || (code & 1u) != 0) {
      return "error code must be 0, 2, 4, ... 14";
    }
    if (w.size() == 5 && !parse_unsigned(w[4], kMaxCount, count)) return "error bad count";
    m_controller.force_result(address, static_cast<uint8_t>(code), count);
    return "ok";
  }
  if (verb == "flags" && (w.size() == 3 || w.size() == 4)) {
    uint32_t bits = 0;
    uint32_t count = 1;
    if (!parse_unsigned(w[2], 0xF0, bits) || (bits & 0x0Fu) != 0) {
      return "error flags must lie within 0xf0";
    }
    if (w.size() == 4 && !parse_unsigned(w[3], kMaxCount, count)) return "error bad count";
    m_controller.set_error_flags(static_cast<uint8_t>(bits), count);
    return "ok";
  }
  if (verb == "busy" && w.size() == 3) {
    uint32_t reads = 0;
    if (!parse_unsigned(w[2], kMaxCount, reads)) return "error reads must be 0 to 1000000";
    // Stays in force for later requests until changed, whereas corrupt, result and flags run out
    // with their counts.
    m_controller.set_busy_reads(reads);
    return "ok";
  }
  if (verb == "fca" && w.size() == 3) {
    uint32_t bits = 0;
    if (!parse_unsigned(w[2], 0xFF, bits)) return "error bits must be 0 to 0xff";
    m_controller.set_fca_input(static_cast<uint8_t>(bits));
    return "ok";
  }
  if (verb == "portinfo" && w.size() == 3) {
    uint32_t value = 0;
    if (!parse_unsigned(w[2], 0xFFFF, value)) return "error value must be 0 to 0xffff";
    m_controller.set_port_value(static_cast<uint16_t>(value));
    return "ok";
  }
  if (verb == "show" && w.size() == 2) {
    const std::string text = m_controller.describe();
    return text.empty() ? "ok empty" : "ok " + text;
  }
  return "error unknown command";
}

}  // namespace sim
