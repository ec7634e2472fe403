// Tests of the S3C2410 endpoints and FIFO transfers on the simulated USB
// device controller, driven directly: the test plays the host on the bus
// side and runs each endpoint's service routine where the interrupt thread
// would (no threads here).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

#include "ParamNames.h"
#include "UsbTestSupport.h"
#include "engine/usb/stack/CS3C2410BulkInEndpoint.h"
#include "engine/usb/stack/CS3C2410BulkOutEndpoint.h"
#include "engine/usb/stack/CS3C2410ControlEndpoint.h"
#include "engine/usb/stack/CS3C2410InterruptInEndpoint.h"
#include "engine/usb/stack/CS3C2410Registers.h"

namespace {

using namespace usbtest;
using H = sim::UsbHandshake;
using U = sim::UsbDeviceController;

// Fixture that runs the four endpoints with no controller object and no interrupt thread. A test
// starts a transfer, lets m_host send or fetch packets, then calls Service() to run the firmware's
// reaction, and finally reads the events the endpoints reported. Because nothing runs in between,
// a test can pin down which step moves data and which step reports it.
class S3C2410Endpoints : public simtest::BoardTest {
 protected:
  // The register object comes first because each endpoint gets a pointer to it. The endpoints are
  // enabled after Connect(), and the host is created last, so no token can reach an endpoint that
  // is not set up yet.
  void SetUp() override {
    BoardTest::SetUp();
    uint32_t status = 0;
    m_registers = std::make_unique<CS3C2410Registers>(&status);
    m_control = std::make_unique<CS3C2410ControlEndpoint>(&m_ep0, m_registers.get(), &status);
    m_bulkIn =
        std::make_unique<CS3C2410BulkInEndpoint>(1, 0, 0, &m_class, m_registers.get(), &status);
    m_bulkOut =
        std::make_unique<CS3C2410BulkOutEndpoint>(1, 0, 0, &m_class, m_registers.get(), &status);
    m_interruptIn = std::make_unique<CS3C2410InterruptInEndpoint>(1, 0, 0, &m_class,
                                                                  m_registers.get(), &status);
    ASSERT_EQ(status, 0u);
    m_registers->Connect();
    m_control->Enable(&status);
    m_bulkIn->Enable(&status);
    m_bulkOut->Enable(&status);
    m_interruptIn->Enable(&status);
    ASSERT_EQ(status, 0u);
    m_host = std::make_unique<CHost>(board().usb());
  }
  // Endpoints go before the registers they point to, and both go before the base class takes the
  // board down.
  void TearDown() override {
    m_interruptIn.reset();
    m_bulkOut.reset();
    m_bulkIn.reset();
    m_control.reset();
    m_registers.reset();
    BoardTest::TearDown();
  }

  // One service pass over the endpoints that ask for it, in the
  // controller's order.
  void Service() {
    // The vector fixes the order of the pass: bulk-OUT, bulk-IN, interrupt-IN, then control. Each
    // endpoint gets a fresh status, so a failure is pinned to the endpoint that caused it and is
    // not carried into the next one.
    for (CUsbControllerEndpoint* e : std::vector<CUsbControllerEndpoint*>{
             m_bulkOut.get(), m_bulkIn.get(), m_interruptIn.get(), m_control.get()}) {
      uint32_t status = 0;
      if (e->HasPendingInterrupt()) e->ServiceInterrupt(&status);
      EXPECT_EQ(status, 0u);
    }
  }
  U::EndpointView View(uint32_t ep) { return board().usb().endpoint(ep); }

  CRecordingObserver m_ep0;
  // Shared by the three class endpoints, so Count() and Take() cover all of them together; the
  // event's kind tells them apart.
  CRecordingObserver m_class;
  std::unique_ptr<CS3C2410Registers> m_registers;
  std::unique_ptr<CS3C2410ControlEndpoint> m_control;
  std::unique_ptr<CS3C2410BulkInEndpoint> m_bulkIn;
  std::unique_ptr<CS3C2410BulkOutEndpoint> m_bulkOut;
  std::unique_ptr<CS3C2410InterruptInEndpoint> m_interruptIn;
  std::unique_ptr<CHost> m_host;
};

// ---------------------------------------------------------------- bulk-OUT

TEST_F(S3C2410Endpoints, BulkOutSplitsAPacketBetweenTwoReceptions) {
  const std::vector<uint8_t> packet = Pattern(64, 1);
  ASSERT_EQ(m_host->Out(2, packet), H::kAck);
  auto first = Room(12);
  uint32_t status = 0;
  // The packet was acknowledged before any reception was armed, so it waits in the FIFO. Of its 64
  // bytes 12 fill the chunk and complete the reception, and 52 stay behind.
  m_bulkOut->StartReceive(first.get(), &status);
  Service();
  auto events = m_class.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].what, SEvent::kReceive);
  EXPECT_EQ(events[0].result, kUsbResultCompleted);
  EXPECT_EQ(events[0].count, 12u);
  EXPECT_EQ(Bytes(*first, 12), std::vector<uint8_t>(packet.begin(), packet.begin() + 12));
  // The rest of the packet holds the host off.
  EXPECT_NE(View(2).out_csr1 & U::kOutPktRdy, 0u);
  EXPECT_EQ(m_host->Out(2, Pattern(4)), H::kNak);

  // The next reception starts with the 52 waiting bytes, without a new
  // interrupt from the controller, and goes on with the host's next packet.
  auto second = Room(64);
  m_bulkOut->StartReceive(second.get(), &status);
  Service();
  // The 52 bytes leave 12 of the 64 free, so nothing is reported yet. That the host's next packet
  // is acknowledged below shows the FIFO was emptied, since the same endpoint answered NAK while
  // the rest was waiting.
  EXPECT_EQ(m_class.Count(), 0u);
  const std::vector<uint8_t> tail = Pattern(12, 200);
  ASSERT_EQ(m_host->Out(2, tail), H::kAck);
  Service();
  events = m_class.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].count, 64u);
  std::vector<uint8_t> expected(packet.begin() + 12, packet.end());
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(Bytes(*second, 64), expected);
}

// A bulk-OUT reception ends when its room is full, not at a packet shorter than 64 bytes: 3 bytes
// leave it running, and the following 61 bring it to 64 and complete it. Code that waits for a
// short packet as the end of a message would wait in vain here.
TEST_F(S3C2410Endpoints, BulkOutShortPacketDoesNotEndTheReception) {
  auto chain = Room(64);
  uint32_t status = 0;
  m_bulkOut->StartReceive(chain.get(), &status);
  ASSERT_EQ(m_host->Out(2, Pattern(3)), H::kAck);
  Service();
  EXPECT_EQ(m_class.Count(), 0u);
  ASSERT_EQ(m_host->Out(2, Pattern(61, 3)), H::kAck);
  Service();
  auto events = m_class.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].count, 64u);
  EXPECT_EQ(Bytes(*chain, 64), Pattern(64));
}

// One packet may cross a chunk boundary: the first 64 bytes put 5 into a and 59 into b, and the
// last 11 fill b. The transfer is reported once, with the total of the chain, 75.
TEST_F(S3C2410Endpoints, BulkOutReceivesIntoAChainOfChunks) {
  auto a = Room(5);
  auto b = Room(70);
  // Links by plain pointer; b still belongs to its unique_ptr here, and both chunks must live
  // until the reception has ended.
  a->SetNext(b.get());
  uint32_t status = 0;
  m_bulkOut->StartReceive(a.get(), &status);
  const std::vector<uint8_t> data = Pattern(75, 9);
  ASSERT_EQ(m_host->Out(2, std::vector<uint8_t>(data.begin(), data.begin() + 64)), H::kAck);
  Service();
  ASSERT_EQ(m_host->Out(2, std::vector<uint8_t>(data.begin() + 64, data.end())), H::kAck);
  Service();
  auto events = m_class.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].count, 75u);
  std::vector<uint8_t> got = Bytes(*a, 5);
  const std::vector<uint8_t> rest = Bytes(*b, 70);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, data);
}

TEST_F(S3C2410Endpoints, BulkOutAbortReportsTheBytesTakenAndFlushes) {
  auto chain = Room(64);
  uint32_t status = 0;
  m_bulkOut->StartReceive(chain.get(), &status);
  ASSERT_EQ(m_host->Out(2, Pattern(10)), H::kAck);
  // A value the abort cannot produce by chance, so that a count left untouched can be told from
  // one that was written. No service pass has run, so the 10 bytes counted below were still in the
  // FIFO when the abort came.
  uint32_t count = 99;
  m_bulkOut->AbortTransfer(&count, &status);
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(m_bulkOut->GetState(), 0u);
  EXPECT_EQ(View(2).out_bytes, 0u);
  // Nothing to abort: the count is left alone.
  count = 99;
  m_bulkOut->AbortTransfer(&count, &status);
  EXPECT_EQ(count, 99u);
}

// ------------------------------------------------------------------ bulk-IN

struct STransmitCase {
  uint32_t length;
  // A length that is a multiple of 64 ends with an empty packet, listed here as 0: 128 bytes
  // arrive as 64, 64, 0.
  std::vector<size_t> packets;  // as the host receives them
};

// GoogleTest finds this overload by argument lookup and uses it to print the parameter; without it
// the struct would be shown as raw bytes.
void PrintTo(const STransmitCase& c, std::ostream* os) { *os << "length " << c.length; }

class S3C2410BulkInTable : public S3C2410Endpoints,
                           public ::testing::WithParamInterface<STransmitCase> {};

TEST_P(S3C2410BulkInTable, SplitsIntoPacketsAndEndsWithAShortOne) {
  const STransmitCase& c = GetParam();
  const std::vector<uint8_t> data = Pattern(c.length, 7);
  auto chain = Chunk(data);
  uint32_t status = 0;
  m_bulkIn->StartTransmit(chain.get(), &status);
  ASSERT_EQ(status, 0u);
  std::vector<size_t> sizes;
  std::vector<uint8_t> received;
  // Starts as the opposite of what the first packet must carry: the check in the loop wants each
  // toggle to differ from the one before, so the first packet has to be DATA0.
  bool data1 = true;
  for (int guard = 0; guard < 20; ++guard) {
    // The first IN is answered before any service pass, so StartTransmit itself has loaded the
    // first packet; each Service() below loads the next one. For 100 bytes the host gets 64, the
    // pass loads 36, and the short packet ends the loop.
    sim::UsbInResult r = m_host->In(1);
    if (r.handshake == H::kNak) break;
    ASSERT_EQ(r.handshake, H::kAck);
    EXPECT_NE(r.data1, data1) << "data toggle";
    data1 = r.data1;
    sizes.push_back(r.data.size());
    received.insert(received.end(), r.data.begin(), r.data.end());
    Service();
    if (r.data.size() < 64) break;
  }
  EXPECT_EQ(sizes, c.packets);
  EXPECT_EQ(received, data);
  // However many packets were sent, the class hears of the transfer once, with the data length; an
  // empty last packet adds nothing to the count. The final NAK shows that no further packet was
  // queued behind it.
  auto events = m_class.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].what, SEvent::kTransmit);
  EXPECT_EQ(events[0].kind, kUsbEndpointBulkIn);
  EXPECT_EQ(events[0].result, kUsbResultCompleted);
  EXPECT_EQ(events[0].count, c.length);
  EXPECT_EQ(m_host->In(1).handshake, H::kNak);
}

INSTANTIATE_TEST_SUITE_P(Lengths, S3C2410BulkInTable,
                         ::testing::Values(STransmitCase{10, {10}}, STransmitCase{64, {64, 0}},
                                           STransmitCase{100, {64, 36}},
                                           STransmitCase{128, {64, 64, 0}}),
                         nvtest::ByPrintout{});

// A transfer that fits one packet is loaded whole by StartTransmit, so a pass before the host's IN
// has nothing to report. A longer one is reported earlier, by the pass that loads its last packet,
// while the host has yet to fetch it.
TEST_F(S3C2410Endpoints, BulkInSinglePacketIsReportedOnceTheHostTookIt) {
  auto chain = Chunk(Pattern(10));
  uint32_t status = 0;
  m_bulkIn->StartTransmit(chain.get(), &status);
  Service();
  EXPECT_EQ(m_class.Count(), 0u);
  ASSERT_EQ(m_host->In(1).handshake, H::kAck);
  Service();
  EXPECT_EQ(m_class.Count(), 1u);
}

// A transmission started while the previous last packet still waits for the
// host must not write into the full FIFO: it is loaded once the host took it.
TEST_F(S3C2410Endpoints, BulkInWaitsForTheHostToTakeThePreviousPacket) {
  auto first = Chunk(Pattern(100));
  uint32_t status = 0;
  m_bulkIn->StartTransmit(first.get(), &status);
  ASSERT_EQ(m_host->In(1).data.size(), 64u);
  Service();  // loads the last 36 bytes and reports the transfer
  ASSERT_EQ(m_class.Take().size(), 1u);
  auto second = Chunk(Pattern(5, 100));
  // The FIFO still holds the 36 bytes of the first transfer, although that transfer has been
  // reported. The start succeeds without loading anything: the host reads bytes 64 to 99 first,
  // and the next pass loads the 5 new ones.
  m_bulkIn->StartTransmit(second.get(), &status);
  ASSERT_EQ(status, 0u);
  EXPECT_EQ(m_host->In(1).data, Pattern(36, 64));
  Service();
  EXPECT_EQ(m_host->In(1).data, Pattern(5, 100));
  Service();
  EXPECT_EQ(m_class.Take().size(), 1u);
}

struct SAbortCase {
  const char* name;
  bool halted;
  bool running;
  // Whether the abort has something to do, that is, whether the endpoint is halted or running. If
  // so it leaves an empty packet for the host; if not the host sees NAK.
  bool acts;
};

class S3C2410BulkInAbort : public S3C2410Endpoints,
                           public ::testing::WithParamInterface<SAbortCase> {};

// USBTMC's INITIATE_ABORT_BULK_IN ends the running transfer with a short
// packet; an idle endpoint has nothing to abort.
TEST_P(S3C2410BulkInAbort, FlushesAndArmsAnEmptyPacket) {
  const SAbortCase& c = GetParam();
  auto chain = Chunk(Pattern(200));
  uint32_t status = 0;
  if (c.running) {
    m_bulkIn->StartTransmit(chain.get(), &status);
    ASSERT_EQ(m_host->In(1).data.size(), 64u);
    Service();
  }
  if (c.halted) m_bulkIn->Halt(&status);
  uint32_t count = 77;
  m_bulkIn->AbortTransfer(&count, &status);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(m_bulkIn->GetState(), 0u);
  EXPECT_EQ(m_class.Count(), 0u) << "an abort is not reported";
  if (!c.acts) {
    // An idle bulk-IN abort writes 0 over the 77, whereas the idle bulk-OUT abort leaves the
    // caller's count as it was. Callers cannot treat the two alike.
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(m_host->In(1).handshake, H::kNak);
    return;
  }
  // The host has fetched 64 bytes, and the pass has loaded 64 more that the abort then flushes.
  // Both packets count, so 128 means bytes handed to the FIFO, not bytes the host received.
  EXPECT_EQ(count, c.running ? 128u : 0u);
  // The stall hides the empty packet but does not discard it: once the halt is cleared, the host's
  // next IN gets it.
  if (c.halted) {
    EXPECT_EQ(m_host->In(1).handshake, H::kStall);
    m_bulkIn->ClearHalt(&status);
  }
  sim::UsbInResult r = m_host->In(1);
  EXPECT_EQ(r.handshake, H::kAck);
  EXPECT_TRUE(r.data.empty());
  EXPECT_TRUE(m_bulkIn->IsFifoEmpty());
}

INSTANTIATE_TEST_SUITE_P(States, S3C2410BulkInAbort,
                         ::testing::Values(SAbortCase{"Idle", false, false, false},
                                           SAbortCase{"Running", false, true, true},
                                           SAbortCase{"Halted", true, false, true},
                                           SAbortCase{"RunningHalted", true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Disabling, unlike AbortTransfer, tells the observer about the transfer it cuts off, with result
// kUsbResultAborted. The count again includes the packet loaded but not fetched: 64 + 64 = 128.
// Afterwards the endpoint stalls instead of answering NAK.
TEST_F(S3C2410Endpoints, BulkInDisableReportsTheRunningTransferAndStalls) {
  auto chain = Chunk(Pattern(200));
  uint32_t status = 0;
  m_bulkIn->StartTransmit(chain.get(), &status);
  ASSERT_EQ(m_host->In(1).data.size(), 64u);
  Service();
  m_bulkIn->Disable(&status);
  EXPECT_EQ(status, 0u);
  auto events = m_class.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].result, kUsbResultAborted);
  EXPECT_EQ(events[0].count, 128u);
  EXPECT_EQ(m_host->In(1).handshake, H::kStall);
}

// ------------------------------------------------------------------- stalls

struct SStallCase {
  const char* name;
  // Endpoint number on the bus; it selects both the object under test and the direction of the
  // token sent to it.
  uint32_t ep;
};

class S3C2410Stall : public S3C2410Endpoints, public ::testing::WithParamInterface<SStallCase> {
 protected:
  CS3C2410FifoEndpoint* Endpoint() {
    switch (GetParam().ep) {
      case 1:
        return m_bulkIn.get();
      case 2:
        return m_bulkOut.get();
      default:
        return m_interruptIn.get();
    }
  }
  // Sends one token in the endpoint's direction and returns the handshake. The OUT token carries 4
  // bytes, which the reception armed in LastsUntilClearedNotOneToken has to match to complete.
  H Token() {
    return GetParam().ep == 2 ? m_host->Out(2, Pattern(4))
                              : m_host->In(static_cast<uint8_t>(GetParam().ep)).handshake;
  }
};

// A halt set by the host lasts until the host clears it (USB 2.0 §9.4.5),
// however many tokens are stalled; clearing it resets the data toggle.
TEST_P(S3C2410Stall, LastsUntilClearedNotOneToken) {
  uint32_t status = 0;
  Endpoint()->SetStall(&status);
  for (int token = 0; token < 3; ++token) {
    EXPECT_EQ(Token(), H::kStall) << "token " << token;
    // A pass runs after each stalled token, because the stall must also outlast the firmware's own
    // handling of the handshake it has just sent.
    Service();
    EXPECT_TRUE(Endpoint()->IsStalled(&status));
  }
  Endpoint()->ClearStall(&status);
  EXPECT_EQ(status, 0u);
  EXPECT_FALSE(Endpoint()->IsStalled(&status));
  if (GetParam().ep == 2) {
    // The clear put the device's toggle back to DATA0. The simulated host keeps its own, so it
    // must be reset too, or its next packet could carry the wrong toggle.
    m_host->ResetToggle(2);
    auto chain = Room(4);
    m_bulkOut->StartReceive(chain.get(), &status);
    EXPECT_EQ(Token(), H::kAck);
    Service();
    EXPECT_EQ(m_class.Take().size(), 1u) << "the DATA0 packet after the clear is taken";
  } else {
    // Nothing is loaded, so NAK is the answer of a working IN endpoint without data; the toggle
    // can then be read from the controller state instead of from a packet.
    EXPECT_EQ(Token(), H::kNak);
    EXPECT_FALSE(View(GetParam().ep).in_data1);
  }
}

// The host may not clear a halt its class holds on the bulk endpoints; the
// interrupt endpoint's stall is cleared all the same.
TEST_P(S3C2410Stall, ClassHaltRefusesTheHostsClearOnBulkEndpoints) {
  uint32_t status = 0;
  Endpoint()->Halt(&status);
  ASSERT_TRUE(Endpoint()->IsHalted());
  Endpoint()->ClearStall(&status);
  if (GetParam().ep == 3) {
    EXPECT_EQ(status, 0u);
    EXPECT_FALSE(Endpoint()->IsStalled(&status));
    return;
  }
  EXPECT_EQ(status, kMxUsbEndpointHalted);
  // The refusal is still in status. It is reset so that the final check reflects the later calls
  // alone.
  status = 0;
  EXPECT_TRUE(Endpoint()->IsStalled(&status));
  EXPECT_EQ(Token(), H::kStall);
  // Order matters: while the class's halt stands, the host's clear is refused, so ClearHalt has to
  // come first.
  Endpoint()->ClearHalt(&status);
  Endpoint()->ClearStall(&status);
  EXPECT_EQ(status, 0u);
  EXPECT_FALSE(Endpoint()->IsStalled(&status));
}

INSTANTIATE_TEST_SUITE_P(Endpoints, S3C2410Stall,
                         ::testing::Values(SStallCase{"BulkIn", 1}, SStallCase{"BulkOut", 2},
                                           SStallCase{"InterruptIn", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// The high-speed values 512 and 9 are accepted without an error but have no effect: asking for the
// high-speed setting returns the full-speed 2 and 1. In the addresses, bit 7 marks the IN
// direction, so interrupt-IN endpoint 3 is 0x83 and bulk-OUT endpoint 2 is 0x02.
TEST_F(S3C2410Endpoints, InterruptInKeepsTheFullSpeedPacketSizeAndInterval) {
  uint32_t status = 0;
  m_interruptIn->SetMaxPacketSize(2, kUsbFullSpeed, &status);
  m_interruptIn->SetMaxPacketSize(512, kUsbHighSpeed, &status);
  m_interruptIn->SetInterval(1, kUsbFullSpeed, &status);
  m_interruptIn->SetInterval(9, kUsbHighSpeed, &status);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(m_interruptIn->GetMaxPacketSize(kUsbHighSpeed), 2);
  EXPECT_EQ(m_interruptIn->GetInterval(kUsbHighSpeed), 1);
  EXPECT_EQ(m_interruptIn->GetAddress(), 0x83);
  EXPECT_EQ(m_bulkIn->GetAddress(), 0x81);
  EXPECT_EQ(m_bulkOut->GetAddress(), 0x02);
  auto chain = Chunk({0x81, 0x02});
  m_interruptIn->StartTransmit(chain.get(), &status);
  EXPECT_EQ(m_host->In(3).data, (std::vector<uint8_t>{0x81, 0x02}));
  Service();
  EXPECT_EQ(m_class.Take().size(), 1u);
}

// ---------------------------------------------------------------- endpoint 0

struct SControlReadCase {
  // Bytes the device has to offer, against wLength, the bytes the host asks for. With 16 of 16 no
  // empty packet follows, as the host knows it has everything; with 16 of 64 an empty one must end
  // the stage; with 18 of 9 the reply is cut to 8 + 1.
  uint32_t length;
  uint16_t wLength;
  std::vector<size_t> packets;
};

void PrintTo(const SControlReadCase& c, std::ostream* os) {
  *os << "length " << c.length << " wLength " << c.wLength;
}

class S3C2410ControlRead : public S3C2410Endpoints,
                           public ::testing::WithParamInterface<SControlReadCase> {
 protected:
  // The reply is started from inside the SETUP callback, as a device would do it. The chain is a
  // member because the transmission goes on long after the callback returns.
  void SetUp() override {
    S3C2410Endpoints::SetUp();
    m_data = Pattern(GetParam().length, 40);
    m_chain = Chunk(m_data);
    m_ep0.onSetup = [this](const SUsbSetupPacket&, uint32_t* status) {
      m_control->StartTransmit(m_chain.get(), status);
    };
  }
  std::vector<uint8_t> m_data;
  std::unique_ptr<CMessageChunk> m_chain;
};

// The data stage never exceeds wLength and ends a shorter reply with a short
// or empty packet; the read is reported after the status stage.
TEST_P(S3C2410ControlRead, PacketsOfEightThenTheStatusStage) {
  const SControlReadCase& c = GetParam();
  ASSERT_EQ(m_host->Setup(Request(0x80, 6, 0x0100, 0, c.wLength)), H::kAck);
  Service();
  std::vector<size_t> sizes;
  uint32_t total = 0;
  for (int guard = 0; guard < 40; ++guard) {
    sim::UsbInResult r = m_host->In(0);
    ASSERT_EQ(r.handshake, H::kAck);
    sizes.push_back(r.data.size());
    total += static_cast<uint32_t>(r.data.size());
    Service();
    // The host stops at a short packet or once it has wLength bytes. Without the second condition
    // the 16 of 16 case would ask for a third packet that is not due.
    if (r.data.size() < 8 || total >= c.wLength) break;
  }
  EXPECT_EQ(sizes, c.packets);
  ASSERT_EQ(m_ep0.Take().size(), 1u) << "only the SETUP before the status stage";
  // The status stage of a control read is an empty OUT packet from the host. Take() above has
  // removed the SETUP event, so the one event left is the finished transmission.
  ASSERT_EQ(m_host->Out(0, {}), H::kAck);
  Service();
  auto events = m_ep0.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].what, SEvent::kTransmit);
  EXPECT_EQ(events[0].result, kUsbResultCompleted);
  EXPECT_EQ(events[0].count, std::min<uint32_t>(c.length, c.wLength));
}

INSTANTIATE_TEST_SUITE_P(Lengths, S3C2410ControlRead,
                         ::testing::Values(SControlReadCase{18, 64, {8, 8, 2}},
                                           SControlReadCase{16, 16, {8, 8}},
                                           SControlReadCase{16, 64, {8, 8, 0}},
                                           SControlReadCase{18, 9, {8, 1}}),
                         nvtest::ByPrintout{});

// A SETUP packet in the middle of a control read ends it: whoever started
// the read is told (result 4) and the new request is read in the same pass.
TEST_F(S3C2410Endpoints, NewSetupCutsAControlReadShortAndIsRead) {
  auto chain = Chunk(Pattern(18));
  m_ep0.onSetup = [&](const SUsbSetupPacket& setup, uint32_t* status) {
    // The second request is left unanswered on purpose, so that the events below are just the cut
    // read and the new SETUP, in that order.
    if (setup.bRequest == 6) m_control->StartTransmit(chain.get(), status);
  };
  ASSERT_EQ(m_host->Setup(Request(0x80, 6, 0x0100, 0, 64)), H::kAck);
  Service();
  ASSERT_EQ(m_host->In(0).data.size(), 8u);
  Service();
  m_ep0.Take();
  ASSERT_EQ(m_host->Setup(Request(0x80, 0, 0, 0, 2)), H::kAck);
  Service();
  auto events = m_ep0.Take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].what, SEvent::kTransmit);
  EXPECT_EQ(events[0].result, kUsbResultNewSetup);
  // 8 bytes were fetched and 8 more loaded by the pass that followed; the remaining 2 were never
  // loaded.
  EXPECT_EQ(events[0].count, 16u);
  EXPECT_EQ(events[1].what, SEvent::kSetup);
  EXPECT_EQ(events[1].setup.bRequest, 0);
  EXPECT_EQ(events[1].setup.wLength, 2);
}

TEST_F(S3C2410Endpoints, RequestWithoutDataEndsWithTheStatusStage) {
  m_ep0.onSetup = [&](const SUsbSetupPacket&, uint32_t* status) {
    m_control->CompleteStatusStage(status);
  };
  ASSERT_EQ(m_host->Setup(Request(0x00, 9, 1, 0, 0)), H::kAck);
  Service();
  sim::UsbInResult r = m_host->In(0);
  EXPECT_EQ(r.handshake, H::kAck);
  EXPECT_TRUE(r.data.empty());
  // The status stage carries DATA1 whatever came before it, as USB requires.
  EXPECT_TRUE(r.data1);
}

// A refused request stalls its status stage; the next SETUP is served.
TEST_F(S3C2410Endpoints, ProtocolStallEndsWithTheNextSetup) {
  bool refuse = true;
  m_ep0.onSetup = [&](const SUsbSetupPacket&, uint32_t* status) {
    if (refuse) {
      m_control->Halt(status);
    } else {
      m_control->CompleteStatusStage(status);
    }
  };
  ASSERT_EQ(m_host->Setup(Request(0x00, 12, 0, 0, 0)), H::kAck);
  Service();
  EXPECT_EQ(m_host->In(0).handshake, H::kStall);
  // The stall must survive a service pass and a second token; nothing but a new SETUP ends it. The
  // test itself makes no call to clear the halt before the next request.
  Service();
  EXPECT_EQ(m_host->In(0).handshake, H::kStall);
  refuse = false;
  ASSERT_EQ(m_host->Setup(Request(0x00, 9, 1, 0, 0)), H::kAck);
  Service();
  EXPECT_EQ(m_host->In(0).handshake, H::kAck);
}

// Unlike a bulk reception, this one ends before its chunk is full: the room is 16 bytes, but
// wLength is 10, so 8 + 2 bytes complete it. The test does not call CompleteStatusStage, and the
// status stage is answered all the same.
TEST_F(S3C2410Endpoints, ControlWriteDataStageIsReportedWhenWLengthArrived) {
  auto chain = Room(16);
  m_ep0.onSetup = [&](const SUsbSetupPacket&, uint32_t* status) {
    m_control->StartReceive(chain.get(), status);
  };
  ASSERT_EQ(m_host->Setup(Request(0x21, 1, 0, 0, 10)), H::kAck);
  Service();
  ASSERT_EQ(m_host->Out(0, Pattern(8)), H::kAck);
  Service();
  ASSERT_EQ(m_host->Out(0, Pattern(2, 8)), H::kAck);
  Service();
  auto events = m_ep0.Take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].what, SEvent::kReceive);
  EXPECT_EQ(events[1].count, 10u);
  EXPECT_EQ(Bytes(*chain, 10), Pattern(10));
  sim::UsbInResult r = m_host->In(0);
  EXPECT_EQ(r.handshake, H::kAck) << "status stage";
  EXPECT_TRUE(r.data.empty());
}

// ---------------------------------------------------------------- registers

TEST_F(S3C2410Endpoints, ResetIsReportedAfterSignallingAndRestoresTheEnables) {
  const uint32_t shadow = m_registers->GetShadow();
  board().usb().begin_reset();
  // Starts true, so the check at the end passes only if the checker really ran and saw the
  // signalling over.
  std::atomic<bool> signallingAtReturn{true};
  // CheckReset blocks until the signalling ends, so it needs a thread of its own; called here it
  // would keep end_reset() from being reached.
  std::thread checker([&] {
    EXPECT_TRUE(m_registers->CheckReset());
    signallingAtReturn.store((simtest::rd(s3c2410usb::kPwr) & s3c2410usb::kPwrUsbReset) != 0);
  });
  // Once the checker has taken the reset's interrupt it waits for the end of
  // the signalling, which only this thread brings.
  const uint64_t limit = plat::wall_us() + 10000000;
  while ((simtest::rd(s3c2410usb::kUsbInt) & s3c2410usb::kResetInt) != 0 &&
         plat::wall_us() < limit) {
    std::this_thread::yield();
  }
  // This must not be an ASSERT: returning here would destroy a std::thread that has not been
  // joined, which terminates the whole test program.
  EXPECT_EQ(simtest::rd(s3c2410usb::kUsbInt) & s3c2410usb::kResetInt, 0u) << "reset not taken";
  board().usb().end_reset();
  checker.join();
  EXPECT_FALSE(signallingAtReturn.load()) << "reported before the signalling ended";
  // The endpoint interrupt enables are back to the shadow value read before the reset. The second
  // CheckReset then returns false, so one reset is reported once.
  EXPECT_EQ(simtest::rd(s3c2410usb::kEpIntEn) & 0x1F, shadow);
  EXPECT_FALSE(m_registers->CheckReset());
}

TEST_F(S3C2410Endpoints, ResumeAloneIsClearedAndNotReported) {
  board().usb().suspend();
  EXPECT_TRUE(m_registers->CheckSuspend());
  board().usb().resume();
  // The resume bit has to be cleared even though there is nothing to report; otherwise it would
  // stay pending in the interrupt register.
  EXPECT_FALSE(m_registers->CheckSuspend());
  EXPECT_EQ(simtest::rd(s3c2410usb::kUsbInt) & s3c2410usb::kResumeInt, 0u);
}

TEST_F(S3C2410Endpoints, ConfigureEndpointZeroSetsPacketSizeEight) {
  m_registers->ConfigureEndpoint(0, 8, kS3C2410ModeControl);
  // The register counts in units of 8 bytes: 8 bytes give 1, and the 64-byte packets of endpoint 1
  // give 8. The checks on endpoints 1 and 2 show that configuring endpoint 0 leaves their size and
  // direction from SetUp alone.
  EXPECT_EQ(View(0).maxp, 1u);
  EXPECT_EQ(m_registers->GetMode(0), kS3C2410ModeControl);
  EXPECT_EQ(View(1).maxp, 8u);
  EXPECT_NE(View(1).in_csr2 & U::kInModeIn, 0u);
  EXPECT_EQ(View(2).in_csr2 & U::kInModeIn, 0u);
}

}  // namespace
