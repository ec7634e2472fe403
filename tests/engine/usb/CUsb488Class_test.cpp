// Tests of the USBTMC-USB488 interface class as a host sees it: bulk
// messages (USBTMC 1.0 §3.2), class requests (USBTMC 1.0 §4.2, USB488
// §4.3) and interrupt-IN notifications (USB488 §3.4), against a real engine
// device.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "UsbClassHarness.h"
#include "engine/core/MxDeviceStatus.h"
#include "engine/usb/class/CUsb488ClassRequests.h"
#include "engine/usb/class/CUsbInterfaceAttributes.h"

namespace {

using usbtmc::kRequestTypeEndpoint;
using usbtmc::kRequestTypeInterface;

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string Header(const std::string& transfer) { return Hex(transfer.substr(0, 12)); }

class Usb488Class : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(h.Status(), 0u); }
  CUsbClassHarness h;
};

TEST_F(Usb488Class, AttributesDescribeOneUsbtmcUsb488Interface) {
  CUsbInterfaceAttributes* a = h.usbClass.GetInterfaceAttributes();
  EXPECT_EQ(a->GetAttribute(CUsbInterfaceAttributes::kClass), 0xFEu);
  EXPECT_EQ(a->GetAttribute(CUsbInterfaceAttributes::kSubclass), 3u);
  EXPECT_EQ(a->GetAttribute(CUsbInterfaceAttributes::kProtocol), 1u);
  EXPECT_STREQ(a->GetString(), "USBTMC-USB488 Interface");
  ASSERT_EQ(a->GetAttribute(CUsbInterfaceAttributes::kEndpointCount), 3u);
  EXPECT_EQ(a->GetEndpointKind(0), 2u);
  EXPECT_EQ(a->GetEndpointKind(1), 1u);
  EXPECT_EQ(a->GetEndpointKind(2), 3u);
  EXPECT_EQ(a->GetInterruptParameter(CUsbInterfaceAttributes::kMaxPacketSize), 2u);
}

// Golden bytes; DT1 (byte 15 bit 0) follows the engine's trigger enable.
TEST_F(Usb488Class, CapabilitiesFollowTheTriggerEnable) {
  EXPECT_EQ(Hex(h.Control(kRequestTypeInterface, 7, 0, 24)),
            "01 00 00 01 00 01 00 00 00 00 00 00 00 01 07 04 00 00 00 00 00 00 00 00");
  EXPECT_EQ(h.Listen(3), 0u);  // the application takes triggers
  EXPECT_EQ(Hex(h.Control(kRequestTypeInterface, 7, 0, 24)),
            "01 00 00 01 00 01 00 00 00 00 00 00 00 01 07 05 00 00 00 00 00 00 00 00");
  uint32_t status = 0;
  h.usbClass.EnableTrigger(&status);
  EXPECT_EQ(status, kMxEventAlreadyEnabled);
  h.usbClass.DisableTrigger();
  EXPECT_EQ(Hex(h.Control(kRequestTypeInterface, 7, 0, 24)).substr(45, 2), "04");
}

// "*IDN?\n" is one 20-byte transfer: 12 header, 6 data, 2 padding.
TEST_F(Usb488Class, QueryRoundTripCarriesTheTagAndEom) {
  const std::string message = BulkOutMessage(1, 1, "*IDN?\n");
  ASSERT_EQ(message.size(), 20u);
  EXPECT_EQ(Hex(message), "01 01 FE 00 06 00 00 00 01 00 00 00 2A 49 44 4E 3F 0A 00 00");
  h.BulkOut(message);
  SMxDeviceEvent event = h.NextEvent();
  ASSERT_EQ(event.code, 0u);  // input with END
  EXPECT_EQ(h.InputText(event.count), "*IDN?\n");
  EXPECT_TRUE(h.bulkOut.IsReceiving());  // the next header is armed
  EXPECT_TRUE(h.bulkOut.fifo.empty());

  h.BulkOut(BulkOutMessage(2, 2, "", 0, 100));
  h.Respond("NV3318\n");
  const std::string in = h.TakeBulkIn();
  EXPECT_EQ(Header(in), "02 02 FD 00 07 00 00 00 01 00 00 00");
  EXPECT_EQ(in.substr(12), "NV3318\n");
  EXPECT_TRUE(h.bulkOut.IsReceiving());
}

// bTag 0 is taken like any other tag, in both directions.
TEST_F(Usb488Class, ZeroTagIsAccepted) {
  h.BulkOut(BulkOutMessage(1, 0, "*IDN?\n"));
  EXPECT_FALSE(h.bulkOut.stalled);
  SMxDeviceEvent event = h.NextEvent();
  ASSERT_EQ(event.code, 0u);
  EXPECT_EQ(h.InputText(event.count), "*IDN?\n");
  h.BulkOut(BulkOutMessage(2, 0, "", 0, 100));
  h.Respond("NV3318\n");
  EXPECT_EQ(Header(h.TakeBulkIn()), "02 00 FF 00 07 00 00 00 01 00 00 00");
  EXPECT_FALSE(h.bulkOut.stalled);
}

TEST_F(Usb488Class, LongResponseIsCutToTheHostsTransferSize) {
  h.BulkOut(BulkOutMessage(1, 3, "Q?\n"));
  ASSERT_EQ(h.NextEvent().code, 0u);
  const std::string response = std::string(99, 'x') + "\n";
  h.BulkOut(BulkOutMessage(2, 4, "", 0, 10));
  h.Respond(response);
  std::string first = h.TakeBulkIn();
  EXPECT_EQ(Header(first), "02 04 FB 00 0A 00 00 00 00 00 00 00");  // EOM clear
  EXPECT_EQ(first.substr(12), response.substr(0, 10));
  h.BulkOut(BulkOutMessage(2, 5, "", 0, 1000));
  std::string rest = h.TakeBulkIn();
  EXPECT_EQ(Header(rest), "02 05 FA 00 5A 00 00 00 01 00 00 00");
  EXPECT_EQ(rest.substr(12), response.substr(10));
}

// A message larger than the engine's chunk arrives in pieces.
TEST_F(Usb488Class, TenKilobyteMessageArrivesWhole) {
  std::string payload(10240, 'a');
  payload.back() = '\n';
  h.BulkOut(BulkOutMessage(1, 9, payload));
  std::string received;
  for (int round = 0; round < 8; ++round) {
    SMxDeviceEvent event = h.NextEvent();
    if (event.code == 127) break;
    received += h.InputText(event.count);
    if (event.code == 0) break;
    h.ReinstallInput();
    h.Pump();
  }
  EXPECT_EQ(received, payload);
}

struct sBadHeader {
  const char* name;
  std::string bytes;
};

class BadHeaders : public Usb488Class, public ::testing::WithParamInterface<sBadHeader> {};

// Each stalls bulk-OUT, reaches no device, and the header is armed again.
TEST_P(BadHeaders, StallBulkOutAndReachNoDevice) {
  h.BulkOut(GetParam().bytes);
  EXPECT_TRUE(h.bulkOut.stalled);
  EXPECT_EQ(h.NextEvent().code, 127u);
  EXPECT_TRUE(h.bulkOut.IsReceiving());
}

std::string WrongInverse() {
  std::string m = BulkOutMessage(1, 7, "*RST\n");
  m[2] = 0x00;
  return m;
}

INSTANTIATE_TEST_SUITE_P(
    Headers, BadHeaders,
    ::testing::Values(sBadHeader{"WrongTagInverse", WrongInverse()},
                      sBadHeader{"ZeroTransferSize",
                                 std::string(BulkOutMessage(1, 7, "")).substr(0, 12)},
                      sBadHeader{"RequestWithEomBit", BulkOutMessage(2, 7, "", 1, 10)},
                      sBadHeader{"UnknownMsgId", BulkOutMessage(126, 7, "abcd")}),
    [](const ::testing::TestParamInfo<sBadHeader>& info) { return info.param.name; });

// A TRIGGER is swallowed while triggers are off; with a bad tag it takes the
// error path, which arms the header once.
TEST_F(Usb488Class, TriggerMessages) {
  const int before = h.bulkOut.receivesStarted;
  h.BulkOut(BulkOutMessage(128, 3, "", 0, 0).substr(0, 12));
  EXPECT_FALSE(h.bulkOut.stalled);
  EXPECT_EQ(h.NextEvent().code, 127u);
  EXPECT_EQ(h.bulkOut.receivesStarted, before + 1);
  ASSERT_EQ(h.Listen(3), 0u);
  h.BulkOut(BulkOutMessage(128, 4, "", 0, 0).substr(0, 12));
  EXPECT_EQ(h.NextEvent().code, 24u);  // trigger
  std::string bad = BulkOutMessage(128, 5, "", 0, 0).substr(0, 12);
  bad[2] = 5;
  const int armed = h.bulkOut.receivesStarted;
  h.BulkOut(bad);
  EXPECT_TRUE(h.bulkOut.stalled);
  EXPECT_EQ(h.bulkOut.receivesStarted, armed + 1);
}

struct sMalformed {
  const char* name;
  uint8_t type;
  uint8_t request;
  uint16_t value;
  uint16_t length;
};

class MalformedRequests : public Usb488Class, public ::testing::WithParamInterface<sMalformed> {};

TEST_P(MalformedRequests, StallEndpointZero) {
  const sMalformed& r = GetParam();
  EXPECT_EQ(h.Control(r.type, r.request, r.value, r.length), "STALL");
}

INSTANTIATE_TEST_SUITE_P(
    Requests, MalformedRequests,
    ::testing::Values(sMalformed{"UnknownRequest", kRequestTypeInterface, 99, 0, 1},
                      sMalformed{"Request255", kRequestTypeInterface, 255, 0, 1},
                      sMalformed{"CapabilitiesShort", kRequestTypeInterface, 7, 0, 8},
                      sMalformed{"CapabilitiesToEndpoint", kRequestTypeEndpoint, 7, 0, 24},
                      sMalformed{"AbortInToInterface", kRequestTypeInterface, 3, 1, 2},
                      sMalformed{"AbortInTagZero", kRequestTypeEndpoint, 3, 0, 2},
                      sMalformed{"StatusByteTagOne", kRequestTypeInterface, 128, 1, 3},
                      sMalformed{"StatusByteTagZero", kRequestTypeInterface, 128, 0, 3},
                      sMalformed{"StatusByteTag128", kRequestTypeInterface, 128, 0x80, 3},
                      sMalformed{"RenControlLong", kRequestTypeInterface, 160, 1, 2}),
    [](const ::testing::TestParamInfo<sMalformed>& info) { return info.param.name; });

// The capabilities announce no pulse: it stalls, the interface stays usable.
TEST_F(Usb488Class, IndicatorPulseStallsAndKeepsTheInterface) {
  EXPECT_EQ(h.Control(kRequestTypeInterface, 64, 0, 1), "STALL");
  EXPECT_EQ(h.NextEvent().code, 127u);
  h.BulkOut(BulkOutMessage(1, 1, "*IDN?\n"));
  EXPECT_EQ(h.NextEvent().code, 0u);
  EXPECT_EQ(Hex(h.Control(kRequestTypeInterface, 7, 0, 24)).substr(0, 2), "01");
}

// The bTag is the low seven bits of wValue; a high byte is ignored.
TEST_F(Usb488Class, ReadStatusByteAnswersOnInterruptInWithItsTag) {
  uint32_t status = 0;
  h.device->SetStatusByte(0x10, &status);
  for (const uint16_t wValue : {0x0005, 0x0105}) {
    SCOPED_TRACE(wValue);
    EXPECT_EQ(Hex(h.Control(kRequestTypeInterface, 128, wValue, 3)), "01 05 00");
    EXPECT_EQ(Hex(h.interruptIn.Take()), "85 10");
  }
}

// Two reads before the host takes the first notification: each gets its own.
TEST_F(Usb488Class, QueuedReadStatusBytesKeepTheirTags) {
  EXPECT_EQ(Hex(h.Control(kRequestTypeInterface, 128, 2, 3)), "01 02 00");
  EXPECT_EQ(Hex(h.Control(kRequestTypeInterface, 128, 3, 3)), "01 03 00");
  EXPECT_EQ(Hex(h.interruptIn.Take()), "82 00");
  EXPECT_EQ(Hex(h.interruptIn.Take()), "83 00");
  EXPECT_FALSE(h.interruptIn.transmitting);
}

// A service request is notified with 0x81 and RQS; a read after it keeps its
// tag even though it was queued while the request was pending.
TEST_F(Usb488Class, ServiceRequestAndQueuedReadEachGetANotification) {
  EXPECT_EQ(Hex(h.Control(kRequestTypeInterface, 128, 9, 3)), "01 09 00");
  uint32_t status = 0;
  h.device->SetStatusByte(0x10, &status);
  h.device->RequestService(&status);
  ASSERT_EQ(status, 0u);
  EXPECT_EQ(Hex(h.Control(kRequestTypeInterface, 128, 10, 3)), "01 0A 00");
  EXPECT_EQ(Hex(h.interruptIn.Take()), "89 00");
  EXPECT_EQ(Hex(h.interruptIn.Take()), "81 50");
  EXPECT_EQ(Hex(h.interruptIn.Take()), "8A 10");
  EXPECT_FALSE(h.interruptIn.transmitting);
}

TEST_F(Usb488Class, ServiceRequestOnAnIdleInterfaceIsNotifiedOnce) {
  uint32_t status = 0;
  h.device->RequestService(&status);
  ASSERT_EQ(status, 0u);
  EXPECT_EQ(Hex(h.interruptIn.Take()), "81 40");
  EXPECT_FALSE(h.interruptIn.transmitting);
}

TEST_F(Usb488Class, AbortBulkOutEndsTheMessage) {
  h.BulkOut(BulkOutMessage(1, 6, "", 1, 100).substr(0, 12) + "abcd");
  EXPECT_EQ(Hex(h.Control(kRequestTypeEndpoint, 1, 5, 2)), "81 06");  // wrong tag
  EXPECT_EQ(Hex(h.Control(kRequestTypeEndpoint, 1, 6, 2)), "01 06");
  EXPECT_TRUE(h.bulkOut.stalled);
  EXPECT_EQ(Hex(h.Control(kRequestTypeEndpoint, 2, 0, 8)), "01 00 00 00 04 00 00 00");
  EXPECT_EQ(Hex(h.Control(kRequestTypeEndpoint, 2, 0, 8)), "82 00 00 00 00 00 00 00");
}

struct sBulkOutAbort {
  const char* name;
  std::string sent;  // by the host before its abort
  uint8_t tag;       // of the aborted transfer
  bool handedOn;     // the engine handed a full chunk to the application first
  bool dropped;      // something of the message had arrived: the engine drops it (event 56)
};

void PrintTo(const sBulkOutAbort& row, std::ostream* os) { *os << row.name; }

class BulkOutAborts : public Usb488Class, public ::testing::WithParamInterface<sBulkOutAbort> {};

// Nothing of the aborted transfer's message runs: the next message reaches
// the application alone.
TEST_P(BulkOutAborts, NextMessageArrivesAlone) {
  const sBulkOutAbort& row = GetParam();
  ASSERT_EQ(h.Listen(8), 0u);  // the application learns of dropped messages
  h.BulkOut(row.sent);
  if (row.handedOn) {
    ASSERT_EQ(h.NextEvent().code, 1u);  // input, buffer full
  }
  EXPECT_EQ(Hex(h.Control(kRequestTypeEndpoint, 1, row.tag, 2)).substr(0, 2), "01");
  EXPECT_EQ(Hex(h.Control(kRequestTypeEndpoint, 2, 0, 8)).substr(0, 2), "01");
  EXPECT_EQ(h.NextEvent().code, row.dropped ? 56u : 127u);
  EXPECT_EQ(h.NextEvent().code, 127u);
  if (row.handedOn) h.ReinstallInput();
  h.BulkOut(BulkOutMessage(1, 50, "*ESE?\n"));
  const SMxDeviceEvent event = h.NextEvent();
  ASSERT_EQ(event.code, 0u);
  EXPECT_EQ(h.InputText(event.count), "*ESE?\n");
}

std::string HeaderOf(uint8_t tag, uint32_t size) {
  return BulkOutMessage(1, tag, "", 1, size).substr(0, 12);
}

INSTANTIATE_TEST_SUITE_P(
    Aborts, BulkOutAborts,
    ::testing::Values(sBulkOutAbort{"OnePacketOfTheTransfer",
                                    HeaderOf(140, 128) + "*ESE 4;" + std::string(45, ' '), 140,
                                    false, true},
                      sBulkOutAbort{"TransferAfterOneWithoutEom",
                                    BulkOutMessage(1, 30, "*ESE 4;", 0) + HeaderOf(31, 100), 31,
                                    false, true},
                      sBulkOutAbort{"AfterAChunkWentToTheApplication",
                                    HeaderOf(32, 10240) + std::string(6000, 'a'), 32, true, true},
                      sBulkOutAbort{"NothingArrived", HeaderOf(33, 100), 33, false, false}),
    [](const ::testing::TestParamInfo<sBulkOutAbort>& info) { return info.param.name; });

// A read the engine has not answered yet ends with an empty DEV_DEP_MSG_IN.
TEST_F(Usb488Class, AbortBulkInWithoutDataSendsAnEmptyMessage) {
  h.BulkOut(BulkOutMessage(2, 8, "", 0, 64));
  EXPECT_EQ(Hex(h.Control(kRequestTypeEndpoint, 3, 7, 2)), "81 08");
  EXPECT_EQ(Hex(h.Control(kRequestTypeEndpoint, 3, 8, 2)), "01 08");
  EXPECT_EQ(Header(h.TakeBulkIn()), "02 08 F7 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(Hex(h.Control(kRequestTypeEndpoint, 4, 0, 8)), "01 00 00 00 00 00 00 00");
  EXPECT_TRUE(h.bulkOut.IsReceiving());
}

// A transfer on its way is flushed and ended with a short packet, and
// the status check succeeds without the host reading the rest.
TEST_F(Usb488Class, AbortBulkInFlushesAQueuedTransfer) {
  h.BulkOut(BulkOutMessage(1, 1, "Q?\n"));
  ASSERT_EQ(h.NextEvent().code, 0u);
  h.BulkOut(BulkOutMessage(2, 11, "", 0, 4000));
  h.Respond(std::string(300, 'r') + "\n");
  ASSERT_TRUE(h.bulkIn.transmitting);
  EXPECT_EQ(Hex(h.Control(kRequestTypeEndpoint, 3, 11, 2)), "01 0B");
  EXPECT_FALSE(h.bulkIn.transmitting);
  EXPECT_TRUE(h.bulkIn.zeroLengthArmed);
  EXPECT_EQ(Hex(h.Control(kRequestTypeEndpoint, 4, 0, 8)), "01 00 00 00 34 00 00 00");
  EXPECT_TRUE(h.bulkOut.IsReceiving());
  EXPECT_EQ(Hex(h.Control(kRequestTypeEndpoint, 3, 11, 2)), "80 0B");  // idle now
}

TEST_F(Usb488Class, ClearFinishesWhenTheEngineIsReady) {
  EXPECT_EQ(Hex(h.Control(kRequestTypeInterface, 5, 0, 1)), "01");
  EXPECT_TRUE(h.bulkOut.stalled);
  EXPECT_EQ(h.NextEvent().code, 32u);  // device clear
  EXPECT_EQ(Hex(h.Control(kRequestTypeInterface, 6, 0, 2)), "02 00");
  uint32_t status = 0;
  h.device->AcknowledgeEvent(32, 0, &status);
  EXPECT_EQ(Hex(h.Control(kRequestTypeInterface, 6, 0, 2)), "01 00");
  EXPECT_EQ(Hex(h.Control(kRequestTypeInterface, 6, 0, 2)), "82 00");
}

// A clear that finds a read waiting for a response ends it, so that the
// clear completes and the next message gets through.
TEST_F(Usb488Class, ClearEndsAPendingRead) {
  h.BulkOut(BulkOutMessage(2, 12, "", 0, 64));
  ASSERT_TRUE(h.usbClass.IsReadActive());
  EXPECT_EQ(Hex(h.Control(kRequestTypeInterface, 5, 0, 1)), "01");
  EXPECT_FALSE(h.usbClass.IsReadActive());
  EXPECT_EQ(h.NextEvent().code, 3u);  // the read came without a query (unterminated)
  ASSERT_EQ(h.NextEvent().code, 32u);
  uint32_t status = 0;
  h.device->AcknowledgeEvent(32, 0, &status);
  EXPECT_EQ(Hex(h.Control(kRequestTypeInterface, 6, 0, 2)), "01 00");
  EXPECT_TRUE(h.bulkOut.IsReceiving());
  h.ReinstallInput();
  h.BulkOut(BulkOutMessage(1, 13, "*IDN?\n"));
  EXPECT_TRUE(h.bulkOut.fifo.empty());
  EXPECT_EQ(h.NextEvent().code, 0u);
}

// A message written while a read was pending waits in bulk-OUT (the header
// reception is unarmed). It was sent before the clear: the clear discards
// it, stays in progress until the engine is ready, and the message never
// reaches the engine.
TEST_F(Usb488Class, ClearDiscardsAMessageWrittenBehindAPendingRead) {
  h.BulkOut(BulkOutMessage(2, 20, "", 0, 64));
  h.BulkOut(BulkOutMessage(1, 21, "*IDN?\n"));
  ASSERT_FALSE(h.bulkOut.fifo.empty());
  EXPECT_EQ(Hex(h.Control(kRequestTypeInterface, 5, 0, 1)), "01");
  EXPECT_TRUE(h.bulkOut.fifo.empty());
  EXPECT_EQ(h.NextEvent().code, 3u);  // the read came without a query
  ASSERT_EQ(h.NextEvent().code, 32u);
  EXPECT_EQ(Hex(h.Control(kRequestTypeInterface, 6, 0, 2)), "02 00");
  uint32_t status = 0;
  h.device->AcknowledgeEvent(32, 0, &status);
  EXPECT_EQ(Hex(h.Control(kRequestTypeInterface, 6, 0, 2)), "01 00");
  EXPECT_EQ(h.NextEvent().code, 127u);
  h.ReinstallInput();
  h.BulkOut(BulkOutMessage(1, 22, "*ESE?\n"));
  const SMxDeviceEvent event = h.NextEvent();
  ASSERT_EQ(event.code, 0u);
  EXPECT_EQ(h.InputText(event.count), "*ESE?\n");
}

// A header does not end a clear in progress: its status check still answers
// PENDING until the engine is ready, then SUCCESS.
TEST_F(Usb488Class, HeaderDuringAClearLeavesItInProgress) {
  EXPECT_EQ(Hex(h.Control(kRequestTypeInterface, 5, 0, 1)), "01");
  ASSERT_EQ(h.NextEvent().code, 32u);
  h.BulkOut(BulkOutMessage(1, 23, "*IDN?\n"));
  EXPECT_EQ(Hex(h.Control(kRequestTypeInterface, 6, 0, 2)), "02 00");
  uint32_t status = 0;
  h.device->AcknowledgeEvent(32, 0, &status);
  EXPECT_EQ(Hex(h.Control(kRequestTypeInterface, 6, 0, 2)), "01 00");
}

// REN_CONTROL, then a message: remote; GO_TO_LOCAL: local with REN.
TEST_F(Usb488Class, RemoteLocalRequestsReachTheEngineOnceEnabled) {
  ASSERT_EQ(h.Listen(5), 0u);
  EXPECT_EQ(Hex(h.Control(kRequestTypeInterface, 160, 1, 1)), "01");
  h.BulkOut(BulkOutMessage(1, 1, "X\n"));
  EXPECT_EQ(h.NextEvent().code, 41u);  // remote
  EXPECT_EQ(h.NextEvent().code, 0u);
  EXPECT_EQ(Hex(h.Control(kRequestTypeInterface, 161, 0, 1)), "01");
  EXPECT_EQ(h.NextEvent().code, 40u);                                              // local
  EXPECT_EQ(Hex(h.Control(kRequestTypeInterface, 7, 0, 24)).substr(45, 2), "06");  // RL1
}

}  // namespace
