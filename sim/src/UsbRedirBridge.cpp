// sim/UsbRedirBridge.cpp - the usbredir side of the simulated USB device
// controller: socket, parser callbacks, host transactions on the bus side.
//
// Context: the loop thread runs everything below Loop; the watcher thread
// only writes the wake-up eventfd. Sources: USB 2.0 §8.5.3 (control
// transfers), §8.6 (data toggles), §9.1.1.3 (bus reset), §9.4 (standard
// requests), §9.6 (descriptors); the usbredir protocol as libusbredirparser
// implements it.
#include "sim/UsbRedirBridge.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <usbredirparser.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kAddress = 1;  // the address the bridge gives after a reset
// One period serves several waits: the pause between connection attempts, the gap before a failed
// attach is tried again, the slices of wait_device, the poll time-out in run and the watcher's
// wait. It therefore also bounds how late a stop request is noticed in those waits.
constexpr auto kRetry = std::chrono::milliseconds(100);

// usbredir's endpoint index: IN endpoints 16-31, OUT endpoints 0-15.
constexpr int ep_index(uint8_t ep) { return ((ep & 0x80) >> 3) | (ep & 0x0F); }

// One endpoint of an alternate setting 0, as read_descriptors finds it. The address keeps its
// direction bit, so 0x81 and 0x01 are different endpoints when a peer's request is matched against
// the list.
struct EndpointDesc {
  uint8_t address = 0;
  uint8_t type = 0;  // bmAttributes & 3
  uint16_t max_packet = 0;
  uint8_t interval = 0;
  uint8_t interface = 0;
};

struct InterfaceDesc {
  uint8_t number = 0, cls = 0, subclass = 0, protocol = 0;
};

// A bulk-OUT request being sent packet by packet.
struct PendingOut {
  uint64_t id = 0;
  // Kept whole because the reply is a copy of it with a new status and length.
  usb_redir_bulk_packet_header header{};
  std::vector<uint8_t> data;
  // Counts acknowledged bytes only, so a request that met a NAK resumes at the packet the device
  // refused.
  size_t sent = 0;
  // An empty request still owes the device one zero-length packet. With no bytes to count, this
  // flag is what shows that the packet went out and ends the send loop.
  bool zlp_done = false;
};

// A bulk-IN request parked until the device's data ends it.
struct ParkedIn {
  uint64_t id = 0;
  usb_redir_bulk_packet_header header{};
  // The length the peer asked for, joined from the header's two halves. More data than this ends
  // the request as babble.
  uint32_t want = 0;
  // Grows over several pump passes, since a NAK in the middle of a transfer leaves the request
  // parked with what it has.
  std::vector<uint8_t> data;
};

// Lets the trace lines print the first three bytes of a transfer of any length; missing bytes show
// as 00.
unsigned byte_at(const std::vector<uint8_t>& v, size_t i) { return i < v.size() ? v[i] : 0u; }

// The outcome of a packet or a whole transfer. kTimeout has a second meaning: when the deadline is
// the epoch it says that the device answered NAK and the caller may try again later.
enum class Xfer : uint8_t { kOk, kStall, kTimeout, kNoResponse, kBabble };

// Maps an outcome to the status byte sent to the peer. kNoResponse leaves the switch and becomes
// the I/O error, so every path returns a value.
int redir_status(Xfer x) {
  switch (x) {
    case Xfer::kOk:
      return usb_redir_success;
    case Xfer::kStall:
      return usb_redir_stall;
    case Xfer::kTimeout:
      return usb_redir_timeout;
    case Xfer::kBabble:
      return usb_redir_babble;
    case Xfer::kNoResponse:
      break;
  }
  return usb_redir_ioerror;
}

}  // namespace

// Holds the state of one start/stop run. The run method connects, lets pump move data between the
// device and the two request queues, flushes the parser's output and then polls the socket. Input
// from the peer arrives through the static cb_ functions, called by the parser during its read;
// bulk callbacks only queue work, while control callbacks run their transfer to the end before
// they return. All of this state belongs to the loop thread except the counters, which other
// threads may read.
struct UsbRedirBridge::Loop {
  UsbDeviceController& usb;
  const UsbRedirOptions& options;
  const std::atomic<bool>& stop;
  // Borrowed from the bridge, whose stop() closes it after both threads have ended.
  const int wake_fd;

  mutable std::mutex counters_lock;
  Counters counters;  // under counters_lock

  // The socket and the parser are created and released together: -1 and null mean that no peer is
  // connected.
  int fd = -1;
  usbredirparser* parser = nullptr;
  bool hello = false;         // the peer's hello came
  bool announced = false;     // device_connect sent, no disconnect since
  bool awaiting_ack = false;  // device_disconnect sent, its ack not yet here
  // Set while the last enumeration attempt was unsuccessful; it makes pump wait until attach_retry
  // instead of resetting the bus on every pass.
  bool attach_failed = false;
  Clock::time_point attach_retry{};
  // The address used for every token: 0 from a bus reset until SET_ADDRESS has completed, then
  // kAddress.
  uint8_t address = 0;
  std::array<bool, 32> toggle{};  // by ep_index: next PID DATA1 (OUT) / expected DATA1 (IN)
  // Also by ep_index: the interrupt-IN endpoints that pump_interrupt may poll. The peer switches
  // them on, and a reset, a new configuration, a detach or a failed transfer switches them off.
  std::array<bool, 32> intr_receiving{};
  // Outlives a bus reset, so control can go on using its byte 7 as the EP0 packet size.
  std::vector<uint8_t> device_descriptor;
  std::vector<EndpointDesc> endpoints;
  std::vector<InterfaceDesc> interfaces;
  // Worked strictly from the front, across endpoints: a request that meets a NAK holds back those
  // behind it. The parked IN requests are ordered per endpoint instead.
  std::deque<PendingOut> outs;
  std::deque<ParkedIn> ins;

  Loop(UsbDeviceController& u, const UsbRedirOptions& o, const std::atomic<bool>& s, int w)
      : usb(u), options(o), stop(s), wake_fd(w) {}
  ~Loop() { disconnect_socket(); }

  __attribute__((format(printf, 2, 3))) void log(const char* format, ...) {
    if (!options.log) return;
    va_list args;
    va_start(args, format);
    emit(format, args);
    va_end(args);
  }
  __attribute__((format(printf, 2, 3))) void trace(const char* format, ...) {
    if (!options.trace || !options.log) return;
    va_list args;
    va_start(args, format);
    emit(format, args);
    va_end(args);
  }
  // Formats into a fixed buffer, so a line longer than 255 characters is cut rather than
  // overflowing. Both callers have already checked that options.log is set.
  __attribute__((format(printf, 2, 0))) void emit(const char* format, va_list args) {
    char line[256];
    std::vsnprintf(line, sizeof line, format, args);
    options.log(line);
  }
  // Runs a small change on the counters under the lock, so that counters() on another thread
  // copies a consistent set.
  template <typename F>
  void count(F f) {
    std::lock_guard<std::mutex> hold(counters_lock);
    f(counters);
  }

  // ------------------------------------------------------------ socket --

  bool try_connect() {
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Cannot truncate in practice, because start() refuses a path that would not fit with its
    // terminating zero.
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", options.socket_path.c_str());
    // The connect is done while the socket still blocks, so it has either succeeded or failed on
    // return; non-blocking mode is set afterwards for the parser's reads and writes.
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(s);
      return false;
    }
    ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
    fd = s;
    parser = usbredirparser_create();
    // The parser hands this pointer back to each callback, where self() turns it into the Loop
    // again.
    parser->priv = this;
    parser->log_func = &Loop::cb_log;
    parser->read_func = &Loop::cb_read;
    parser->write_func = &Loop::cb_write;
    parser->hello_func = &Loop::cb_hello;
    parser->reset_func = &Loop::cb_reset;
    parser->set_configuration_func = &Loop::cb_set_configuration;
    parser->get_configuration_func = &Loop::cb_get_configuration;
    parser->set_alt_setting_func = &Loop::cb_set_alt_setting;
    parser->get_alt_setting_func = &Loop::cb_get_alt_setting;
    parser->start_interrupt_receiving_func = &Loop::cb_start_interrupt;
    parser->stop_interrupt_receiving_func = &Loop::cb_stop_interrupt;
    parser->cancel_data_packet_func = &Loop::cb_cancel;
    parser->control_packet_func = &Loop::cb_control;
    parser->bulk_packet_func = &Loop::cb_bulk;
    parser->interrupt_packet_func = &Loop::cb_interrupt;
    parser->device_disconnect_ack_func = &Loop::cb_disconnect_ack;
    parser->alloc_bulk_streams_func = &Loop::cb_alloc_streams;
    parser->start_iso_stream_func = &Loop::cb_start_iso;
    uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
    usbredirparser_caps_set_cap(caps, usb_redir_cap_connect_device_version);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_device_disconnect_ack);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_ep_info_max_packet_size);
    // The bulk callbacks and replies work with 64-bit ids and with lengths split over length and
    // length_high, which these two capabilities cover.
    usbredirparser_caps_set_cap(caps, usb_redir_cap_64bits_ids);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_32bits_bulk_length);
    char version[] = "nv3318 usb-redir bridge";
    // The usb_host flag declares this side to be the one that owns the device. Initialising also
    // queues our hello, which leaves with the next flush.
    usbredirparser_init(parser, version, caps, USB_REDIR_CAPS_SIZE, usbredirparser_fl_usb_host);
    // A new peer knows nothing of the device, so the attach state starts afresh; clearing
    // attach_failed also lets the first attach go ahead without waiting for the retry time.
    hello = announced = awaiting_ack = attach_failed = false;
    count([](Counters& c) { ++c.connections; });
    log("usb-redir: connected to %s", options.socket_path.c_str());
    return true;
  }

  // Can be called repeatedly, since each handle is tested and then cleared. The lost-connection
  // path, stop() and the destructor all end here. Queued requests are dropped without replies
  // because their peer is gone.
  void disconnect_socket() {
    if (parser != nullptr) usbredirparser_destroy(parser);
    parser = nullptr;
    if (fd >= 0) ::close(fd);
    fd = -1;
    hello = announced = awaiting_ack = false;
    outs.clear();
    ins.clear();
    intr_receiving.fill(false);
  }

  // --------------------------------------------------- host transactions --

  // Waits after a NAK for the firmware's next register write (in slices, so
  // that stop() is not held up by a long control time-out).
  bool wait_device(uint64_t seen, Clock::time_point deadline) {
    while (!stop.load()) {
      // A deadline 250 ms away is waited for in slices of 100, 100 and 50 ms, with the stop flag
      // read between them. When the deadline is the epoch, the first slice has already expired, so
      // a wait that reports no activity gives up at once.
      const auto slice = std::min(deadline, Clock::now() + kRetry);
      if (usb.wait_activity(seen, slice)) return !stop.load();
      if (slice >= deadline) return false;
    }
    return false;
  }

  // Sends one OUT packet and repeats it until it is acknowledged, stalled, timed out or left
  // unanswered three times. The toggle flips on an ACK only, so each repeat carries the same data
  // PID, as the device needs to recognise a duplicate.
  Xfer token_out(uint8_t ep, std::span<const uint8_t> data, Clock::time_point deadline) {
    bool& t = toggle[ep_index(ep & 0x0F)];
    for (int errors = 0;;) {
      // Sampled before the token goes out: a register write that lands between the NAK and the
      // wait then counts as new activity instead of being missed.
      const uint64_t seen = usb.activity();
      switch (usb.out(address, ep & 0x0F, t, data)) {
        case UsbHandshake::kAck:
          t = !t;
          return Xfer::kOk;
        case UsbHandshake::kStall:
          return Xfer::kStall;
        case UsbHandshake::kNak:
          if (!wait_device(seen, deadline)) return Xfer::kTimeout;
          break;
        case UsbHandshake::kNoResponse:
          // Counted over the whole call; a NAK in between does not set the count back to zero.
          if (++errors == 3) return Xfer::kNoResponse;
          break;
      }
    }
  }

  // One IN data packet (blocking until `deadline`, or one try when
  // `deadline` is the epoch: kTimeout then means NAK).
  Xfer token_in(uint8_t ep, std::vector<uint8_t>& packet, Clock::time_point deadline) {
    bool& t = toggle[ep_index(static_cast<uint8_t>(0x80 | ep))];
    for (int errors = 0;;) {
      const uint64_t seen = usb.activity();
      UsbInResult r = usb.in(address, ep & 0x0F);
      switch (r.handshake) {
        case UsbHandshake::kAck:
          // This break leaves the switch and not the loop, so another IN token follows and the
          // expected toggle stays as it was.
          if (r.data1 != t) break;  // a repeat whose ACK was lost: dropped (USB 2.0 §8.6.4)
          t = !t;
          packet = std::move(r.data);
          return Xfer::kOk;
        case UsbHandshake::kStall:
          return Xfer::kStall;
        case UsbHandshake::kNak:
          // The epoch is tested first, so a single try returns on a NAK without entering the wait.
          if (deadline == Clock::time_point{} || !wait_device(seen, deadline))
            return Xfer::kTimeout;
          break;
        case UsbHandshake::kNoResponse:
          if (++errors == 3) return Xfer::kNoResponse;
          break;
      }
    }
  }

  // A control transfer on EP0 (USB 2.0 §8.5.3). IN: `data` gets the data
  // stage (at most wLength). OUT: `data` is the data stage.
  Xfer control(const uint8_t (&setup)[8], std::vector<uint8_t>& data) {
    // One deadline covers the data and status stages together; it is not restarted for each
    // packet.
    const auto deadline = Clock::now() + options.control_timeout;
    const bool in = (setup[0] & 0x80) != 0;
    // wLength is little-endian: bytes 12 00 (hex) give 18.
    const uint16_t length = static_cast<uint16_t>(setup[6] | (setup[7] << 8));
    int errors = 0;
    // A device may not answer SETUP with NAK, so anything but an ACK counts as an error here, and
    // the third one ends the transfer.
    while (usb.setup(address, std::span<const uint8_t, 8>(setup, 8)) != UsbHandshake::kAck) {
      if (++errors == 3) return Xfer::kNoResponse;
    }
    count([](Counters& c) { ++c.control_requests; });
    // Byte 7 of the device descriptor is EP0's packet size. Before the first descriptor read, the
    // controller's own EP0 size stands in for it.
    const size_t maxp = device_descriptor.size() >= 8 && device_descriptor[7] != 0
                            ? device_descriptor[7]
                            : UsbDeviceController::kEp0PacketBytes;
    // SETUP itself is DATA0, so the data stage starts at DATA1 in either direction. The status
    // stage runs in the opposite direction and needs DATA1 too, which is why both EP0 toggles are
    // set.
    toggle[ep_index(0x80)] = true;
    toggle[ep_index(0x00)] = true;
    Xfer x = Xfer::kOk;
    if (in) {
      data.clear();
      while (data.size() < length) {
        std::vector<uint8_t> packet;
        x = token_in(0, packet, deadline);
        if (x != Xfer::kOk) return x;
        // The packet would take the total past wLength, so it is not appended.
        if (data.size() + packet.size() > length) return Xfer::kBabble;
        data.insert(data.end(), packet.begin(), packet.end());
        // A short packet ends the data stage early. With 8-byte packets an 18-byte descriptor
        // arrives as 8, 8 and 2; a reply that ends on a full packet before wLength is closed by a
        // zero-length packet.
        if (packet.size() < maxp) break;
      }
      return token_out(0, {}, deadline);  // status stage: zero-length DATA1
    }
    // With no data the loop body is skipped and the transfer goes straight to its status stage.
    for (size_t at = 0; at < data.size(); at += maxp) {
      x = token_out(0, std::span<const uint8_t>(data).subspan(at, std::min(maxp, data.size() - at)),
                    deadline);
      if (x != Xfer::kOk) return x;
    }
    std::vector<uint8_t> status;
    x = token_in(0, status, deadline);
    // The status stage of an OUT transfer must be a zero-length packet; data there is treated as
    // an error.
    if (x == Xfer::kOk && !status.empty()) return Xfer::kBabble;
    return x;
  }

  // Builds the eight SETUP bytes for requests the bridge makes itself. For an IN request `data` is
  // cleared and refilled; for OUT it is the data stage, and the callers here pass it empty with
  // length 0.
  Xfer control_simple(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                      std::vector<uint8_t>& data, uint16_t length = 0) {
    // The 16-bit fields go out low byte first: value 0x0100 becomes 00 01.
    const uint8_t s[8] = {type,
                          request,
                          static_cast<uint8_t>(value),
                          static_cast<uint8_t>(value >> 8),
                          static_cast<uint8_t>(index),
                          static_cast<uint8_t>(index >> 8),
                          static_cast<uint8_t>(length),
                          static_cast<uint8_t>(length >> 8)};
    return control(s, data);
  }

  void reset_toggles() { toggle.fill(false); }

  // Bus reset, then the SET_ADDRESS the peer keeps to itself.
  Xfer reset_and_address() {
    // The order matters: a reset device listens at address 0 with its toggles at DATA0, so both
    // are put back here before the first token. SET_ADDRESS, including its status stage, still
    // runs at address 0, and the new address is taken up only once it succeeded.
    usb.bus_reset();
    count([](Counters& c) { ++c.bus_resets; });
    address = 0;
    reset_toggles();
    std::vector<uint8_t> none;
    const Xfer x = control_simple(0x00, 5, kAddress, 0, none);
    if (x == Xfer::kOk) address = kAddress;
    return x;
  }

  // ------------------------------------------------------ attach/detach --

  bool read_descriptors() {
    std::vector<uint8_t> d;
    // GET_DESCRIPTOR for the device descriptor: all 18 bytes and the type byte 1 are required,
    // since attach later reads up to byte 13.
    if (control_simple(0x80, 6, 0x0100, 0, d, 18) != Xfer::kOk || d.size() < 18 || d[1] != 1) {
      return false;
    }
    device_descriptor = d;
    std::vector<uint8_t> c;
    // The configuration is read twice: first the 9-byte header, which holds the total length, then
    // the whole set of descriptors.
    if (control_simple(0x80, 6, 0x0200, 0, c, 9) != Xfer::kOk || c.size() < 9 || c[1] != 2) {
      return false;
    }
    // wTotalLength, low byte first: 20 00 (hex) is 32 bytes.
    const uint16_t total = static_cast<uint16_t>(c[2] | (c[3] << 8));
    if (total < 9 || control_simple(0x80, 6, 0x0200, 0, c, total) != Xfer::kOk ||
        c.size() != total) {
      return false;
    }
    // Cleared only after both reads succeeded, so a failed read leaves the earlier lists in place.
    interfaces.clear();
    endpoints.clear();
    bool alt0 = false;
    uint8_t iface = 0;
    // Walks the descriptors by their own length byte. A 32-byte set with one interface and two
    // endpoints is visited at offsets 0, 9, 18 and 25 and ends at 32.
    for (size_t at = 0; at + 2 <= c.size();) {
      const size_t len = c[at];
      // A length below 2 could not cover the descriptor's own header, and 0 would keep the walk in
      // place forever; a length past the end would read outside the buffer.
      if (len < 2 || at + len > c.size()) return false;
      const uint8_t* p = &c[at];
      if (p[1] == 4 && len >= 9) {
        // Remembers which interface and setting the following endpoint descriptors belong to.
        // Endpoints of other alternate settings are left out of the list.
        alt0 = p[3] == 0;
        iface = p[2];
        // The usbredir interface message has room for 32 entries, and attach copies this list into
        // it without a further check.
        if (alt0 && interfaces.size() < 32) interfaces.push_back({p[2], p[5], p[6], p[7]});
      } else if (p[1] == 5 && len >= 7 && alt0) {
        endpoints.push_back({p[2], static_cast<uint8_t>(p[3] & 3),
                             static_cast<uint16_t>(p[4] | (p[5] << 8)), p[6], iface});
      }
      at += len;
    }
    return true;
  }

  void attach() {
    // Failure is assumed first, so the early return below leaves the retry armed. The retry time
    // counts from the start of the attempt.
    attach_failed = true;
    attach_retry = Clock::now() + kRetry;
    if (reset_and_address() != Xfer::kOk || !read_descriptors()) {
      log("usb-redir: the device does not enumerate yet");
      return;
    }
    attach_failed = false;
    usb_redir_interface_info_header ii{};
    // The interface and endpoint messages must come before device_connect, because the peer uses
    // them when it sets up the device.
    ii.interface_count = static_cast<uint32_t>(interfaces.size());
    for (size_t i = 0; i < interfaces.size(); ++i) {
      ii.interface[i] = interfaces[i].number;
      ii.interface_class[i] = interfaces[i].cls;
      ii.interface_subclass[i] = interfaces[i].subclass;
      ii.interface_protocol[i] = interfaces[i].protocol;
    }
    usbredirparser_send_interface_info(parser, &ii);
    usb_redir_ep_info_header ei{};
    // Marks all 32 slots as unused; EP0 and the listed endpoints are then filled in, and the rest
    // stay invalid.
    std::memset(ei.type, usb_redir_type_invalid, sizeof ei.type);
    ei.type[ep_index(0x00)] = ei.type[ep_index(0x80)] = usb_redir_type_control;
    ei.max_packet_size[ep_index(0x00)] = ei.max_packet_size[ep_index(0x80)] = device_descriptor[7];
    for (const EndpointDesc& e : endpoints) {
      const int i = ep_index(e.address);
      ei.type[i] = e.type;  // usbredir's types are USB's bmAttributes values
      ei.max_packet_size[i] = e.max_packet;
      // An interrupt endpoint with interval 0 is reported as 1; other values pass unchanged.
      ei.interval[i] = e.type == usb_redir_type_interrupt && e.interval == 0 ? 1 : e.interval;
      ei.interface[i] = e.interface;
    }
    usbredirparser_send_ep_info(parser, &ei);
    usb_redir_device_connect_header dc{};
    dc.speed = usb_redir_speed_full;
    dc.device_class = device_descriptor[4];
    dc.device_subclass = device_descriptor[5];
    dc.device_protocol = device_descriptor[6];
    // The 16-bit ids are stored low byte first: bytes 34 12 give 0x1234.
    dc.vendor_id = static_cast<uint16_t>(device_descriptor[8] | (device_descriptor[9] << 8));
    dc.product_id = static_cast<uint16_t>(device_descriptor[10] | (device_descriptor[11] << 8));
    dc.device_version_bcd =
        static_cast<uint16_t>(device_descriptor[12] | (device_descriptor[13] << 8));
    usbredirparser_send_device_connect(parser, &dc);
    // From here pump moves data and cb_bulk accepts requests.
    announced = true;
    count([](Counters& c) { ++c.attaches; });
    log("usb-redir: device %04x:%04x attached (full speed)", dc.vendor_id, dc.product_id);
  }

  void detach() {
    usbredirparser_send_device_disconnect(parser);
    announced = false;
    // Keeps pump from attaching again until cb_disconnect_ack clears it, so a quick reconnect
    // cannot overlap the disconnect the peer is still handling.
    awaiting_ack = true;
    // The peer forgets every request of the device it drops.
    outs.clear();
    ins.clear();
    intr_receiving.fill(false);
    count([](Counters& c) { ++c.detaches; });
    log("usb-redir: pull-up dropped, device detached");
  }

  // ------------------------------------------------------------- pump --

  // Whatever can move without the peer: the attach state, bulk-OUT packets,
  // parked bulk-IN requests, interrupt-IN while the peer receives.
  bool pump() {
    // Returns true when something moved, and run calls it again until it returns false. Nothing is
    // sent about the device before the peer's hello has arrived.
    if (parser == nullptr || !hello) return false;
    const bool attached = usb.attached();
    // A detach sets awaiting_ack, so the attach test below cannot succeed in the same pass.
    if (announced && !attached) detach();
    if (!announced && !awaiting_ack && attached &&
        (!attach_failed || Clock::now() >= attach_retry)) {
      attach();
    }
    if (!announced) return false;
    bool moved = false;
    // The |= form calls all three pumps each time; a short-circuiting || would skip the later ones
    // as soon as one had moved data.
    moved |= pump_out();
    moved |= pump_in();
    moved |= pump_interrupt();
    return moved;
  }

  bool pump_out() {
    bool moved = false;
    while (!outs.empty()) {
      PendingOut& o = outs.front();
      const uint8_t ep = o.header.endpoint;
      const size_t maxp = max_packet(ep);
      Xfer x = Xfer::kOk;
      // 150 bytes with 64-byte packets go out as 64, 64 and 22. A request of exactly 128 bytes
      // ends after two full packets, with no zero-length packet added; only an empty request sends
      // one.
      while (x == Xfer::kOk && (o.sent < o.data.size() || (o.data.empty() && !o.zlp_done))) {
        const size_t n = std::min(maxp, o.data.size() - o.sent);
        // The epoch deadline keeps a slow endpoint from blocking the loop thread.
        x = token_out(ep, std::span<const uint8_t>(o.data).subspan(o.sent, n), Clock::time_point{});
        if (x == Xfer::kOk) {
          o.sent += n;
          o.zlp_done = true;
          moved = true;
        }
      }
      // The request stays at the front with `sent` recorded, and the next pass carries on from
      // there.
      if (x == Xfer::kTimeout) return moved;  // NAK: wait for the firmware
      usb_redir_bulk_packet_header r = o.header;
      r.status = static_cast<uint8_t>(redir_status(x));
      // After an error the peer learns how many bytes the device had acknowledged before it.
      const uint32_t done =
          x == Xfer::kOk ? static_cast<uint32_t>(o.data.size()) : static_cast<uint32_t>(o.sent);
      // The count is split into halves: 70000 is 0x11170, so length is 0x1170 and length_high is
      // 1.
      r.length = static_cast<uint16_t>(done);
      r.length_high = static_cast<uint16_t>(done >> 16);
      trace("usb-redir: bulk OUT %02x id %llu: %u bytes, status %d, first %02x %02x %02x", ep,
            static_cast<unsigned long long>(o.id), done, r.status, byte_at(o.data, 0),
            byte_at(o.data, 1), byte_at(o.data, 2));
      usbredirparser_send_bulk_packet(parser, o.id, &r, nullptr, 0);
      outs.pop_front();
      moved = true;
    }
    return moved;
  }

  bool pump_in() {
    bool moved = false;
    // Requests are served in arrival order, per endpoint.
    for (size_t i = 0; i < ins.size();) {
      // Only the oldest request of an endpoint may take its data. With requests for 81, 82 and 81
      // (hex) parked, the first two are polled and the third waits for the first to finish.
      bool earlier = false;
      for (size_t k = 0; k < i; ++k) earlier |= ins[k].header.endpoint == ins[i].header.endpoint;
      if (earlier) {
        ++i;
        continue;
      }
      ParkedIn& p = ins[i];
      const uint8_t ep = p.header.endpoint;
      const size_t maxp = max_packet(ep);
      Xfer x = Xfer::kOk;
      bool done = false;
      while (!done) {
        std::vector<uint8_t> packet;
        x = token_in(ep & 0x0F, packet, Clock::time_point{});
        if (x != Xfer::kOk) break;
        moved = true;
        // The overlong packet is dropped, but what was gathered before it still goes to the peer,
        // with the babble status.
        if (p.data.size() + packet.size() > p.want) {
          x = Xfer::kBabble;
          break;
        }
        p.data.insert(p.data.end(), packet.begin(), packet.end());
        // A short packet or the full length ends the request. With 64-byte packets and 512 wanted,
        // that is eight full packets, or 64 and then 10 for a reply of 74 bytes.
        done = packet.size() < maxp || p.data.size() >= p.want;
      }
      // Bytes already gathered stay in the request, so the next pass continues the same transfer.
      if (!done && x == Xfer::kTimeout) {  // NAK: stays parked
        ++i;
        continue;
      }
      usb_redir_bulk_packet_header r = p.header;
      r.status = static_cast<uint8_t>(redir_status(x));
      r.length = static_cast<uint16_t>(p.data.size());
      r.length_high = static_cast<uint16_t>(p.data.size() >> 16);
      trace("usb-redir: bulk IN %02x id %llu: %zu bytes, status %d, first %02x %02x %02x", ep,
            static_cast<unsigned long long>(p.id), p.data.size(), r.status, byte_at(p.data, 0),
            byte_at(p.data, 1), byte_at(p.data, 2));
      usbredirparser_send_bulk_packet(parser, p.id, &r, p.data.empty() ? nullptr : p.data.data(),
                                      static_cast<int>(p.data.size()));
      count([](Counters& c) { ++c.bulk_in_replies; });
      // The next request slides into index i, so i is not advanced. The reference p is no longer
      // valid after this line.
      ins.erase(ins.begin() + static_cast<long>(i));
      moved = true;
    }
    return moved;
  }

  bool pump_interrupt() {
    bool moved = false;
    for (const EndpointDesc& e : endpoints) {
      if (e.type != usb_redir_type_interrupt || (e.address & 0x80) == 0 ||
          !intr_receiving[ep_index(e.address)]) {
        continue;
      }
      // Drains the endpoint: each packet is forwarded as its own message until a NAK shows that
      // the device has no more.
      for (;;) {
        std::vector<uint8_t> packet;
        const Xfer x = token_in(e.address & 0x0F, packet, Clock::time_point{});
        if (x == Xfer::kTimeout) break;
        usb_redir_interrupt_packet_header h{};
        h.endpoint = e.address;
        h.status = static_cast<uint8_t>(redir_status(x));
        h.length = static_cast<uint16_t>(packet.size());
        trace("usb-redir: interrupt IN %02x: %zu bytes, status %d", e.address, packet.size(),
              h.status);
        // Sent with id 0, because these packets do not answer a particular request from the peer.
        usbredirparser_send_interrupt_packet(parser, 0, &h,
                                             packet.empty() ? nullptr : packet.data(),
                                             static_cast<int>(packet.size()));
        count([](Counters& c) { ++c.interrupt_packets; });
        moved = true;
        if (x != Xfer::kOk) {
          intr_receiving[ep_index(e.address)] = false;  // a halted endpoint ends receiving
          break;
        }
      }
    }
    return moved;
  }

  // Matches the full address, direction bit included. An endpoint that is unlisted or declares 0
  // falls back to the FIFO size, so the result is not taken from a zero descriptor field, which
  // would stall the OUT loop.
  size_t max_packet(uint8_t ep) const {
    for (const EndpointDesc& e : endpoints) {
      if (e.address == ep && e.max_packet != 0) return e.max_packet;
    }
    return UsbDeviceController::kFifoBytes;
  }

  // Answers every queued request as cancelled with length 0, so the peer is not left waiting for
  // ids. Partly gathered data is discarded here, whereas cb_cancel reports it.
  void cancel_all() {
    for (const PendingOut& o : outs) {
      usb_redir_bulk_packet_header r = o.header;
      r.status = usb_redir_cancelled;
      r.length = r.length_high = 0;
      usbredirparser_send_bulk_packet(parser, o.id, &r, nullptr, 0);
    }
    for (const ParkedIn& p : ins) {
      usb_redir_bulk_packet_header r = p.header;
      r.status = usb_redir_cancelled;
      r.length = r.length_high = 0;
      usbredirparser_send_bulk_packet(parser, p.id, &r, nullptr, 0);
    }
    outs.clear();
    ins.clear();
  }

  // -------------------------------------------------------- callbacks --

  static Loop* self(void* priv) { return static_cast<Loop*>(priv); }

  static void cb_log(void* priv, int level, const char* msg) {
    // The parser's levels grow with detail, so this keeps errors and warnings and drops info and
    // debug messages.
    if (level <= usbredirparser_warning) self(priv)->log("usb-redir: parser: %s", msg);
  }
  static int cb_read(void* priv, uint8_t* data, int count) {
    const ssize_t r = ::read(self(priv)->fd, data, static_cast<size_t>(count));
    // The parser reads 0 as "nothing now, try later" and -1 as a failed connection, so end of file
    // has to be turned into -1 below.
    if (r < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
    return r == 0 ? -1 : static_cast<int>(r);  // 0: the peer closed
  }
  static int cb_write(void* priv, uint8_t* data, int count) {
    // MSG_NOSIGNAL makes a closed peer show up as an error return instead of a SIGPIPE that could
    // end the process.
    const ssize_t r = ::send(self(priv)->fd, data, static_cast<size_t>(count), MSG_NOSIGNAL);
    if (r < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
    return static_cast<int>(r);
  }

  static void cb_hello(void* priv, usb_redir_hello_header* h) {
    Loop* l = self(priv);
    l->log("usb-redir: peer \"%s\"", h->version);
    // Opens the gate in pump; the device is announced on the next pass if it is attached.
    l->hello = true;
  }

  static void cb_reset(void* priv) {
    Loop* l = self(priv);
    // Done before the bus reset, since the queued transfers belong to the device state that the
    // reset wipes out. The protocol has no reply to a reset, so a failure is only traced.
    l->cancel_all();
    l->intr_receiving.fill(false);
    const Xfer x = l->reset_and_address();
    l->trace("usb-redir: reset, SET_ADDRESS %s", x == Xfer::kOk ? "done" : "failed");
  }

  static void cb_set_configuration(void* priv, uint64_t id, usb_redir_set_configuration_header* h) {
    Loop* l = self(priv);
    std::vector<uint8_t> none;
    const Xfer x = l->control_simple(0x00, 9, h->configuration, 0, none);
    if (x == Xfer::kOk) {
      // A new configuration puts the endpoints back to DATA0 on the device side, so the host's
      // toggles must follow or the next packets would be taken for repeats. Interrupt receiving
      // stops until the peer starts it again.
      l->reset_toggles();
      l->intr_receiving.fill(false);
    }
    l->trace("usb-redir: SET_CONFIGURATION %u status %d", h->configuration, redir_status(x));
    usb_redir_configuration_status_header s{};
    s.status = static_cast<uint8_t>(redir_status(x));
    s.configuration = h->configuration;
    usbredirparser_send_configuration_status(l->parser, id, &s);
  }

  static void cb_get_configuration(void* priv, uint64_t id) {
    Loop* l = self(priv);
    std::vector<uint8_t> d;
    const Xfer x = l->control_simple(0x80, 8, 0, 0, d, 1);
    usb_redir_configuration_status_header s{};
    // A transfer that succeeded but did not bring exactly one byte is reported as an I/O error.
    s.status =
        static_cast<uint8_t>(x == Xfer::kOk && d.size() != 1 ? usb_redir_ioerror : redir_status(x));
    s.configuration = d.empty() ? 0 : d[0];
    usbredirparser_send_configuration_status(l->parser, id, &s);
  }

  static void cb_set_alt_setting(void* priv, uint64_t id, usb_redir_set_alt_setting_header* h) {
    Loop* l = self(priv);
    std::vector<uint8_t> none;
    // SET_INTERFACE carries the alternate setting in wValue and the interface number in wIndex.
    const Xfer x = l->control_simple(0x01, 11, h->alt, h->interface, none);
    if (x == Xfer::kOk) {
      for (const EndpointDesc& e : l->endpoints) {
        // Only the endpoints of this interface restart at DATA0; the other interfaces keep their
        // sequence.
        if (e.interface == h->interface) l->toggle[ep_index(e.address)] = false;
      }
    }
    usb_redir_alt_setting_status_header s{};
    s.status = static_cast<uint8_t>(redir_status(x));
    s.interface = h->interface;
    s.alt = x == Xfer::kOk ? h->alt : 0;
    usbredirparser_send_alt_setting_status(l->parser, id, &s);
  }

  static void cb_get_alt_setting(void* priv, uint64_t id, usb_redir_get_alt_setting_header* h) {
    Loop* l = self(priv);
    std::vector<uint8_t> d;
    const Xfer x = l->control_simple(0x81, 10, 0, h->interface, d, 1);
    usb_redir_alt_setting_status_header s{};
    s.status =
        static_cast<uint8_t>(x == Xfer::kOk && d.size() != 1 ? usb_redir_ioerror : redir_status(x));
    s.interface = h->interface;
    s.alt = d.empty() ? 0 : d[0];
    usbredirparser_send_alt_setting_status(l->parser, id, &s);
  }

  static void cb_start_interrupt(void* priv, uint64_t id,
                                 usb_redir_start_interrupt_receiving_header* h) {
    Loop* l = self(priv);
    bool known = false;
    for (const EndpointDesc& e : l->endpoints) {
      known |= e.address == h->endpoint && e.type == usb_redir_type_interrupt;
    }
    // This only enables polling; packets are fetched by pump_interrupt on a later pass. An
    // endpoint that is not a listed interrupt endpoint is answered with usb_redir_inval.
    if (known) l->intr_receiving[ep_index(h->endpoint)] = true;
    l->trace("usb-redir: start interrupt receiving %02x", h->endpoint);
    usb_redir_interrupt_receiving_status_header s{};
    s.status = static_cast<uint8_t>(known ? usb_redir_success : usb_redir_inval);
    s.endpoint = h->endpoint;
    usbredirparser_send_interrupt_receiving_status(l->parser, id, &s);
  }

  static void cb_stop_interrupt(void* priv, uint64_t id,
                                usb_redir_stop_interrupt_receiving_header* h) {
    Loop* l = self(priv);
    l->intr_receiving[ep_index(h->endpoint)] = false;
    usb_redir_interrupt_receiving_status_header s{};
    s.status = usb_redir_success;
    s.endpoint = h->endpoint;
    usbredirparser_send_interrupt_receiving_status(l->parser, id, &s);
  }

  // Looks for the id among the IN requests, then the OUT requests. An id found in neither sends
  // nothing, as happens when the normal reply was queued before the cancel arrived.
  static void cb_cancel(void* priv, uint64_t id) {
    Loop* l = self(priv);
    for (auto it = l->ins.begin(); it != l->ins.end(); ++it) {
      if (it->id != id) continue;
      usb_redir_bulk_packet_header r = it->header;
      r.status = usb_redir_cancelled;
      // Bytes already taken from the device are handed over with the cancelled status, since the
      // device will not send them again.
      r.length = static_cast<uint16_t>(it->data.size());
      r.length_high = static_cast<uint16_t>(it->data.size() >> 16);
      usbredirparser_send_bulk_packet(l->parser, id, &r,
                                      it->data.empty() ? nullptr : it->data.data(),
                                      static_cast<int>(it->data.size()));
      l->trace("usb-redir: bulk IN id %llu cancelled", static_cast<unsigned long long>(id));
      l->ins.erase(it);
      return;
    }
    for (auto it = l->outs.begin(); it != l->outs.end(); ++it) {
      if (it->id != id) continue;
      usb_redir_bulk_packet_header r = it->header;
      r.status = usb_redir_cancelled;
      r.length = static_cast<uint16_t>(it->sent);
      r.length_high = static_cast<uint16_t>(it->sent >> 16);
      usbredirparser_send_bulk_packet(l->parser, id, &r, nullptr, 0);
      l->outs.erase(it);
      return;
    }
  }

  static void cb_control(void* priv, uint64_t id, usb_redir_control_packet_header* h, uint8_t* data,
                         int data_len) {
    Loop* l = self(priv);
    const uint8_t s[8] = {h->requesttype,
                          h->request,
                          static_cast<uint8_t>(h->value),
                          static_cast<uint8_t>(h->value >> 8),
                          static_cast<uint8_t>(h->index),
                          static_cast<uint8_t>(h->index >> 8),
                          static_cast<uint8_t>(h->length),
                          static_cast<uint8_t>(h->length >> 8)};
    const bool in = (h->requesttype & 0x80) != 0;
    std::vector<uint8_t> d;
    if (!in && data != nullptr && data_len > 0) d.assign(data, data + data_len);
    // The parser passes ownership of the buffer to the callback, so it is freed once its bytes
    // have been copied.
    if (data != nullptr) usbredirparser_free_packet_data(l->parser, data);
    // Runs on the loop thread until the transfer ends or control_timeout expires; bulk and
    // interrupt traffic waits meanwhile.
    const Xfer x = l->control(s, d);
    // CLEAR_FEATURE(ENDPOINT_HALT): the endpoint starts again at DATA0.
    if (x == Xfer::kOk && h->requesttype == 0x02 && h->request == 1 && h->value == 0) {
      // Without this the device would start at DATA0 while the host kept its old toggle. The low
      // byte of wIndex names the endpoint: 0x81 selects slot 17.
      l->toggle[ep_index(static_cast<uint8_t>(h->index))] = false;
    }
    l->trace("usb-redir: control %02x %02x %04x %04x %u: status %d, %zu bytes", h->requesttype,
             h->request, h->value, h->index, h->length, redir_status(x), d.size());
    usb_redir_control_packet_header r = *h;
    r.status = static_cast<uint8_t>(redir_status(x));
    if (in) {
      // A failed IN transfer returns no partial data.
      if (x != Xfer::kOk) d.clear();
      r.length = static_cast<uint16_t>(d.size());
      usbredirparser_send_control_packet(l->parser, id, &r, d.empty() ? nullptr : d.data(),
                                         static_cast<int>(d.size()));
    } else {
      r.length = x == Xfer::kOk ? h->length : 0;
      usbredirparser_send_control_packet(l->parser, id, &r, nullptr, 0);
    }
  }

  static void cb_bulk(void* priv, uint64_t id, usb_redir_bulk_packet_header* h, uint8_t* data,
                      int data_len) {
    Loop* l = self(priv);
    // The inverse of the split made in the replies: length 0x1170 with length_high 1 gives 70000.
    const uint32_t length = h->length | (static_cast<uint32_t>(h->length_high) << 16);
    bool known = false;
    for (const EndpointDesc& e : l->endpoints) {
      known |= e.address == h->endpoint && e.type == usb_redir_type_bulk;
    }
    if (!known || !l->announced) {
      usb_redir_bulk_packet_header r = *h;
      // An unknown endpoint on a present device is a stall; with no device announced it is an I/O
      // error.
      r.status = l->announced ? usb_redir_stall : usb_redir_ioerror;
      r.length = r.length_high = 0;
      usbredirparser_send_bulk_packet(l->parser, id, &r, nullptr, 0);
    } else if ((h->endpoint & 0x80) != 0) {
      // The request is only parked here. The pump passes that follow the parser's read fetch the
      // data and send the reply.
      ParkedIn p;
      p.id = id;
      p.header = *h;
      p.want = length;
      l->ins.push_back(std::move(p));
    } else {
      PendingOut o;
      o.id = id;
      o.header = *h;
      if (data != nullptr && data_len > 0) o.data.assign(data, data + data_len);
      l->outs.push_back(std::move(o));
    }
    // Reached by all three branches, so the buffer is released for refused requests as well.
    if (data != nullptr) usbredirparser_free_packet_data(l->parser, data);
  }

  static void cb_interrupt(void* priv, uint64_t id, usb_redir_interrupt_packet_header* h,
                           uint8_t* data, int) {
    Loop* l = self(priv);  // the device has no interrupt-OUT endpoint
    usb_redir_interrupt_packet_header r = *h;
    r.status = usb_redir_stall;
    r.length = 0;
    usbredirparser_send_interrupt_packet(l->parser, id, &r, nullptr, 0);
    if (data != nullptr) usbredirparser_free_packet_data(l->parser, data);
  }

  static void cb_alloc_streams(void* priv, uint64_t id, usb_redir_alloc_bulk_streams_header* h) {
    Loop* l = self(priv);
    usb_redir_bulk_streams_status_header s{};
    s.endpoints = h->endpoints;
    s.no_streams = h->no_streams;
    // Bulk streams are not supported, so each request is refused with the peer's own endpoint mask
    // and stream count repeated.
    s.status = usb_redir_inval;
    usbredirparser_send_bulk_streams_status(l->parser, id, &s);
  }

  static void cb_start_iso(void* priv, uint64_t id, usb_redir_start_iso_stream_header* h) {
    Loop* l = self(priv);
    usb_redir_iso_stream_status_header s{};
    // Isochronous streams are refused in the same way, with a status message for the endpoint.
    s.status = usb_redir_inval;
    s.endpoint = h->endpoint;
    usbredirparser_send_iso_stream_status(l->parser, id, &s);
  }

  static void cb_disconnect_ack(void* priv) { self(priv)->awaiting_ack = false; }

  // --------------------------------------------------------- the loop --

  void run() {
    while (!stop.load()) {
      if (fd < 0 && !try_connect()) {
        // With no peer there is only the eventfd to sleep on; a wake-up, such as the one from
        // stop(), cuts the pause short.
        pollfd w{wake_fd, POLLIN, 0};
        ::poll(&w, 1, static_cast<int>(kRetry.count()));
        drain_wake();
        continue;
      }
      // Drained before pumping: a wake-up that arrives during the pump stays in the eventfd and
      // makes the poll below return at once, so new device activity is not overlooked.
      drain_wake();
      // stop() sets the flag before it writes the eventfd: a wake-up taken
      // by the drain above is seen here.
      if (stop.load()) break;
      while (pump()) {
      }
      // Sends the replies that the callbacks and the pump queued before the thread goes to sleep.
      if (!flush()) {
        lost();
        continue;
      }
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (usbredirparser_has_data_to_write(parser)) p[0].events |= POLLOUT;
      // Bounded: the attach state and parked requests are looked at again
      // every kRetry even when no wake-up came.
      if (::poll(p, 2, static_cast<int>(kRetry.count())) < 0 && errno != EINTR) break;
      // Hang-up and error also go through a read, where cb_read meets the closed socket and the
      // parser reports the I/O error.
      if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        if (usbredirparser_do_read(parser) == usbredirparser_read_io_error) {
          lost();
          continue;
        }
      }
    }
    // Stopped: a pull-up dropped just before (a firmware that switched its
    // USB module off on the way out) is still reported.
    if (parser != nullptr && announced && !usb.attached()) {
      detach();
      // Needed because the loop has already ended and would not send the queued disconnect
      // message. The result is ignored, as the socket is closed next in any case.
      flush();
    }
  }

  // Writes until the parser's queue is empty. When the socket is full it waits up to one second
  // for room; a peer that takes nothing in that time, or a hang-up, counts as a lost connection.
  bool flush() {
    while (usbredirparser_has_data_to_write(parser)) {
      const int r = usbredirparser_do_write(parser);
      if (r < 0) return false;
      if (usbredirparser_has_data_to_write(parser)) {
        pollfd w{fd, POLLOUT, 0};
        if (::poll(&w, 1, 1000) <= 0 || (w.revents & (POLLERR | POLLHUP)) != 0) return false;
      }
    }
    return true;
  }

  void lost() {
    log("usb-redir: the peer closed the socket");
    // Leaves fd at -1, so the next turn of run tries to connect again.
    disconnect_socket();
  }

  void drain_wake() {
    uint64_t v = 0;
    // The first read takes the whole eventfd count and sets it to zero; the next one fails because
    // the descriptor does not block, which ends the loop.
    while (::read(wake_fd, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
    }
  }
};

UsbRedirBridge::UsbRedirBridge(UsbDeviceController& usb, UsbRedirOptions options)
    : m_usb(usb), m_options(std::move(options)) {}

UsbRedirBridge::~UsbRedirBridge() { stop(); }

// Calling it while the bridge runs changes nothing and returns true. A peer need not be listening
// yet, since the loop thread keeps trying to connect.
bool UsbRedirBridge::start(std::string& error) {
  if (m_thread.joinable()) return true;
  // Equal length is refused too, because the terminating zero needs the last byte.
  if (m_options.socket_path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    error = "socket path too long: " + m_options.socket_path;
    return false;
  }
  m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m_wakeFd < 0) {
    error = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  // Cleared before the threads start, so that the bridge can be started again after a stop(). The
  // new Loop begins with its counters at zero.
  m_stop.store(false);
  m_loop = std::make_unique<Loop>(m_usb, m_options, m_stop, m_wakeFd);
  m_thread = std::thread([this] { m_loop->run(); });
  m_watcher = std::thread([this] {
    uint64_t seen = m_usb.activity();
    while (!m_stop.load()) {
      // The wait is bounded so that the watcher sees the stop flag even when the device is idle.
      if (!m_usb.wait_activity(seen, Clock::now() + kRetry)) continue;
      // Sampled again before the write: activity up to this point is covered by the one wake-up,
      // and anything later differs from `seen` and ends the next wait at once.
      seen = m_usb.activity();
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(m_wakeFd, &one, sizeof one);
    }
  });
  return true;
}

void UsbRedirBridge::stop() {
  if (!m_thread.joinable()) return;
  // The flag comes first, so that a loop thread woken by the write below finds it set.
  m_stop.store(true);
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(m_wakeFd, &one, sizeof one);
  m_thread.join();
  // Both threads use the eventfd, so they are joined before it is closed. The same holds for the
  // socket and parser, which this thread may only touch after the loop thread has ended.
  m_watcher.join();
  // m_loop itself is kept, so counters() still returns the last run's figures after a stop.
  m_loop->disconnect_socket();
  ::close(m_wakeFd);
  m_wakeFd = -1;
}

UsbRedirBridge::Counters UsbRedirBridge::counters() const {
  // Before the first start there is no Loop, and all-default counters are returned.
  if (!m_loop) return {};
  std::lock_guard<std::mutex> hold(m_loop->counters_lock);
  return m_loop->counters;
}

}  // namespace sim
