// tests/sim/ScriptedUsbDevice.cpp - the scripted device firmware: register
// sequences for EP0 control transfers, bulk echo and interrupt-IN
// notifications (USB 2.0 chapter 9, USBTMC, USB488).
//
// Context: whoever calls service(), one at a time.

#include "ScriptedUsbDevice.h"

#include <algorithm>

#include "BoardRegisters.h"
#include "platform/registers.h"
#include "sim/BoardMap.h"
#include "sim/UsbDeviceController.h"

namespace simtest {
namespace {

using U = sim::UsbDeviceController;
constexpr uint32_t kBase = sim::map::kUsbDeviceBase;

uint32_t rr(uint32_t offset) { return plat::reg_read32(kBase + offset); }
void ww(uint32_t offset, uint32_t value) { plat::reg_write32(kBase + offset, value); }
// kIndex selects the endpoint that the shared CSR and FIFO count offsets refer to. It stays on ep
// after the call, and service_ep0() relies on that for its later CSR accesses.
uint32_t csr(uint32_t ep) {
  ww(U::kIndex, ep);
  return rr(U::kEp0Csr);
}

// Bytes are the total length, type 3, then UTF-16LE with a zero high byte, so the text must be
// plain ASCII. "12345" gives 2 + 2 * 5 = 12 bytes. The length has to fit one byte, which limits
// the text to 126 characters.
std::vector<uint8_t> string_descriptor(const std::string& text) {
  std::vector<uint8_t> d = {static_cast<uint8_t>(2 + 2 * text.size()), 3};
  for (char c : text) {
    d.push_back(static_cast<uint8_t>(c));
    d.push_back(0);
  }
  return d;
}

// Low byte first: 0x01020304 is appended as 04 03 02 01.
void put_le32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

const std::vector<uint8_t>& ScriptedUsbDevice::device_descriptor() {
  // Byte 7 gives EP0 a packet size of 8, which the control transfer code below depends on when it
  // splits and ends its data. The class bytes are 0 because the class is stated by the interface.
  static const std::vector<uint8_t> d = {18,   1,    0x00, 0x02, 0,    0, 0, 8, 0xF0,
                                         0xFF, 0x18, 0x33, 0x00, 0x01, 1, 2, 3, 1};
  return d;
}

const std::vector<uint8_t>& ScriptedUsbDevice::configuration_descriptor() {
  // The total length of 39 is 9 + 9 + 3 * 7 and must be changed along with the list. The endpoint
  // numbers, directions and packet sizes have to agree with configure_endpoints().
  static const std::vector<uint8_t> d = {
      9, 2, 39,   0, 1,  1,    0, 0xC0, 50,  // configuration
      9, 4, 0,    0, 3,  0xFE, 3, 1,    0,   // interface: USBTMC, USB488
      7, 5, 0x81, 2, 64, 0,    0,            // bulk-IN 1
      7, 5, 0x02, 2, 64, 0,    0,            // bulk-OUT 2
      7, 5, 0x83, 3, 8,  0,    1,            // interrupt-IN 3
  };
  return d;
}

ScriptedUsbDevice::ScriptedUsbDevice() {
  // The endpoints are set up before the pull-up announces the device, so a host that sees it
  // attach finds them ready. The port register is read first to keep its other bits.
  configure_endpoints();
  plat::reg_write32(kGpedat, plat::reg_read32(kGpedat) | kUsbPullup);
}

void ScriptedUsbDevice::configure_endpoints() {
  // maxp counts in units of 8 bytes, so 8 means 64 and 1 means 8. The constructor, a bus reset and
  // SET_CONFIGURATION all come through here, and each time the FIFOs are emptied and the data
  // toggles start again at DATA0, as the host expects.
  const struct {
    uint32_t ep, maxp;
    bool in;
  } eps[] = {{1, 8, true}, {2, 8, false}, {3, 1, true}};
  ww(U::kIndex, 0);
  ww(U::kMaxp, 1);
  for (const auto& e : eps) {
    ww(U::kIndex, e.ep);
    ww(U::kMaxp, e.maxp);
    ww(U::kInCsr2, e.in ? 0x20 : 0x00);
    ww(U::kInCsr1, U::kInClrDataToggle | U::kInFifoFlush);
    ww(U::kOutCsr1, U::kOutClrDataToggle | U::kOutFifoFlush);
  }
  ww(U::kEpIntEn, 0x0F);
  ww(U::kUsbIntEn, 0x04);
}

using Hold = std::lock_guard<std::recursive_mutex>;

void ScriptedUsbDevice::request_service(uint8_t stb) {
  Hold hold(m_lock);
  // If EP3 still holds an earlier packet, this one waits in the queue for a later pass. m_stb is
  // not touched, so READ_STATUS_BYTE goes on reporting what set_status_byte() stored.
  m_notifications.push_back({0x81, stb});
  service_interrupt_in();  // armed at once, as firmware does
}
void ScriptedUsbDevice::set_status_byte(uint8_t stb) {
  Hold hold(m_lock);
  m_stb = stb;
}
void ScriptedUsbDevice::hold_answers(bool on) {
  Hold hold(m_lock);
  // Holding stops a new answer from being started; one that is already being sent continues. On
  // release the bulk-IN step runs at once, since no further interrupt need come to trigger it.
  m_hold = on;
  if (!on) service_bulk_in();
}
std::vector<std::string> ScriptedUsbDevice::messages() const {
  // The lock is held while the copy is made, so a test thread can read the list during service()
  // on another thread.
  Hold hold(m_lock);
  return m_messages;
}
uint32_t ScriptedUsbDevice::triggers() const {
  Hold hold(m_lock);
  return m_triggers;
}
uint32_t ScriptedUsbDevice::bus_resets() const {
  Hold hold(m_lock);
  return m_resets;
}
uint8_t ScriptedUsbDevice::configuration() const {
  Hold hold(m_lock);
  return m_configuration;
}
std::vector<uint8_t> ScriptedUsbDevice::tags_seen() const {
  Hold hold(m_lock);
  return m_tags;
}

void ScriptedUsbDevice::halt_bulk_out() {
  Hold hold(m_lock);
  stall_out();
}
void ScriptedUsbDevice::halt_bulk_in() {
  Hold hold(m_lock);
  stall_in();
}

void ScriptedUsbDevice::stall_out() {
  // The caller must hold m_lock: the index write and the CSR accesses belong together, and another
  // thread selecting a different endpoint in between would stall the wrong one.
  ww(U::kIndex, 2);
  ww(U::kOutCsr1, rr(U::kOutCsr1) | U::kOutSendStall);
}

void ScriptedUsbDevice::stall_in() {
  ww(U::kIndex, 1);
  ww(U::kInCsr1, rr(U::kInCsr1) | U::kInSendStall);
}

void ScriptedUsbDevice::service() {
  Hold hold(m_lock);
  const uint32_t bus = rr(U::kUsbInt);
  // Writing the bits back acknowledges just those that were read, so an event arriving afterwards
  // stays pending for the next pass.
  if (bus != 0) ww(U::kUsbInt, bus);
  if ((bus & U::kResetInt) != 0) {
    // The reset drops the transfer state and the unanswered requests. The recorded messages, tags
    // and trigger count are kept, because the test reads them afterwards.
    ++m_resets;
    m_configuration = 0;
    m_ep0Reading = false;
    m_rx.clear();
    m_txActive = false;
    m_requests.clear();
    m_notifying = false;
    configure_endpoints();
  }
  const uint32_t eps = rr(U::kEpInt);
  // The bits are acknowledged before the endpoints are looked at, so a packet that comes in later
  // raises a new one. They do not choose what is serviced: each step checks its own endpoint's
  // CSR, and a pass made without an interrupt works too.
  if (eps != 0) ww(U::kEpInt, eps);
  service_bulk_out();  // data that came before a class request is seen first
  service_ep0();
  service_bulk_in();
  service_interrupt_in();
}

// ------------------------------------------------------------------- EP0 --

void ScriptedUsbDevice::service_ep0() {
  uint32_t c = csr(0);
  // The host ended the control transfer early, so the rest of the data is dropped. The CSR is read
  // again after the acknowledgement because the tests below need its present state.
  if ((c & U::kEp0SetupEnd) != 0) {
    ww(U::kEp0Csr, U::kEp0ServicedSetupEnd);
    m_ep0Reading = false;
    c = csr(0);
  }
  if ((c & U::kEp0SentStall) != 0) {
    // SentStall is cleared by writing it as 0. The two Serviced bits act when written as 1, so
    // they are masked out to avoid acknowledging something that has not been handled.
    ww(U::kEp0Csr, c & ~U::kEp0SentStall & ~U::kEp0ServicedOutPktRdy & ~U::kEp0ServicedSetupEnd);
    c = csr(0);
  }
  if ((c & U::kEp0OutPktRdy) != 0) {
    uint8_t s[8];
    if (rr(U::kOutFifoCnt1) != 8) return;
    // Each read of the FIFO offset takes the next byte, so the setup packet must be read exactly
    // once and in order.
    for (uint8_t& b : s) b = static_cast<uint8_t>(rr(U::fifo_offset(0)));
    m_ep0Reading = false;
    handle_setup(s);
    return;
  }
  // InPktRdy drops when the host has taken the previous packet; a long answer therefore advances
  // by at most one 8-byte packet per pass.
  if (m_ep0Reading && (c & U::kEp0InPktRdy) == 0) load_control_packet();
}

void ScriptedUsbDevice::start_control_read(std::vector<uint8_t> data, uint16_t length) {
  // The host must not get more than it asked for, so longer data is cut to the setup packet's
  // length.
  if (data.size() > length) data.resize(length);
  m_ep0Data = std::move(data);
  m_ep0Sent = 0;
  // An answer shorter than the request is ended by a short packet. If its size is a multiple of 8
  // there is none, and an empty packet has to follow. The 18-byte device descriptor goes out as 8,
  // 8 and 2 and needs no extra packet.
  m_ep0NeedsZlp = m_ep0Data.size() < length && m_ep0Data.size() % 8 == 0;
  m_ep0Reading = true;
  ww(U::kIndex, 0);
  // The setup packet is released before the first data packet is loaded and marked ready.
  ww(U::kEp0Csr, U::kEp0ServicedOutPktRdy);
  load_control_packet();
}

void ScriptedUsbDevice::load_control_packet() {
  const size_t n = std::min<size_t>(8, m_ep0Data.size() - m_ep0Sent);
  for (size_t i = 0; i < n; ++i) ww(U::fifo_offset(0), m_ep0Data[m_ep0Sent + i]);
  m_ep0Sent += n;
  // With 8 bytes and a zero-length packet due, the first call sends n = 8 and is not last; the
  // second has n = 0, which is below 8, and ends the transfer. The 39-byte configuration goes out
  // as four packets of 8 and one of 7. DataEnd must go with the final packet, so this is decided
  // before the CSR write.
  const bool last = m_ep0Sent == m_ep0Data.size() && (n < 8 || !m_ep0NeedsZlp);
  if (n == 0) m_ep0NeedsZlp = false;
  ww(U::kIndex, 0);
  ww(U::kEp0Csr, last ? U::kEp0InPktRdy | U::kEp0DataEnd : U::kEp0InPktRdy);
  if (last) m_ep0Reading = false;
}

void ScriptedUsbDevice::end_request(bool stall) {
  // For requests without a data stage. The setup packet is acknowledged in the same write that
  // ends or stalls the transfer.
  ww(U::kIndex, 0);
  ww(U::kEp0Csr, stall ? U::kEp0ServicedOutPktRdy | U::kEp0SendStall | U::kEp0DataEnd
                       : U::kEp0ServicedOutPktRdy | U::kEp0DataEnd);
}

void ScriptedUsbDevice::handle_setup(const uint8_t* s) {
  // Each path from here must finish in start_control_read() or end_request(), because those two
  // release the setup packet; a branch that just returned would leave EP0 waiting.
  const uint8_t type = s[0];
  const uint8_t request = s[1];
  const uint16_t value = static_cast<uint16_t>(s[2] | (s[3] << 8));
  const uint16_t index = static_cast<uint16_t>(s[4] | (s[5] << 8));
  const uint16_t length = static_cast<uint16_t>(s[6] | (s[7] << 8));
  if (type == 0x80 && request == 6) {  // GET_DESCRIPTOR
    const uint8_t kind = static_cast<uint8_t>(value >> 8);
    const uint8_t which = static_cast<uint8_t>(value);
    if (kind == 1) return start_control_read(device_descriptor(), length);
    if (kind == 2 && which == 0) return start_control_read(configuration_descriptor(), length);
    if (kind == 3) {
      static const char* const kStrings[] = {"Varnholt", "NV3318", "12345"};
      // String 0 is the list of languages, here the single code 0x0409. Strings 1 to 3 are the
      // indexes named in the device descriptor, hence which - 1; a higher index falls through to
      // the stall.
      if (which == 0) return start_control_read({4, 3, 0x09, 0x04}, length);
      if (which <= 3) return start_control_read(string_descriptor(kStrings[which - 1]), length);
    }
    return end_request(true);
  }
  if (type == 0x00 && request == 5) {  // SET_ADDRESS
    ww(U::kFuncAddr, 0x80u | (value & 0x7Fu));
    return end_request(false);
  }
  if (type == 0x00 && request == 9) {  // SET_CONFIGURATION
    m_configuration = static_cast<uint8_t>(value);
    configure_endpoints();
    return end_request(false);
  }
  if (type == 0x80 && request == 8) return start_control_read({m_configuration}, length);
  if (type == 0x02 && request == 1 && value == 0) {  // CLEAR_FEATURE(ENDPOINT_HALT)
    const uint32_t ep = index & 0x0F;
    ww(U::kIndex, ep);
    if ((index & 0x80) != 0) {
      // The toggle bit is written alone, so SendStall goes to 0 and the halt is lifted by the same
      // write.
      ww(U::kInCsr1, U::kInClrDataToggle);
    } else {
      // Writing OutPktRdy as 0 would give the FIFO back to the controller, so its present value is
      // carried over and a packet not yet read is kept.
      ww(U::kOutCsr1, U::kOutClrDataToggle | (rr(U::kOutCsr1) & U::kOutPktRdy));
    }
    return end_request(false);
  }
  if (type == 0x82 && request == 0) {  // GET_STATUS(endpoint)
    const uint32_t ep = index & 0x0F;
    ww(U::kIndex, ep);
    // The answer comes from the stall bit in the CSR itself, so there is no separate halt flag to
    // keep in step with stall_in(), stall_out() and CLEAR_FEATURE.
    const bool halted = (index & 0x80) != 0 ? (rr(U::kInCsr1) & U::kInSendStall) != 0
                                            : (rr(U::kOutCsr1) & U::kOutSendStall) != 0;
    return start_control_read({static_cast<uint8_t>(halted ? 1 : 0), 0}, length);
  }
  if (type == 0xA1) {  // USBTMC/USB488 interface requests
    switch (request) {
      case 7: {  // GET_CAPABILITIES
        // 24 is a multiple of EP0's 8, so a host that asks for more than 24 bytes gets three full
        // packets and then an empty one.
        std::vector<uint8_t> caps(24, 0);
        caps[0] = 1;
        caps[2] = 0x00;
        caps[3] = 0x01;
        caps[12] = 0x00;
        caps[13] = 0x02;
        caps[14] = 0x07;
        caps[15] = 0x0F;
        return start_control_read(caps, length);
      }
      case 5:  // INITIATE_CLEAR
        ww(U::kIndex, 2);
        ww(U::kOutCsr1, U::kOutFifoFlush);
        // Bytes of a half-received message, text waiting to be echoed and unanswered requests all
        // go, so nothing sent before the clear can appear in an answer started after it.
        m_rx.clear();
        m_pending.clear();
        m_requests.clear();
        return start_control_read({1}, length);
      case 6:  // CHECK_CLEAR_STATUS
        return start_control_read({1, 0}, length);
      case 128: {  // READ_STATUS_BYTE
        const uint8_t tag = static_cast<uint8_t>(value);
        // The status byte travels on interrupt-IN, marked with the request's tag, and the control
        // answer carries the tag and a 0 in its place. USB488 tags start at 2, so this first byte
        // cannot be mistaken for the 0x81 of a service request. It is sent at the end of the same
        // pass if EP3 is free.
        m_notifications.push_back({static_cast<uint8_t>(0x80 | tag), m_stb});
        return start_control_read({1, tag, 0}, length);
      }
      case 160:
      case 161:
      case 162:
        return start_control_read({1}, length);
      default:
        return end_request(true);  // INDICATOR_PULSE and the rest: not supported
    }
  }
  if (type == 0xA2) {  // USBTMC endpoint requests
    const uint8_t tag = static_cast<uint8_t>(value);
    switch (request) {
      case 1:  // INITIATE_ABORT_BULK_OUT
        // handle_message() removes whole messages, so bytes left in m_rx mean a transfer is part
        // way. With none there is nothing to abort, which 0x81 reports.
        if (m_rx.empty()) return start_control_read({0x81, tag}, length);
        m_rx.clear();
        // After an abort the endpoint stays halted until the host sends CLEAR_FEATURE for it.
        stall_out();
        return start_control_read({1, tag}, length);
      case 2:
        return start_control_read({1, 0, 0, 0, 0, 0, 0, 0}, length);
      case 3: {  // INITIATE_ABORT_BULK_IN
        // m_txActive goes false as soon as the last packet is loaded, so an abort after that
        // point, or one with another tag, is told that no such transfer is in progress.
        if (!m_txActive || tag != m_txTag) return start_control_read({0x81, tag}, length);
        ww(U::kIndex, 1);
        // The flush must come first: it removes the packet still waiting, so that the one marked
        // ready next is really empty. m_txSent is left as it is because request 4 reports it.
        ww(U::kInCsr1, U::kInFifoFlush);
        ww(U::kInCsr1, U::kInPktRdy);  // a zero-length packet ends the host's read
        m_txActive = false;
        return start_control_read({1, tag}, length);
      }
      case 4: {
        std::vector<uint8_t> a = {1, 0, 0, 0};
        put_le32(a, static_cast<uint32_t>(m_txSent));
        return start_control_read(a, length);
      }
      default:
        return end_request(true);
    }
  }
  end_request(true);
}

// ------------------------------------------------------------------ bulk --

void ScriptedUsbDevice::service_bulk_out() {
  ww(U::kIndex, 2);
  const uint32_t c = rr(U::kOutCsr1);
  if ((c & U::kOutSentStall) != 0) ww(U::kOutCsr1, c & ~U::kOutSentStall);
  if ((rr(U::kOutCsr1) & U::kOutPktRdy) == 0) return;
  // The count is read once, before the FIFO is drained, since every read below removes a byte.
  for (uint32_t n = rr(U::kOutFifoCnt1); n != 0; --n) {
    m_rx.push_back(static_cast<uint8_t>(rr(U::fifo_offset(2))));
  }
  // This hands the FIFO back to the controller, so it must follow the last FIFO read; the host's
  // next packet could otherwise mix with this one.
  ww(U::kOutCsr1, rr(U::kOutCsr1) & ~U::kOutPktRdy);
  handle_message();
}

void ScriptedUsbDevice::handle_message() {
  // A message can span several 64-byte packets and one packet can complete more than one, so whole
  // messages are taken from the front and the rest waits for more data.
  while (m_rx.size() >= 12) {
    const uint8_t id = m_rx[0];
    const uint8_t tag = m_rx[1];
    const uint32_t size = static_cast<uint32_t>(m_rx[4] | (m_rx[5] << 8) | (m_rx[6] << 16) |
                                                (static_cast<uint32_t>(m_rx[7]) << 24));
    size_t whole = 12;
    // Data is padded to a multiple of 4, and the padding must be consumed with it. For 6 bytes of
    // data whole is 12 + 8 = 20. The other kinds are a bare 12-byte header.
    if (id == 1) whole = 12 + ((size + 3u) & ~3u);
    if (m_rx.size() < whole) return;
    m_tags.push_back(tag);
    if (id == 1) {
      const std::string data(m_rx.begin() + 12, m_rx.begin() + 12 + size);
      m_messages.push_back(data);
      // Text is appended, so two messages sent before a request come back joined in one answer.
      m_pending += data;
    } else if (id == 2) {
      m_requests.emplace_back(tag, size);
    } else if (id == 128) {
      ++m_triggers;
    }
    m_rx.erase(m_rx.begin(), m_rx.begin() + static_cast<long>(whole));
  }
}

void ScriptedUsbDevice::service_bulk_in() {
  ww(U::kIndex, 1);
  const uint32_t c = rr(U::kInCsr1);
  if ((c & U::kInSentStall) != 0) ww(U::kInCsr1, c & ~U::kInSentStall);
  // EP1 still holds a packet the host has not taken. Loading more now would add to it.
  if ((rr(U::kInCsr1) & U::kInPktRdy) != 0) return;
  if (!m_txActive && !m_requests.empty() && !m_hold) {
    const auto [tag, size] = m_requests.front();
    m_requests.pop_front();
    // At most size bytes are taken and the rest stays for the next request. With 10 bytes pending
    // and 4 asked for, the answer carries 4 and its end-of-message byte is 0; the answer that
    // empties m_pending has 1 there.
    const std::string data = m_pending.substr(0, size);
    m_pending.erase(0, data.size());
    m_tx = {2, tag, static_cast<uint8_t>(~tag), 0};
    put_le32(m_tx, static_cast<uint32_t>(data.size()));
    m_tx.push_back(m_pending.empty() ? 1 : 0);
    m_tx.insert(m_tx.end(), 3, 0);
    m_tx.insert(m_tx.end(), data.begin(), data.end());
    while (m_tx.size() % 4 != 0) m_tx.push_back(0);
    m_txSent = 0;
    m_txTag = tag;
    m_txActive = true;
    // An answer that fills its last packet needs an empty one to show its end: 52 bytes of data
    // and the 12-byte header make exactly 64.
    m_txZlp = m_tx.size() % 64 == 0;
  }
  if (!m_txActive) return;
  const size_t n = std::min<size_t>(64, m_tx.size() - m_txSent);
  for (size_t i = 0; i < n; ++i) ww(U::fifo_offset(1), m_tx[m_txSent + i]);
  m_txSent += n;
  ww(U::kInCsr1, U::kInPktRdy);
  // For a 64-byte answer the first call has n = 64 and stays active, and the next has n = 0 and
  // finishes it.
  if (m_txSent == m_tx.size() && (n < 64 || !m_txZlp)) m_txActive = false;
  if (n == 0) m_txActive = false;
}

void ScriptedUsbDevice::service_interrupt_in() {
  ww(U::kIndex, 3);
  // One notification goes out per packet; while the host has not collected the last one, the
  // others wait in order.
  if ((rr(U::kInCsr1) & U::kInPktRdy) != 0 || m_notifications.empty()) return;
  for (uint8_t b : m_notifications.front()) ww(U::fifo_offset(3), b);
  m_notifications.pop_front();
  ww(U::kInCsr1, U::kInPktRdy);
}

}  // namespace simtest
