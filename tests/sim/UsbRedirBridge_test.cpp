// tests/sim/UsbRedirBridge_test.cpp - the usbredir bridge against a peer of
// the test's own: a usbredir "usb-guest" side (libusbredirparser) on a unix
// socket the test listens on, as a virtual machine's usb-redir device is,
// with the scripted device firmware behind the simulated controller, served
// from its interrupt. What is pinned: the device announced from its own
// descriptors at full speed after a bus reset and an address of the bridge's;
// the SETUP packets synthesised for the messages a virtual machine keeps out
// of control transfers; control requests passed on with their STALLs; a
// bulk-IN request parked until the device answers; a notification owed on
// interrupt-IN kept until the peer receives; the pull-up as disconnect and
// connect; a peer that closes its socket and comes back.
#include "sim/UsbRedirBridge.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <usbredirparser.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BoardFixture.h"
#include "BoardRegisters.h"
#include "InterruptServedDevice.h"
#include "ScriptedUsbDevice.h"
#include "TestWatchdog.h"

namespace {

using namespace simtest;
using Clock = std::chrono::steady_clock;

// What the peer received, one record per message.
struct Received {
  enum Kind {
    kHello,
    kInterfaceInfo,
    kEpInfo,
    kConnect,
    kDisconnect,
    kConfigurationStatus,
    kAltStatus,
    kInterruptStatus,
    kControl,
    kBulk,
    kInterrupt,
  };
  explicit Received(Kind k, uint64_t i = 0, int s = 0, uint8_t e = 0)
      : kind(k), id(i), status(s), endpoint(e) {}
  Kind kind;
  uint64_t id = 0;
  int status = 0;
  uint8_t endpoint = 0;
  uint32_t value = 0;  // configuration, alt, speed, ...
  std::vector<uint8_t> data;
  usb_redir_interface_info_header interfaces{};
  usb_redir_ep_info_header endpoints{};
  usb_redir_device_connect_header connect{};
};

// The virtual machine's side of usbredir over one accepted connection.
class Peer {
 public:
  explicit Peer(int fd) : m_fd(fd) {
    m_parser = usbredirparser_create();
    m_parser->priv = this;
    m_parser->read_func = [](void* p, uint8_t* d, int n) {
      const ssize_t r = ::read(self(p)->m_fd, d, static_cast<size_t>(n));
      if (r < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
      return r == 0 ? -1 : static_cast<int>(r);
    };
    m_parser->write_func = [](void* p, uint8_t* d, int n) {
      const ssize_t r = ::send(self(p)->m_fd, d, static_cast<size_t>(n), MSG_NOSIGNAL);
      if (r < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
      return static_cast<int>(r);
    };
    m_parser->log_func = [](void*, int, const char*) {};
    m_parser->hello_func = [](void* p, usb_redir_hello_header*) {
      self(p)->add(Received(Received::kHello));
    };
    m_parser->interface_info_func = [](void* p, usb_redir_interface_info_header* h) {
      Received r(Received::kInterfaceInfo);
      r.interfaces = *h;
      self(p)->add(r);
    };
    m_parser->ep_info_func = [](void* p, usb_redir_ep_info_header* h) {
      Received r(Received::kEpInfo);
      r.endpoints = *h;
      self(p)->add(r);
    };
    m_parser->device_connect_func = [](void* p, usb_redir_device_connect_header* h) {
      Received r(Received::kConnect);
      r.connect = *h;
      self(p)->add(r);
    };
    m_parser->device_disconnect_func = [](void* p) {
      self(p)->add(Received(Received::kDisconnect));  // the parser sends the ack
    };
    m_parser->configuration_status_func = [](void* p, uint64_t id,
                                             usb_redir_configuration_status_header* h) {
      Received r(Received::kConfigurationStatus, id, h->status);
      r.value = h->configuration;
      self(p)->add(r);
    };
    m_parser->alt_setting_status_func = [](void* p, uint64_t id,
                                           usb_redir_alt_setting_status_header* h) {
      Received r(Received::kAltStatus, id, h->status);
      r.value = h->alt;
      self(p)->add(r);
    };
    m_parser->interrupt_receiving_status_func = [](void* p, uint64_t id,
                                                   usb_redir_interrupt_receiving_status_header* h) {
      Received r(Received::kInterruptStatus, id, h->status, h->endpoint);
      self(p)->add(r);
    };
    m_parser->control_packet_func = [](void* p, uint64_t id, usb_redir_control_packet_header* h,
                                       uint8_t* d, int n) {
      Received r(Received::kControl, id, h->status, h->endpoint);
      r.value = h->length;
      if (d != nullptr) r.data.assign(d, d + n);
      self(p)->add(r);
      if (d != nullptr) usbredirparser_free_packet_data(self(p)->m_parser, d);
    };
    m_parser->bulk_packet_func = [](void* p, uint64_t id, usb_redir_bulk_packet_header* h,
                                    uint8_t* d, int n) {
      Received r(Received::kBulk, id, h->status, h->endpoint);
      r.value = h->length | (static_cast<uint32_t>(h->length_high) << 16);
      if (d != nullptr) r.data.assign(d, d + n);
      self(p)->add(r);
      if (d != nullptr) usbredirparser_free_packet_data(self(p)->m_parser, d);
    };
    m_parser->interrupt_packet_func = [](void* p, uint64_t id, usb_redir_interrupt_packet_header* h,
                                         uint8_t* d, int n) {
      Received r(Received::kInterrupt, id, h->status, h->endpoint);
      if (d != nullptr) r.data.assign(d, d + n);
      self(p)->add(r);
      if (d != nullptr) usbredirparser_free_packet_data(self(p)->m_parser, d);
    };
    uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
    usbredirparser_caps_set_cap(caps, usb_redir_cap_connect_device_version);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_device_disconnect_ack);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_ep_info_max_packet_size);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_64bits_ids);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_32bits_bulk_length);
    char version[] = "test peer";
    usbredirparser_init(m_parser, version, caps, USB_REDIR_CAPS_SIZE, 0);
  }
  ~Peer() {
    usbredirparser_destroy(m_parser);
    ::close(m_fd);
  }

  usbredirparser* parser() { return m_parser; }

  // Exchanges bytes until a record of `kind` (with `id` when non-zero) came;
  // it is taken out. False at the deadline or when the bridge closed.
  bool wait_for(Received::Kind kind, Received* out = nullptr, uint64_t id = 0,
                std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto deadline = Clock::now() + limit;
    for (bool open = true;;) {
      for (auto it = m_received.begin(); it != m_received.end(); ++it) {
        if (it->kind == kind && (id == 0 || it->id == id)) {
          if (out != nullptr) *out = *it;
          m_received.erase(it);
          return true;
        }
      }
      // What came with the close is looked at before giving up.
      if (!open || Clock::now() >= deadline) return false;
      open = exchange(deadline);
    }
  }

  // No record of `kind` within `limit`.
  bool none_of(Received::Kind kind, std::chrono::milliseconds limit) {
    return !wait_for(kind, nullptr, 0, limit);
  }

  void flush() {
    while (usbredirparser_has_data_to_write(m_parser)) {
      if (usbredirparser_do_write(m_parser) < 0) return;
    }
  }

  // Sends a control request and waits for its answer.
  Received control(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
                   std::vector<uint8_t> data = {}) {
    usb_redir_control_packet_header h{};
    h.endpoint = (type & 0x80) != 0 ? 0x80 : 0x00;
    h.requesttype = type;
    h.request = request;
    h.value = value;
    h.index = index;
    h.length = length;
    const uint64_t id = ++m_id;
    usbredirparser_send_control_packet(m_parser, id, &h, data.empty() ? nullptr : data.data(),
                                       static_cast<int>(data.size()));
    flush();
    Received r(Received::kControl);
    r.status = -1;
    EXPECT_TRUE(wait_for(Received::kControl, &r, id)) << "control " << int(request);
    return r;
  }

  uint64_t bulk(uint8_t endpoint, uint32_t length, std::vector<uint8_t> data = {}) {
    usb_redir_bulk_packet_header h{};
    h.endpoint = endpoint;
    h.length = static_cast<uint16_t>(length);
    h.length_high = static_cast<uint16_t>(length >> 16);
    const uint64_t id = ++m_id;
    usbredirparser_send_bulk_packet(m_parser, id, &h, data.empty() ? nullptr : data.data(),
                                    static_cast<int>(data.size()));
    flush();
    return id;
  }

  uint64_t next_id() { return ++m_id; }

 private:
  static Peer* self(void* p) { return static_cast<Peer*>(p); }
  void add(const Received& r) { m_received.push_back(r); }
  bool exchange(Clock::time_point deadline) {
    flush();
    pollfd p{m_fd, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (::poll(&p, 1, static_cast<int>(std::max<long>(1, left))) > 0 &&
        usbredirparser_do_read(m_parser) == usbredirparser_read_io_error) {
      return false;
    }
    return true;
  }

  int m_fd;
  usbredirparser* m_parser = nullptr;
  std::deque<Received> m_received;
  uint64_t m_id = 100;
};

// USBTMC bulk-OUT headers (USBTMC 1.0 §3.2).
std::vector<uint8_t> dev_dep_msg_out(uint8_t tag, const std::string& text) {
  std::vector<uint8_t> b = {
      1, tag, static_cast<uint8_t>(~tag), 0, static_cast<uint8_t>(text.size()), 0, 0, 0, 1, 0,
      0, 0};
  b.insert(b.end(), text.begin(), text.end());
  while (b.size() % 4 != 0) b.push_back(0);
  return b;
}
std::vector<uint8_t> request_dev_dep_msg_in(uint8_t tag, uint32_t size) {
  return {2,
          tag,
          static_cast<uint8_t>(~tag),
          0,
          static_cast<uint8_t>(size),
          static_cast<uint8_t>(size >> 8),
          0,
          0,
          0,
          0,
          0,
          0};
}

class UsbRedirBridgeTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) {
      if (c == '/') c = '_';  // a parameterised test's name
    }
    m_dir = std::filesystem::temp_directory_path() /
            ("nv-usbredir-unit-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::create_directories(m_dir);
    m_path = (m_dir / "s").string();
    m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", m_path.c_str());
    ASSERT_EQ(0, ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, ::listen(m_listen, 2));
    m_device = std::make_unique<ScriptedUsbDevice>();
    m_served = std::make_unique<InterruptServedDevice>(*m_device);
    sim::UsbRedirOptions o;
    o.socket_path = m_path;
    o.control_timeout = std::chrono::milliseconds(2000);
    m_bridge = std::make_unique<sim::UsbRedirBridge>(board().usb(), o);
    std::string error;
    ASSERT_TRUE(m_bridge->start(error)) << error;
  }
  void TearDown() override {
    m_peer.reset();
    m_bridge.reset();
    m_served.reset();
    m_device.reset();
    if (m_listen >= 0) ::close(m_listen);
    std::filesystem::remove_all(m_dir);
    BoardTest::TearDown();
  }

  // Accepts the bridge's connection; with `attach`, waits for the device to
  // be announced and configures it as a virtual machine does.
  void accept_peer(bool attach = true) {
    pollfd p{m_listen, POLLIN, 0};
    ASSERT_EQ(1, ::poll(&p, 1, 5000)) << "the bridge did not connect";
    const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    m_peer = std::make_unique<Peer>(fd);
    ASSERT_TRUE(m_peer->wait_for(Received::kHello));
    if (!attach) return;
    ASSERT_TRUE(m_peer->wait_for(Received::kInterfaceInfo, &m_interfaces));
    ASSERT_TRUE(m_peer->wait_for(Received::kEpInfo, &m_endpoints));
    ASSERT_TRUE(m_peer->wait_for(Received::kConnect, &m_connect));
  }

  void configure() {
    usb_redir_set_configuration_header c{1};
    const uint64_t id = m_peer->next_id();
    usbredirparser_send_set_configuration(m_peer->parser(), id, &c);
    m_peer->flush();
    Received r(Received::kConfigurationStatus);
    ASSERT_TRUE(m_peer->wait_for(Received::kConfigurationStatus, &r, id));
    ASSERT_EQ(usb_redir_success, r.status);
  }

  void start_interrupt() {
    usb_redir_start_interrupt_receiving_header s{0x83};
    const uint64_t id = m_peer->next_id();
    usbredirparser_send_start_interrupt_receiving(m_peer->parser(), id, &s);
    m_peer->flush();
    Received r(Received::kInterruptStatus);
    ASSERT_TRUE(m_peer->wait_for(Received::kInterruptStatus, &r, id));
    ASSERT_EQ(usb_redir_success, r.status);
  }

  std::filesystem::path m_dir;
  std::string m_path;
  int m_listen = -1;
  std::unique_ptr<ScriptedUsbDevice> m_device;
  std::unique_ptr<InterruptServedDevice> m_served;
  std::unique_ptr<sim::UsbRedirBridge> m_bridge;
  std::unique_ptr<Peer> m_peer;
  Received m_interfaces{Received::kInterfaceInfo};
  Received m_endpoints{Received::kEpInfo};
  Received m_connect{Received::kConnect};
  CWatchdog m_watchdog{std::chrono::seconds(60), "UsbRedirBridge"};
};

constexpr int ep_index(uint8_t ep) { return ((ep & 0x80) >> 3) | (ep & 0x0F); }

TEST_F(UsbRedirBridgeTest, AnnouncesTheDeviceFromItsDescriptorsAtFullSpeedAfterAddressingIt) {
  accept_peer();
  EXPECT_EQ(1u, board().usb().function_address());
  EXPECT_EQ(usb_redir_speed_full, m_connect.connect.speed);
  EXPECT_EQ(0xFFF0, m_connect.connect.vendor_id);
  EXPECT_EQ(0x3318, m_connect.connect.product_id);
  EXPECT_EQ(0x0100, m_connect.connect.device_version_bcd);
  ASSERT_EQ(1u, m_interfaces.interfaces.interface_count);
  EXPECT_EQ(0xFE, m_interfaces.interfaces.interface_class[0]);
  EXPECT_EQ(3, m_interfaces.interfaces.interface_subclass[0]);
  EXPECT_EQ(1, m_interfaces.interfaces.interface_protocol[0]);
  const usb_redir_ep_info_header& e = m_endpoints.endpoints;
  EXPECT_EQ(usb_redir_type_control, e.type[ep_index(0x00)]);
  EXPECT_EQ(8, e.max_packet_size[ep_index(0x80)]);
  EXPECT_EQ(usb_redir_type_bulk, e.type[ep_index(0x81)]);
  EXPECT_EQ(64, e.max_packet_size[ep_index(0x81)]);
  EXPECT_EQ(usb_redir_type_bulk, e.type[ep_index(0x02)]);
  EXPECT_EQ(usb_redir_type_interrupt, e.type[ep_index(0x83)]);
  EXPECT_NE(0, e.interval[ep_index(0x83)]);  // a virtual machine refuses 0
  EXPECT_EQ(usb_redir_type_invalid, e.type[ep_index(0x84)]);
}

// SET_CONFIGURATION and GET_CONFIGURATION arrive as messages of their own and
// reach the firmware as SETUP packets; a reset is followed by the address the
// virtual machine keeps to itself.
TEST_F(UsbRedirBridgeTest, SynthesisesTheSetupsAVirtualMachineKeepsToItself) {
  accept_peer();
  configure();
  EXPECT_EQ(1, m_device->configuration());
  const uint64_t id = m_peer->next_id();
  usbredirparser_send_get_configuration(m_peer->parser(), id);
  m_peer->flush();
  Received r(Received::kConfigurationStatus);
  ASSERT_TRUE(m_peer->wait_for(Received::kConfigurationStatus, &r, id));
  EXPECT_EQ(usb_redir_success, r.status);
  EXPECT_EQ(1u, r.value);

  const uint32_t resets = m_device->bus_resets();
  usbredirparser_send_reset(m_peer->parser());
  m_peer->flush();
  // The reset is served before the next request: it finds the device
  // addressed and unconfigured.
  const Received d = m_peer->control(0x80, 6, 0x0100, 0, 18);
  EXPECT_EQ(usb_redir_success, d.status);
  EXPECT_EQ(ScriptedUsbDevice::device_descriptor(), d.data);
  EXPECT_EQ(resets + 1, m_device->bus_resets());
  EXPECT_EQ(0, m_device->configuration());
  EXPECT_EQ(1u, board().usb().function_address());
}

struct ControlCase {
  const char* name;
  uint8_t type, request;
  uint16_t value, index, length;
  int status;
  std::vector<uint8_t> data;  // the answer's data (IN)
};
void PrintTo(const ControlCase& c, std::ostream* out) { *out << c.name; }

class UsbRedirControl : public UsbRedirBridgeTest,
                        public ::testing::WithParamInterface<ControlCase> {};

TEST_P(UsbRedirControl, ControlRequestsPassWithTheirDataOrStall) {
  accept_peer();
  configure();
  const ControlCase& c = GetParam();
  const Received r = m_peer->control(c.type, c.request, c.value, c.index, c.length);
  EXPECT_EQ(c.status, r.status);
  EXPECT_EQ(c.data, r.data);
  EXPECT_EQ(c.data.size(), r.value);  // the header's length is the actual length
  // EP0 recovers from a STALL at the next SETUP.
  EXPECT_EQ(usb_redir_success, m_peer->control(0x80, 8, 0, 0, 1).status);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, UsbRedirControl,
    ::testing::Values(
        ControlCase{"DeviceDescriptorShort",
                    0x80,
                    6,
                    0x0100,
                    0,
                    8,
                    usb_redir_success,
                    {18, 1, 0x00, 0x02, 0, 0, 0, 8}},
        ControlCase{"ConfigurationOfFivePackets", 0x80, 6, 0x0200, 0, 39, usb_redir_success,
                    ScriptedUsbDevice::configuration_descriptor()},
        ControlCase{"LanguagesWithLinuxLength",
                    0x80,
                    6,
                    0x0300,
                    0,
                    255,
                    usb_redir_success,
                    {4, 3, 0x09, 0x04}},
        ControlCase{"UnknownDescriptorStalls", 0x80, 6, 0x0700, 0, 10, usb_redir_stall, {}},
        ControlCase{"IndicatorPulseStalls", 0xA1, 64, 0, 0, 1, usb_redir_stall, {}},
        ControlCase{
            "Capabilities", 0xA1, 7, 0, 0, 24, usb_redir_success, {1, 0, 0, 1, 0, 0, 0, 0,
                                                                   0, 0, 0, 0, 0, 2, 7, 0x0F,
                                                                   0, 0, 0, 0, 0, 0, 0, 0}},
        ControlCase{"ClearFeatureHaltOut", 0x02, 1, 0, 0x02, 0, usb_redir_success, {}}),
    [](const ::testing::TestParamInfo<ControlCase>& info) { return info.param.name; });

// usbredir has no NAK: a bulk-IN request waits for the device's answer.
TEST_F(UsbRedirBridgeTest, ParksABulkInRequestUntilTheDeviceAnswers) {
  accept_peer();
  configure();
  const uint64_t in = m_peer->bulk(0x81, 4096);
  EXPECT_TRUE(m_peer->none_of(Received::kBulk, std::chrono::milliseconds(200)));
  const uint64_t out = m_peer->bulk(0x02, 20, dev_dep_msg_out(1, "*IDN?\n"));
  Received r(Received::kBulk);
  ASSERT_TRUE(m_peer->wait_for(Received::kBulk, &r, out));
  EXPECT_EQ(usb_redir_success, r.status);
  EXPECT_EQ(20u, r.value);
  const uint64_t req = m_peer->bulk(0x02, 12, request_dev_dep_msg_in(2, 4096));
  ASSERT_TRUE(m_peer->wait_for(Received::kBulk, &r, req));
  ASSERT_TRUE(m_peer->wait_for(Received::kBulk, &r, in));
  EXPECT_EQ(usb_redir_success, r.status);
  ASSERT_EQ(20u, r.data.size());  // 12-byte header, 6 bytes, 2 padding
  EXPECT_EQ(2, r.data[0]);
  EXPECT_EQ(2, r.data[1]);
  EXPECT_EQ("*IDN?\n", std::string(r.data.begin() + 12, r.data.begin() + 18));
  EXPECT_EQ((std::vector<std::string>{"*IDN?\n"}), m_device->messages());

  // A parked request the peer cancels is answered as cancelled.
  const uint64_t again = m_peer->bulk(0x81, 4096);
  usbredirparser_send_cancel_data_packet(m_peer->parser(), again);
  m_peer->flush();
  ASSERT_TRUE(m_peer->wait_for(Received::kBulk, &r, again));
  EXPECT_EQ(usb_redir_cancelled, r.status);
}

// After a re-plug a virtual machine can pass READ_STATUS_BYTE on before it
// starts interrupt receiving: the notification waits for it.
TEST_F(UsbRedirBridgeTest, KeepsAnInterruptNotificationUntilThePeerReceives) {
  accept_peer();
  configure();
  m_device->set_status_byte(0x10);
  const Received r = m_peer->control(0xA1, 128, 5, 0, 3);
  EXPECT_EQ((std::vector<uint8_t>{1, 5, 0}), r.data);
  EXPECT_TRUE(m_peer->none_of(Received::kInterrupt, std::chrono::milliseconds(200)));
  start_interrupt();
  Received n(Received::kInterrupt);
  ASSERT_TRUE(m_peer->wait_for(Received::kInterrupt, &n));
  EXPECT_EQ(0x83, n.endpoint);
  EXPECT_EQ((std::vector<uint8_t>{0x85, 0x10}), n.data);
  // Once receiving, a service request goes out unasked.
  m_device->request_service(0x40);
  ASSERT_TRUE(m_peer->wait_for(Received::kInterrupt, &n));
  EXPECT_EQ((std::vector<uint8_t>{0x81, 0x40}), n.data);
}

TEST_F(UsbRedirBridgeTest, ThePullupDisconnectsAndConnectsTheDevice) {
  accept_peer();
  configure();
  wr(kGpedat, rd(kGpedat) & ~kUsbPullup);
  ASSERT_TRUE(m_peer->wait_for(Received::kDisconnect));
  // Requests of a device that is gone fail at once.
  const uint64_t in = m_peer->bulk(0x81, 64);
  Received r(Received::kBulk);
  ASSERT_TRUE(m_peer->wait_for(Received::kBulk, &r, in));
  EXPECT_EQ(usb_redir_ioerror, r.status);
  wr(kGpedat, rd(kGpedat) | kUsbPullup);
  ASSERT_TRUE(m_peer->wait_for(Received::kConnect, &r));
  EXPECT_EQ(usb_redir_speed_full, r.connect.speed);
  configure();
  EXPECT_EQ(usb_redir_success, m_peer->control(0x80, 6, 0x0100, 0, 18).status);
  const auto c = m_bridge->counters();
  EXPECT_EQ(2u, c.attaches);
  EXPECT_EQ(1u, c.detaches);
}

// A firmware that switches its USB module off on the way out drops the
// pull-up just before the bridge stops: the peer still hears of it.
TEST_F(UsbRedirBridgeTest, APullupDroppedJustBeforeTheStopIsReported) {
  accept_peer();
  wr(kGpedat, rd(kGpedat) & ~kUsbPullup);
  m_bridge->stop();
  EXPECT_TRUE(m_peer->wait_for(Received::kDisconnect));
}

// The virtual machine goes away (its socket closes): the bridge connects
// again when one listens, and the firmware sees a fresh bus reset.
TEST_F(UsbRedirBridgeTest, ConnectsAgainAfterThePeerClosed) {
  accept_peer();
  configure();
  const uint32_t resets = m_device->bus_resets();
  m_peer.reset();
  accept_peer();
  EXPECT_GT(m_device->bus_resets(), resets);
  EXPECT_EQ(0, m_device->configuration());
  configure();
  EXPECT_EQ(1, m_device->configuration());
  EXPECT_EQ(2u, m_bridge->counters().connections);
}

}  // namespace
