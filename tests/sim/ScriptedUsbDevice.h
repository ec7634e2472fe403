// tests/sim/ScriptedUsbDevice.h - a small scripted device firmware for the
// host model's tests: it drives the simulated USB device controller only
// through its registers (plat::reg_*), as firmware does, and answers
// GET_DESCRIPTOR (device, configuration, strings), SET_ADDRESS,
// SET_CONFIGURATION, GET_CONFIGURATION, CLEAR_FEATURE(ENDPOINT_HALT) and
// GET_STATUS(endpoint), a canned set of USBTMC/USB488 class requests, and
// an echo over bulk: a DEV_DEP_MSG_OUT's data comes back in the
// DEV_DEP_MSG_IN that answers the next REQUEST_DEV_DEP_MSG_IN.
//
// It is stepped: service() runs one pass over the interrupt registers (the
// host model calls it from its idle hook in single-threaded tests, or a
// thread calls it after each interrupt on vector 25).
//
// Endpoints: EP0 control (8), EP1 bulk-IN (64), EP2 bulk-OUT (64), EP3
// interrupt-IN (8), as the instrument's controller has them.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace simtest {

class ScriptedUsbDevice {
 public:
  // Configures the endpoints and raises the pull-up.
  ScriptedUsbDevice();

  // One service pass. Callers serialise it.
  void service();

  // Queue an unprompted service request [0x81, stb] on interrupt-IN.
  void request_service(uint8_t stb);
  // The status byte READ_STATUS_BYTE reports.
  void set_status_byte(uint8_t stb);
  // Stall bulk-OUT / bulk-IN (as a device halts on a protocol error).
  void halt_bulk_out();
  void halt_bulk_in();
  // Hold the answers to REQUEST_DEV_DEP_MSG_IN back (a device still busy).
  void hold_answers(bool hold);

  // What it saw.
  std::vector<std::string> messages() const;
  uint32_t triggers() const;
  uint32_t bus_resets() const;
  uint8_t configuration() const;
  std::vector<uint8_t> tags_seen() const;

  static const std::vector<uint8_t>& device_descriptor();
  static const std::vector<uint8_t>& configuration_descriptor();

 private:
  void configure_endpoints();
  void stall_out();
  void stall_in();
  void service_ep0();
  void handle_setup(const uint8_t* s);
  void start_control_read(std::vector<uint8_t> data, uint16_t length);
  void load_control_packet();
  void end_request(bool stall);
  void service_bulk_out();
  void handle_message();
  void service_bulk_in();
  void service_interrupt_in();

  // EP0.
  std::vector<uint8_t> m_ep0Data;
  size_t m_ep0Sent = 0;
  bool m_ep0Reading = false;
  bool m_ep0NeedsZlp = false;
  // Bulk.
  std::vector<uint8_t> m_rx;
  std::vector<uint8_t> m_tx;
  size_t m_txSent = 0;
  bool m_txActive = false;
  bool m_txZlp = false;
  uint8_t m_txTag = 0;
  std::string m_pending;                                // data to echo
  std::deque<std::pair<uint8_t, uint32_t>> m_requests;  // REQUEST_DEV_DEP_MSG_IN (tag, size)
  bool m_hold = false;
  // Interrupt-IN.
  std::deque<std::vector<uint8_t>> m_notifications;
  bool m_notifying = false;

  mutable std::recursive_mutex m_lock;  // service() against the knobs
  uint8_t m_stb = 0;
  uint8_t m_configuration = 0;
  uint32_t m_triggers = 0;
  uint32_t m_resets = 0;
  std::vector<std::string> m_messages;
  std::vector<uint8_t> m_tags;
};

}  // namespace simtest
