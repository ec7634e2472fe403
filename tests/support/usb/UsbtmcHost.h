// tests/support/usb/UsbtmcHost.h - the USBTMC and USB488 side of the test
// host, written from the USBTMC 1.0 and USBTMC-USB488 1.0 standards:
// bulk-OUT and bulk-IN messages with their 12-byte headers and bTag 1..255
// (0 skipped), REQUEST_DEV_DEP_MSG_IN, the USB488 TRIGGER message, the class
// requests (GET_CAPABILITIES, INDICATOR_PULSE, READ_STATUS_BYTE with bTag
// 2..127 and its interrupt-IN notification 0x80|bTag, REN_CONTROL,
// GO_TO_LOCAL, LOCAL_LOCKOUT), the clear sequence (INITIATE_CLEAR,
// CHECK_CLEAR_STATUS polled, CLEAR_FEATURE on bulk-OUT), the bulk-OUT and
// bulk-IN abort sequences, and service requests (the unprompted
// notification 0x81 with the status byte).
//
// Context: the test thread that owns the UsbHostModel. Includes no firmware
// header.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "UsbHostModel.h"

namespace usbhost {

// USBTMC and USB488 message ids, requests and status values.
namespace tmc {
constexpr uint8_t kDevDepMsgOut = 1;
constexpr uint8_t kRequestDevDepMsgIn = 2;
constexpr uint8_t kDevDepMsgIn = 2;
constexpr uint8_t kTrigger = 128;  // USB488

constexpr uint8_t kInitiateAbortBulkOut = 1;
constexpr uint8_t kCheckAbortBulkOutStatus = 2;
constexpr uint8_t kInitiateAbortBulkIn = 3;
constexpr uint8_t kCheckAbortBulkInStatus = 4;
constexpr uint8_t kInitiateClear = 5;
constexpr uint8_t kCheckClearStatus = 6;
constexpr uint8_t kGetCapabilities = 7;
constexpr uint8_t kIndicatorPulse = 64;
constexpr uint8_t kReadStatusByte = 128;  // USB488
constexpr uint8_t kRenControl = 160;
constexpr uint8_t kGoToLocal = 161;
constexpr uint8_t kLocalLockout = 162;

constexpr uint8_t kStatusSuccess = 0x01;
constexpr uint8_t kStatusPending = 0x02;
constexpr uint8_t kStatusInterruptInBusy = 0x20;
constexpr uint8_t kStatusFailed = 0x80;
constexpr uint8_t kStatusTransferNotInProgress = 0x81;
constexpr uint8_t kStatusSplitNotInProgress = 0x82;
constexpr uint8_t kStatusSplitInProgress = 0x83;

constexpr size_t kHeaderBytes = 12;
}  // namespace tmc

// The 12-byte bulk headers (USBTMC Tables 1-3, 8, 9); byte images, never a
// struct laid onto the wire.
std::vector<uint8_t> dev_dep_msg_out(uint8_t tag, std::span<const uint8_t> data, bool eom);
std::vector<uint8_t> request_dev_dep_msg_in(uint8_t tag, uint32_t max_bytes, bool term_char_enabled,
                                            uint8_t term_char);
std::vector<uint8_t> trigger_message(uint8_t tag);

// A DEV_DEP_MSG_IN header as read from bulk-IN.
struct MsgInHeader {
  uint8_t tag = 0;
  uint32_t transfer_size = 0;
  bool eom = false;
  bool term_char = false;
};
// False when the header is not a well-formed DEV_DEP_MSG_IN (id, ~bTag).
bool parse_dev_dep_msg_in(std::span<const uint8_t> bytes, MsgInHeader& header);

class UsbtmcHost {
 public:
  explicit UsbtmcHost(UsbHostModel& usb);

  // Enumerate (when the device has no address yet) and fetch the capabilities.
  UsbStatus open();
  const std::array<uint8_t, 24>& capabilities() const { return m_capabilities; }

  // One DEV_DEP_MSG_OUT transfer (header, data, padding to 4 bytes).
  UsbStatus write(std::string_view message, bool eom = true);
  // REQUEST_DEV_DEP_MSG_IN for up to `max_bytes`, then one DEV_DEP_MSG_IN
  // transfer; `eom` tells whether the message ended. A header that does not
  // carry the request's bTag is kProtocol.
  UsbStatus read(std::string& out, uint32_t max_bytes = 4096, bool* eom = nullptr);
  // write + reads until EOM.
  UsbStatus query(std::string_view message, std::string& answer, uint32_t max_bytes = 4096);
  // USB488 TRIGGER bulk-OUT message.
  UsbStatus trigger();

  // The bTag the last bulk-OUT message carried, and the next one.
  uint8_t last_tag() const { return m_lastTag; }
  uint8_t next_tag() const { return m_tag; }
  void set_next_tag(uint8_t tag) { m_tag = tag == 0 ? 1 : tag; }

  // Class requests. `status` is the USBTMC_status byte of the answer.
  UsbStatus get_capabilities(std::array<uint8_t, 24>& caps, uint8_t& status);
  UsbStatus indicator_pulse(uint8_t& status);
  UsbStatus ren_control(bool enable, uint8_t& status);
  UsbStatus go_to_local(uint8_t& status);
  UsbStatus local_lockout(uint8_t& status);
  // READ_STATUS_BYTE with the next bTag of 2..127; with an interrupt-IN
  // endpoint the status byte comes from its notification [0x80|bTag, STB]
  // (an unprompted 0x81 arriving first is kept for wait_srq).
  UsbStatus read_status_byte(uint8_t& stb, uint8_t& status);
  uint8_t last_status_tag() const { return m_statusTag; }
  void set_next_status_tag(uint8_t tag) { m_nextStatusTag = tag; }
  // An unprompted service request [0x81, STB] on interrupt-IN.
  UsbStatus wait_srq(uint8_t& stb, std::chrono::milliseconds timeout);

  // INITIATE_CLEAR, CHECK_CLEAR_STATUS until not PENDING (reading bulk-IN
  // away when the device says data waits), CLEAR_FEATURE(halt) on bulk-OUT.
  UsbStatus clear(uint8_t& status);
  // INITIATE_ABORT_BULK_OUT(tag), CHECK_ABORT_BULK_OUT_STATUS until not
  // PENDING, CLEAR_FEATURE(halt) on bulk-OUT. `received` is NBYTES_RXD.
  UsbStatus abort_bulk_out(uint8_t tag, uint8_t& status, uint32_t& received);
  // INITIATE_ABORT_BULK_IN(tag), bulk-IN read until a short packet,
  // CHECK_ABORT_BULK_IN_STATUS until not PENDING. `sent` is NBYTES_TXD.
  UsbStatus abort_bulk_in(uint8_t tag, uint8_t& status, uint32_t& sent);

  // Checks polled before a sequence gives up (kTimeout).
  static constexpr int kMaxPolls = 1000;

 private:
  UsbStatus class_in(uint8_t recipient, uint8_t request, uint16_t value, uint16_t index,
                     uint16_t length, std::vector<uint8_t>& answer);
  UsbStatus interface_request(uint8_t request, uint16_t value, uint16_t length,
                              std::vector<uint8_t>& answer);
  UsbStatus endpoint_request(uint8_t request, uint16_t value, uint8_t endpoint, uint16_t length,
                             std::vector<uint8_t>& answer);
  UsbStatus one_byte_request(uint8_t request, uint16_t value, uint8_t& status);
  uint8_t take_tag();
  UsbStatus read_bulk_in_away();
  UsbStatus next_notification(std::vector<uint8_t>& packet, std::chrono::milliseconds timeout);

  UsbHostModel& m_usb;
  std::array<uint8_t, 24> m_capabilities{};
  uint8_t m_tag = 1;
  uint8_t m_lastTag = 0;
  uint8_t m_nextStatusTag = 2;
  uint8_t m_statusTag = 0;
  std::deque<uint8_t> m_srq;  // status bytes of unprompted notifications
};

}  // namespace usbhost
