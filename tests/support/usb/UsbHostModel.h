// tests/support/usb/UsbHostModel.h - a USB host for in-process tests, written
// from USB 2.0 chapters 8 and 9: transactions with NAK retries, data toggles
// and a bounded wait; control transfers (SETUP, data stage, status stage);
// enumeration (GET_DESCRIPTOR of the device, configuration and strings,
// SET_ADDRESS, SET_CONFIGURATION); bulk and interrupt transfers; bus reset
// and CLEAR_FEATURE(ENDPOINT_HALT). It drives the simulated device
// controller's bus side and can record every packet in a pcap file.
//
// NAK: after a NAK the host waits until the firmware has written the
// controller's registers again (UsbDeviceController::wait_activity), or runs
// the idle hook of its options (a single-threaded test steps its device
// there); a transfer that sees nothing but NAK for its time-out ends with
// kTimeout. A transaction that gets no handshake is tried 3 times in all,
// as host controllers count transaction errors, then kNoResponse.
//
// Context: one thread at a time per host (not locked); the device
// controller takes the board's lock itself. Includes sim/ only, never
// firmware headers.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "UsbPackets.h"
#include "sim/UsbDeviceController.h"

namespace usbhost {

enum class UsbStatus : uint8_t {
  kOk,
  kStall,       // the endpoint answered STALL
  kTimeout,     // nothing but NAK within the transfer's time-out
  kNoResponse,  // no handshake (detached, wrong address, babble) after the retries
  kProtocol,    // an answer USB 2.0 does not allow (too long, malformed descriptor)
};
const char* to_string(UsbStatus status);

// bmRequestType, bRequest, wValue, wIndex, wLength (USB 2.0 §9.3).
struct SetupPacket {
  uint8_t request_type = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;
  std::array<uint8_t, 8> bytes() const;
};

// Standard requests and descriptor types (USB 2.0 Tables 9-4, 9-5).
namespace std_request {
constexpr uint8_t kGetStatus = 0;
constexpr uint8_t kClearFeature = 1;
constexpr uint8_t kSetFeature = 3;
constexpr uint8_t kSetAddress = 5;
constexpr uint8_t kGetDescriptor = 6;
constexpr uint8_t kGetConfiguration = 8;
constexpr uint8_t kSetConfiguration = 9;
constexpr uint8_t kGetInterface = 10;
constexpr uint8_t kSetInterface = 11;
}  // namespace std_request
namespace descriptor {
constexpr uint8_t kDevice = 1;
constexpr uint8_t kConfiguration = 2;
constexpr uint8_t kString = 3;
constexpr uint8_t kInterface = 4;
constexpr uint8_t kEndpoint = 5;
}  // namespace descriptor

struct EndpointInfo {
  uint8_t address = 0;     // bEndpointAddress (bit 7: IN)
  uint8_t attributes = 0;  // bmAttributes (2 bulk, 3 interrupt)
  uint16_t max_packet = 0;
  uint8_t interval = 0;
};

// What enumeration learnt.
struct DeviceInfo {
  std::vector<uint8_t> device_descriptor;  // 18 bytes
  std::vector<uint8_t> configuration;      // the whole configuration tree
  uint16_t vendor = 0;
  uint16_t product = 0;
  uint8_t max_packet0 = 0;
  uint8_t configuration_value = 0;
  uint8_t interface_number = 0;
  uint8_t interface_class = 0;
  uint8_t interface_subclass = 0;
  uint8_t interface_protocol = 0;
  std::optional<EndpointInfo> bulk_in;
  std::optional<EndpointInfo> bulk_out;
  std::optional<EndpointInfo> interrupt_in;
  uint16_t language = 0;  // first LANGID of string 0
  std::string manufacturer, product_name, serial_number;
};

struct HostOptions {
  // Longest time a transfer may see nothing but NAK.
  std::chrono::milliseconds transfer_timeout{5000};
  // The address SET_ADDRESS assigns at enumeration.
  uint8_t assigned_address = 1;
  // Called after each NAK instead of waiting for the firmware (a test that
  // steps its device in the same thread).
  std::function<void()> idle;
};

class UsbHostModel {
 public:
  explicit UsbHostModel(sim::UsbDeviceController& device, HostOptions options = {});

  // How long a transfer may see only NAKs from now on.
  void set_transfer_timeout(std::chrono::milliseconds timeout) {
    m_options.transfer_timeout = timeout;
  }

  // Record every packet in a pcap file from now on (false: not created).
  bool start_capture(const std::string& path);
  void stop_capture();
  uint64_t captured_packets() const { return m_pcap.packets(); }

  // Bus reset (USB 2.0 §7.1.7.5): the device returns to address 0 and the
  // host forgets its configuration and toggles.
  void reset();
  uint8_t address() const { return m_address; }
  const DeviceInfo& info() const { return m_info; }

  // Control transfers on endpoint 0. control_in answers the data stage (at
  // most wLength bytes; a short packet ends it).
  UsbStatus control_in(const SetupPacket& setup, std::vector<uint8_t>& data);
  UsbStatus control_out(const SetupPacket& setup, std::span<const uint8_t> data = {});

  // Chapter 9 requests.
  UsbStatus get_descriptor(uint8_t type, uint8_t index, uint16_t language, uint16_t length,
                           std::vector<uint8_t>& out);
  UsbStatus get_string(uint8_t index, std::string& out);  // wLength 255, as Linux asks
  UsbStatus set_address(uint8_t address);
  UsbStatus set_configuration(uint8_t value);
  UsbStatus get_configuration(uint8_t& value);
  // CLEAR_FEATURE(ENDPOINT_HALT); the host's toggle of that endpoint
  // returns to DATA0 (USB 2.0 §9.4.5).
  UsbStatus clear_halt(uint8_t endpoint_address);
  UsbStatus get_endpoint_status(uint8_t endpoint_address, uint16_t& status);

  // Reset, device descriptor (first 8 bytes at address 0), SET_ADDRESS, the
  // whole device descriptor, the configuration (9 bytes, then wTotalLength),
  // string 0 and the device's strings, SET_CONFIGURATION of the first
  // configuration.
  UsbStatus enumerate();

  // Bulk-OUT: the bytes in packets of the endpoint's size; with
  // `zero_length_when_full` a transfer that fills its last packet is ended
  // by a zero-length packet.
  UsbStatus bulk_out(uint8_t endpoint_address, std::span<const uint8_t> data,
                     bool zero_length_when_full = false);
  // Bulk-IN: packets until a short one, or until `max_bytes` came.
  UsbStatus bulk_in(uint8_t endpoint_address, size_t max_bytes, std::vector<uint8_t>& out);
  // Interrupt-IN: one packet (waits through NAKs up to `timeout`).
  UsbStatus interrupt_in(uint8_t endpoint_address, std::vector<uint8_t>& out,
                         std::chrono::milliseconds timeout);

  // Fault knob: the host's ACK of the next IN data packet is lost; the device
  // sends the packet again and the host drops the repeat by its PID.
  void lose_next_ack() { m_loseAck = true; }
  // Data packets whose PID showed a repeat (dropped).
  uint64_t repeats_dropped() const { return m_repeats; }

  uint16_t max_packet(uint8_t endpoint_address) const;

 private:
  using Clock = std::chrono::steady_clock;

  // One transaction each, with retries and the NAK wait.
  UsbStatus do_setup(const SetupPacket& setup, Clock::time_point deadline);
  UsbStatus do_out(uint8_t endpoint, bool& toggle, std::span<const uint8_t> data,
                   Clock::time_point deadline);
  UsbStatus do_in(uint8_t endpoint, bool& toggle, std::vector<uint8_t>& packet,
                  Clock::time_point deadline);
  bool wait_after_nak(uint64_t seen, Clock::time_point deadline);
  void capture(const std::vector<uint8_t>& packet);
  void capture_handshake(sim::UsbHandshake handshake);
  bool parse_configuration();

  sim::UsbDeviceController& m_device;
  HostOptions m_options;
  UsbPcapWriter m_pcap;
  uint8_t m_address = 0;
  DeviceInfo m_info;
  std::map<uint8_t, bool> m_toggles;  // by endpoint address: next PID is DATA1
  bool m_loseAck = false;
  uint64_t m_repeats = 0;
};

}  // namespace usbhost
