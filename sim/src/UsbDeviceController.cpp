// sim/src/UsbDeviceController.cpp - registers, FIFOs, toggles, tokens and
// bus events of the simulated USB device controller (bit semantics in the
// header's table).
//
// Context: register accesses with the board's lock held; the bus side takes
// it itself.

#include "sim/UsbDeviceController.h"

#include <algorithm>

namespace sim {
namespace {

using U = UsbDeviceController;

// Registers that hold a plain value use the base's rules; banked and
// computed registers are strobes whose value the model keeps (the stored
// copy follows INDEX, so that the back door shows the selected endpoint).
const RegisterDef kUsbDeviceControllerRegisters[] = {
    {U::kFuncAddr, "FUNC_ADDR_REG", 0x00u, Access::kStrobe, 0xFFu},
    {U::kPwr, "PWR_REG", 0x00u, Access::kStrobe, 0x0Fu},
    {U::kEpInt, "EP_INT_REG", 0x00u, Access::kWriteOneToClear, 0x1Fu},
    {U::kUsbInt, "USB_INT_REG", 0x00u, Access::kWriteOneToClear, 0x07u},
    {U::kEpIntEn, "EP_INT_EN_REG", 0x1Fu, Access::kReadWrite, 0x1Fu},
    {U::kUsbIntEn, "USB_INT_EN_REG", 0x04u, Access::kReadWrite, 0x05u},
    {U::kIndex, "INDEX_REG", 0x00u, Access::kReadWrite, 0xFFu},
    {U::kMaxp, "MAXP_REG", 0x01u, Access::kStrobe, 0x0Fu},
    {U::kEp0Csr, "EP0_CSR/IN_CSR1_REG", 0x00u, Access::kStrobe, 0xFFu},
    {U::kInCsr2, "IN_CSR2_REG", 0x20u, Access::kStrobe, 0xF0u},
    {U::kOutCsr1, "OUT_CSR1_REG", 0x00u, Access::kStrobe, 0xF1u},
    {U::kOutCsr2, "OUT_CSR2_REG", 0x00u, Access::kStrobe, 0xE0u},
    {U::kOutFifoCnt1, "OUT_FIFO_CNT1_REG", 0x00u, Access::kReadOnly, 0xFFu},
    {U::kOutFifoCnt2, "OUT_FIFO_CNT2_REG", 0x00u, Access::kReadOnly, 0xFFu},
    {U::fifo_offset(0), "EP0_FIFO_REG", 0x00u, Access::kStrobe, 0xFFu},
    {U::fifo_offset(1), "EP1_FIFO_REG", 0x00u, Access::kStrobe, 0xFFu},
    {U::fifo_offset(2), "EP2_FIFO_REG", 0x00u, Access::kStrobe, 0xFFu},
    {U::fifo_offset(3), "EP3_FIFO_REG", 0x00u, Access::kStrobe, 0xFFu},
    {U::fifo_offset(4), "EP4_FIFO_REG", 0x00u, Access::kStrobe, 0xFFu},
};

constexpr uint8_t kEp0SetupIn = 0x80;  // bmRequestType bit 7: device to host

}  // namespace

UsbDeviceController::UsbDeviceController(std::recursive_mutex& lock,
                                         InterruptController& interrupts, uint32_t source,
                                         FaultReporter& faults)
    : RegisterModel("USB device", 0x94, kUsbDeviceControllerRegisters, faults),
      m_lock(lock),
      m_interrupts(interrupts),
      m_source(source) {
  reset_state();
}

// ------------------------------------------------------------- registers --

bool UsbDeviceController::banked_ok(const char* what) {
  // INDEX takes any 8-bit value, so each banked register access must pass this check before it
  // uses selected(). On failure the callers read 0 or drop the write.
  if (m_index < kEndpointCount) return true;
  m_faults.report("USB device: %s with INDEX %u (no such endpoint)", what, m_index);
  return false;
}

uint32_t UsbDeviceController::packet_limit(uint32_t ep) const {
  // MAXP counts units of 8 bytes, so 2 means 16 bytes unless the FIFO is smaller. A MAXP of 0 lets
  // only empty packets through.
  const uint32_t fifo = ep == 0 ? kEp0PacketBytes : kFifoBytes;
  return std::min(fifo, 8u * m_ep[ep].maxp);
}

uint32_t UsbDeviceController::on_read(const RegisterDef& reg, uint32_t value) {
  // Banked and bus-state registers are answered from the live fields, not from the stored copy.
  // Reading a FIFO register also consumes a byte.
  switch (reg.offset) {
    case kFuncAddr:
      // While a new address is pending, the low bits still show the old one and bit 7 reads as 1.
      return m_address | (m_addressPending ? 0x80u : 0u);
    case kPwr:
      return (value & 0x05u) | (m_suspended ? kPwrSuspendMode : 0u) |
             (m_inReset ? kPwrUsbReset : 0u);
    case kMaxp:
      return banked_ok("MAXP read") ? selected().maxp : 0u;
    case kEp0Csr:
      return banked_ok("CSR read") ? selected().csr : 0u;
    case kInCsr2:
      if (m_index == 0) m_faults.report("USB device: IN_CSR2 read with INDEX 0");
      return banked_ok("IN_CSR2 read") ? selected().in_csr2 : 0u;
    case kOutCsr1:
      if (m_index == 0) m_faults.report("USB device: OUT_CSR1 read with INDEX 0");
      return banked_ok("OUT_CSR1 read") ? selected().out_csr1 : 0u;
    case kOutCsr2:
      if (m_index == 0) m_faults.report("USB device: OUT_CSR2 read with INDEX 0");
      return banked_ok("OUT_CSR2 read") ? selected().out_csr2 : 0u;
    case kOutFifoCnt1: {
      if (!banked_ok("OUT_FIFO_CNT1 read")) return 0;
      const Endpoint& e = selected();
      // Bytes stay in the vector after they are read and only out_read moves, so the count is the
      // unread rest: three reads into an 8-byte SETUP packet leave 5.
      return static_cast<uint32_t>(e.out_fifo.size() - e.out_read);
    }
    case kOutFifoCnt2:
      return 0;
    default:
      break;
  }
  for (uint32_t ep = 0; ep < kEndpointCount; ++ep) {
    if (reg.offset == fifo_offset(ep)) return read_fifo(ep);
  }
  return value;
}

void UsbDeviceController::on_write(const RegisterDef& reg, uint32_t before, uint32_t written) {
  (void)before;
  switch (reg.offset) {
    case kFuncAddr:
      // Bit 7 marks the value as an update; without it the write has no effect. During a control
      // transfer the address has to wait, because the status stage still comes to the old one.
      // ep0_status_done() applies it.
      if ((written & 0x80u) != 0) {
        const auto address = static_cast<uint8_t>(written & 0x7Fu);
        if (m_phase == Ep0Phase::kIdle) {
          m_address = address;
          m_addressPending = false;
        } else {
          m_pendingAddress = address;
          m_addressPending = true;
        }
      }
      break;
    case kPwr:
      // Only bits 0 and 2 are stored; the suspend and reset bits come from the bus state when the
      // register is read.
      stored(kPwr) = written & 0x05u;
      if ((written & 0x04u) != 0 && m_suspended) {
        // Remote wake-up by the MCU: the bus leaves suspend.
        m_suspended = false;
      }
      break;
    case kMaxp:
      if (banked_ok("MAXP write")) selected().maxp = written & 0x0Fu;
      break;
    case kEp0Csr:
      if (!banked_ok("CSR write")) break;
      // One offset serves two registers: the EP0 CSR at INDEX 0 and the IN CSR of the other
      // endpoints.
      if (m_index == 0) {
        write_ep0_csr(written);
      } else {
        write_in_csr1(selected(), written);
      }
      break;
    case kInCsr2:
      if (m_index == 0) {
        m_faults.report("USB device: IN_CSR2 write with INDEX 0");
      } else if (banked_ok("IN_CSR2 write")) {
        selected().in_csr2 = written & 0xF0u;
      }
      break;
    case kOutCsr1:
      if (m_index == 0) {
        m_faults.report("USB device: OUT_CSR1 write with INDEX 0");
      } else if (banked_ok("OUT_CSR1 write")) {
        write_out_csr1(selected(), written);
      }
      break;
    case kOutCsr2:
      if (m_index == 0) {
        m_faults.report("USB device: OUT_CSR2 write with INDEX 0");
      } else if (banked_ok("OUT_CSR2 write")) {
        selected().out_csr2 = written & 0xE0u;
      }
      break;
    case kIndex:
      // An index without an endpoint is kept as written; the fault is reported at the next banked
      // access.
      m_index = written & 0xFFu;
      break;
    default:
      for (uint32_t ep = 0; ep < kEndpointCount; ++ep) {
        if (reg.offset == fifo_offset(ep)) write_fifo(ep, written);
      }
      break;
  }
  // A write can change the selected bank, a flag or an enable bit, so the stored view and then the
  // interrupt line are brought up to date before waiting threads are woken.
  sync_view();
  update_line();
  bump_activity();
}

void UsbDeviceController::write_ep0_csr(uint32_t written) {
  Endpoint& e = m_ep[0];
  // The written bits are commands, not the new register value: the two "serviced" bits clear their
  // flags, a 0 clears SENT_STALL, and SEND_STALL alone follows the written bit both ways.
  if ((written & kEp0ServicedSetupEnd) != 0) e.csr &= ~kEp0SetupEnd;
  // Servicing the packet also throws away its unread bytes, so the firmware has to empty the FIFO
  // first.
  if ((written & kEp0ServicedOutPktRdy) != 0) {
    e.csr &= ~kEp0OutPktRdy;
    e.out_fifo.clear();
    e.out_read = 0;
  }
  if ((written & kEp0SentStall) == 0) e.csr &= ~kEp0SentStall;
  e.csr = (e.csr & ~kEp0SendStall) | (written & kEp0SendStall);
  // Only a change from clear to set counts as arming; this decides the phase below when DATA_END
  // comes in the same write.
  const bool arm = (written & kEp0InPktRdy) != 0 && (e.csr & kEp0InPktRdy) == 0;
  if (arm) e.csr |= kEp0InPktRdy;
  // DATA_END picks the status stage, and the first match wins. Together with the serviced bit, the
  // last OUT packet or a request without data is done, so status goes IN. Together with a newly
  // armed packet, that packet must leave first. Alone, the direction and length of the SETUP
  // request decide. A repeated DATA_END does not move the phase again.
  if ((written & kEp0DataEnd) != 0 && (e.csr & kEp0DataEnd) == 0) {
    e.csr |= kEp0DataEnd;
    if ((written & kEp0ServicedOutPktRdy) != 0) {
      m_phase = Ep0Phase::kStatusIn;
    } else if (arm) {
      m_phase = Ep0Phase::kLastIn;
    } else if (m_setupIn && m_setupLength != 0) {
      m_phase = Ep0Phase::kStatusOut;
    } else {
      m_phase = Ep0Phase::kStatusIn;
    }
  }
}

void UsbDeviceController::write_in_csr1(Endpoint& e, uint32_t written) {
  // A flush wins over IN_PKT_RDY in the same write: the bytes are dropped and nothing is armed.
  if ((written & kInFifoFlush) != 0) {
    e.in_fifo.clear();
    e.csr &= ~kInPktRdy;
  } else if ((written & kInPktRdy) != 0) {
    e.csr |= kInPktRdy;
  }
  if ((written & kInSentStall) == 0) e.csr &= ~kInSentStall;
  e.csr = (e.csr & ~kInSendStall) | (written & kInSendStall);
  // The next packet goes out as DATA0.
  if ((written & kInClrDataToggle) != 0) e.in_data1 = false;
}

void UsbDeviceController::write_out_csr1(Endpoint& e, uint32_t written) {
  // Writing 0 to OUT_PKT_RDY releases the packet, while writing 1 only keeps it. A write meant for
  // another bit, such as SEND_STALL, must therefore carry a 1 here or a waiting packet is lost.
  if ((written & kOutFifoFlush) != 0 || (written & kOutPktRdy) == 0) {
    e.out_fifo.clear();
    e.out_read = 0;
    e.out_csr1 &= ~kOutPktRdy;
  }
  if ((written & kOutSentStall) == 0) e.out_csr1 &= ~kOutSentStall;
  e.out_csr1 = (e.out_csr1 & ~kOutSendStall) | (written & kOutSendStall);
  if ((written & kOutClrDataToggle) != 0) e.out_data1 = false;
}

uint32_t UsbDeviceController::read_fifo(uint32_t ep) {
  Endpoint& e = m_ep[ep];
  // EP0 uses its FIFO in both directions; the other endpoints have one direction at a time, chosen
  // by their mode.
  if (ep != 0 && is_in_mode(ep)) {
    m_faults.report("USB device: EP%u FIFO read while the endpoint is IN", ep);
    return 0;
  }
  if (e.out_read >= e.out_fifo.size()) {
    m_faults.report("USB device: EP%u FIFO read with no OUT byte in it", ep);
    return 0;
  }
  return e.out_fifo[e.out_read++];
}

void UsbDeviceController::write_fifo(uint32_t ep, uint32_t value) {
  Endpoint& e = m_ep[ep];
  if (ep != 0 && !is_in_mode(ep)) {
    m_faults.report("USB device: EP%u FIFO written while the endpoint is OUT", ep);
    return;
  }
  // A SETUP or OUT packet must be serviced before the answer is loaded into EP0.
  if (ep == 0 && (e.csr & kEp0OutPktRdy) != 0) {
    m_faults.report("USB device: EP0 FIFO written before OUT_PKT_RDY was serviced");
    return;
  }
  // An armed packet is frozen until the host takes it or it is cancelled, since in() sends
  // whatever in_fifo holds at that moment.
  const uint32_t armed = ep == 0 ? kEp0InPktRdy : kInPktRdy;
  if ((e.csr & armed) != 0) {
    m_faults.report("USB device: EP%u FIFO written while IN_PKT_RDY is set", ep);
    return;
  }
  // With MAXP 1 no more than 8 bytes are accepted; further ones are reported and dropped, and the
  // packet so far stays intact.
  if (e.in_fifo.size() >= packet_limit(ep)) {
    m_faults.report("USB device: EP%u FIFO written past its %u-byte packet", ep, packet_limit(ep));
    return;
  }
  e.in_fifo.push_back(static_cast<uint8_t>(value & 0xFFu));
}

void UsbDeviceController::sync_view() {
  // An index without an endpoint has no bank to show, so the stored copies keep their last values.
  if (m_index >= kEndpointCount) return;
  const Endpoint& e = m_ep[m_index];
  stored(kMaxp) = e.maxp;
  stored(kEp0Csr) = e.csr;
  stored(kInCsr2) = e.in_csr2;
  stored(kOutCsr1) = e.out_csr1;
  stored(kOutCsr2) = e.out_csr2;
  stored(kOutFifoCnt1) = static_cast<uint32_t>(e.out_fifo.size() - e.out_read);
  stored(kFuncAddr) = m_address | (m_addressPending ? 0x80u : 0u);
}

void UsbDeviceController::update_line() {
  const uint32_t ep = stored(kEpInt) & stored(kEpIntEn) & 0x1Fu;
  // The resume interrupt has no enable bit: it is added to the mask and reaches the line whatever
  // USB_INT_EN holds.
  const uint32_t bus = stored(kUsbInt) & ((stored(kUsbIntEn) & 0x05u) | kResumeInt);
  const bool active = ep != 0 || bus != 0;
  // The interrupt controller is told about level changes only, so m_lineActive must match what it
  // was last told.
  if (active != m_lineActive) {
    m_lineActive = active;
    m_interrupts.set_request(m_source, active);
  }
}

void UsbDeviceController::bump_activity() {
  {
    // The counter has its own mutex so that wait_activity() can sleep without holding the board's
    // lock, which the firmware needs to make progress.
    std::lock_guard<std::mutex> lock(m_activityLock);
    ++m_activity;
  }
  m_activityChanged.notify_all();
}

void UsbDeviceController::refresh() {
  // A back-door store: the banked copy of the selected endpoint follows.
  m_index = stored(kIndex);
  if (m_index < kEndpointCount) {
    // Only these five registers are carried back; FIFO contents, toggles and the EP0 phase stay as
    // they are.
    Endpoint& e = m_ep[m_index];
    e.maxp = stored(kMaxp);
    e.csr = stored(kEp0Csr);
    e.in_csr2 = stored(kInCsr2);
    e.out_csr1 = stored(kOutCsr1);
    e.out_csr2 = stored(kOutCsr2);
  }
  // The store may have hit an interrupt flag or enable register.
  update_line();
}

void UsbDeviceController::on_reset() {
  // With nothing pending, update_line() computes false, sees a difference from this true and sends
  // the low level even if the line was low before.
  m_lineActive = true;  // drive the line once
  reset_state();
  // reset_state() leaves the packet size and mode registers alone, so they survive a bus reset;
  // only this full reset returns them to the values in the register table.
  for (Endpoint& e : m_ep) {
    e.maxp = 1;
    e.in_csr2 = 0x20;
    e.out_csr2 = 0;
  }
  m_index = 0;
  sync_view();
  update_line();
}

// The part of the state a bus reset returns to its reset value.
void UsbDeviceController::reset_state() {
  for (Endpoint& e : m_ep) {
    e.csr = 0;
    e.out_csr1 = 0;
    e.in_fifo.clear();
    e.out_fifo.clear();
    e.out_read = 0;
    e.in_data1 = false;
    e.out_data1 = false;
  }
  // After a reset the device answers at address 0 until the host assigns another.
  m_address = 0;
  m_addressPending = false;
  m_phase = Ep0Phase::kIdle;
  m_setupIn = false;
  m_setupLength = 0;
}

// ----------------------------------------------------------- board side --

void UsbDeviceController::set_pullup(bool on) {
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_pullup = on;
  }
  // Wakes threads in wait_activity(), which can then check attached() again.
  bump_activity();
}

// ------------------------------------------------------------- bus side --

bool UsbDeviceController::attached() const {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_pullup;
}

void UsbDeviceController::begin_reset() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  reset_state();
  // answers() refuses tokens from here until end_reset() clears the flag.
  m_inReset = true;
  m_suspended = false;
  // Pending endpoint interrupts are dropped, but earlier bus interrupts stay beside the reset
  // flag. Both enable registers return to their reset values before the line is computed again.
  stored(kEpInt) = 0;
  stored(kUsbInt) |= kResetInt;
  stored(kEpIntEn) = 0x1Fu;
  stored(kUsbIntEn) = 0x04u;
  sync_view();
  update_line();
}

void UsbDeviceController::end_reset() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_inReset = false;
}

void UsbDeviceController::bus_reset() {
  begin_reset();
  end_reset();
}

void UsbDeviceController::suspend() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // A detached or already suspended device ignores the call, so one suspend sets the flag once.
  if (!m_pullup || m_suspended) return;
  m_suspended = true;
  stored(kUsbInt) |= kSuspendInt;
  update_line();
}

void UsbDeviceController::resume() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  wake_from_suspend();
}

void UsbDeviceController::wake_from_suspend() {
  // Also called for each token the device accepts, so traffic ends a suspend without a separate
  // resume(). An awake device gets no interrupt. The caller holds the board's lock.
  if (!m_suspended) return;
  m_suspended = false;
  stored(kUsbInt) |= kResumeInt;
  update_line();
}

bool UsbDeviceController::answers(uint8_t address, uint8_t endpoint) const {
  // Reads shared state without locking; the token methods call it with the board's lock held.
  return m_pullup && !m_inReset && address == m_address && endpoint < kEndpointCount;
}

void UsbDeviceController::endpoint_event(uint32_t ep) { stored(kEpInt) |= 1u << ep; }

// The status stage of the control transfer has completed.
void UsbDeviceController::ep0_status_done() {
  m_ep[0].csr &= ~kEp0DataEnd;
  m_phase = Ep0Phase::kIdle;
  // The address change takes effect only now: if the firmware writes 0x85 during a request at
  // address 0, the status packet is still exchanged at address 0 and later tokens must use 5.
  if (m_addressPending) {
    m_address = m_pendingAddress;
    m_addressPending = false;
  }
  endpoint_event(0);
}

UsbHandshake UsbDeviceController::setup(uint8_t address, std::span<const uint8_t, 8> request) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (!answers(address, 0)) return UsbHandshake::kNoResponse;
  wake_from_suspend();
  Endpoint& e = m_ep[0];
  // The firmware has not yet ended the previous transfer with DATA_END, so SETUP_END tells it that
  // this one was cut short.
  if (m_phase == Ep0Phase::kSetup) e.csr |= kEp0SetupEnd;
  // A new request cancels the old answer and a requested stall, so a stalled EP0 recovers with the
  // next SETUP.
  e.csr &= ~(kEp0InPktRdy | kEp0DataEnd | kEp0SendStall);
  e.in_fifo.clear();
  // SETUP is accepted even while an earlier packet waits unread; its bytes are replaced rather
  // than refused with a NAK.
  e.out_fifo.assign(request.begin(), request.end());
  e.out_read = 0;
  e.csr |= kEp0OutPktRdy;
  // The data and status stages after a SETUP begin with DATA1 in either direction.
  e.in_data1 = true;
  e.out_data1 = true;
  m_addressPending = false;
  m_phase = Ep0Phase::kSetup;
  m_setupIn = (request[0] & kEp0SetupIn) != 0;
  // The length is little-endian: bytes 0x12 and 0x01 give 0x0112, or 274.
  m_setupLength = static_cast<uint16_t>(request[6] | (request[7] << 8));
  endpoint_event(0);
  sync_view();
  update_line();
  return UsbHandshake::kAck;
}

UsbHandshake UsbDeviceController::out(uint8_t address, uint8_t endpoint, bool data1,
                                      std::span<const uint8_t> data) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (!answers(address, endpoint)) return UsbHandshake::kNoResponse;
  if (endpoint != 0 && is_in_mode(endpoint)) return UsbHandshake::kNoResponse;
  // A packet over the limit gets no answer and changes nothing; it does not even end a suspend.
  if (data.size() > packet_limit(endpoint)) return UsbHandshake::kNoResponse;
  wake_from_suspend();
  Endpoint& e = m_ep[endpoint];
  UsbHandshake result = UsbHandshake::kAck;
  if (endpoint == 0) {
    // The host may finish a device-to-host transfer early, so an empty OUT counts as the status
    // stage even before DATA_END or while the last packet is still unsent.
    const bool status_out = m_phase == Ep0Phase::kStatusOut || m_phase == Ep0Phase::kLastIn ||
                            (m_phase == Ep0Phase::kSetup && m_setupIn);
    if ((e.csr & kEp0SendStall) != 0) {
      e.csr |= kEp0SentStall;
      endpoint_event(0);
      result = UsbHandshake::kStall;
    } else if (status_out && data.empty()) {
      // With the wrong toggle the packet is acknowledged but has no effect.
      if (data1 == e.out_data1) {
        // The status stage came before the firmware wrote DATA_END, so it learns of the early end
        // through SETUP_END.
        if (m_phase == Ep0Phase::kSetup) e.csr |= kEp0SetupEnd;
        if (m_phase == Ep0Phase::kLastIn) {
          // The host no longer wants the last packet; left armed, it would go out in a later
          // transfer.
          e.in_fifo.clear();
          e.csr &= ~kEp0InPktRdy;
        }
        e.out_data1 = !e.out_data1;
        ep0_status_done();
      }
    } else if ((e.csr & kEp0OutPktRdy) != 0) {
      // The previous packet has not been serviced yet; the host has to try again.
      result = UsbHandshake::kNak;
    } else if (m_phase == Ep0Phase::kSetup && !m_setupIn && m_setupLength != 0) {
      // Data stage of a host-to-device request. Flipping the expected toggle on acceptance means
      // that a repeat of the same packet, once the first is serviced, is acknowledged without
      // being stored twice.
      if (data1 == e.out_data1) {
        e.out_fifo.assign(data.begin(), data.end());
        e.out_read = 0;
        e.csr |= kEp0OutPktRdy;
        e.out_data1 = !e.out_data1;
        endpoint_event(0);
      }
    } else {
      // The transfer expects no such packet, for example data sent in a device-to-host request or
      // while EP0 is idle.
      e.csr |= kEp0SentStall;
      endpoint_event(0);
      result = UsbHandshake::kStall;
    }
  } else if ((e.out_csr1 & kOutSendStall) != 0) {
    // SEND_STALL stays set, so every further OUT is stalled until the firmware clears it.
    e.out_csr1 |= kOutSentStall;
    endpoint_event(endpoint);
    result = UsbHandshake::kStall;
  } else if (data1 != e.out_data1) {
    // A repeated packet whose ACK the host lost: acknowledged, dropped.
  } else if ((e.out_csr1 & kOutPktRdy) != 0) {
    // The toggle test comes first, so a repeat of the waiting packet gets its ACK, while a new
    // packet gets this NAK and leaves the toggle unchanged.
    result = UsbHandshake::kNak;
  } else {
    e.out_fifo.assign(data.begin(), data.end());
    e.out_read = 0;
    e.out_csr1 |= kOutPktRdy;
    e.out_data1 = !e.out_data1;
    endpoint_event(endpoint);
  }
  sync_view();
  update_line();
  return result;
}

UsbInResult UsbDeviceController::in(uint8_t address, uint8_t endpoint, bool host_acks) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  UsbInResult r;
  if (!answers(address, endpoint)) return r;
  if (endpoint != 0 && !is_in_mode(endpoint)) return r;
  wake_from_suspend();
  Endpoint& e = m_ep[endpoint];
  // EP0 and the other endpoints keep these flags under different masks in the same csr field;
  // choosing them here lets one path serve both.
  const uint32_t stall = endpoint == 0 ? kEp0SendStall : kInSendStall;
  const uint32_t sent_stall = endpoint == 0 ? kEp0SentStall : kInSentStall;
  const uint32_t armed = endpoint == 0 ? kEp0InPktRdy : kInPktRdy;
  if ((e.csr & stall) != 0) {
    e.csr |= sent_stall;
    endpoint_event(endpoint);
    r.handshake = UsbHandshake::kStall;
  } else if ((e.csr & armed) != 0) {
    r.handshake = UsbHandshake::kAck;
    r.data1 = e.in_data1;
    // Taken before the FIFO is cleared below.
    r.data = e.in_fifo;
    // Without the host's ACK the packet stays armed with the same toggle, so the next IN sends it
    // again, and no interrupt is raised.
    if (host_acks) {
      e.in_fifo.clear();
      e.csr &= ~armed;
      e.in_data1 = !e.in_data1;
      // The last data packet has gone; the host now owes the empty OUT of the status stage.
      if (endpoint == 0 && m_phase == Ep0Phase::kLastIn) m_phase = Ep0Phase::kStatusOut;
      endpoint_event(endpoint);
    }
  } else if (endpoint == 0 && m_phase == Ep0Phase::kStatusIn) {
    // The status packet needs no arming by the firmware: reaching this phase is enough, and no
    // data is attached.
    r.handshake = UsbHandshake::kAck;
    r.data1 = e.in_data1;
    if (host_acks) {
      e.in_data1 = !e.in_data1;
      ep0_status_done();
    }
  } else {
    // Nothing to send yet; a NAK sets no endpoint interrupt.
    r.handshake = UsbHandshake::kNak;
  }
  sync_view();
  update_line();
  return r;
}

// ----------------------------------------------------------- observation --

uint8_t UsbDeviceController::function_address() const {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_address;
}

uint64_t UsbDeviceController::activity() const {
  std::lock_guard<std::mutex> lock(m_activityLock);
  return m_activity;
}

bool UsbDeviceController::wait_activity(uint64_t seen,
                                        std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(m_activityLock);
  // Pass a value taken earlier from activity(): a change between the two calls then ends the wait
  // at once. The result is false if the deadline passes without a change. Register writes and
  // pull-up changes count as activity, bus tokens do not.
  return m_activityChanged.wait_until(lock, deadline, [&] { return m_activity != seen; });
}

UsbDeviceController::EndpointView UsbDeviceController::endpoint(uint32_t ep) const {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  EndpointView v;
  // An endpoint that does not exist yields the default view, without a fault report.
  if (ep >= kEndpointCount) return v;
  const Endpoint& e = m_ep[ep];
  v.maxp = e.maxp;
  v.csr = e.csr;
  v.in_csr2 = e.in_csr2;
  v.out_csr1 = e.out_csr1;
  v.out_csr2 = e.out_csr2;
  v.in_bytes = static_cast<uint32_t>(e.in_fifo.size());
  // Counts unread bytes, as OUT_FIFO_CNT1 does.
  v.out_bytes = static_cast<uint32_t>(e.out_fifo.size() - e.out_read);
  v.in_data1 = e.in_data1;
  v.out_data1 = e.out_data1;
  return v;
}

}  // namespace sim
