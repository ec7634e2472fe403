// sim/src/PeripheralController.cpp - the peripheral controller's nine
// functions, its device tree and its knobs.
//
// Context: the IicDevice callbacks run with the board's lock held; the
// public members take it (recursive).

#include "sim/PeripheralController.h"

#include <algorithm>
#include <cstdio>

#include "sim/MultiplexerModel.h"
#include "sim/PeripheralBytes.h"
#include "sim/PulsedCameraModel.h"
#include "sim/PulsedProbeModel.h"

namespace sim {
namespace {

// Models a controller that answers at a block of consecutive I2C addresses, one Function object
// per address, in front of a tree of devices rooted at m_root. A written frame is collected up to
// the STOP or repeated START, checked, carried out and turned into a result code; the master then
// reads the status at 0x10 and, where there is one, the kept reply at the address it wrote.
// Control calls work on the same tree under the same recursive lock: they swap devices, which can
// open the route and sets the change latch, or set knobs that alter later replies and results.
constexpr size_t kMaxRequestBytes = 0x10000;  // a 16-bit length, address byte included

uint8_t index_of(uint8_t address) {
  return static_cast<uint8_t>(address - PeripheralController::kFirstAddress);
}

// A frame as the controller sends it: read byte, length, payload, check byte.
std::vector<uint8_t> frame(uint8_t address, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  // The read form of the address byte counts in the check byte although it is not sent as data:
  // Function sends from byte 1 on.
  be::put8(out, (address << 1) | 1u);
  // The length counts the whole frame: address byte, two length bytes, payload and check byte.
  // Status 0x01 at 0x10 becomes 21 00 05 01 25 in hex, where 25 is the XOR of the first four
  // bytes.
  be::put16(out, static_cast<uint32_t>(payload.size() + 4));
  out.insert(out.end(), payload.begin(), payload.end());
  out.push_back(be::xor_of(out));
  return out;
}

std::vector<uint8_t> frame(uint8_t address, std::initializer_list<uint8_t> payload) {
  return frame(address, std::span<const uint8_t>(payload.begin(), payload.size()));
}

const char* type_name(uint8_t type) {
  switch (type) {
    case PeripheralDevice::kProbe:
      return "probe";
    case PeripheralDevice::kMultiplexer:
      return "mux";
    case PeripheralDevice::kCamera:
      return "camera";
    default:
      return "device";
  }
}

}  // namespace

// Cuts the text at each slash and checks one component at a time: the first must be 1, the
// controller's own input, and is not stored; the others are ports from 1 to 255. So 1 gives an
// empty path and 1/3/2 gives {3, 2}. On false, path may hold the components read so far.
bool parse_port_path(std::string_view text, PortPath& path) {
  path.clear();
  size_t components = 0;
  size_t at = 0;
  while (true) {
    const size_t slash = text.find('/', at);
    const std::string_view part =
        text.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    // Three digits at most keep value below 1000, so it cannot overflow. An empty part comes from
    // an empty text, a doubled slash or a slash at either end.
    if (part.empty() || part.size() > 3) return false;
    uint32_t value = 0;
    for (const char ch : part) {
      const unsigned char c = static_cast<unsigned char>(ch);
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (++components > 1 + PeripheralController::kMaxPathBytes) return false;
    if (components == 1) {
      if (value != 1) return false;
    } else {
      if (value == 0 || value > 255) return false;
      path.push_back(static_cast<uint8_t>(value));
    }
    if (slash == std::string_view::npos) return true;
    at = slash + 1;
  }
}

std::string port_path_text(const PortPath& path) {
  std::string text = "1";
  for (const uint8_t p : path) {
    text += '/';
    text += std::to_string(p);
  }
  return text;
}

// ------------------------------------------------------- one I2C address --

// One of the controller's addresses as a device of the branch: collects a
// written frame until the STOP (or a repeated START), sends a reply's bytes
// from byte 1 on after each address phase for reading.
class PeripheralController::Function : public IicDevice {
 public:
  Function(PeripheralController& owner, uint8_t address) : m_owner(owner), m_address(address) {}

  // A repeated START ends the previous write, so a request written and then read back without a
  // STOP is carried out before its reply is built.
  void on_start() override { finish_write(); }
  bool on_address(bool read) override {
    finish_write();
    if (m_owner.m_resetHeld) return false;
    if (read) {
      if (!m_owner.has_read(m_address)) return false;
      // The reply is built once per address phase and then sent from this copy. Building it has
      // effects, such as using up one busy read, so it must not be repeated per byte.
      m_tx = m_owner.reply_for(m_address);
      m_next = 1;
      return true;
    }
    if (!m_owner.has_write(m_address)) return false;
    m_rx.clear();
    m_writing = true;
    return true;
  }
  bool on_write(uint8_t byte) override {
    if (!m_writing || m_rx.size() + 1 >= kMaxRequestBytes) return false;
    m_rx.push_back(byte);
    return true;
  }
  uint8_t on_read() override { return m_next < m_tx.size() ? m_tx[m_next++] : 0xFF; }
  void on_stop() override { finish_write(); }

 private:
  void finish_write() {
    if (!m_writing) return;
    m_writing = false;
    m_owner.take_request(m_address, m_rx);
  }

  PeripheralController& m_owner;
  const uint8_t m_address;
  bool m_writing = false;
  std::vector<uint8_t> m_rx;  // the frame's bytes 1 on
  std::vector<uint8_t> m_tx;  // the frame being read
  size_t m_next = 0;
};

// -------------------------------------------------------------- controller --

PeripheralController::PeripheralController(std::recursive_mutex& lock) : m_lock(lock) {
  for (uint8_t i = 0; i < kAddressCount; ++i) {
    m_functions.push_back(
        std::make_unique<Function>(*this, static_cast<uint8_t>(kFirstAddress + i)));
  }
}

PeripheralController::~PeripheralController() = default;

void PeripheralController::attach_to(IicBranch& branch) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  for (uint8_t i = 0; i < kAddressCount; ++i) {
    branch.attach(static_cast<uint8_t>(kFirstAddress + i), *m_functions[i]);
  }
}

void PeripheralController::set_path_state_listener(std::function<void(uint16_t)> listener) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  m_pathListener = std::move(listener);
  // The new listener gets the current state at once, with the lock held; later calls come from
  // topology_changed, also under the lock.
  if (m_pathListener) m_pathListener(path_code());
}

bool PeripheralController::has_read(uint8_t address) const {
  return address != 0x13 && address != 0x15;
}

bool PeripheralController::has_write(uint8_t address) const { return address != 0x17; }

// The frame a read at `address` sends.
std::vector<uint8_t> PeripheralController::reply_for(uint8_t address) {
  std::vector<uint8_t> reply;
  // The answer that the last request at this address prepared; it is empty until there is one, and
  // again after a reset.
  const std::vector<uint8_t>& kept = m_replies[index_of(address)];
  switch (address) {
    case 0x10: {
      uint8_t status = 0x00;  // busy: not ready
      if (m_busyLeft > 0) {
        // Each status read uses up one busy answer: with m_busyLeft at 2, two reads give 0x00 and
        // the third gives the ready bit, code and flags.
        --m_busyLeft;
      } else {
        status = static_cast<uint8_t>(0x01 | (m_code & 0x0E) | (m_flags & 0xF0));
      }
      reply = frame(address, {status});
      break;
    }
    case 0x11:
      // With no kept reply this shows the live latch and leaves it set; a write at 0x11 is what
      // clears it.
      reply = kept.empty() ? frame(address, {m_latch}) : kept;
      break;
    case 0x12: {
      const std::vector<uint8_t> entry =
          encode_device_entry(m_root ? &m_root->identity() : nullptr);
      reply = frame(address, entry);
      break;
    }
    case 0x14:
      if (!kept.empty()) {
        reply = kept;
      } else {
        reply = frame(address, {0, 0, 0, 0, 0, 0});
      }
      break;
    case 0x16:
      reply = kept.empty() ? frame(address, {0, 0, 0, 0, 0, 0}) : kept;
      break;
    case 0x17: {
      const uint8_t port = m_route.closed && !m_route.path.empty() ? m_route.path.back() : 0;
      reply = frame(address, {static_cast<uint8_t>(m_portValue >> 8),
                              static_cast<uint8_t>(m_portValue), port});
      break;
    }
    case 0x18:
      reply = frame(address, {static_cast<uint8_t>(m_fcaHost | (fca_present() ? m_fcaInput : 0))});
      break;
    default:
      break;
  }
  // Corruption comes after the frame is complete, so with a non-zero mask the check byte no longer
  // matches. Byte 0 is spared because it is not sent; an offset of 100 on a 5-byte frame is
  // clamped to 4, the check byte itself.
  if (m_corrupt.count > 0 && (m_corrupt.address == 0 || m_corrupt.address == address) &&
      reply.size() > 1) {
    --m_corrupt.count;
    ++m_corrupted;
    const size_t at = std::clamp<size_t>(m_corrupt.offset, 1, reply.size() - 1);
    reply[at] ^= m_corrupt.mask;
  }
  return reply;
}

// A frame written at `address` (its bytes from 1 on): check it, carry it
// out, set the status.
void PeripheralController::take_request(uint8_t address, const std::vector<uint8_t>& bytes) {
  ++m_requests;
  std::vector<uint8_t> whole;
  whole.reserve(bytes.size() + 1);
  // Function passes on the bytes after the address byte, so its write form is put back for the
  // length and XOR checks. A request without payload to 0x10 is 20 00 04 24 in hex: four bytes,
  // and their XOR is 0.
  whole.push_back(static_cast<uint8_t>(address << 1));
  whole.insert(whole.end(), bytes.begin(), bytes.end());
  const bool framed = whole.size() >= 4 &&
                      static_cast<size_t>((whole[1] << 8) | whole[2]) == whole.size() &&
                      be::xor_of(whole) == 0;
  uint8_t code = kRefused;
  if (!framed) {
    ++m_refused;
  } else if (m_forced.count > 0 && (m_forced.address == 0 || m_forced.address == address)) {
    // A forced result replaces the action: nothing is carried out and kept replies stay as they
    // were. Badly framed requests do not use up the count.
    --m_forced.count;
    code = static_cast<uint8_t>(m_forced.code & 0x0E);
  } else {
    code = carry_out(address, std::span<const uint8_t>(whole).subspan(3, whole.size() - 4));
  }
  // Status is set after the action, since a request at 0x10 resets these same fields; a refused
  // frame sets it too.
  m_code = code;
  m_flags = 0;
  if (m_flagsCount > 0) {
    --m_flagsCount;
    m_flags = static_cast<uint8_t>(m_flagsKnob & 0xF0);
  }
  // Reloaded for each request, so the status reads after it start out busy again.
  m_busyLeft = m_busyReads;
}

// One valid request; its result code.
uint8_t PeripheralController::carry_out(uint8_t address, std::span<const uint8_t> payload) {
  std::vector<uint8_t>& kept = m_replies[index_of(address)];
  switch (address) {
    case 0x10:
      reset_state();
      return kDone;
    case 0x11: {
      // Moves the latch into the kept reply and clears it, so a later change raises a new notice.
      // A device plugged at the input sets 0x11: the first request keeps 0x11 and returns kNotice,
      // and a second with no change in between keeps 0 and returns kDone.
      const uint8_t latch = m_latch;
      kept = frame(address, {latch});
      m_latch = 0;
      return latch != 0 ? kNotice : kDone;
    }
    case 0x12: {
      // Every multiplexer takes its port table as it is now.
      std::vector<std::shared_ptr<PeripheralDevice>> pending{m_root};
      while (!pending.empty()) {
        auto device = pending.back();
        pending.pop_back();
        if (auto* mux = dynamic_cast<MultiplexerModel*>(device.get())) {
          mux->scan();
          for (uint8_t p = 1; p <= mux->port_count(); ++p) pending.push_back(mux->port(p));
        }
      }
      return kDone;
    }
    case 0x14: {
      if (!payload.empty()) return kMalformed;
      std::vector<uint8_t> body;
      be::put8(body, static_cast<uint32_t>(m_route.path.size()));
      body.insert(body.end(), m_route.path.begin(), m_route.path.end());
      be::put16(body, m_route.identifier);
      be::put24(body, m_route.serial & 0xFFFFFFu);
      kept = frame(address, body);
      return kDone;
    }
    case 0x13:
    case 0x15:
    case 0x16:
      return addressed(address, payload);
    case 0x18:
      if (payload.size() != 1) return kMalformed;
      m_fcaHost = payload[0];
      return kDone;
    default:
      return kMalformed;
  }
}

// A route, device command or device query: {n, path, identifier, serial}
// and what follows.
uint8_t PeripheralController::addressed(uint8_t address, std::span<const uint8_t> payload) {
  std::vector<uint8_t>& kept = m_replies[index_of(address)];
  // Blanked before the checks, so a query that fails cannot leave the answer of an earlier one to
  // be read.
  if (address == 0x16) kept = frame(address, {0, 0, 0, 0, 0, 0});
  if (payload.empty()) return kMalformed;
  const size_t n = payload[0];
  // The size is checked before the path is copied; the 5 covers a two-byte identifier and a
  // three-byte serial. For a payload starting {2, 3, 1} the path is {3, 1}, the identifier starts
  // at index 3 and the tail at index 8.
  if (n > kMaxPathBytes || payload.size() < 1 + n + 5) return kMalformed;
  const PortPath path(payload.begin() + 1, payload.begin() + 1 + static_cast<long>(n));
  size_t at = 1 + n;
  uint16_t identifier = 0;
  uint32_t serial = 0;
  be::get16(payload, at, identifier);
  be::get24(payload, at, serial);
  const std::span<const uint8_t> tail = payload.subspan(at);

  if (address == 0x13 && !tail.empty()) return kMalformed;
  if (address == 0x15 && tail.empty()) return kMalformed;
  if (address == 0x16 && tail.size() != 1) return kMalformed;

  // All zeros opens the route and must be handled before resolve, which would take the empty path
  // for the device at the input.
  if (address == 0x13 && path.empty() && identifier == 0 && serial == 0) {
    m_route = Route{};
    return kDone;
  }
  const Resolved target = resolve(path);
  // The request must name the device it expects, so one meant for a device since replaced by
  // another is refused. Only the low 24 bits of the serial are compared, as the frame carries no
  // more.
  if (!target.device || target.device->identity().identifier != identifier ||
      (target.device->identity().serial & 0xFFFFFFu) != serial) {
    return kNoDevice;
  }
  switch (address) {
    case 0x13:
      m_route = Route{true, path, identifier, serial};
      return kDone;
    case 0x15:
      return target.device->command(target.head, tail[0], tail.subspan(1)) ? kDone : kDeviceRefused;
    default: {
      const auto data = target.device->query(target.head, tail[0]);
      std::vector<uint8_t> body;
      be::put16(body, identifier);
      be::put24(body, serial);
      be::put8(body, tail[0]);
      if (data) body.insert(body.end(), data->begin(), data->end());
      kept = frame(address, body);
      return data ? kDone : kDeviceRefused;
    }
  }
}

// The device a path leads to (a byte behind a camera names a head).
PeripheralController::Resolved PeripheralController::resolve(const PortPath& path) const {
  Resolved r{m_root, 0};
  // Each step goes down one port; a byte that leads nowhere makes the device null and ends the
  // loop. With a three-head camera on port 2, {2, 3} gives the camera with head 3, while {2, 4}
  // and {2, 3, 1} give no device.
  for (size_t i = 0; i < path.size() && r.device; ++i) {
    if (auto* mux = dynamic_cast<MultiplexerModel*>(r.device.get())) {
      r.device = mux->port(path[i]);
    } else if (i + 1 == path.size() && path[i] >= 1 && path[i] <= r.device->head_count()) {
      r.head = path[i];
    } else {
      r.device = nullptr;
    }
  }
  if (!r.device) r.head = 0;
  return r;
}

// Leaves the latch, the FCA host bits, the device tree and the control settings as they are.
void PeripheralController::reset_state() {
  m_route = Route{};
  for (auto& kept : m_replies) kept.clear();
  m_code = kDone;
  m_flags = 0;
  m_busyLeft = 0;
}

void PeripheralController::topology_changed(bool at_input) {
  // Bit 0x01 marks a change anywhere and 0x10 one at the input; bits add up until a request at
  // 0x11 takes them. The route is checked next, so the listener runs with the route already
  // settled.
  m_latch = static_cast<uint8_t>(m_latch | 0x01 | (at_input ? 0x10 : 0x00));
  check_route();
  if (at_input && m_pathListener) m_pathListener(path_code());
}

// A route to a device that is no longer there opens.
void PeripheralController::check_route() {
  if (!m_route.closed) return;
  const Resolved target = resolve(m_route.path);
  // Compares identity, not the object: swapping in a device with the same identifier and serial
  // keeps the route closed.
  if (!target.device || target.device->identity().identifier != m_route.identifier ||
      (target.device->identity().serial & 0xFFFFFFu) != m_route.serial) {
    m_route = Route{};
  }
}

bool PeripheralController::fca_present() const {
  std::vector<std::shared_ptr<PeripheralDevice>> pending{m_root};
  while (!pending.empty()) {
    auto device = pending.back();
    pending.pop_back();
    if (auto* mux = dynamic_cast<MultiplexerModel*>(device.get())) {
      if (mux->identity().identifier == MultiplexerModel::kFcaIdentifier) return true;
      for (uint8_t p = 1; p <= mux->port_count(); ++p) pending.push_back(mux->port(p));
    }
  }
  return false;
}

uint16_t PeripheralController::path_code() const {
  if (!m_root) return kPathNothing;
  switch (m_root->identity().type) {
    case PeripheralDevice::kCamera:
      return kPathCamera;
    case PeripheralDevice::kMultiplexer:
      return kPathMultiplexer;
    default:
      return kPathProbe;
  }
}

// ----------------------------------------------------------- control API --

bool PeripheralController::plug(const PortPath& at, std::shared_ptr<PeripheralDevice> device,
                                std::string* why) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  auto fail = [why](const char* reason) {
    if (why != nullptr) *why = reason;
    return false;
  };
  if (!device) return fail("no device");
  if (at.size() > kMaxPathBytes) return fail("path deeper than 5 ports");
  if (at.empty()) {
    m_root = std::move(device);
    topology_changed(true);
    return true;
  }
  const PortPath parent(at.begin(), at.end() - 1);
  const Resolved r = resolve(parent);
  auto* mux = r.head == 0 ? dynamic_cast<MultiplexerModel*>(r.device.get()) : nullptr;
  if (mux == nullptr) return fail("no multiplexer there");
  if (!mux->set_port(at.back(), std::move(device))) return fail("no such port");
  topology_changed(false);
  return true;
}

std::shared_ptr<PeripheralDevice> PeripheralController::unplug(const PortPath& at) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  std::shared_ptr<PeripheralDevice> removed;
  if (at.empty()) {
    removed = std::exchange(m_root, nullptr);
    if (removed) topology_changed(true);
    return removed;
  }
  const Resolved r = resolve(PortPath(at.begin(), at.end() - 1));
  auto* mux = r.head == 0 ? dynamic_cast<MultiplexerModel*>(r.device.get()) : nullptr;
  if (mux == nullptr) return nullptr;
  removed = mux->port(at.back());
  if (removed) {
    mux->set_port(at.back(), nullptr);
    topology_changed(false);
  }
  return removed;
}

void PeripheralController::clear() { unplug({}); }

std::shared_ptr<PeripheralDevice> PeripheralController::device_at(const PortPath& at) const {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  const Resolved r = resolve(at);
  return r.head == 0 ? r.device : nullptr;
}

bool PeripheralController::set_hall_field(const PortPath& at, float x, float y, float z) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  // device_at takes the lock again, which works because the mutex is recursive; a null device or
  // another type fails the cast.
  auto* probe = dynamic_cast<PulsedProbeModel*>(device_at(at).get());
  if (probe == nullptr) return false;
  probe->set_hall_field(x, y, z);
  return true;
}

bool PeripheralController::load_memory_image(const PortPath& at,
                                             const std::vector<uint8_t>& image) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  const auto device = device_at(at);
  if (auto* probe = dynamic_cast<PulsedProbeModel*>(device.get())) {
    probe->memory().load(image);
    return true;
  }
  if (auto* camera = dynamic_cast<PulsedCameraModel*>(device.get())) {
    camera->memory().load(image);
    return true;
  }
  return false;
}

std::string PeripheralController::describe() const {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  std::string text;
  std::vector<std::pair<PortPath, std::shared_ptr<PeripheralDevice>>> pending{{{}, m_root}};
  while (!pending.empty()) {
    auto [path, device] = pending.back();
    pending.pop_back();
    if (!device) continue;
    // A path of five ports has at most 21 characters (1/255/255/255/255/255), so its entry fits;
    // snprintf would cut a longer one.
    char line[96];
    std::snprintf(line, sizeof line, "%s %s 0x%04x %u", port_path_text(path).c_str(),
                  type_name(device->identity().type),
                  static_cast<unsigned>(device->identity().identifier),
                  static_cast<unsigned>(device->identity().serial));
    if (!text.empty()) text += "; ";
    text += line;
    if (auto* mux = dynamic_cast<MultiplexerModel*>(device.get())) {
      // Pushed from the highest port down so that the stack yields port 1 first, which lists each
      // multiplexer followed by its subtree in port order.
      for (uint8_t p = mux->port_count(); p >= 1; --p) {
        PortPath child = path;
        child.push_back(p);
        pending.emplace_back(child, mux->port(p));
      }
    }
  }
  return text;
}

void PeripheralController::corrupt_reads(uint8_t address, uint32_t count, uint32_t offset,
                                         uint8_t mask) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  // Replaces the previous setting, its remaining count included; a count of 0 turns corruption
  // off.
  m_corrupt = Corruption{address, count, offset, mask};
}

void PeripheralController::force_result(uint8_t address, uint8_t code, uint32_t count) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  m_forced = Forced{address, static_cast<uint8_t>(code & 0x0E), count};
}

void PeripheralController::set_error_flags(uint8_t flags, uint32_t count) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  m_flagsKnob = static_cast<uint8_t>(flags & 0xF0);
  m_flagsCount = count;
}

void PeripheralController::set_busy_reads(uint32_t reads) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  m_busyReads = reads;
}

void PeripheralController::set_fca_input(uint8_t bits) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  m_fcaInput = bits;
}

void PeripheralController::set_port_value(uint16_t value) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  m_portValue = value;
}

void PeripheralController::set_reset_line(bool held) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  // The state is cleared when the line is released, not when it is first held; repeating the same
  // level does not clear it.
  if (m_resetHeld && !held) reset_state();
  m_resetHeld = held;
}

PeripheralController::Route PeripheralController::route() const {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  return m_route;
}

uint8_t PeripheralController::fca_host_value() const {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  return m_fcaHost;
}

uint16_t PeripheralController::path_state_code() const {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  return path_code();
}

uint64_t PeripheralController::requests() const {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  return m_requests;
}

uint64_t PeripheralController::refused_frames() const {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  return m_refused;
}

uint64_t PeripheralController::corrupted_reads() const {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  return m_corrupted;
}

}  // namespace sim
