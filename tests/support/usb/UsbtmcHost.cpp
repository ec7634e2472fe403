// tests/support/usb/UsbtmcHost.cpp - USBTMC/USB488 messages, class requests
// and the clear and abort sequences of the test host.
//
// Context: the test thread that owns the UsbHostModel.

#include "UsbtmcHost.h"

#include <algorithm>
#include <cstdint>

#include "UsbPackets.h"

namespace usbhost {
namespace {

// Drives a USBTMC/USB488 device through a UsbHostModel. Messages take a bTag, get a 12-byte header
// and go out on bulk-OUT, while class requests funnel through class_in to a control transfer. The
// returned UsbStatus covers the transfer and the shape of the answer; the separate `status` byte
// is the device's own verdict, so a refused request can still return kOk. open comes first,
// because it checks the bulk endpoints that later calls dereference. read_status_byte and wait_srq
// share the interrupt endpoint and the queue of service requests.
constexpr uint8_t kClassInterfaceIn = 0xA1;  // class, interface, device to host
constexpr uint8_t kClassEndpointIn = 0xA2;   // class, endpoint, device to host
constexpr std::chrono::milliseconds kNotificationWait{5000};

// The caller must make sure that four bytes exist from `at`. The widening casts keep a top byte of
// 0x80 or more from being shifted into the sign bit of an int.
uint32_t le32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// Room for the whole 12-byte header from the start (growing a 4-byte
// vector draws a false out-of-bounds warning from GCC 12 at -O3).
std::vector<uint8_t> header(uint8_t id, uint8_t tag) {
  std::vector<uint8_t> m;
  m.reserve(tmc::kHeaderBytes);
  m.push_back(id);
  m.push_back(tag);
  // The inverted tag lets the receiver check the header: tag 0x01 is followed by 0xFE.
  m.push_back(static_cast<uint8_t>(~tag));
  m.push_back(0x00);
  return m;
}

}  // namespace

std::vector<uint8_t> dev_dep_msg_out(uint8_t tag, std::span<const uint8_t> data, bool eom) {
  std::vector<uint8_t> m = header(tmc::kDevDepMsgOut, tag);
  // The size counts data only, not header or padding: 5 data bytes give 5 here, and the 17-byte
  // message is then padded to 20.
  put_le32(m, static_cast<uint32_t>(data.size()));
  m.push_back(eom ? 0x01 : 0x00);  // bmTransferAttributes D0: EOM
  m.insert(m.end(), 3, 0x00);
  m.insert(m.end(), data.begin(), data.end());
  while (m.size() % 4 != 0) m.push_back(0x00);  // alignment bytes
  return m;
}

std::vector<uint8_t> request_dev_dep_msg_in(uint8_t tag, uint32_t max_bytes, bool term_char_enabled,
                                            uint8_t term_char) {
  std::vector<uint8_t> m = header(tmc::kRequestDevDepMsgIn, tag);
  // The limit covers the message data alone; the answer's header and alignment bytes come on top
  // of it.
  put_le32(m, max_bytes);
  m.push_back(term_char_enabled ? 0x02 : 0x00);  // D1: TermCharEnabled
  m.push_back(term_char);
  m.insert(m.end(), 2, 0x00);
  return m;
}

std::vector<uint8_t> trigger_message(uint8_t tag) {
  std::vector<uint8_t> m = header(tmc::kTrigger, tag);
  m.resize(tmc::kHeaderBytes, 0x00);  // bytes 4-11 reserved
  return m;
}

bool parse_dev_dep_msg_in(std::span<const uint8_t> bytes, MsgInHeader& h) {
  // The length check must come first, since the fields below are read up to byte 8. On a false
  // return `h` is left untouched.
  if (bytes.size() < tmc::kHeaderBytes) return false;
  if (bytes[0] != tmc::kDevDepMsgIn || bytes[2] != static_cast<uint8_t>(~bytes[1])) return false;
  h.tag = bytes[1];
  h.transfer_size = le32(bytes, 4);
  h.eom = (bytes[8] & 0x01) != 0;
  h.term_char = (bytes[8] & 0x02) != 0;
  return true;
}

UsbtmcHost::UsbtmcHost(UsbHostModel& usb) : m_usb(usb) {}

UsbStatus UsbtmcHost::open() {
  // A device that already has an address is not enumerated again, so a repeated open only
  // refreshes the capabilities.
  if (m_usb.address() == 0) {
    const UsbStatus s = m_usb.enumerate();
    if (s != UsbStatus::kOk) return s;
  }
  // write, read, trigger and the abort sequences dereference these endpoints without a check of
  // their own.
  if (!m_usb.info().bulk_in || !m_usb.info().bulk_out) return UsbStatus::kProtocol;
  uint8_t status = 0;
  const UsbStatus s = get_capabilities(m_capabilities, status);
  if (s != UsbStatus::kOk) return s;
  // Here a refusal by the device does become an error, unlike in the single class requests.
  return status == tmc::kStatusSuccess ? UsbStatus::kOk : UsbStatus::kProtocol;
}

// bTag 1..255; 0 is never used (USBTMC Table 2).
uint8_t UsbtmcHost::take_tag() {
  // The tag is used up before the transfer starts, so a failed transfer still advances the
  // sequence. After 255 comes 1.
  m_lastTag = m_tag;
  m_tag = m_tag == 255 ? 1 : static_cast<uint8_t>(m_tag + 1);
  return m_lastTag;
}

// ---------------------------------------------------------------- messages --

UsbStatus UsbtmcHost::write(std::string_view message, bool eom) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(message.data());
  // The length comes from the view, so zero bytes inside the message are sent as data.
  const std::vector<uint8_t> m = dev_dep_msg_out(take_tag(), {bytes, message.size()}, eom);
  return m_usb.bulk_out(m_usb.info().bulk_out->address, m);
}

UsbStatus UsbtmcHost::read(std::string& out, uint32_t max_bytes, bool* eom) {
  out.clear();
  const uint8_t tag = take_tag();
  UsbStatus s = m_usb.bulk_out(m_usb.info().bulk_out->address,
                               request_dev_dep_msg_in(tag, max_bytes, false, 0));
  if (s != UsbStatus::kOk) return s;
  // The transfer: the header, TransferSize bytes, alignment; it ends with a
  // short packet (USBTMC 3.3).
  std::vector<uint8_t> in;
  // The extra 3 is the largest possible alignment padding; the default of 4096 gives a limit of 12
  // + 4096 + 3 = 4111 bytes.
  s = m_usb.bulk_in(m_usb.info().bulk_in->address, tmc::kHeaderBytes + max_bytes + 3, in);
  if (s != UsbStatus::kOk) return s;
  MsgInHeader h;
  // Parsing runs first because `h` is only filled when it succeeds. The two size checks keep the
  // copy below inside both the request and the bytes received; trailing alignment bytes are
  // allowed and dropped.
  if (!parse_dev_dep_msg_in(in, h) || h.tag != tag || h.transfer_size > max_bytes ||
      in.size() < tmc::kHeaderBytes + h.transfer_size) {
    return UsbStatus::kProtocol;
  }
  out.assign(in.begin() + tmc::kHeaderBytes, in.begin() + tmc::kHeaderBytes + h.transfer_size);
  if (eom != nullptr) *eom = h.eom;
  return UsbStatus::kOk;
}

UsbStatus UsbtmcHost::query(std::string_view message, std::string& answer, uint32_t max_bytes) {
  answer.clear();
  UsbStatus s = write(message);
  if (s != UsbStatus::kOk) return s;
  // Each pass sends a new request with its own bTag and ends on EOM or the first error. After an
  // error `answer` keeps the parts read so far.
  for (;;) {
    std::string part;
    bool eom = false;
    s = read(part, max_bytes, &eom);
    if (s != UsbStatus::kOk) return s;
    answer += part;
    if (eom) return UsbStatus::kOk;
  }
}

UsbStatus UsbtmcHost::trigger() {
  return m_usb.bulk_out(m_usb.info().bulk_out->address, trigger_message(take_tag()));
}

// ---------------------------------------------------------- class requests --

UsbStatus UsbtmcHost::class_in(uint8_t recipient, uint8_t request, uint16_t value, uint16_t index,
                               uint16_t length, std::vector<uint8_t>& answer) {
  const UsbStatus s =
      m_usb.control_in(SetupPacket{recipient, request, value, index, length}, answer);
  // An empty answer counts as a protocol error, which lets callers read byte 0 after kOk without a
  // length check.
  if (s == UsbStatus::kOk && answer.empty()) return UsbStatus::kProtocol;
  return s;
}

UsbStatus UsbtmcHost::interface_request(uint8_t request, uint16_t value, uint16_t length,
                                        std::vector<uint8_t>& answer) {
  return class_in(kClassInterfaceIn, request, value, m_usb.info().interface_number, length, answer);
}

// For these requests wIndex carries the endpoint address, where interface_request puts the
// interface number.
UsbStatus UsbtmcHost::endpoint_request(uint8_t request, uint16_t value, uint8_t endpoint,
                                       uint16_t length, std::vector<uint8_t>& answer) {
  return class_in(kClassEndpointIn, request, value, endpoint, length, answer);
}

UsbStatus UsbtmcHost::one_byte_request(uint8_t request, uint16_t value, uint8_t& status) {
  std::vector<uint8_t> a;
  const UsbStatus s = interface_request(request, value, 1, a);
  // On a failed transfer the caller's `status` keeps its old value.
  if (s == UsbStatus::kOk) status = a[0];
  return s;
}

UsbStatus UsbtmcHost::get_capabilities(std::array<uint8_t, 24>& caps, uint8_t& status) {
  std::vector<uint8_t> a;
  const UsbStatus s = interface_request(tmc::kGetCapabilities, 0, 0x18, a);
  if (s != UsbStatus::kOk) return s;
  // The 0x18 bytes requested equal the 24 of `caps`; a shorter answer leaves `caps` and `status`
  // unchanged.
  if (a.size() != caps.size()) return UsbStatus::kProtocol;
  std::copy(a.begin(), a.end(), caps.begin());
  status = a[0];
  return s;
}

UsbStatus UsbtmcHost::indicator_pulse(uint8_t& status) {
  return one_byte_request(tmc::kIndicatorPulse, 0, status);
}
UsbStatus UsbtmcHost::ren_control(bool enable, uint8_t& status) {
  return one_byte_request(tmc::kRenControl, enable ? 1 : 0, status);
}
UsbStatus UsbtmcHost::go_to_local(uint8_t& status) {
  return one_byte_request(tmc::kGoToLocal, 0, status);
}
UsbStatus UsbtmcHost::local_lockout(uint8_t& status) {
  return one_byte_request(tmc::kLocalLockout, 0, status);
}

UsbStatus UsbtmcHost::next_notification(std::vector<uint8_t>& packet,
                                        std::chrono::milliseconds timeout) {
  // The interrupt-IN endpoint must exist here: read_status_byte tests for it, while wait_srq
  // leaves that to its caller.
  const UsbStatus s = m_usb.interrupt_in(m_usb.info().interrupt_in->address, packet, timeout);
  if (s == UsbStatus::kOk && (packet.size() != 2 || (packet[0] & 0x80) == 0)) {
    return UsbStatus::kProtocol;  // USB488 Tables 6 and 7: two bytes, D7 set
  }
  return s;
}

// USB488 4.3.1: bTag 2..127 in wValue; the status byte comes on interrupt-IN.
UsbStatus UsbtmcHost::read_status_byte(uint8_t& stb, uint8_t& status) {
  m_statusTag = m_nextStatusTag;
  // Tag 1 is left out because its notification, 0x80 | 1, would equal the 0x81 of a service
  // request. The wrap goes from 127 to 2.
  m_nextStatusTag = m_nextStatusTag >= 127 ? 2 : static_cast<uint8_t>(m_nextStatusTag + 1);
  std::vector<uint8_t> a;
  UsbStatus s = interface_request(tmc::kReadStatusByte, m_statusTag, 3, a);
  if (s != UsbStatus::kOk) return s;
  // The device echoes the tag in byte 1, which ties the answer to this request.
  if (a.size() != 3 || a[1] != m_statusTag) return UsbStatus::kProtocol;
  status = a[0];
  // A refusal returns kOk with `stb` untouched, so callers must look at `status` before using it.
  if (status != tmc::kStatusSuccess) return UsbStatus::kOk;
  // Without an interrupt endpoint the status byte arrives in the control answer itself.
  if (!m_usb.info().interrupt_in) {
    stb = a[2];
    return UsbStatus::kOk;
  }
  // Each pass waits up to kNotificationWait afresh, so a service request in between restarts the
  // time limit.
  for (;;) {
    std::vector<uint8_t> n;
    s = next_notification(n, kNotificationWait);
    if (s != UsbStatus::kOk) return s;
    if (n[0] == 0x81) {
      m_srq.push_back(n[1]);  // a service request came first: kept
      continue;
    }
    // Tag 5 must be answered by 0x85; a notification for another tag ends the call with an error.
    if (n[0] != (0x80 | m_statusTag)) return UsbStatus::kProtocol;
    stb = n[1];
    return UsbStatus::kOk;
  }
}

UsbStatus UsbtmcHost::wait_srq(uint8_t& stb, std::chrono::milliseconds timeout) {
  // A service request kept by read_status_byte is served first, oldest first, without touching the
  // bus or using the timeout.
  if (m_srq.empty()) {
    std::vector<uint8_t> n;
    const UsbStatus s = next_notification(n, timeout);
    if (s != UsbStatus::kOk) return s;
    // A notification of another kind is already consumed at this point and is not queued.
    if (n[0] != 0x81) return UsbStatus::kProtocol;
    m_srq.push_back(n[1]);
  }
  stb = m_srq.front();
  m_srq.pop_front();
  return UsbStatus::kOk;
}

// ------------------------------------------------------- clear and aborts --

// Bulk-IN packets until a short one (what a device flushes at a clear or
// an abort).
UsbStatus UsbtmcHost::read_bulk_in_away() {
  std::vector<uint8_t> junk;
  // SIZE_MAX sets no practical limit, so the short packet is what ends the transfer.
  return m_usb.bulk_in(m_usb.info().bulk_in->address, SIZE_MAX, junk);
}

// USBTMC 4.2.1.6, 4.2.1.7.
UsbStatus UsbtmcHost::clear(uint8_t& status) {
  std::vector<uint8_t> a;
  UsbStatus s = interface_request(tmc::kInitiateClear, 0, 1, a);
  if (s != UsbStatus::kOk) return s;
  status = a[0];
  if (status != tmc::kStatusSuccess) return UsbStatus::kOk;
  for (int poll = 0;; ++poll) {
    // Polls 0 to 999 each send one check, so the timeout comes after 1000 pending answers.
    if (poll == kMaxPolls) return UsbStatus::kTimeout;
    s = interface_request(tmc::kCheckClearStatus, 0, 2, a);
    if (s != UsbStatus::kOk) return s;
    if (a.size() != 2) return UsbStatus::kProtocol;
    status = a[0];
    // Any value other than pending ends the polling, a failure included; the caller finds it in
    // `status`.
    if (status != tmc::kStatusPending) break;
    // Waiting data is read away between checks, as the device reports the clear as pending while
    // it still holds some.
    if ((a[1] & 0x01) != 0) {  // bmClear D0: bulk-IN data waits
      s = read_bulk_in_away();
      if (s != UsbStatus::kOk) return s;
    }
  }
  // The halt is cleared whatever the final status was, so that bulk-OUT can carry messages again.
  return m_usb.clear_halt(m_usb.info().bulk_out->address);
}

// USBTMC 4.2.1.2, 4.2.1.3.
UsbStatus UsbtmcHost::abort_bulk_out(uint8_t tag, uint8_t& status, uint32_t& received) {
  const uint8_t ep = m_usb.info().bulk_out->address;
  std::vector<uint8_t> a;
  // The tag names the transfer to abort; last_tag gives that of the latest bulk-OUT message.
  UsbStatus s = endpoint_request(tmc::kInitiateAbortBulkOut, tag, ep, 2, a);
  if (s != UsbStatus::kOk) return s;
  if (a.size() != 2) return UsbStatus::kProtocol;
  status = a[0];
  // A refused abort ends here with `received` unchanged and no halt cleared.
  if (status != tmc::kStatusSuccess) return UsbStatus::kOk;
  for (int poll = 0;; ++poll) {
    if (poll == kMaxPolls) return UsbStatus::kTimeout;
    s = endpoint_request(tmc::kCheckAbortBulkOutStatus, 0, ep, 8, a);
    if (s != UsbStatus::kOk) return s;
    if (a.size() != 8) return UsbStatus::kProtocol;
    status = a[0];
    if (status != tmc::kStatusPending) break;
  }
  // The count sits in bytes 4 to 7 of the 8-byte answer, low byte first.
  received = le32(a, 4);
  return m_usb.clear_halt(ep);
}

// USBTMC 4.2.1.4, 4.2.1.5.
UsbStatus UsbtmcHost::abort_bulk_in(uint8_t tag, uint8_t& status, uint32_t& sent) {
  const uint8_t ep = m_usb.info().bulk_in->address;
  std::vector<uint8_t> a;
  UsbStatus s = endpoint_request(tmc::kInitiateAbortBulkIn, tag, ep, 2, a);
  if (s != UsbStatus::kOk) return s;
  if (a.size() != 2) return UsbStatus::kProtocol;
  status = a[0];
  if (status != tmc::kStatusSuccess) return UsbStatus::kOk;
  // The rest of the aborted transfer is drained before the first status check, up to its short
  // packet.
  s = read_bulk_in_away();
  if (s != UsbStatus::kOk) return s;
  for (int poll = 0;; ++poll) {
    if (poll == kMaxPolls) return UsbStatus::kTimeout;
    s = endpoint_request(tmc::kCheckAbortBulkInStatus, 0, ep, 8, a);
    if (s != UsbStatus::kOk) return s;
    if (a.size() != 8) return UsbStatus::kProtocol;
    status = a[0];
    if (status != tmc::kStatusPending) break;
    if ((a[1] & 0x01) != 0) {  // bmAbortBulkIn D0: data still in the FIFO
      s = read_bulk_in_away();
      if (s != UsbStatus::kOk) return s;
    }
  }
  // `sent` is set only after polling ends, and unlike abort_bulk_out no halt is cleared here.
  sent = le32(a, 4);
  return UsbStatus::kOk;
}

}  // namespace usbhost
