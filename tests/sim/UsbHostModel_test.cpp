// tests/sim/UsbHostModel_test.cpp - the USB host model against a scripted
// device firmware on the simulated controller: packet CRCs and images,
// enumeration, control reads of every length shape, USBTMC messages and
// bTags, READ_STATUS_BYTE and service requests on interrupt-IN, the clear
// and abort sequences, STALL and CLEAR_FEATURE, NAK time-outs, a lost ACK,
// bus reset and re-enumeration, the pcap read back by tshark, and the same
// exchanges with the device served from its interrupt in another thread.

#include "usb/UsbHostModel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BoardFixture.h"
#include "BoardRegisters.h"
#include "InterruptServedDevice.h"
#include "ScriptedUsbDevice.h"
#include "TestWatchdog.h"
#include "sim/BoardMap.h"
#include "usb/CaptureCheck.h"
#include "usb/UsbPackets.h"
#include "usb/UsbtmcHost.h"

namespace {

using namespace simtest;
using usbhost::UsbStatus;
namespace tmc = usbhost::tmc;

// ------------------------------------------------------------- packets --

// CRC5 over the 11 bits followed by the CRC (bits as sent) leaves the
// residual 01100 (USB 2.0 §8.3.5.1), computed here bit by bit.
uint8_t crc5_residual(uint16_t bits11, uint8_t crc) {
  // Puts the CRC above the 11 bits so that bit i of the stream is the i-th bit on the wire. For
  // address 0, endpoint 0 the field is 0x1000: the bits are 0 and the CRC is 2, so bit 12 alone is
  // set. The register goes from 0x1F to 0x17 after the 11 bits and ends at 0x0C after all 16.
  uint32_t stream = bits11 | (static_cast<uint32_t>(crc) << 11);
  uint8_t reg = 0x1F;
  for (int i = 0; i < 16; ++i) {
    const bool in = ((stream >> i) & 1u) != 0;
    // The top bit has to be read before the shift drops it. When it differs from the incoming bit,
    // the polynomial x^5 + x^2 + 1 is folded in as 0x05.
    const bool top = (reg & 0x10u) != 0;
    reg = static_cast<uint8_t>((reg << 1) & 0x1F);
    if (in != top) reg ^= 0x05;
  }
  return reg;
}

TEST(UsbPackets, TokenCrc5LeavesTheResidualForEveryAddressAndEndpoint) {
  // The 2048 values are all combinations of a 7-bit address and a 4-bit endpoint: 0x85 splits into
  // address 5 and endpoint 1.
  for (uint16_t bits = 0; bits < 2048; ++bits) {
    const std::vector<uint8_t> t = usbhost::token_packet(usbhost::Pid::kIn, bits & 0x7F, bits >> 7);
    // Byte 0 is the PID; the two bytes after it are one little-endian field with the CRC in its
    // top five bits.
    const uint16_t field = static_cast<uint16_t>(t[1] | (t[2] << 8));
    ASSERT_EQ(0x0Cu, crc5_residual(field & 0x7FF, static_cast<uint8_t>(field >> 11))) << bits;
  }
}

TEST(UsbPackets, GoldenImages) {
  // SETUP to address 0, endpoint 0; the bytes every bus analyser shows.
  EXPECT_EQ((std::vector<uint8_t>{0x2D, 0x00, 0x10}),
            usbhost::token_packet(usbhost::Pid::kSetup, 0, 0));
  // A zero-length DATA1 carries CRC16 0x0000.
  EXPECT_EQ((std::vector<uint8_t>{0x4B, 0x00, 0x00}), usbhost::data_packet(true, {}));
  // CRC-16/USB check value.
  const std::string check = "123456789";
  EXPECT_EQ(0xB4C8, usbhost::crc16({reinterpret_cast<const uint8_t*>(check.data()), check.size()}));
  // A PID byte carries its code in the low nibble and the complement in the high one: ACK is 2,
  // and ~2 gives 0xD.
  EXPECT_EQ(std::vector<uint8_t>{0xD2}, usbhost::handshake_packet(usbhost::Pid::kAck));
}

TEST(UsbtmcHeaders, IdnQueryIsA20ByteTransfer) {
  const std::string idn = "*IDN?\n";
  // The 12-byte header and 6 data bytes make 18, padded to a multiple of four, 20. TransferSize
  // stays 6 because the padding is not counted.
  const std::vector<uint8_t> m =
      usbhost::dev_dep_msg_out(1, {reinterpret_cast<const uint8_t*>(idn.data()), idn.size()}, true);
  const std::vector<uint8_t> golden = {
      0x01, 0x01, 0xFE, 0x00,             // DEV_DEP_MSG_OUT, bTag 1, ~bTag, reserved
      0x06, 0x00, 0x00, 0x00,             // TransferSize 6
      0x01, 0x00, 0x00, 0x00,             // EOM, reserved
      '*',  'I',  'D',  'N',  '?', '\n',  // data
      0x00, 0x00};                        // alignment
  EXPECT_EQ(golden, m);
  // Tag 7 is followed by its complement 0xF8, and 4096 is sent as 00 10 00 00. The attribute byte
  // 0x02 says that the terminator after it, 0x0A, is in force.
  EXPECT_EQ((std::vector<uint8_t>{0x02, 0x07, 0xF8, 0x00, 0x00, 0x10, 0x00, 0x00, 0x02, 0x0A, 0x00,
                                  0x00}),
            usbhost::request_dev_dep_msg_in(7, 4096, true, '\n'));
}

// --------------------------------------------------- the scripted device --

class UsbHost : public BoardTest {
 protected:
  // The base class goes first because the host is built on board().usb(); the USBTMC layer then
  // takes a reference to the host.
  void SetUp() override {
    BoardTest::SetUp();
    device = std::make_unique<ScriptedUsbDevice>();
    host = std::make_unique<usbhost::UsbHostModel>(board().usb(), host_options());
    tmc_host = std::make_unique<usbhost::UsbtmcHost>(*host);
  }
  void TearDown() override {
    // Taken down in the reverse order of SetUp: the USBTMC layer refers to the host, and the
    // host's idle hook uses the device.
    tmc_host.reset();
    host.reset();
    device.reset();
    BoardTest::TearDown();
  }
  usbhost::HostOptions host_options() {
    usbhost::HostOptions o;
    // Host and firmware share one thread here, so the device gets its turn from this hook while
    // the host waits. Without it a transfer would wait for an answer that nobody prepares.
    o.idle = [this] { device->service(); };
    o.transfer_timeout = std::chrono::milliseconds(2000);
    return o;
  }
  // Called on a host that has not been enumerated yet, so it must bring the device up as well. A
  // failing ASSERT leaves this helper, not the test that called it.
  void open() { ASSERT_EQ(UsbStatus::kOk, tmc_host->open()); }

  std::unique_ptr<ScriptedUsbDevice> device;
  std::unique_ptr<usbhost::UsbHostModel> host;
  std::unique_ptr<usbhost::UsbtmcHost> tmc_host;
};

TEST_F(UsbHost, EnumeratesTheDevice) {
  ASSERT_EQ(UsbStatus::kOk, host->enumerate());
  const usbhost::DeviceInfo& info = host->info();
  EXPECT_EQ(ScriptedUsbDevice::device_descriptor(), info.device_descriptor);
  EXPECT_EQ(ScriptedUsbDevice::configuration_descriptor(), info.configuration);
  EXPECT_EQ(8, info.max_packet0);
  EXPECT_EQ(0xFFF0, info.vendor);
  EXPECT_EQ(0x3318, info.product);
  EXPECT_EQ(0xFE, info.interface_class);
  EXPECT_EQ(3, info.interface_subclass);
  EXPECT_EQ(1, info.interface_protocol);
  // An ASSERT, because the lines below dereference these optionals.
  ASSERT_TRUE(info.bulk_in && info.bulk_out && info.interrupt_in);
  EXPECT_EQ(0x81, info.bulk_in->address);
  EXPECT_EQ(0x02, info.bulk_out->address);
  EXPECT_EQ(0x83, info.interrupt_in->address);
  EXPECT_EQ(64, info.bulk_in->max_packet);
  EXPECT_EQ(0x0409, info.language);
  EXPECT_EQ("Varnholt", info.manufacturer);
  EXPECT_EQ("NV3318", info.product_name);
  EXPECT_EQ("12345", info.serial_number);
  EXPECT_EQ(1, host->address());
  // The address is compared at both ends, the host's record and the controller's register; the
  // configuration is likewise checked in the firmware and through GET_CONFIGURATION.
  EXPECT_EQ(1u, board().usb().function_address());
  EXPECT_EQ(1, device->configuration());
  uint8_t value = 0;
  EXPECT_EQ(UsbStatus::kOk, host->get_configuration(value));
  EXPECT_EQ(1, value);
}

// Control reads: the data stage never exceeds wLength, a short packet ends
// it, and a reply that fills its last packet below wLength ends with a
// zero-length packet.
struct ControlReadCase {
  const char* name;
  uint16_t length;
  size_t expected;
};
// googletest finds this by overload and prints the case's name in place of its raw bytes.
void PrintTo(const ControlReadCase& c, std::ostream* os) { *os << c.name; }
class UsbControlReads : public UsbHost, public ::testing::WithParamInterface<ControlReadCase> {};

TEST_P(UsbControlReads, DeliverMinOfReplyAndLength) {
  ASSERT_EQ(UsbStatus::kOk, host->enumerate());
  std::vector<uint8_t> d;
  ASSERT_EQ(UsbStatus::kOk,
            host->get_descriptor(usbhost::descriptor::kConfiguration, 0, 0, GetParam().length, d));
  EXPECT_EQ(GetParam().expected, d.size());
  EXPECT_TRUE(
      std::equal(d.begin(), d.end(), ScriptedUsbDevice::configuration_descriptor().begin()));
}

// The descriptor is 39 bytes and endpoint 0 takes 8 at a time. A length of 9 ends after 8 + 1
// bytes, and 16 ends on a full packet because wLength is reached. With 255 the reply comes as four
// packets of 8 and one of 7, whose shortness ends the stage.
INSTANTIATE_TEST_SUITE_P(Lengths, UsbControlReads,
                         ::testing::Values(ControlReadCase{"Header", 9, 9},
                                           ControlReadCase{"TwoFullPackets", 16, 16},
                                           ControlReadCase{"Exact", 39, 39},
                                           ControlReadCase{"ShortOfLength", 255, 39},
                                           ControlReadCase{"OneByte", 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbHost, QueryEchoesThroughBulkMessages) {
  open();
  std::string answer;
  ASSERT_EQ(UsbStatus::kOk, tmc_host->query("*IDN?\n", answer));
  EXPECT_EQ("*IDN?\n", answer);
  EXPECT_EQ(std::vector<std::string>{"*IDN?\n"}, device->messages());
  // A query uses two tags, 1 for the message and 2 for the request that fetches the answer.
  EXPECT_EQ((std::vector<uint8_t>{1, 2}), device->tags_seen());
}

TEST_F(UsbHost, TagsRunFrom1To255AndSkip0) {
  open();
  tmc_host->set_next_tag(254);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(UsbStatus::kOk, tmc_host->write("x"));
  device->service();  // the last packet is still in the FIFO
  EXPECT_EQ((std::vector<uint8_t>{254, 255, 1}), device->tags_seen());
}

TEST_F(UsbHost, TenKilobyteMessageCrossesInPacketsAndComesBackInReads) {
  open();
  std::string big(10000, ' ');
  // The letters make a lost or repeated packet visible: 64 is not a multiple of 26, so one packet
  // too few shifts the rest by 12 letters.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  std::string answer;
  // 10000 bytes do not fit in one read of 4096; they need at least three, 4096 + 4096 + 1808.
  ASSERT_EQ(UsbStatus::kOk, tmc_host->query(big, answer, 4096));
  EXPECT_EQ(big, answer);
  EXPECT_EQ(1u, device->messages().size());
}

TEST_F(UsbHost, ReadStatusByteTagsRunFrom2To127AndTheByteComesOnInterruptIn) {
  open();
  device->set_status_byte(0x10);
  tmc_host->set_next_status_tag(127);
  uint8_t stb = 0, status = 0;
  ASSERT_EQ(UsbStatus::kOk, tmc_host->read_status_byte(stb, status));
  EXPECT_EQ(127, tmc_host->last_status_tag());
  EXPECT_EQ(tmc::kStatusSuccess, status);
  EXPECT_EQ(0x10, stb);
  ASSERT_EQ(UsbStatus::kOk, tmc_host->read_status_byte(stb, status));
  // After 127 comes 2, not 0 or 1. The notification starts with 0x80 plus the tag, and tag 1 would
  // give 0x81, the byte that marks a service request.
  EXPECT_EQ(2, tmc_host->last_status_tag());
}

TEST_F(UsbHost, ServiceRequestBeforeAStatusReplyIsKeptForWaitSrq) {
  open();
  device->set_status_byte(0x50);
  // The two values differ so that the test can tell which notification was taken for which.
  device->request_service(0x60);
  uint8_t stb = 0, status = 0;
  ASSERT_EQ(UsbStatus::kOk, tmc_host->read_status_byte(stb, status));
  EXPECT_EQ(0x50, stb);
  ASSERT_EQ(UsbStatus::kOk, tmc_host->wait_srq(stb, std::chrono::milliseconds(500)));
  EXPECT_EQ(0x60, stb);
  // The kept request is handed out once; a second wait finds nothing.
  EXPECT_EQ(UsbStatus::kTimeout, tmc_host->wait_srq(stb, std::chrono::milliseconds(20)));
}

TEST_F(UsbHost, ClearEndsWithClearFeatureAndMessagesGoOn) {
  open();
  // Leaves a message whose answer is not fetched, so that the clear has something to discard.
  ASSERT_EQ(UsbStatus::kOk, tmc_host->write("*IDN?\n"));
  uint8_t status = 0;
  ASSERT_EQ(UsbStatus::kOk, tmc_host->clear(status));
  EXPECT_EQ(tmc::kStatusSuccess, status);
  std::string answer;
  ASSERT_EQ(UsbStatus::kOk, tmc_host->query("A\n", answer));
  EXPECT_EQ("A\n", answer);  // the cleared message is not answered
}

TEST_F(UsbHost, AbortBulkInEndsTheTransferWithAShortPacket) {
  open();
  // The answer is held back until the request is out. An echo of 500 bytes takes several packets,
  // which lets the abort strike in mid-transfer.
  device->hold_answers(true);
  ASSERT_EQ(UsbStatus::kOk, tmc_host->write(std::string(500, 'q')));
  const uint8_t tag = tmc_host->next_tag();
  ASSERT_EQ(UsbStatus::kOk,
            host->bulk_out(0x02, usbhost::request_dev_dep_msg_in(tag, 4096, false, 0)));
  // The request went straight to the endpoint, past the USBTMC layer, so its tag counter is moved
  // on by hand.
  tmc_host->set_next_tag(static_cast<uint8_t>(tag + 1));
  device->hold_answers(false);
  std::vector<uint8_t> first;
  ASSERT_EQ(UsbStatus::kOk, host->bulk_in(0x81, 64, first));  // one packet of the answer
  uint8_t status = 0;
  uint32_t sent = 0;
  ASSERT_EQ(UsbStatus::kOk, tmc_host->abort_bulk_in(tag, status, sent));
  EXPECT_EQ(tmc::kStatusSuccess, status);
  // The packet just read sets the lower bound; how much more the device counts is left open.
  EXPECT_GE(sent, 64u);
  std::string answer;
  ASSERT_EQ(UsbStatus::kOk, tmc_host->query("B\n", answer));
  EXPECT_EQ("B\n", answer);
}

TEST_F(UsbHost, AbortBulkOutHaltsAndClearsTheEndpoint) {
  open();
  // A header that announces 100 bytes, then only the first packet.
  std::vector<uint8_t> m =
      usbhost::dev_dep_msg_out(tmc_host->next_tag(), std::vector<uint8_t>(100, 'z'), true);
  // Header and data would be 112 bytes. The cut leaves 52 of the 100 announced, and a full 64-byte
  // packet does not end the transfer, so the device goes on waiting.
  m.resize(64);
  ASSERT_EQ(UsbStatus::kOk, host->bulk_out(0x02, m));
  uint8_t status = 0;
  uint32_t received = 0;
  // next_tag() still returns the tag of the hand-sent header, because nothing has advanced it
  // since.
  ASSERT_EQ(UsbStatus::kOk, tmc_host->abort_bulk_out(tmc_host->next_tag(), status, received));
  EXPECT_EQ(tmc::kStatusSuccess, status);
  // Starts at 1 so that the 0 below must have come from the device.
  uint16_t halt = 1;
  ASSERT_EQ(UsbStatus::kOk, host->get_endpoint_status(0x02, halt));
  EXPECT_EQ(0, halt);
  std::string answer;
  ASSERT_EQ(UsbStatus::kOk, tmc_host->query("C\n", answer));
  EXPECT_EQ("C\n", answer);
}

TEST_F(UsbHost, AbortsWithNothingInProgressSayTransferNotInProgress) {
  open();
  uint8_t status = 0;
  uint32_t count = 0;
  // The return value tells whether the control requests went through; the device's verdict on the
  // abort comes separately in status.
  ASSERT_EQ(UsbStatus::kOk, tmc_host->abort_bulk_in(9, status, count));
  EXPECT_EQ(tmc::kStatusTransferNotInProgress, status);
  ASSERT_EQ(UsbStatus::kOk, tmc_host->abort_bulk_out(9, status, count));
  EXPECT_EQ(tmc::kStatusTransferNotInProgress, status);
}

TEST_F(UsbHost, Usb488RequestsTriggerAndAStalledIndicatorPulse) {
  open();
  uint8_t status = 0;
  EXPECT_EQ(UsbStatus::kOk, tmc_host->ren_control(true, status));
  EXPECT_EQ(tmc::kStatusSuccess, status);
  EXPECT_EQ(UsbStatus::kOk, tmc_host->local_lockout(status));
  EXPECT_EQ(UsbStatus::kOk, tmc_host->go_to_local(status));
  EXPECT_EQ(UsbStatus::kStall, tmc_host->indicator_pulse(status));
  ASSERT_EQ(UsbStatus::kOk, tmc_host->trigger());
  std::string answer;
  ASSERT_EQ(UsbStatus::kOk, tmc_host->query("D\n", answer));  // EP0 recovered at the next SETUP
  // Read after the query, since a bulk packet can still lie in the FIFO when the call that sent it
  // returns. The answer shows that the firmware got past the trigger.
  EXPECT_EQ(1u, device->triggers());
}

TEST_F(UsbHost, StalledBulkEndpointsWorkAgainAfterClearFeature) {
  open();
  device->halt_bulk_out();
  EXPECT_EQ(UsbStatus::kStall, tmc_host->write("E\n"));
  ASSERT_EQ(UsbStatus::kOk, host->clear_halt(0x02));
  ASSERT_EQ(UsbStatus::kOk, tmc_host->write("E\n"));
  device->halt_bulk_in();
  std::string answer;
  // The request goes out on bulk-OUT, which works again; the STALL comes from bulk-IN.
  EXPECT_EQ(UsbStatus::kStall, tmc_host->read(answer));
  ASSERT_EQ(UsbStatus::kOk, host->clear_halt(0x81));
  // The request above was taken; its answer is waiting now.
  std::vector<uint8_t> in;
  // Read from the endpoint directly, as another read() would send a second request. The tag in the
  // header then has to be that of the request already taken.
  ASSERT_EQ(UsbStatus::kOk, host->bulk_in(0x81, 4096, in));
  usbhost::MsgInHeader h;
  ASSERT_TRUE(usbhost::parse_dev_dep_msg_in(in, h));
  EXPECT_EQ(tmc_host->last_tag(), h.tag);
}

TEST_F(UsbHost, ReadThatOnlySeesNakTimesOut) {
  open();
  device->hold_answers(true);
  // Enumerated with the usual patience (a loaded machine may take long);
  // only the read is impatient.
  usbhost::UsbHostModel impatient(board().usb(), host_options());
  ASSERT_EQ(UsbStatus::kOk, impatient.enumerate());
  usbhost::UsbtmcHost t(impatient);
  ASSERT_EQ(UsbStatus::kOk, t.open());
  impatient.set_transfer_timeout(std::chrono::milliseconds(30));
  std::string answer;
  EXPECT_EQ(UsbStatus::kTimeout, t.read(answer));
}

TEST_F(UsbHost, LostAckIsRepairedByTheDataToggle) {
  open();
  ASSERT_EQ(
      UsbStatus::kOk,
      tmc_host->write("0123456789012345678901234567890123456789012345678901234567890123456789\n"));
  // The device does not see this ACK and sends the same packet again with the same toggle. The
  // host has to drop the repeat, or its bytes would appear twice in the answer.
  host->lose_next_ack();
  std::string answer;
  bool eom = false;
  ASSERT_EQ(UsbStatus::kOk, tmc_host->read(answer, 4096, &eom));
  EXPECT_EQ("0123456789012345678901234567890123456789012345678901234567890123456789\n", answer);
  EXPECT_EQ(1u, host->repeats_dropped());
}

TEST_F(UsbHost, BusResetNeedsANewEnumeration) {
  open();
  // This is the model's bus reset, not the unique_ptr's reset() that TearDown uses to destroy the
  // host.
  host->reset();
  EXPECT_EQ(0u, board().usb().function_address());
  EXPECT_FALSE(host->info().bulk_out.has_value());  // the host forgot the configuration
  ASSERT_EQ(UsbStatus::kOk, host->enumerate());
  EXPECT_EQ(2u, device->bus_resets());
  EXPECT_EQ(UsbStatus::kOk, tmc_host->open());
  std::string answer;
  ASSERT_EQ(UsbStatus::kOk, tmc_host->query("F\n", answer));
  EXPECT_EQ("F\n", answer);
}

TEST_F(UsbHost, DetachedDeviceDoesNotAnswer) {
  // Clears the pull-up bit alone and keeps the rest of the port. With the device off the bus, the
  // result is no response rather than a time-out on NAKs.
  wr(kGpedat, rd(kGpedat) & ~kUsbPullup);
  EXPECT_EQ(UsbStatus::kNoResponse, host->enumerate());
}

// tshark reads the capture with the usbll dissector and finds nothing
// malformed (PIDs, CRC5 and CRC16 checked by the dissector).
TEST_F(UsbHost, CaptureIsReadByTshark) {
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "tshark is not installed";
  }
  const std::string path =
      (std::filesystem::temp_directory_path() / ("usbhost-" + std::to_string(::getpid()) + ".pcap"))
          .string();
  // Started before open() so that the enumeration is captured too.
  ASSERT_TRUE(host->start_capture(path));
  open();
  std::string answer;
  ASSERT_EQ(UsbStatus::kOk, tmc_host->query("*IDN?\n", answer));
  uint8_t stb = 0, status = 0;
  ASSERT_EQ(UsbStatus::kOk, tmc_host->read_status_byte(stb, status));
  host->stop_capture();
  const uint64_t packets = host->captured_packets();
  // Keeps a nearly empty capture from passing the checks below.
  ASSERT_GT(packets, 100u);

  usbhost::CaptureReading reading;
  ASSERT_TRUE(usbhost::read_capture_with_tshark(path, reading));
  std::filesystem::remove(path);
  EXPECT_EQ(packets, reading.frames);
  // The message, with its front(), is evaluated when the check fails, that is, when the list is
  // not empty.
  EXPECT_TRUE(reading.flagged.empty())
      << reading.flagged.size() << " packets flagged, first: " << reading.flagged.front();
}

// ------------------------------------------------ served from the interrupt --

class UsbHostThreaded : public BoardTest {};

TEST_F(UsbHostThreaded, EnumerationQueriesAndStatusBytesWithTheDeviceOnItsInterrupt) {
  CWatchdog watchdog(std::chrono::seconds(60), "UsbHostThreaded");
  // Declared outside the inner block so that it outlives the object serving it from the other
  // thread.
  ScriptedUsbDevice device;
  {
    InterruptServedDevice served(device);
    // No idle hook is set: the firmware runs from its interrupt, not from the host's waiting.
    usbhost::UsbHostModel host(board().usb());
    usbhost::UsbtmcHost t(host);
    ASSERT_EQ(UsbStatus::kOk, t.open());
    for (int i = 0; i < 20; ++i) {
      // Built in steps: GCC 12 at -O3 warns falsely of an overlapping copy
      // for "Q" + std::to_string(i) + "\n".
      std::string q = "Q";
      q += std::to_string(i);
      q += '\n';
      std::string answer;
      ASSERT_EQ(UsbStatus::kOk, t.query(q, answer));
      EXPECT_EQ(q, answer);
    }
    device.set_status_byte(0x44);
    uint8_t stb = 0, status = 0;
    ASSERT_EQ(UsbStatus::kOk, t.read_status_byte(stb, status));
    EXPECT_EQ(0x44, stb);
    device.request_service(0x40);
    ASSERT_EQ(UsbStatus::kOk, t.wait_srq(stb, std::chrono::milliseconds(5000)));
    EXPECT_EQ(0x40, stb);
    ASSERT_EQ(UsbStatus::kOk, t.clear(status));
    // A bus reset on the model itself, so open() has to enumerate the device again.
    host.reset();
    ASSERT_EQ(UsbStatus::kOk, t.open());
    // Shows that the device really was served through the interrupt.
    EXPECT_GT(served.interrupts(), 0);
  }
}

}  // namespace
