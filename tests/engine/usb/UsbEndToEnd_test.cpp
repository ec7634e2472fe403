// End-to-end tests of the USB transport in process: the SCPI command
// processor's USB host object on the real engine, the USB plug-in with its
// device stack (device manager, USBTMC-USB488 class, S3C2410 controller
// port) on the simulated controller, driven by the USB host model as a
// USBTMC host drives a device: enumeration, queries, a long message, the
// status byte with and without a service request, a query with no answer,
// device clear, the abort sequences, trigger, bus reset and re-enumeration,
// and the pull-up dropped and raised by closing and opening the interface.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "BoardFixture.h"
#include "HostHarness.h"
#include "ParamNames.h"
#include "TestWatchdog.h"
#include "engine/core/MxDevice.h"
#include "engine/usb/class/CUsbDeviceManager.h"
#include "engine/usb/class/CUsbPhysicalInterfaceManager.h"
#include "engine/usb/class/CUsbPlugin.h"
#include "usb/CaptureCheck.h"
#include "usb/UsbHostModel.h"
#include "usb/UsbtmcHost.h"

namespace {

using usbhost::UsbStatus;
namespace tmc = usbhost::tmc;

// An answer of more than 10 KB.
constexpr const char* kThreeLists = "SYST:HELP:HEAD?;:SYST:HELP:HEAD?;:SYST:HELP:HEAD?\n";

class UsbEndToEnd : public simtest::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    m_harness = std::make_unique<NV3318::test::HostHarness>();
    ASSERT_TRUE(m_harness->Ready());
    // The real USB plug-in replaces the harness's fake one.
    MxDeviceInstallUsbPlugin();
    m_harness->AddUsb();
    usbhost::HostOptions options;
    options.transfer_timeout = TransferTimeout();
    m_usb = std::make_unique<usbhost::UsbHostModel>(board().usb(), options);
    m_tmc = std::make_unique<usbhost::UsbtmcHost>(*m_usb);
  }

  void TearDown() override {
    m_tmc.reset();
    m_usb.reset();
    m_harness.reset();
    BoardTest::TearDown();
  }

  std::string Query(const std::string& message) {
    std::string answer;
    EXPECT_EQ(UsbStatus::kOk, m_tmc->query(message, answer)) << message;
    return answer;
  }

  virtual std::chrono::milliseconds TransferTimeout() { return std::chrono::milliseconds(5000); }

  void Open() { ASSERT_EQ(UsbStatus::kOk, m_tmc->open()); }

  std::unique_ptr<NV3318::test::HostHarness> m_harness;
  std::unique_ptr<usbhost::UsbHostModel> m_usb;
  std::unique_ptr<usbhost::UsbtmcHost> m_tmc;
  CWatchdog m_watchdog{std::chrono::seconds(60), "usb end-to-end"};
};

TEST_F(UsbEndToEnd, EnumeratesWithTheHostObjectsIdentity) {
  ASSERT_TRUE(board().usb().attached());
  Open();
  const usbhost::DeviceInfo& info = m_usb->info();
  EXPECT_EQ(8, info.max_packet0);
  EXPECT_EQ(0x1234, info.vendor);
  EXPECT_EQ(0x3318, info.product);
  EXPECT_EQ("Maker", info.manufacturer);
  EXPECT_EQ("NV3318", info.product_name);
  EXPECT_EQ("00001", info.serial_number);
  EXPECT_EQ(0xFE, info.interface_class);
  EXPECT_EQ(3, info.interface_subclass);
  EXPECT_EQ(1, info.interface_protocol);
  // The configuration block: self-powered, 100 mA, three endpoints.
  const std::vector<uint8_t> head(info.configuration.begin(), info.configuration.begin() + 9);
  EXPECT_EQ((std::vector<uint8_t>{0x09, 0x02, 0x27, 0x00, 0x01, 0x01, 0x00, 0xC0, 0x32}), head);
  EXPECT_EQ(39u, info.configuration.size());
  ASSERT_TRUE(info.bulk_in && info.bulk_out && info.interrupt_in);
  EXPECT_EQ(0x81, info.bulk_in->address);
  EXPECT_EQ(0x02, info.bulk_out->address);
  EXPECT_EQ(0x83, info.interrupt_in->address);
}

TEST_F(UsbEndToEnd, IdentificationQueryIsAnswered) {
  Open();
  const std::string idn = Query("*IDN?\n");
  EXPECT_NE(std::string::npos, idn.find("NV3318")) << idn;
  EXPECT_EQ('\n', idn.empty() ? 0 : idn.back());
  // And again: the transport is ready for the next message.
  EXPECT_EQ(idn, Query("*IDN?\n"));
}

// A message longer than the engine's 4,096-byte chunks in both directions:
// 10 KB of commands in, an answer of many identifications out.
TEST_F(UsbEndToEnd, TenKilobyteMessagesCrossInBothDirections) {
  Open();
  const std::string idn = Query("*IDN?\n");
  ASSERT_FALSE(idn.empty());
  std::string in;
  while (in.size() < 10 * 1024) in += "*CLS;";
  in += "*IDN?\n";
  EXPECT_EQ(idn, Query(in));
  // The header list three times over (each about 4 KB).
  std::string list = Query("SYST:HELP:HEAD?\n");
  ASSERT_GT(list.size(), 1024u);
  list.pop_back();
  const std::string answer = Query(kThreeLists);
  EXPECT_GE(answer.size(), 10u * 1024);
  EXPECT_EQ(list + ";" + list + ";" + list + "\n", answer);
  EXPECT_EQ(idn, Query("*IDN?\n"));
}

// READ_STATUS_BYTE: the byte comes in the notification with the request's
// own bTag; a service request comes unprompted as 0x81 and shows as RQS.
TEST_F(UsbEndToEnd, StatusByteWithAndWithoutServiceRequest) {
  Open();
  ASSERT_EQ(UsbStatus::kOk, m_tmc->write("*CLS;*ESE 0;*SRE 0\n"));
  uint8_t stb = 0xFF;
  uint8_t status = 0;
  for (uint8_t tag : {2, 3, 127}) {
    m_tmc->set_next_status_tag(tag);
    ASSERT_EQ(UsbStatus::kOk, m_tmc->read_status_byte(stb, status));
    EXPECT_EQ(tmc::kStatusSuccess, status);
    EXPECT_EQ(tag, m_tmc->last_status_tag());
    EXPECT_EQ(0, stb & 0x40);
  }
  ASSERT_EQ(UsbStatus::kOk, m_tmc->write("*SRE 32;*ESE 1;*OPC\n"));
  uint8_t srq = 0;
  ASSERT_EQ(UsbStatus::kOk, m_tmc->wait_srq(srq, std::chrono::milliseconds(5000)));
  EXPECT_NE(0, srq & 0x40);
  EXPECT_NE(0, srq & 0x20);
  ASSERT_EQ(UsbStatus::kOk, m_tmc->read_status_byte(stb, status));
  EXPECT_EQ(tmc::kStatusSuccess, status);
  EXPECT_NE(0, stb & 0x20);
  EXPECT_FALSE(Query("*ESR?\n").empty());
}

// INDICATOR_PULSE is not in the capabilities: STALL, and the interface stays.
TEST_F(UsbEndToEnd, IndicatorPulseStallsAndTheInterfaceStays) {
  Open();
  EXPECT_EQ(0, m_tmc->capabilities()[4] & 0x04);
  uint8_t status = 0;
  EXPECT_EQ(UsbStatus::kStall, m_tmc->indicator_pulse(status));
  EXPECT_FALSE(Query("*IDN?\n").empty());
}

// GET_CAPABILITIES: USBTMC interface with USB488 (488.2, REN_CONTROL,
// TRIGGER); the device trigger shows once the host object enabled it.
TEST_F(UsbEndToEnd, CapabilitiesShowTheUsb488Interface) {
  Open();
  const auto& caps = m_tmc->capabilities();
  EXPECT_EQ(tmc::kStatusSuccess, caps[0]);
  EXPECT_EQ(0x00, caps[2]);
  EXPECT_EQ(0x01, caps[3]);
  EXPECT_EQ(0x00, caps[4]);
  EXPECT_EQ(0x07, caps[14]);
  EXPECT_EQ(0x05, caps[15]);
}

// Device clear: idle, and with a read pending that nothing answers (the
// host gave up on it after its time-out).
class UsbEndToEndShortTimeout : public UsbEndToEnd {
 protected:
  std::chrono::milliseconds TransferTimeout() override { return std::chrono::milliseconds(1000); }
};

TEST_F(UsbEndToEndShortTimeout, ClearIdleAndWithAPendingRead) {
  Open();
  uint8_t status = 0;
  ASSERT_EQ(UsbStatus::kOk, m_tmc->clear(status));
  EXPECT_EQ(tmc::kStatusSuccess, status);
  EXPECT_FALSE(Query("*IDN?\n").empty());

  // REQUEST_DEV_DEP_MSG_IN without a query: bulk-IN only NAKs.
  ASSERT_EQ(UsbStatus::kOk, m_usb->bulk_out(0x02, usbhost::request_dev_dep_msg_in(
                                                      m_tmc->next_tag(), 4096, false, '\n')));
  m_tmc->set_next_tag(static_cast<uint8_t>(m_tmc->next_tag() + 1));
  std::vector<uint8_t> none;
  EXPECT_EQ(UsbStatus::kTimeout, m_usb->bulk_in(0x81, 64, none));
  ASSERT_EQ(UsbStatus::kOk, m_tmc->clear(status));
  EXPECT_EQ(tmc::kStatusSuccess, status);
  EXPECT_FALSE(Query("*IDN?\n").empty());
}

// Short answers (one bulk-IN packet each) with the next query sent as soon
// as the last answer came: every message is taken and answered in turn.
TEST_F(UsbEndToEndShortTimeout, BackToBackShortQueriesAreAllAnswered) {
  Open();
  for (int i = 0; i < 32; ++i) {
    std::string answer;
    ASSERT_EQ(UsbStatus::kOk, m_tmc->query("*OPC?\n", answer)) << "query " << i;
    ASSERT_EQ("1\n", answer) << "query " << i;
  }
}

// A query the parser refuses (an undefined header: a syntax error on this
// instrument) queues no answer. The device has nothing to send for the
// host's REQUEST_DEV_DEP_MSG_IN, so bulk-IN only NAKs and the host's read
// times out; the host then gives the read up with INITIATE_ABORT_BULK_IN,
// which the device ends with a header-only DEV_DEP_MSG_IN of that bTag. The
// exchange is over: the next query is answered at once with its own answer
// (none of the refused one, no INTERRUPTED), and the error queue holds the
// syntax error, then the UNTERMINATED of a read that came when the device
// had settled with nothing to say. A read sent at once may reach the device
// before the parser is done with the message, and be answerless without
// being UNTERMINATED.
constexpr const char* kSyntaxError = "-102,\"Syntax error\"\n";
constexpr const char* kQueryUnterminated = "-420,\"Query UNTERMINATED\"\n";
constexpr const char* kNoError = "0,\"No error\"\n";

struct SAnswerlessCase {
  const char* name;
  const char* typo;
  // The host's next step (its read, or the good query) waits until the
  // parser has run the typo.
  bool nextWhenParsed;
};
void PrintTo(const SAnswerlessCase& row, std::ostream* os) { *os << row.name; }

class UsbAnswerlessQuery : public UsbEndToEndShortTimeout,
                           public ::testing::WithParamInterface<SAnswerlessCase> {
 protected:
  // Opens the instrument, keeps its identification and sends the row's
  // typo (waiting, when the row says so, until the parser has run it).
  void SendTypo(const SAnswerlessCase& row, std::string* idn) {
    Open();
    *idn = Query("*IDN?\n");
    ASSERT_NE(std::string::npos, idn->find("NV3318")) << *idn;
    ASSERT_EQ(UsbStatus::kOk, m_tmc->write(row.typo));
    if (row.nextWhenParsed) {
      // The parser counts a message after running it, which may be after the
      // host read its answer: two are the identification query and the typo.
      ASSERT_TRUE(m_harness->WaitForMessagesEnded(2));
    }
  }
  // SYST:ERR? until the queue is empty (bounded by the queue's size).
  std::vector<std::string> ErrorQueue() {
    std::vector<std::string> errors;
    for (int i = 0; i < 12; ++i) {
      errors.push_back(Query("SYST:ERR?\n"));
      if (errors.back() == kNoError || errors.back().empty()) break;
    }
    return errors;
  }
};

TEST_P(UsbAnswerlessQuery, ReadTimesOutAndTheNextQueryGetsItsOwnAnswer) {
  const SAnswerlessCase& row = GetParam();
  std::string idn;
  SendTypo(row, &idn);
  if (HasFatalFailure()) return;
  const uint8_t tag = m_tmc->next_tag();
  std::string nothing;
  EXPECT_EQ(UsbStatus::kTimeout, m_tmc->read(nothing));
  EXPECT_TRUE(nothing.empty()) << nothing;

  // INITIATE_ABORT_BULK_IN of the read's bTag, the transfer that ends it,
  // CHECK_ABORT_BULK_IN_STATUS.
  const uint8_t bulkIn = m_usb->info().bulk_in->address;
  std::vector<uint8_t> answer;
  ASSERT_EQ(UsbStatus::kOk,
            m_usb->control_in(usbhost::SetupPacket{0xA2, tmc::kInitiateAbortBulkIn, tag, bulkIn, 2},
                              answer));
  EXPECT_EQ((std::vector<uint8_t>{tmc::kStatusSuccess, tag}), answer);
  std::vector<uint8_t> transfer;
  ASSERT_EQ(UsbStatus::kOk, m_usb->bulk_in(bulkIn, 64, transfer));
  usbhost::MsgInHeader header;
  ASSERT_TRUE(usbhost::parse_dev_dep_msg_in(transfer, header));
  EXPECT_EQ(tmc::kHeaderBytes, transfer.size());
  EXPECT_EQ(tag, header.tag);
  EXPECT_EQ(0u, header.transfer_size);
  ASSERT_EQ(UsbStatus::kOk,
            m_usb->control_in(
                usbhost::SetupPacket{0xA2, tmc::kCheckAbortBulkInStatus, 0, bulkIn, 8}, answer));
  ASSERT_EQ(8u, answer.size());
  EXPECT_EQ(tmc::kStatusSuccess, answer[0]);
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0}),
            std::vector<uint8_t>(answer.begin() + 4, answer.end()));  // NBYTES_TXD

  EXPECT_EQ(idn, Query("*IDN?\n"));
  const std::vector<std::string> errors = ErrorQueue();
  std::vector<std::string> expected{kSyntaxError, kQueryUnterminated, kNoError};
  if (!row.nextWhenParsed && errors.size() == 2) expected.erase(expected.begin() + 1);
  EXPECT_EQ(expected, errors);
}

// The refused query and a good one written back to back, the answer read
// once: it is the good query's, whole (EOM), and nothing else waits (MAV
// clear); the error queue holds the syntax error only (no UNTERMINATED, no
// INTERRUPTED).
TEST_P(UsbAnswerlessQuery, GoodQueryRightAfterItIsTheOnlyAnswer) {
  const SAnswerlessCase& row = GetParam();
  std::string idn;
  SendTypo(row, &idn);
  if (HasFatalFailure()) return;
  ASSERT_EQ(UsbStatus::kOk, m_tmc->write("*IDN?\n"));
  std::string answer;
  bool eom = false;
  ASSERT_EQ(UsbStatus::kOk, m_tmc->read(answer, 4096, &eom));
  EXPECT_TRUE(eom);
  EXPECT_EQ(idn, answer);

  uint8_t stb = 0xFF;
  uint8_t status = 0;
  ASSERT_EQ(UsbStatus::kOk, m_tmc->read_status_byte(stb, status));
  EXPECT_EQ(tmc::kStatusSuccess, status);
  EXPECT_EQ(0, stb & 0x10) << "MAV: an answer still waits";
  EXPECT_EQ((std::vector<std::string>{kSyntaxError, kNoError}), ErrorQueue());
}

INSTANTIATE_TEST_SUITE_P(
    Typos, UsbAnswerlessQuery,
    ::testing::Values(SAnswerlessCase{"CommonQueryNextAtOnce", "*IDX?\n", false},
                      SAnswerlessCase{"CommonQueryNextWhenParsed", "*IDX?\n", true},
                      SAnswerlessCase{"SubsystemQueryNextAtOnce", "SYST:ERRX?\n", false},
                      SAnswerlessCase{"SubsystemQueryNextWhenParsed", "SYST:ERRX?\n", true}),
    nvtest::ByCaseName{});

// Bulk-IN abort of a known transfer in the middle of its data: the device
// ends it with a short packet and the next query is answered in full.
TEST_F(UsbEndToEnd, BulkInAbortEndsARunningTransfer) {
  Open();
  const std::string idn = Query("*IDN?\n");
  ASSERT_EQ(UsbStatus::kOk, m_tmc->write(kThreeLists));
  const uint8_t tag = m_tmc->next_tag();
  m_tmc->set_next_tag(static_cast<uint8_t>(tag + 1));
  ASSERT_EQ(UsbStatus::kOk,
            m_usb->bulk_out(0x02, usbhost::request_dev_dep_msg_in(tag, 1 << 20, false, '\n')));
  std::vector<uint8_t> first;
  ASSERT_EQ(UsbStatus::kOk, m_usb->bulk_in(0x81, 64, first));
  ASSERT_EQ(64u, first.size());
  usbhost::MsgInHeader header;
  ASSERT_TRUE(usbhost::parse_dev_dep_msg_in(first, header));
  EXPECT_EQ(tag, header.tag);
  uint8_t status = 0;
  uint32_t sent = 0;
  ASSERT_EQ(UsbStatus::kOk, m_tmc->abort_bulk_in(tag, status, sent));
  EXPECT_EQ(tmc::kStatusSuccess, status);
  EXPECT_GE(sent, 64u);
  EXPECT_LT(sent, 3u * 1024);
  EXPECT_EQ(idn, Query("*IDN?\n"));
}

// Bulk-OUT abort of a transfer announced longer than what came.
TEST_F(UsbEndToEnd, BulkOutAbortEndsAnIncompleteTransfer) {
  Open();
  const std::string idn = Query("*IDN?\n");
  std::string text(1000, ' ');
  const std::vector<uint8_t> message = usbhost::dev_dep_msg_out(
      m_tmc->next_tag(),
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), true);
  const uint8_t tag = m_tmc->next_tag();
  m_tmc->set_next_tag(static_cast<uint8_t>(tag + 1));
  ASSERT_EQ(UsbStatus::kOk, m_usb->bulk_out(0x02, std::span<const uint8_t>(message.data(), 128)));
  uint8_t status = 0;
  uint32_t received = 0;
  ASSERT_EQ(UsbStatus::kOk, m_tmc->abort_bulk_out(tag, status, received));
  EXPECT_EQ(tmc::kStatusSuccess, status);
  EXPECT_EQ(128u - tmc::kHeaderBytes, received);
  EXPECT_EQ(idn, Query("*IDN?\n"));
}

// A block of 20,000 bytes cut after 10,000 (two of the host object's 4 KiB
// input chunks have reached it) and aborted: the message never runs (no
// file), leaves nothing in the error queue, and the next query is answered.
TEST_F(UsbEndToEnd, BulkOutAbortDropsAMessageWhoseChunksArrived) {
  Open();
  std::string text = "MMEM:DATA \"/yaffs/user/usb_abort.bin\",#520000";
  text += std::string(20000, 'x') + "\n";
  const std::vector<uint8_t> message = usbhost::dev_dep_msg_out(
      m_tmc->next_tag(),
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), true);
  const uint8_t tag = m_tmc->next_tag();
  m_tmc->set_next_tag(static_cast<uint8_t>(tag + 1));
  ASSERT_EQ(UsbStatus::kOk,
            m_usb->bulk_out(0x02, std::span<const uint8_t>(message.data(), 10000 + 12)));
  uint8_t status = 0;
  uint32_t received = 0;
  ASSERT_EQ(UsbStatus::kOk, m_tmc->abort_bulk_out(tag, status, received));
  EXPECT_EQ(tmc::kStatusSuccess, status);
  EXPECT_EQ(10000u, received);
  const std::string catalogue = Query("MMEM:CAT?\n");
  EXPECT_FALSE(catalogue.empty());
  EXPECT_EQ(std::string::npos, catalogue.find("usb_abort.bin")) << catalogue;
  EXPECT_EQ("0,\"No error\"\n", Query("SYST:ERR?\n"));
}

TEST_F(UsbEndToEnd, TriggerMessageIsTaken) {
  Open();
  ASSERT_EQ(UsbStatus::kOk, m_tmc->trigger());
  EXPECT_FALSE(Query("*IDN?\n").empty());
}

// A bus reset returns the device to address 0 and unconfigured (USB 2.0
// §9.1.1.3); the host enumerates it again and talks to it as before.
TEST_F(UsbEndToEnd, BusResetAndReEnumeration) {
  Open();
  const std::string idn = Query("*IDN?\n");
  m_usb->reset();
  EXPECT_EQ(0u, board().usb().function_address());
  Open();
  EXPECT_EQ(1u, board().usb().function_address());
  EXPECT_EQ(idn, Query("*IDN?\n"));
}

// The plug-in goes while the host object's device is open: the device is
// told (bus event 52), the stack goes down (pull-up off), and the host
// object is deleted afterwards without the interface.
TEST_F(UsbEndToEnd, PluginDestroyedUnderAnOpenDevice) {
  Open();
  EXPECT_FALSE(Query("*IDN?\n").empty());
  EXPECT_NE(0, MxDeviceCreateUsbPlugin());  // one exists already
  MxDeviceDestroyUsbPlugin();
  EXPECT_FALSE(board().usb().attached());
  m_harness.reset();
}

// tshark reads the capture of a session with the firmware (enumeration,
// query, status byte, clear, bulk-IN abort) and flags no packet.
TEST_F(UsbEndToEnd, CaptureIsReadByTshark) {
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "tshark is not installed";
  }
  const std::string path =
      (std::filesystem::temp_directory_path() / ("usb-e2e-" + std::to_string(::getpid()) + ".pcap"))
          .string();
  ASSERT_TRUE(m_usb->start_capture(path));
  Open();
  EXPECT_FALSE(Query("*IDN?\n").empty());
  uint8_t stb = 0;
  uint8_t status = 0;
  ASSERT_EQ(UsbStatus::kOk, m_tmc->read_status_byte(stb, status));
  ASSERT_EQ(UsbStatus::kOk, m_tmc->clear(status));
  ASSERT_EQ(UsbStatus::kOk, m_tmc->write(kThreeLists));
  const uint8_t tag = m_tmc->next_tag();
  m_tmc->set_next_tag(static_cast<uint8_t>(tag + 1));
  ASSERT_EQ(UsbStatus::kOk,
            m_usb->bulk_out(0x02, usbhost::request_dev_dep_msg_in(tag, 1 << 20, false, '\n')));
  std::vector<uint8_t> first;
  ASSERT_EQ(UsbStatus::kOk, m_usb->bulk_in(0x81, 64, first));
  uint32_t sent = 0;
  ASSERT_EQ(UsbStatus::kOk, m_tmc->abort_bulk_in(tag, status, sent));
  m_usb->stop_capture();
  const uint64_t packets = m_usb->captured_packets();
  ASSERT_GT(packets, 100u);

  usbhost::CaptureReading reading;
  ASSERT_TRUE(usbhost::read_capture_with_tshark(path, reading));
  std::filesystem::remove(path);
  EXPECT_EQ(packets, reading.frames);
  EXPECT_TRUE(reading.flagged.empty())
      << reading.flagged.size() << " packets flagged, first: " << reading.flagged.front();
}

}  // namespace
