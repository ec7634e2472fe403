// sim/PeripheralController.h - the peripheral controller on the slot branch
// of the board's I2C bus: nine 7-bit addresses, one function each, that
// manage the tree of probes, cameras and multiplexers plugged into the
// instrument's measurement input.
//
// Frames (both directions): address byte (the 7-bit address × 2, plus 1 for
// a frame the host reads; not sent on the bus: it is the I2C address
// phase), total length big-endian 16-bit counting the address byte and the
// check byte, payload, check byte making the XOR of the frame 0.
//
//   address  write           read
//   0x10     reset           status frame {status byte}
//   0x11     take the change latch   {latch value}
//   0x12     scan            root record {12-byte device entry}
//   0x13     route           -
//   0x14     current path    {n, n path bytes, u16 identifier, u24 serial}
//   0x15     device command  -
//   0x16     device query    {u16 identifier, u24 serial, command, data...}
//   0x17     -               port information {u16 value, port byte}
//   0x18     FCA remote status {value}   {value}
// A read at an address without a read function, or a write at one without
// a write function, is not acknowledged at the address phase.
//
// Addressed requests (0x13, 0x15, 0x16) carry {n (0-5), n path bytes, u16
// identifier, u24 serial} and then, for 0x15 and 0x16, the command byte and
// (0x15) its data. A path leads from the input through multiplexer ports; a
// byte behind a camera names one of its heads. The route request with the
// empty path and identifier and serial 0 opens every route.
//
// Status byte: bit 0 ready; bits 1-3 the result code of the last request:
// 0 done, 2 done with a notice (the change latch was set), 4 refused (a
// frame whose length or check byte is wrong; the host sends it again),
// 6 no device at the path or another identity there, 8 the device refused
// the command, 10 a malformed request body; bits 4-7 error flags (set only
// by the knob). Before any request the status is ready, code 0.
//
// Replies: the change latch, current path and query replies are made by
// their request and can be read again, unchanged, until that address's next
// request (the host retries reads); the status, root record, port
// information and remote status are made at each read from the state then.
// Reading past the end of a frame gives 0xFF.
//
// Change latch: a plug or unplug sets bit 0, one at the input itself also
// bit 4 (0x11); request 0x11 takes it (the reply holds it) and clears it.
// Scan: every multiplexer takes its port table as its ports are now; the
// port tables that the device queries return come from that scan.
// Path state: the input's analogue line (ADC channel 0) says what sits on
// the input: 1023 nothing (state 0), 788 a probe (1), 564 a camera (2), 321
// a multiplexer (3). Port information: the value set by the knob (0) and
// the last byte of the routed path (0 without a route). Remote status of
// the FCA: what the host wrote, OR'ed with the FCA's input bits while a
// multiplexer with identifier 0x1B86 is plugged.
// Reset line (GPB7): while it is held low the controller acknowledges
// nothing; released, it is reset as by request 0x10.
//
// Fault knobs: corrupt the next reads (one byte of the transmitted copy is
// XOR'ed with a mask; the reply kept for re-reads stays intact), force the
// result code of the next requests, error flags, status reads that answer
// "not ready" after each request.
//
// Context: the IicDevice callbacks are made with the board's lock held; the
// control API (every public member) takes it itself.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sim/IicBranch.h"
#include "sim/IicDevice.h"
#include "sim/PeripheralDevice.h"

namespace sim {

// A place on the input as the controller names it: the ports from the input
// on (the device on the input has the empty path).
using PortPath = std::vector<uint8_t>;

// The instrument's path text "1/3/2" (the input 1, then ports) as a port
// path {3, 2}; false for anything else (first component not 1, a port 0 or
// above 255, more than 6 components).
bool parse_port_path(std::string_view text, PortPath& path);
std::string port_path_text(const PortPath& path);

class PeripheralController {
 public:
  static constexpr uint8_t kFirstAddress = 0x10;
  static constexpr uint8_t kAddressCount = 9;
  static constexpr size_t kMaxPathBytes = 5;  // on the link

  enum ResultCode : uint8_t {
    kDone = 0,
    kNotice = 2,
    kRefused = 4,
    kNoDevice = 6,
    kDeviceRefused = 8,
    kMalformed = 10,
  };

  // Path-state codes of the input's line (ADC channel 0).
  static constexpr uint16_t kPathNothing = 1023;
  static constexpr uint16_t kPathProbe = 788;
  static constexpr uint16_t kPathCamera = 564;
  static constexpr uint16_t kPathMultiplexer = 321;

  explicit PeripheralController(std::recursive_mutex& lock);
  ~PeripheralController();
  PeripheralController(const PeripheralController&) = delete;
  PeripheralController& operator=(const PeripheralController&) = delete;

  // Attach the nine addresses to a branch (the board does this once).
  void attach_to(IicBranch& branch);
  // Told the path-state code whenever the device on the input changes (and
  // at once); called with the board's lock held.
  void set_path_state_listener(std::function<void(uint16_t code)> listener);

  // ------------------------------------------------------------ scenario --

  // Plug a device on the input (empty path) or into port p of the
  // multiplexer at the path's prefix, replacing what was there; false (with
  // the reason) when there is no multiplexer port there or the path is
  // deeper than 5 bytes.
  bool plug(const PortPath& at, std::shared_ptr<PeripheralDevice> device,
            std::string* why = nullptr);
  // Unplug what is at a path (with everything behind it); the device, or
  // nullptr when nothing was there.
  std::shared_ptr<PeripheralDevice> unplug(const PortPath& at);
  // Unplug everything.
  void clear();
  std::shared_ptr<PeripheralDevice> device_at(const PortPath& at) const;
  // The Hall field of the probe at a path; false when no probe is there.
  bool set_hall_field(const PortPath& at, float x, float y, float z);
  // A memory image for the probe or camera at a path (from address 0).
  bool load_memory_image(const PortPath& at, const std::vector<uint8_t>& image);
  // One line per device, "1/3 mux 0x0301 3001", in depth-first port order.
  std::string describe() const;

  // ---------------------------------------------------------- fault knobs --

  // The next `count` read transfers at `address` (0: any) go out with the
  // byte at frame offset `offset` (clamped to 1 .. length - 1) XOR'ed with
  // `mask`.
  void corrupt_reads(uint8_t address, uint32_t count, uint32_t offset = 3, uint8_t mask = 0x01);
  // The next `count` requests at `address` (0: any) end with result `code`
  // (0-7 << 1 as in the status byte, i.e. 0, 2, ..., 14) without being
  // carried out.
  void force_result(uint8_t address, uint8_t code, uint32_t count = 1);
  // The next `count` requests end with these error flags (bits 4-7).
  void set_error_flags(uint8_t flags, uint32_t count = 1);
  // After each request, this many status reads answer "not ready".
  void set_busy_reads(uint32_t reads);
  // The FCA's input bits, the port-information value.
  void set_fca_input(uint8_t bits);
  void set_port_value(uint16_t value);
  // The reset line (GPB7 held low = true).
  void set_reset_line(bool held);

  // ---------------------------------------------------------- observation --

  struct Route {
    bool closed = false;  // false: every route open
    PortPath path;
    uint16_t identifier = 0;
    uint32_t serial = 0;
  };
  Route route() const;
  uint8_t fca_host_value() const;  // what the host last wrote at 0x18
  uint16_t path_state_code() const;
  // Requests taken (frames written at a write address), and those refused
  // for a bad length or check byte.
  uint64_t requests() const;
  uint64_t refused_frames() const;
  uint64_t corrupted_reads() const;

 private:
  class Function;
  friend class Function;

  struct Resolved {
    std::shared_ptr<PeripheralDevice> device;
    uint8_t head = 0;
  };

  bool has_read(uint8_t address) const;
  bool has_write(uint8_t address) const;
  std::vector<uint8_t> reply_for(uint8_t address);
  void take_request(uint8_t address, const std::vector<uint8_t>& bytes);
  uint8_t carry_out(uint8_t address, std::span<const uint8_t> payload);
  uint8_t addressed(uint8_t address, std::span<const uint8_t> payload);
  Resolved resolve(const PortPath& path) const;
  void reset_state();
  void topology_changed(bool at_input);
  void check_route();
  bool fca_present() const;
  uint16_t path_code() const;

  std::recursive_mutex& m_lock;
  std::vector<std::unique_ptr<Function>> m_functions;
  std::function<void(uint16_t)> m_pathListener;

  std::shared_ptr<PeripheralDevice> m_root;
  Route m_route;
  uint8_t m_code = kDone;
  uint8_t m_flags = 0;
  uint32_t m_busyLeft = 0;
  uint8_t m_latch = 0;
  uint8_t m_fcaHost = 0;
  uint8_t m_fcaInput = 0;
  uint16_t m_portValue = 0;
  bool m_resetHeld = false;
  std::array<std::vector<uint8_t>, kAddressCount> m_replies;  // made by requests

  struct Corruption {
    uint8_t address = 0;
    uint32_t count = 0;
    uint32_t offset = 3;
    uint8_t mask = 0;
  } m_corrupt;
  struct Forced {
    uint8_t address = 0;
    uint8_t code = 0;
    uint32_t count = 0;
  } m_forced;
  uint8_t m_flagsKnob = 0;
  uint32_t m_flagsCount = 0;
  uint32_t m_busyReads = 0;

  uint64_t m_requests = 0;
  uint64_t m_refused = 0;
  uint64_t m_corrupted = 0;
};

}  // namespace sim
