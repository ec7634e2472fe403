// sim/UsbDeviceController.h - the S3C2410's full-speed USB device
// controller: its register block (function address, power, interrupt and
// enable registers, INDEX-banked MAXP and CSR registers, OUT FIFO count, the
// five endpoint FIFOs), its endpoint FIFOs and data toggles, its interrupt
// request (source 25), the D+ pull-up on GPE9, and the bus side that a USB
// host model drives with tokens, data and bus events.
//
// Sources: the S3C2410 user's manual (USB device controller chapter: the
// register map and bit names), USB 2.0 chapter 8 (packets, handshakes, data
// toggles, control transfers) and §9.1.1 (bus reset, addressing).
//
// Endpoints: EP0 is the control endpoint with an 8-byte packet; EP1-EP4 each
// have one 64-byte FIFO holding one packet, used IN or OUT by MODE_IN
// (IN_CSR2 bit 5). MAXP is the packet size in units of 8 bytes.
//
// Bit semantics (the model's one table; "MCU" is the firmware, "HW" the
// controller; W1C = write 1 to clear; strobe bits read 0):
//
//   register / bit          MCU write                     HW sets / clears
//   ----------------------  ----------------------------  ---------------------------------------
//   FUNC_ADDR 6:0 ADDR      new address, taken only with  bus reset: 0 (a pending update dropped)
//             7 ADDR_UPDATE  bit 7 = 1; takes effect when  reads 1 while an update waits for the
//                            the current control transfer status stage of the current control
//                            ends its status stage, at    transfer; a new SETUP drops the update
//                            once when none is running
//   PWR 0 SUSPEND_EN, 2 MCU_RESUME  read/write (stored)
//       1 SUSPEND_MODE      read-only                     set by suspend, cleared by resume/reset
//       3 USB_RESET         read-only                     1 while reset signalling lasts
//   EP_INT 4:0              W1C                           set by the endpoint events below,
//                                                         WHATEVER EP_INT_EN says (the enable only
//                                                         gates the interrupt request)
//   USB_INT 0 SUSPEND, 1 RESUME, 2 RESET   W1C            set by suspend / resume / reset begin,
//                                                         whatever USB_INT_EN says
//   EP_INT_EN 4:0           read/write                    bus reset: back to 0x1F (reset value)
//   USB_INT_EN 0 SUSP, 2 RESET  read/write                bus reset: back to 0x04 (reset value);
//                                                         RESUME has no enable (always requests)
//   INDEX                   read/write; 0-4 (a banked access with another value is a fault)
//   MAXP 3:0 (banked)       read/write                    kept by a bus reset
//   EP0_CSR (INDEX 0)
//     0 OUT_PKT_RDY         read-only                     set when a SETUP or OUT packet is in the
//                                                         FIFO; cleared only by
//                                                         SERVICED_OUT_PKT_RDY
//     1 IN_PKT_RDY          1 sets (0 ignored)            cleared when the host ACKs the packet,
//                                                         by a SETUP and by a bus reset
//     2 SENT_STALL          0 clears (1 ignored)          set when a STALL handshake was sent
//     3 DATA_END            1 sets (0 ignored)            cleared when the status stage completes,
//                                                         by a SETUP and by a bus reset
//     4 SETUP_END           read-only                     set when a control transfer ends before
//                                                         DATA_END was set (a SETUP, or the host's
//                                                         status OUT, during its data stage)
//     5 SEND_STALL          read/write                    cleared by the next SETUP (USB 2.0
//                                                         §8.5.3.4) and by a bus reset
//     6 SERVICED_OUT_PKT_RDY  strobe: OUT_PKT_RDY := 0, unread FIFO bytes dropped
//     7 SERVICED_SETUP_END    strobe: SETUP_END := 0
//     DATA_END set together with SERVICED_OUT_PKT_RDY: the host's IN of the status stage is
//     answered with a zero-length DATA1; set together with IN_PKT_RDY: that packet is the last,
//     and the host's zero-length OUT after it is the status stage; set alone: the data stage
//     ends there (control read: status OUT expected; otherwise status IN).
//   IN_CSR1 (INDEX 1-4)
//     0 IN_PKT_RDY          1 sets (0 ignored)            cleared when the host ACKs the packet,
//                                                         by FIFO_FLUSH and by a bus reset
//     3 FIFO_FLUSH          strobe: FIFO emptied, IN_PKT_RDY := 0; the IN_PKT_RDY bit of the
//                           same write is ignored (a flush never arms a packet)
//     4 SEND_STALL          read/write                    cleared by a bus reset
//     5 SENT_STALL          0 clears (1 ignored)          set when a STALL handshake was sent
//     6 CLR_DATA_TOGGLE     strobe: next IN packet is DATA0
//   IN_CSR2 (INDEX 1-4)  4 IN_DMA_INT_EN, 5 MODE_IN (1 = IN), 6 ISO, 7 AUTO_SET: read/write,
//                        kept by a bus reset; reset value 0x20
//   OUT_CSR1 (INDEX 1-4)
//     0 OUT_PKT_RDY         0 clears (1 ignored): the     set when an OUT packet was taken into
//                           packet buffer is released,    the FIFO
//                           unread bytes are dropped
//     4 FIFO_FLUSH          strobe: FIFO emptied, OUT_PKT_RDY := 0
//     5 SEND_STALL          read/write                    cleared by a bus reset
//     6 SENT_STALL          0 clears (1 ignored)          set when a STALL handshake was sent
//     7 CLR_DATA_TOGGLE     strobe: next OUT packet expected as DATA0
//   OUT_CSR2 (INDEX 1-4)  5 OUT_DMA_INT_MASK, 6 ISO, 7 AUTO_CLR: read/write, kept by a reset
//   OUT_FIFO_CNT1 (banked)  read-only: bytes of the selected endpoint's OUT packet not yet read;
//                           counts down as the FIFO register is read
//   OUT_FIFO_CNT2           read-only, always 0 (no FIFO holds 256 bytes)
//   EPn_FIFO (not banked)   write: one byte into the IN packet; read: the next OUT byte.
//                           Faults: reading an empty FIFO, writing past MAXP × 8 bytes,
//                           writing while IN_PKT_RDY is set, writing EP0's FIFO while
//                           OUT_PKT_RDY is set, reading an IN-mode or writing an OUT-mode FIFO.
//
// Endpoint interrupt (EP_INT bit n) events: EP0: a SETUP or OUT data packet taken, an IN packet
// ACKed, the status stage completed, a STALL sent. EP1-4: an IN packet ACKed, an OUT packet taken
// (OUT_PKT_RDY set), a STALL sent.
//
// Interrupt request to source 25: a level, active while (EP_INT & EP_INT_EN) or
// (USB_INT & (USB_INT_EN | RESUME)) is non-zero; an event whose enable is off sets its bit and
// requests the interrupt when the enable is turned on.
//
// Tokens (the bus side; each is one transaction: token, data, handshake):
//   * no response at all (kNoResponse) while the pull-up is off, during reset signalling, to an
//     address other than the function address, to an endpoint above 4, in the wrong direction
//     for an endpoint's MODE_IN, or for a data packet longer than MAXP × 8 (babble);
//   * SETUP: always ACKed. Flushes EP0 (IN_PKT_RDY, DATA_END, SEND_STALL cleared; SETUP_END set
//     when the previous control transfer was still before its DATA_END), loads the 8 bytes,
//     sets OUT_PKT_RDY; EP0's IN toggle and expected OUT toggle become DATA1;
//   * IN: STALL when SEND_STALL, else the loaded packet as DATA0/DATA1 when IN_PKT_RDY (the
//     controller clears IN_PKT_RDY and flips the toggle only when the host ACKs; an unacknowledged
//     packet is sent again with the same PID), else on EP0 in the status stage a zero-length
//     DATA1, else NAK;
//   * OUT: STALL when SEND_STALL; a packet whose DATA PID is not the expected one is ACKed and
//     dropped (USB 2.0 §8.6.4); NAK while OUT_PKT_RDY is set; else ACK, OUT_PKT_RDY set, toggle
//     flipped. On EP0 an OUT is taken only in a control write's data stage (and the zero-length
//     DATA1 of a control read's status stage); any other OUT on EP0 is answered with STALL
//     (USB 2.0 §8.5.3.4) and sets SENT_STALL.
// Bus reset (USB 2.0 §9.1.1.3): function address 0, every FIFO emptied, IN_PKT_RDY,
// OUT_PKT_RDY, SEND_STALL, SENT_STALL, DATA_END and SETUP_END cleared, every toggle DATA0,
// EP_INT cleared, RESET_INT set, EP_INT_EN and USB_INT_EN back to their reset values; MAXP,
// IN_CSR2, OUT_CSR2 and INDEX kept.
//
// Timing: the model takes no time. A FIFO byte is there at the access and a packet is on the
// bus at the token; the model neither needs nor checks the firmware's 1 µs delay per FIFO byte,
// which stays the firmware's own cost (at least 64 µs of the interrupt thread, interrupts masked,
// per full bulk packet). In-process round trips therefore measure the firmware's work and delays,
// not a simulated bus. Full speed only (12 Mbit/s), no frame numbers, no DMA, no ISO.
//
// Context: register accesses come with the board's lock held (SocBus); the bus side and the
// pull-up take that lock themselves. Any thread.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "sim/InterruptController.h"
#include "sim/RegisterModel.h"

namespace sim {

// Handshake (or its absence) that ends a transaction.
enum class UsbHandshake : uint8_t { kAck, kNak, kStall, kNoResponse };

// What the device answered to an IN token: kAck with the data packet (which
// the host acknowledged, or not), kNak, kStall or kNoResponse.
struct UsbInResult {
  UsbHandshake handshake = UsbHandshake::kNoResponse;
  bool data1 = false;  // the DATA PID sent: DATA1 when true
  std::vector<uint8_t> data;
};

class UsbDeviceController : public RegisterModel {
 public:
  // Register offsets from the block's base.
  static constexpr uint32_t kFuncAddr = 0x00;
  static constexpr uint32_t kPwr = 0x04;
  static constexpr uint32_t kEpInt = 0x08;
  static constexpr uint32_t kUsbInt = 0x18;
  static constexpr uint32_t kEpIntEn = 0x1C;
  static constexpr uint32_t kUsbIntEn = 0x2C;
  static constexpr uint32_t kIndex = 0x38;
  static constexpr uint32_t kMaxp = 0x40;
  static constexpr uint32_t kEp0Csr = 0x44;  // IN_CSR1 for INDEX 1-4
  static constexpr uint32_t kInCsr1 = 0x44;
  static constexpr uint32_t kInCsr2 = 0x48;
  static constexpr uint32_t kOutCsr1 = 0x50;
  static constexpr uint32_t kOutCsr2 = 0x54;
  static constexpr uint32_t kOutFifoCnt1 = 0x58;
  static constexpr uint32_t kOutFifoCnt2 = 0x5C;
  static constexpr uint32_t fifo_offset(uint32_t ep) { return 0x80u + 4u * ep; }

  // EP0_CSR bits.
  static constexpr uint32_t kEp0OutPktRdy = 0x01;
  static constexpr uint32_t kEp0InPktRdy = 0x02;
  static constexpr uint32_t kEp0SentStall = 0x04;
  static constexpr uint32_t kEp0DataEnd = 0x08;
  static constexpr uint32_t kEp0SetupEnd = 0x10;
  static constexpr uint32_t kEp0SendStall = 0x20;
  static constexpr uint32_t kEp0ServicedOutPktRdy = 0x40;
  static constexpr uint32_t kEp0ServicedSetupEnd = 0x80;
  // IN_CSR1 bits.
  static constexpr uint32_t kInPktRdy = 0x01;
  static constexpr uint32_t kInFifoFlush = 0x08;
  static constexpr uint32_t kInSendStall = 0x10;
  static constexpr uint32_t kInSentStall = 0x20;
  static constexpr uint32_t kInClrDataToggle = 0x40;
  // IN_CSR2 bits.
  static constexpr uint32_t kInModeIn = 0x20;
  // OUT_CSR1 bits.
  static constexpr uint32_t kOutPktRdy = 0x01;
  static constexpr uint32_t kOutFifoFlush = 0x10;
  static constexpr uint32_t kOutSendStall = 0x20;
  static constexpr uint32_t kOutSentStall = 0x40;
  static constexpr uint32_t kOutClrDataToggle = 0x80;
  // USB_INT bits.
  static constexpr uint32_t kSuspendInt = 0x01;
  static constexpr uint32_t kResumeInt = 0x02;
  static constexpr uint32_t kResetInt = 0x04;
  // PWR bits.
  static constexpr uint32_t kPwrSuspendMode = 0x02;
  static constexpr uint32_t kPwrUsbReset = 0x08;

  static constexpr uint32_t kEndpointCount = 5;
  static constexpr uint32_t kEp0PacketBytes = 8;
  static constexpr uint32_t kFifoBytes = 64;

  // `lock` is the board's lock (taken by the bus side); `source` the
  // interrupt source it requests.
  UsbDeviceController(std::recursive_mutex& lock, InterruptController& interrupts, uint32_t source,
                      FaultReporter& faults);

  // ------------------------------------------------------- board side --

  // The D+ pull-up (GPE9): on = attached to the bus.
  void set_pullup(bool on);

  // --------------------------------------------------------- bus side --

  bool attached() const;
  // Reset signalling (SE0) begins or ends; bus_reset() does both.
  void begin_reset();
  void end_reset();
  void bus_reset();
  void suspend();
  void resume();

  // One transaction each (see the table above).
  UsbHandshake setup(uint8_t address, std::span<const uint8_t, 8> request);
  UsbHandshake out(uint8_t address, uint8_t endpoint, bool data1, std::span<const uint8_t> data);
  // `host_acks` false: the host does not acknowledge the data (a lost ACK).
  UsbInResult in(uint8_t address, uint8_t endpoint, bool host_acks = true);

  // ------------------------------------------------------ observation --

  // The function address in effect.
  uint8_t function_address() const;
  // A counter that grows with every firmware write to the block and every
  // pull-up change, and a bounded wait for it to pass a value seen before:
  // a host waits on it after a NAK. False at the deadline.
  uint64_t activity() const;
  bool wait_activity(uint64_t seen, std::chrono::steady_clock::time_point deadline) const;

  // The banked registers of one endpoint, without side effects (tests).
  struct EndpointView {
    uint32_t maxp = 0;
    uint32_t csr = 0;  // EP0_CSR or IN_CSR1
    uint32_t in_csr2 = 0;
    uint32_t out_csr1 = 0;
    uint32_t out_csr2 = 0;
    uint32_t in_bytes = 0;   // bytes loaded for the next IN packet
    uint32_t out_bytes = 0;  // OUT bytes not read yet
    bool in_data1 = false;   // next IN PID
    bool out_data1 = false;  // expected OUT PID
  };
  EndpointView endpoint(uint32_t ep) const;

 protected:
  uint32_t on_read(const RegisterDef& reg, uint32_t value) override;
  void on_write(const RegisterDef& reg, uint32_t before, uint32_t written) override;
  void on_reset() override;
  void refresh() override;

 private:
  // Where EP0 is within a control transfer.
  enum class Ep0Phase : uint8_t {
    kIdle,       // no control transfer
    kSetup,      // SETUP taken; data stage (if any) before DATA_END
    kLastIn,     // DATA_END set with the last IN packet, not yet taken
    kStatusOut,  // control read's data done; the host's zero-length OUT expected
    kStatusIn,   // DATA_END set: the host's IN gets a zero-length DATA1
  };

  struct Endpoint {
    uint32_t maxp = 1;
    uint32_t csr = 0;  // EP0_CSR or IN_CSR1
    uint32_t in_csr2 = 0x20;
    uint32_t out_csr1 = 0;
    uint32_t out_csr2 = 0;
    std::vector<uint8_t> in_fifo;
    std::vector<uint8_t> out_fifo;
    size_t out_read = 0;
    bool in_data1 = false;
    bool out_data1 = false;
  };

  bool banked_ok(const char* what);
  Endpoint& selected() { return m_ep[m_index < kEndpointCount ? m_index : 0]; }
  uint32_t packet_limit(uint32_t ep) const;
  bool is_in_mode(uint32_t ep) const { return (m_ep[ep].in_csr2 & kInModeIn) != 0; }

  void write_ep0_csr(uint32_t written);
  void write_in_csr1(Endpoint& e, uint32_t written);
  void write_out_csr1(Endpoint& e, uint32_t written);
  uint32_t read_fifo(uint32_t ep);
  void write_fifo(uint32_t ep, uint32_t value);

  bool answers(uint8_t address, uint8_t endpoint) const;
  void wake_from_suspend();
  void ep0_status_done();
  void endpoint_event(uint32_t ep);
  void reset_state();
  void sync_view();  // the stored banked registers follow INDEX
  void update_line();
  void bump_activity();

  std::recursive_mutex& m_lock;
  InterruptController& m_interrupts;
  const uint32_t m_source;

  std::array<Endpoint, kEndpointCount> m_ep{};
  uint32_t m_index = 0;
  uint8_t m_address = 0;
  uint8_t m_pendingAddress = 0;
  bool m_addressPending = false;
  Ep0Phase m_phase = Ep0Phase::kIdle;
  bool m_setupIn = false;      // the SETUP's direction bit
  uint16_t m_setupLength = 0;  // its wLength
  bool m_pullup = false;
  bool m_inReset = false;
  bool m_suspended = false;
  bool m_lineActive = false;

  mutable std::mutex m_activityLock;
  mutable std::condition_variable m_activityChanged;
  uint64_t m_activity = 0;  // under m_activityLock
};

}  // namespace sim
