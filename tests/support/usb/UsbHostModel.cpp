// tests/support/usb/UsbHostModel.cpp - transactions, control transfers,
// enumeration and bulk/interrupt transfers of the host model (USB 2.0
// chapters 8 and 9).
//
// Context: the calling test thread.

#include "UsbHostModel.h"

#include <algorithm>

namespace usbhost {
namespace {

using sim::UsbHandshake;

// Plays the host side of USB against a simulated device controller. do_setup, do_out and do_in
// each carry out one transaction with its retries, and the control, bulk and interrupt transfers
// are built from them under a deadline. enumerate fills m_info through control transfers, and
// max_packet then takes packet sizes from it, so enumeration belongs before bulk or interrupt
// traffic. Endpoint 0 toggles live only for one control transfer, while those of other endpoints
// stay in m_toggles between calls.
constexpr int kTries = 3;
// Bit 7 marks device-to-host both in a request type and in an endpoint address, so the one
// constant serves both.
constexpr uint8_t kDirIn = 0x80;

// Little-endian, as USB sends it: bytes 0x12, 0x01 give 0x0112. There is no bounds check, so
// callers first make sure that at + 1 lies inside the vector.
uint16_t le16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

}  // namespace

const char* to_string(UsbStatus status) {
  switch (status) {
    case UsbStatus::kOk:
      return "ok";
    case UsbStatus::kStall:
      return "stall";
    case UsbStatus::kTimeout:
      return "time-out";
    case UsbStatus::kNoResponse:
      return "no response";
    case UsbStatus::kProtocol:
      return "protocol error";
  }
  return "?";
}

// Written out byte by byte so the result does not depend on the host's byte order or on struct
// padding. A value of 0x0302 goes out as 0x02, 0x03.
std::array<uint8_t, 8> SetupPacket::bytes() const {
  return {request_type,
          request,
          static_cast<uint8_t>(value),
          static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(index),
          static_cast<uint8_t>(index >> 8),
          static_cast<uint8_t>(length),
          static_cast<uint8_t>(length >> 8)};
}

UsbHostModel::UsbHostModel(sim::UsbDeviceController& device, HostOptions options)
    : m_device(device), m_options(std::move(options)) {}

bool UsbHostModel::start_capture(const std::string& path) { return m_pcap.open(path); }
void UsbHostModel::stop_capture() { m_pcap.close(); }

void UsbHostModel::capture(const std::vector<uint8_t>& packet) { m_pcap.write(packet); }

void UsbHostModel::capture_handshake(UsbHandshake handshake) {
  switch (handshake) {
    case UsbHandshake::kAck:
      capture(handshake_packet(Pid::kAck));
      break;
    case UsbHandshake::kNak:
      capture(handshake_packet(Pid::kNak));
      break;
    case UsbHandshake::kStall:
      capture(handshake_packet(Pid::kStall));
      break;
    // Silence puts no packet on the bus, so there is nothing to record.
    case UsbHandshake::kNoResponse:
      break;
  }
}

// Clearing m_info also brings the endpoint 0 packet size back to the default of max_packet. The
// options, the capture, a pending lost ACK and the repeat count survive a reset.
void UsbHostModel::reset() {
  m_device.bus_reset();
  m_address = 0;
  m_info = DeviceInfo{};
  m_toggles.clear();
}

uint16_t UsbHostModel::max_packet(uint8_t endpoint_address) const {
  // 8 is the smallest endpoint 0 size USB allows, which makes it usable before the device has told
  // its own.
  if ((endpoint_address & 0x0F) == 0) return m_info.max_packet0 != 0 ? m_info.max_packet0 : 8;
  for (const auto& ep : {m_info.bulk_in, m_info.bulk_out, m_info.interrupt_in}) {
    // The whole address is compared, direction bit included, so 0x81 and 0x01 are different
    // endpoints.
    if (ep && ep->address == endpoint_address) return ep->max_packet;
  }
  return 64;
}

// ----------------------------------------------------------- transactions --

bool UsbHostModel::wait_after_nak(uint64_t seen, Clock::time_point deadline) {
  // Tested before the idle hook, so a device that answers NAK for ever still ends in a time-out
  // although the hook itself has no limit.
  if (Clock::now() >= deadline) return false;
  if (m_options.idle) {
    m_options.idle();
    return true;
  }
  // Nothing changed within the deadline is a time-out; a change means the
  // firmware did something, so the token is worth sending again.
  return m_device.wait_activity(seen, deadline) || Clock::now() < deadline;
}

// The deadline goes unused because a SETUP has no NAK to wait through; only silence is retried, at
// most kTries times.
UsbStatus UsbHostModel::do_setup(const SetupPacket& setup, Clock::time_point deadline) {
  (void)deadline;
  const std::array<uint8_t, 8> bytes = setup.bytes();
  for (int attempt = 0; attempt < kTries; ++attempt) {
    capture(token_packet(Pid::kSetup, m_address, 0));
    // The data packet of a SETUP is DATA0 in every case, hence the fixed false.
    capture(data_packet(false, bytes));
    const UsbHandshake h = m_device.setup(m_address, bytes);
    capture_handshake(h);
    if (h == UsbHandshake::kAck) return UsbStatus::kOk;
    if (h != UsbHandshake::kNoResponse) return UsbStatus::kProtocol;  // SETUP is never NAKed
  }
  return UsbStatus::kNoResponse;
}

UsbStatus UsbHostModel::do_out(uint8_t endpoint, bool& toggle, std::span<const uint8_t> data,
                               Clock::time_point deadline) {
  int silent = 0;
  for (;;) {
    // Sampled before the token goes out. If the firmware acts between the NAK and the wait, the
    // count has already moved and the wait ends at once; sampled later, that change could be
    // missed.
    const uint64_t seen = m_device.activity();
    capture(token_packet(Pid::kOut, m_address, endpoint));
    capture(data_packet(toggle, data));
    const UsbHandshake h = m_device.out(m_address, endpoint, toggle, data);
    capture_handshake(h);
    switch (h) {
      case UsbHandshake::kAck:
        // Flipped on ACK alone. After a NAK or silence the same PID is sent again, which lets the
        // device recognise a packet it already has.
        toggle = !toggle;
        return UsbStatus::kOk;
      case UsbHandshake::kStall:
        return UsbStatus::kStall;
      case UsbHandshake::kNak:
        if (!wait_after_nak(seen, deadline)) return UsbStatus::kTimeout;
        break;
      case UsbHandshake::kNoResponse:
        // Silent attempts add up over the whole transaction; a NAK in between does not set the
        // count back.
        if (++silent >= kTries) return UsbStatus::kNoResponse;
        break;
    }
  }
}

UsbStatus UsbHostModel::do_in(uint8_t endpoint, bool& toggle, std::vector<uint8_t>& packet,
                              Clock::time_point deadline) {
  int silent = 0;
  for (;;) {
    const uint64_t seen = m_device.activity();
    capture(token_packet(Pid::kIn, m_address, endpoint));
    const bool ack = !m_loseAck;
    const sim::UsbInResult r = m_device.in(m_address, endpoint, ack);
    switch (r.handshake) {
      case UsbHandshake::kAck:
        capture(data_packet(r.data1, r.data));
        // Endpoint 0 is left out because the control transfers check the size of its packets
        // themselves.
        if (r.data.size() > max_packet(static_cast<uint8_t>(endpoint | kDirIn)) && endpoint != 0) {
          return UsbStatus::kProtocol;
        }
        // The host keeps the data and flips its toggle while the device believes the packet was
        // lost. If that was DATA0, the host now expects DATA1, so the DATA0 sent again is caught
        // below as a repeat.
        if (!ack) {
          // The data arrived; the ACK is lost on the way back.
          m_loseAck = false;
          packet = r.data;
          toggle = !toggle;
          return UsbStatus::kOk;
        }
        // A repeat is acknowledged too, before the toggle is compared; without the ACK the device
        // would go on sending the same packet.
        capture(handshake_packet(Pid::kAck));
        if (r.data1 != toggle) {
          ++m_repeats;  // a repeat of a packet already taken (USB 2.0 §8.6.4)
          // Leaves the switch, not the loop, so another IN token asks for the next packet.
          break;
        }
        toggle = !toggle;
        packet = r.data;
        return UsbStatus::kOk;
      case UsbHandshake::kStall:
        capture(handshake_packet(Pid::kStall));
        return UsbStatus::kStall;
      case UsbHandshake::kNak:
        capture(handshake_packet(Pid::kNak));
        if (!wait_after_nak(seen, deadline)) return UsbStatus::kTimeout;
        break;
      case UsbHandshake::kNoResponse:
        if (++silent >= kTries) return UsbStatus::kNoResponse;
        break;
    }
  }
}

// ------------------------------------------------------- control transfers --

UsbStatus UsbHostModel::control_in(const SetupPacket& setup, std::vector<uint8_t>& data) {
  // One deadline covers the setup, data and status stages together, not each packet.
  const Clock::time_point deadline = Clock::now() + m_options.transfer_timeout;
  data.clear();
  UsbStatus s = do_setup(setup, deadline);
  if (s != UsbStatus::kOk) return s;
  // The first packet after SETUP is DATA1, whatever the previous transfer ended with.
  bool in_toggle = true;
  const size_t maxp = max_packet(0);
  while (data.size() < setup.length) {
    std::vector<uint8_t> packet;
    s = do_in(0, in_toggle, packet, deadline);
    if (s != UsbStatus::kOk) return s;
    if (packet.size() > maxp || data.size() + packet.size() > setup.length) {
      return UsbStatus::kProtocol;
    }
    data.insert(data.end(), packet.begin(), packet.end());
    // A short packet ends the stage early. If 255 bytes are asked for and the device has 16,
    // packets of 8 arrive as 8, 8 and 0, and the empty one stops the loop.
    if (packet.size() < maxp) break;
  }
  // The status stage runs against the data direction: an empty DATA1 packet. If it fails, data
  // already holds the bytes received.
  bool out_toggle = true;
  return do_out(0, out_toggle, {}, deadline);
}

UsbStatus UsbHostModel::control_out(const SetupPacket& setup, std::span<const uint8_t> data) {
  const Clock::time_point deadline = Clock::now() + m_options.transfer_timeout;
  UsbStatus s = do_setup(setup, deadline);
  if (s != UsbStatus::kOk) return s;
  bool out_toggle = true;
  const size_t maxp = max_packet(0);
  // Without data the loop is skipped and the status stage follows at once, as for SET_ADDRESS.
  // With packets of 8, 10 bytes go out as 8 and 2.
  for (size_t at = 0; at < data.size(); at += maxp) {
    s = do_out(0, out_toggle, data.subspan(at, std::min(maxp, data.size() - at)), deadline);
    if (s != UsbStatus::kOk) return s;
  }
  // A fresh toggle, because the status packet is DATA1 however many data packets came before.
  bool in_toggle = true;
  std::vector<uint8_t> status;
  s = do_in(0, in_toggle, status, deadline);
  if (s == UsbStatus::kOk && !status.empty()) return UsbStatus::kProtocol;
  return s;
}

// ------------------------------------------------------------- chapter 9 --

UsbStatus UsbHostModel::get_descriptor(uint8_t type, uint8_t index, uint16_t language,
                                       uint16_t length, std::vector<uint8_t>& out) {
  // The type fills the high byte of wValue: the configuration descriptor (2) with index 0 gives
  // 0x0200.
  SetupPacket s{kDirIn, std_request::kGetDescriptor, static_cast<uint16_t>((type << 8) | index),
                language, length};
  return control_in(s, out);
}

UsbStatus UsbHostModel::get_string(uint8_t index, std::string& out) {
  out.clear();
  std::vector<uint8_t> d;
  const UsbStatus s = get_descriptor(descriptor::kString, index, m_info.language, 255, d);
  if (s != UsbStatus::kOk) return s;
  // The first byte is the descriptor's own length. It may be less than what arrived but not more,
  // since the loop below relies on it as its bound.
  if (d.size() < 2 || d[0] > d.size() || d[0] < 2 || d[1] != descriptor::kString) {
    return UsbStatus::kProtocol;
  }
  // Two bytes per UTF-16 unit: a length of 6 reads units at 2 and 4. An odd last byte is ignored,
  // and a unit outside ASCII becomes a question mark.
  for (size_t i = 2; i + 1 < d[0]; i += 2) {
    const uint16_t c = le16(d, i);
    out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return UsbStatus::kOk;
}

UsbStatus UsbHostModel::set_address(uint8_t address) {
  // The status stage inside control_out still uses the old m_address, which the device answers to
  // until that stage is over.
  const UsbStatus s = control_out(SetupPacket{0x00, std_request::kSetAddress, address, 0, 0});
  if (s == UsbStatus::kOk) m_address = address;  // after the status stage (USB 2.0 §9.4.6)
  return s;
}

UsbStatus UsbHostModel::set_configuration(uint8_t value) {
  const UsbStatus s = control_out(SetupPacket{0x00, std_request::kSetConfiguration, value, 0, 0});
  if (s == UsbStatus::kOk) m_toggles.clear();  // every endpoint starts at DATA0 (§9.1.1.5)
  return s;
}

UsbStatus UsbHostModel::get_configuration(uint8_t& value) {
  std::vector<uint8_t> d;
  const UsbStatus s = control_in(SetupPacket{kDirIn, std_request::kGetConfiguration, 0, 0, 1}, d);
  if (s != UsbStatus::kOk) return s;
  if (d.size() != 1) return UsbStatus::kProtocol;
  value = d[0];
  return s;
}

UsbStatus UsbHostModel::clear_halt(uint8_t endpoint_address) {
  // Request type 0x02 addresses an endpoint, and feature 0 is ENDPOINT_HALT.
  const UsbStatus s =
      control_out(SetupPacket{0x02, std_request::kClearFeature, 0, endpoint_address, 0});
  if (s == UsbStatus::kOk) m_toggles[endpoint_address] = false;
  return s;
}

UsbStatus UsbHostModel::get_endpoint_status(uint8_t endpoint_address, uint16_t& status) {
  std::vector<uint8_t> d;
  const UsbStatus s =
      control_in(SetupPacket{0x82, std_request::kGetStatus, 0, endpoint_address, 2}, d);
  if (s != UsbStatus::kOk) return s;
  // The caller's status is written only after exactly two bytes have come.
  if (d.size() != 2) return UsbStatus::kProtocol;
  status = le16(d, 0);
  return s;
}

// Walk the configuration tree: the first interface and its endpoints.
bool UsbHostModel::parse_configuration() {
  const std::vector<uint8_t>& c = m_info.configuration;
  // The fixed header has 9 bytes, and its total length must equal what was received, so a
  // truncated tree is refused before the walk.
  if (c.size() < 9 || c[1] != descriptor::kConfiguration || le16(c, 2) != c.size()) return false;
  m_info.configuration_value = c[5];
  bool in_first_interface = false;
  bool seen_interface = false;
  for (size_t at = 0; at < c.size();) {
    const size_t length = c[at];
    // A length below 2 could not hold the type byte read next, and a length of 0 would keep the
    // walk in place for ever.
    if (length < 2 || at + length > c.size()) return false;
    if (c[at + 1] == descriptor::kInterface && length >= 9) {
      // True for the first interface descriptor only. Any later one, an alternate setting
      // included, switches endpoint collection off.
      in_first_interface = !seen_interface;
      if (!seen_interface) {
        m_info.interface_number = c[at + 2];
        m_info.interface_class = c[at + 5];
        m_info.interface_subclass = c[at + 6];
        m_info.interface_protocol = c[at + 7];
      }
      seen_interface = true;
    } else if (c[at + 1] == descriptor::kEndpoint && length >= 7 && in_first_interface) {
      // The low 11 bits hold the packet size; the bits above them carry other information for
      // high-speed endpoints.
      EndpointInfo ep{c[at + 2], c[at + 3], static_cast<uint16_t>(le16(c, at + 4) & 0x7FF),
                      c[at + 6]};
      const bool in = (ep.address & kDirIn) != 0;
      // The low two attribute bits give the transfer type. If several endpoints share type and
      // direction, the last one wins.
      if ((ep.attributes & 3) == 2) {
        (in ? m_info.bulk_in : m_info.bulk_out) = ep;
      } else if ((ep.attributes & 3) == 3 && in) {
        m_info.interrupt_in = ep;
      }
    }
    at += length;
  }
  return seen_interface;
}

UsbStatus UsbHostModel::enumerate() {
  reset();
  std::vector<uint8_t> d;
  // Eight bytes fit into one packet of the smallest endpoint 0 size, and the last of them, byte 7,
  // is the real size. It must be known before longer descriptors are read, because a wrong size
  // would misjudge which packet is short.
  UsbStatus s = get_descriptor(descriptor::kDevice, 0, 0, 8, d);
  if (s != UsbStatus::kOk) return s;
  if (d.size() != 8 || d[1] != descriptor::kDevice) return UsbStatus::kProtocol;
  m_info.max_packet0 = d[7];
  s = set_address(m_options.assigned_address);
  if (s != UsbStatus::kOk) return s;
  s = get_descriptor(descriptor::kDevice, 0, 0, 18, m_info.device_descriptor);
  if (s != UsbStatus::kOk) return s;
  const std::vector<uint8_t>& dd = m_info.device_descriptor;
  if (dd.size() != 18 || dd[0] != 18 || dd[1] != descriptor::kDevice) return UsbStatus::kProtocol;
  m_info.vendor = le16(dd, 8);
  m_info.product = le16(dd, 10);
  // The 9-byte header is read first, for the total length at offset 2 with which the whole tree is
  // then requested.
  s = get_descriptor(descriptor::kConfiguration, 0, 0, 9, d);
  if (s != UsbStatus::kOk) return s;
  if (d.size() != 9 || d[1] != descriptor::kConfiguration) return UsbStatus::kProtocol;
  s = get_descriptor(descriptor::kConfiguration, 0, 0, le16(d, 2), m_info.configuration);
  if (s != UsbStatus::kOk) return s;
  if (!parse_configuration()) return UsbStatus::kProtocol;
  s = get_descriptor(descriptor::kString, 0, 0, 255, d);
  if (s == UsbStatus::kOk && d.size() >= 4 && d[1] == descriptor::kString) {
    m_info.language = le16(d, 2);
    const std::pair<uint8_t, std::string*> strings[] = {{dd[14], &m_info.manufacturer},
                                                        {dd[15], &m_info.product_name},
                                                        {dd[16], &m_info.serial_number}};
    for (const auto& [index, text] : strings) {
      // Index 0 means the device has no such string, so the field stays empty.
      if (index == 0) continue;
      s = get_string(index, *text);
      if (s != UsbStatus::kOk) return s;
    }
  } else if (s != UsbStatus::kStall) {  // no strings at all: string 0 may stall
    // An answer that arrived but is malformed counts as a protocol error; failures other than a
    // stall are passed on.
    return s == UsbStatus::kOk ? UsbStatus::kProtocol : s;
  }
  return set_configuration(m_info.configuration_value);
}

// ------------------------------------------------------- bulk and interrupt --

UsbStatus UsbHostModel::bulk_out(uint8_t endpoint_address, std::span<const uint8_t> data,
                                 bool zero_length_when_full) {
  const Clock::time_point deadline = Clock::now() + m_options.transfer_timeout;
  const size_t maxp = max_packet(endpoint_address);
  // A reference into the map, so flips outlast the call and the next transfer goes on with the
  // right PID. An endpoint not used before is inserted as false, DATA0.
  bool& toggle = m_toggles[endpoint_address];
  const auto ep = static_cast<uint8_t>(endpoint_address & 0x0F);
  size_t at = 0;
  // The body runs at least once, so empty data still sends one zero-length packet.
  do {
    const size_t n = std::min(maxp, data.size() - at);
    const UsbStatus s = do_out(ep, toggle, data.subspan(at, n), deadline);
    if (s != UsbStatus::kOk) return s;
    at += n;
  } while (at < data.size());
  // With packets of 64, 128 bytes get the extra empty packet, while 100 bytes already end in a
  // short one of 36. Empty data is excluded because its zero-length packet has gone out above.
  if (zero_length_when_full && !data.empty() && data.size() % maxp == 0) {
    return do_out(ep, toggle, {}, deadline);
  }
  return UsbStatus::kOk;
}

UsbStatus UsbHostModel::bulk_in(uint8_t endpoint_address, size_t max_bytes,
                                std::vector<uint8_t>& out) {
  const Clock::time_point deadline = Clock::now() + m_options.transfer_timeout;
  const size_t maxp = max_packet(endpoint_address);
  bool& toggle = m_toggles[endpoint_address];
  const auto ep = static_cast<uint8_t>(endpoint_address & 0x0F);
  out.clear();
  // With max_bytes 0 no token is sent. Once the limit is reached exactly, reading stops, and a
  // closing zero-length packet from the device is left for the next call.
  while (out.size() < max_bytes) {
    std::vector<uint8_t> packet;
    const UsbStatus s = do_in(ep, toggle, packet, deadline);
    if (s != UsbStatus::kOk) return s;
    // With a limit of 100 and packets of 64, a second full packet would make 128 and is refused;
    // out keeps the first 64 bytes.
    if (out.size() + packet.size() > max_bytes) return UsbStatus::kProtocol;  // babble
    out.insert(out.end(), packet.begin(), packet.end());
    if (packet.size() < maxp) break;
  }
  return UsbStatus::kOk;
}

UsbStatus UsbHostModel::interrupt_in(uint8_t endpoint_address, std::vector<uint8_t>& out,
                                     std::chrono::milliseconds timeout) {
  bool& toggle = m_toggles[endpoint_address];
  // Bounded by the caller's timeout, not by the transfer time-out of the options. The output
  // changes only when a packet is accepted.
  return do_in(static_cast<uint8_t>(endpoint_address & 0x0F), toggle, out, Clock::now() + timeout);
}

}  // namespace usbhost
