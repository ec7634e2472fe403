// tests/sim/UsbDeviceController_test.cpp - the USB device controller on the
// board, driven through its registers (the firmware's side, plat::reg_*)
// and through its bus side (tokens, bus events): reset values, the pull-up,
// every row of the bit-semantics table (interrupt bits and enables, the
// latched function address, INDEX banking, the EP0, IN and OUT CSRs), data
// toggles, the handshake chosen for each token, what a bus reset keeps, and
// the faults a driver must never cause.

#include "sim/UsbDeviceController.h"

#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>
#include <vector>

#include "BoardFixture.h"
#include "BoardRegisters.h"
#include "sim/BoardMap.h"
#include "usb/UsbHostModel.h"

namespace {

using namespace simtest;
using H = sim::UsbHandshake;
using U = sim::UsbDeviceController;

constexpr uint32_t kUsb = sim::map::kUsbDeviceBase;
// The controller's bit in the interrupt controller's SRCPND, used by requesting().
constexpr uint32_t kUsbSource = 1u << sim::map::kIntUsbDevice;

uint32_t ureg(uint32_t offset) { return rd(kUsb + offset); }
void uwr(uint32_t offset, uint32_t value) { wr(kUsb + offset, value); }

// A banked register of one endpoint (INDEX written first, as drivers do).
uint32_t banked(uint32_t ep, uint32_t offset) {
  // INDEX keeps this value after the call, so a plain ureg() or uwr() on a banked register that
  // follows goes to the same endpoint. The tests lean on this; a call for another endpoint in
  // between redirects them.
  uwr(U::kIndex, ep);
  return ureg(offset);
}
void set_banked(uint32_t ep, uint32_t offset, uint32_t value) {
  uwr(U::kIndex, ep);
  uwr(offset, value);
}

// The eight bytes of a SETUP packet in bus order, with 16-bit fields low byte first: kGetDevice is
// 80 06 00 01 00 00 40 00.
std::array<uint8_t, 8> request(uint8_t type, uint8_t req, uint16_t value, uint16_t index,
                               uint16_t length) {
  return usbhost::SetupPacket{type, req, value, index, length}.bytes();
}

// GET_DESCRIPTOR for the device descriptor, up to 64 bytes: a control read, so its data stage
// consists of IN packets.
const auto kGetDevice = request(0x80, 6, 0x0100, 0, 64);
// SET_ADDRESS to 5. It has no data stage, so the status stage, an IN, follows the SETUP directly.
const auto kSetAddress5 = request(0x00, 5, 5, 0, 0);
// A vendor request to the device with a three-byte data stage: a control write, whose data arrives
// in OUT packets and whose status is an IN.
const auto kVendorWrite3 = request(0x40, 1, 0, 0, 3);

class UsbController : public BoardTest {
 protected:
  // Attaches the device for every test here. With the pull-up off, each token would get
  // kNoResponse whatever the endpoints hold.
  void SetUp() override {
    BoardTest::SetUp();
    set_pullup(true);
  }
  sim::UsbDeviceController& usb() { return board().usb(); }

  // Changes the one pull-up bit and writes the rest of port E back as read.
  void set_pullup(bool on) {
    const uint32_t dat = rd(kGpedat);
    wr(kGpedat, on ? dat | kUsbPullup : dat & ~kUsbPullup);
  }
  // Endpoint n as the firmware configures it: 64-byte packets, IN or OUT.
  void configure(uint32_t ep, bool in) {
    // MAXP counts in units of eight bytes, so 8 means 64-byte packets. EP0 is left at its reset
    // value of 1, which gives it 8-byte packets.
    set_banked(ep, U::kMaxp, 8);
    // Bit 5 of IN_CSR2 selects the direction, for OUT endpoints too: these need it cleared here,
    // because an endpoint starts out as IN.
    set_banked(ep, U::kInCsr2, in ? 0x20 : 0x00);
  }
  // Fills the FIFO only. The packet is not sent until the caller sets IN_PKT_RDY, and writing to
  // the FIFO after that is a fault. Each FIFO has its own address, so INDEX does not matter here.
  void load(uint32_t ep, const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes) uwr(U::fifo_offset(ep), b);
  }
  // Reads until the banked count reaches zero and no further, since reading an empty FIFO is a
  // fault. OUT_PKT_RDY stays set: the caller still has to release the packet before the endpoint
  // takes another.
  std::vector<uint8_t> drain(uint32_t ep) {
    std::vector<uint8_t> bytes;
    uwr(U::kIndex, ep);
    while (ureg(U::kOutFifoCnt1) != 0)
      bytes.push_back(static_cast<uint8_t>(ureg(U::fifo_offset(ep))));
    return bytes;
  }
  // True while the controller requests its interrupt (SRCPND re-latches a
  // level that still holds after it is cleared).
  bool requesting() {
    // Writing a one clears the latched bit, so the read that follows shows the present level and
    // not a request left over from earlier.
    wr(kSrcpnd, kUsbSource);
    return (rd(kSrcpnd) & kUsbSource) != 0;
  }
  // SETUP to address 0 with its OUT_PKT_RDY serviced (the request read).
  void serviced_setup(const std::array<uint8_t, 8>& r, uint32_t csr_write) {
    // A failed ASSERT returns from this helper only; the calling test runs on.
    ASSERT_EQ(H::kAck, usb().setup(0, r));
    for (int i = 0; i < 8; ++i) (void)ureg(U::fifo_offset(0));
    // The callers pass 0x40 to service OUT_PKT_RDY, which opens the data stage, or 0x48 to set
    // DATA_END as well, which declares the request done and lets the status stage complete.
    set_banked(0, U::kEp0Csr, csr_write);
  }
};

// ---------------------------------------------------------- reset values --

struct UsbResetCase {
  const char* name;
  uint32_t offset;
  uint32_t value;
};
void PrintTo(const UsbResetCase& c, std::ostream* os) { *os << c.name; }

class UsbResetValues : public UsbController, public ::testing::WithParamInterface<UsbResetCase> {};

// The values are read after SetUp has attached the device but before any bus reset, so USB_INT is
// still 0. INDEX is 0 too, so MAXP, EP0_CSR and the counts are those of EP0.
TEST_P(UsbResetValues, ReadAsTheManualGives) {
  EXPECT_EQ(GetParam().value, ureg(GetParam().offset));
}

INSTANTIATE_TEST_SUITE_P(Registers, UsbResetValues,
                         ::testing::Values(UsbResetCase{"FUNC_ADDR", U::kFuncAddr, 0x00},
                                           UsbResetCase{"PWR", U::kPwr, 0x00},
                                           UsbResetCase{"EP_INT", U::kEpInt, 0x00},
                                           UsbResetCase{"USB_INT", U::kUsbInt, 0x00},
                                           UsbResetCase{"EP_INT_EN", U::kEpIntEn, 0x1F},
                                           UsbResetCase{"USB_INT_EN", U::kUsbIntEn, 0x04},
                                           UsbResetCase{"INDEX", U::kIndex, 0x00},
                                           UsbResetCase{"MAXP", U::kMaxp, 0x01},
                                           UsbResetCase{"EP0_CSR", U::kEp0Csr, 0x00},
                                           UsbResetCase{"OUT_FIFO_CNT1", U::kOutFifoCnt1, 0x00},
                                           UsbResetCase{"OUT_FIFO_CNT2", U::kOutFifoCnt2, 0x00}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- pull-up --

TEST_F(UsbController, PullupOnGpe9AttachesAndDetachesTheDevice) {
  EXPECT_TRUE(usb().attached());
  EXPECT_EQ(H::kAck, usb().setup(0, kGetDevice));
  set_pullup(false);
  // A detached device is silent. That differs from NAK, which would tell the host that a device is
  // there but not ready.
  EXPECT_FALSE(usb().attached());
  EXPECT_EQ(H::kNoResponse, usb().setup(0, kGetDevice));
  EXPECT_EQ(H::kNoResponse, usb().in(0, 0).handshake);
}

TEST_F(UsbController, BootsDetached) {
  // SetUp has already raised the pull-up, so the test first takes it down again.
  set_pullup(false);
  board().poke(kGpedat, 0);
  EXPECT_FALSE(board().pin_level(sim::map::kPortE, sim::map::kLineUsbPullup));
  EXPECT_FALSE(usb().attached());
}

// ------------------------------------------------- interrupts and enables --

TEST_F(UsbController, EndpointBitIsSetWithItsEnableOffAndRequestsWhenEnabled) {
  uwr(U::kEpIntEn, 0x00);
  uwr(U::kUsbIntEn, 0x00);
  ASSERT_EQ(H::kAck, usb().setup(0, kGetDevice));
  EXPECT_EQ(0x01u, ureg(U::kEpInt));
  EXPECT_FALSE(requesting());
  // The event came while the enable was off, yet its bit was kept: switching the enable on is
  // enough to raise the request, with no new token.
  uwr(U::kEpIntEn, 0x01);
  EXPECT_TRUE(requesting());
  uwr(U::kEpInt, 0x01);
  EXPECT_FALSE(requesting());
}

TEST_F(UsbController, InterruptRegistersClearOnlyTheBitsWrittenAsOne) {
  configure(2, false);
  ASSERT_EQ(H::kAck, usb().setup(0, kGetDevice));
  ASSERT_EQ(H::kAck, usb().out(0, 2, false, std::vector<uint8_t>{1}));
  usb().suspend();
  usb().resume();
  // Bit n belongs to endpoint n: 0x05 is EP0 from the SETUP and EP2 from the OUT packet.
  EXPECT_EQ(0x05u, ureg(U::kEpInt));
  EXPECT_EQ(U::kSuspendInt | U::kResumeInt, ureg(U::kUsbInt));
  // Writing zero clears nothing, so a driver can acknowledge one bit without touching others that
  // were set in the meantime.
  uwr(U::kEpInt, 0x00);
  uwr(U::kUsbInt, 0x00);
  EXPECT_EQ(0x05u, ureg(U::kEpInt));
  uwr(U::kEpInt, 0x04);
  uwr(U::kUsbInt, U::kSuspendInt);
  EXPECT_EQ(0x01u, ureg(U::kEpInt));
  EXPECT_EQ(U::kResumeInt, ureg(U::kUsbInt));
  uwr(U::kEpInt, 0x1F);
  uwr(U::kUsbInt, 0x07);
  EXPECT_EQ(0u, ureg(U::kEpInt));
  EXPECT_EQ(0u, ureg(U::kUsbInt));
}

TEST_F(UsbController, ResumeRequestsWithoutAnEnableAndSuspendNeedsOne) {
  uwr(U::kEpIntEn, 0x00);
  uwr(U::kUsbIntEn, 0x00);
  usb().suspend();
  EXPECT_EQ(U::kPwrSuspendMode, ureg(U::kPwr) & U::kPwrSuspendMode);
  EXPECT_FALSE(requesting());
  // Bit 0 enables the suspend interrupt, and the one already pending now gets through.
  uwr(U::kUsbIntEn, 0x01);
  EXPECT_TRUE(requesting());
  // Suspend is acknowledged and its enable taken away before the resume, which leaves RESUME_INT
  // as the only possible cause of the last request.
  uwr(U::kUsbInt, U::kSuspendInt);
  uwr(U::kUsbIntEn, 0x00);
  usb().resume();
  EXPECT_EQ(0u, ureg(U::kPwr) & U::kPwrSuspendMode);
  EXPECT_TRUE(requesting());
}

TEST_F(UsbController, ATokenWhileSuspendedResumesTheBus) {
  usb().suspend();
  // Clears SUSPEND_INT so that the final check sees nothing but what the token itself caused.
  uwr(U::kUsbInt, 0x07);
  ASSERT_EQ(H::kNak, usb().in(0, 0).handshake);
  EXPECT_EQ(U::kResumeInt, ureg(U::kUsbInt));
}

// ----------------------------------------------------- function address --

TEST_F(UsbController, AddressWrittenDuringSetAddressTakesEffectAfterTheStatusStage) {
  // Only 0x40 here: OUT_PKT_RDY is serviced but DATA_END is not set, so the transfer is still open
  // when the address is written.
  serviced_setup(kSetAddress5, 0x40);
  // Bit 7 is ADDR_UPDATE and the low seven bits are the address. The bit reads back as one for as
  // long as the new address is waiting.
  uwr(U::kFuncAddr, 0x80 | 5);
  EXPECT_EQ(0x80u, ureg(U::kFuncAddr));          // update waiting, address still 0
  EXPECT_EQ(H::kNak, usb().in(0, 0).handshake);  // DATA_END not set yet
  set_banked(0, U::kEp0Csr, 0x08);               // DATA_END: request done
  // The status stage of a request without IN data is an empty DATA1 packet. It still has to go out
  // under address 0, since the host uses address 5 only after this ACK.
  const sim::UsbInResult status = usb().in(0, 0);
  EXPECT_EQ(H::kAck, status.handshake);
  EXPECT_TRUE(status.data1);
  EXPECT_TRUE(status.data.empty());
  EXPECT_EQ(5u, ureg(U::kFuncAddr));
  EXPECT_EQ(5u, usb().function_address());
  // The old address is dead from here on, and a bus reset is what brings it back.
  EXPECT_EQ(H::kNoResponse, usb().setup(0, kGetDevice));
  EXPECT_EQ(H::kAck, usb().setup(5, kGetDevice));
  usb().bus_reset();
  EXPECT_EQ(0u, ureg(U::kFuncAddr));
  EXPECT_EQ(H::kAck, usb().setup(0, kGetDevice));
}

TEST_F(UsbController, AddressWrittenOutsideAControlTransferTakesEffectAtOnce) {
  uwr(U::kFuncAddr, 0x80 | 0x23);
  // ADDR_UPDATE already reads 0, which shows that nothing is waiting.
  EXPECT_EQ(0x23u, ureg(U::kFuncAddr));
  uwr(U::kFuncAddr, 0x11);  // without ADDR_UPDATE: ignored
  EXPECT_EQ(0x23u, ureg(U::kFuncAddr));
}

TEST_F(UsbController, ANewSetupDropsAnAddressUpdateWhoseStatusStageNeverCame) {
  // With 0x48 the status stage could complete, but the host never sends its IN. The address must
  // not be taken over by a later transfer that has nothing to do with it.
  serviced_setup(kSetAddress5, 0x48);
  uwr(U::kFuncAddr, 0x80 | 5);
  ASSERT_EQ(H::kAck, usb().setup(0, kGetDevice));
  EXPECT_EQ(0u, ureg(U::kFuncAddr));
}

// ------------------------------------------------------------- banking --

TEST_F(UsbController, MaxpAndCsrsAreBankedByIndex) {
  // Each endpoint gets its own number as MAXP, so a write that landed in another bank would show
  // up in the reads below. EP0 is not written and must still hold 1.
  for (uint32_t ep = 1; ep < 5; ++ep) set_banked(ep, U::kMaxp, ep);
  set_banked(1, U::kInCsr2, 0x20);
  set_banked(2, U::kInCsr2, 0x00);
  set_banked(2, U::kOutCsr2, 0x20);
  // EP0_CSR and IN_CSR1 share one offset: with INDEX 3 this write reaches EP3's IN_CSR1, which is
  // why an IN_CSR1 bit is used with the EP0_CSR name.
  set_banked(3, U::kEp0Csr, U::kInSendStall);
  EXPECT_EQ(1u, banked(0, U::kMaxp));
  for (uint32_t ep = 1; ep < 5; ++ep) EXPECT_EQ(ep, banked(ep, U::kMaxp)) << ep;
  EXPECT_EQ(0x20u, banked(1, U::kInCsr2));
  EXPECT_EQ(0x00u, banked(2, U::kInCsr2));
  EXPECT_EQ(0x20u, banked(2, U::kOutCsr2));
  EXPECT_EQ(0x00u, banked(1, U::kOutCsr2));
  EXPECT_EQ(U::kInSendStall, banked(3, U::kEp0Csr));
  EXPECT_EQ(0u, banked(1, U::kEp0Csr));
  uwr(U::kIndex, 3);
  EXPECT_EQ(U::kInSendStall, board().peek(kUsb + U::kEp0Csr));  // the back door follows INDEX
}

TEST_F(UsbController, OutFifoCountIsBankedAndCountsDownAsTheFifoIsRead) {
  configure(2, false);
  ASSERT_EQ(H::kAck, usb().setup(0, kGetDevice));
  ASSERT_EQ(H::kAck, usb().out(0, 2, false, std::vector<uint8_t>{0xA, 0xB, 0xC}));
  // Both FIFOs hold a packet at once: eight request bytes in EP0 and three data bytes in EP2.
  EXPECT_EQ(8u, banked(0, U::kOutFifoCnt1));
  EXPECT_EQ(3u, banked(2, U::kOutFifoCnt1));
  EXPECT_EQ(0xAu, ureg(U::fifo_offset(2)));
  // INDEX is still 2 here, so this is EP2's count, one down from 3.
  EXPECT_EQ(2u, ureg(U::kOutFifoCnt1));
  EXPECT_EQ(0x80u, ureg(U::fifo_offset(0)));  // EP0's FIFO is not banked
  // EP0's count fell from 8 to 7 although INDEX was 2 during the FIFO read, and EP2's count did
  // not move.
  EXPECT_EQ(7u, banked(0, U::kOutFifoCnt1));
  EXPECT_EQ(2u, banked(2, U::kOutFifoCnt1));
}

// --------------------------------------------------------------- EP0_CSR --

TEST_F(UsbController, Ep0OutPktRdyIsReadOnlyAndClearedByTheServicedStrobe) {
  ASSERT_EQ(H::kAck, usb().setup(0, kGetDevice));
  EXPECT_EQ(U::kEp0OutPktRdy, banked(0, U::kEp0Csr));
  // A zero written to OUT_PKT_RDY must not release the request, unlike OUT_CSR1, where writing
  // zero is the way to do it.
  uwr(U::kEp0Csr, 0x00);
  EXPECT_EQ(U::kEp0OutPktRdy, ureg(U::kEp0Csr));
  EXPECT_EQ(8u, ureg(U::kOutFifoCnt1));
  uwr(U::kEp0Csr, U::kEp0ServicedOutPktRdy);
  EXPECT_EQ(0u, ureg(U::kEp0Csr));
  EXPECT_EQ(0u, ureg(U::kOutFifoCnt1));  // unread bytes dropped
}

TEST_F(UsbController, ControlReadOf18BytesEndsWithDataEndAndTheStatusOut) {
  serviced_setup(kGetDevice, 0x40);
  std::vector<uint8_t> got;
  // 18 bytes in 8-byte packets make 8 + 8 + 2. The short last packet ends the data although the
  // host allowed 64 bytes.
  const std::vector<std::vector<uint8_t>> packets = {
      {1, 2, 3, 4, 5, 6, 7, 8}, {9, 10, 11, 12, 13, 14, 15, 16}, {17, 18}};
  // A data stage starts with DATA1, since the SETUP packet counts as DATA0. The three packets go
  // out as DATA1, DATA0, DATA1.
  bool data1 = true;
  for (size_t i = 0; i < packets.size(); ++i) {
    load(0, packets[i]);
    const bool last = i + 1 == packets.size();
    // 0x02 is IN_PKT_RDY; the last packet adds DATA_END, 0x08. Setting it sooner would declare the
    // request finished while data is still to come.
    set_banked(0, U::kEp0Csr, last ? 0x0A : 0x02);
    // Cleared before the token, so the check after it proves that this packet's ACK set the bit
    // again.
    uwr(U::kEpInt, 0x01);
    const sim::UsbInResult r = usb().in(0, 0);
    ASSERT_EQ(H::kAck, r.handshake);
    EXPECT_EQ(data1, r.data1);
    EXPECT_EQ(packets[i], r.data);
    EXPECT_EQ(last ? U::kEp0DataEnd : 0u, banked(0, U::kEp0Csr));  // IN_PKT_RDY cleared on ACK
    EXPECT_EQ(0x01u, ureg(U::kEpInt));
    data1 = !data1;
  }
  uwr(U::kEpInt, 0x01);
  // The status stage of a control read is an empty OUT packet, and its PID is DATA1 whatever the
  // data stage ended with.
  EXPECT_EQ(H::kAck, usb().out(0, 0, true, {}));
  EXPECT_EQ(0u, banked(0, U::kEp0Csr));  // DATA_END dropped: the status stage completed
  EXPECT_EQ(0x01u, ureg(U::kEpInt));
  EXPECT_EQ(H::kStall, usb().out(0, 0, true, {}));  // no control transfer any more
  EXPECT_EQ(U::kEp0SentStall, banked(0, U::kEp0Csr));
}

TEST_F(UsbController, Ep0InPktRdyIsSetByOneAndSurvivesALostAck) {
  serviced_setup(kGetDevice, 0x40);
  load(0, {1, 2});
  set_banked(0, U::kEp0Csr, 0x02);
  uwr(U::kEp0Csr, 0x00);  // 0 does not clear it
  EXPECT_EQ(U::kEp0InPktRdy, ureg(U::kEp0Csr));
  // The third argument set to false means the host's ACK never arrives. The controller cannot tell
  // whether the host got the data, so it keeps the packet armed and the toggle unchanged.
  const sim::UsbInResult lost = usb().in(0, 0, false);
  ASSERT_EQ(H::kAck, lost.handshake);
  EXPECT_EQ(U::kEp0InPktRdy, banked(0, U::kEp0Csr));
  // The retry carries the same PID and the same bytes, which lets the host recognise a repeat. Its
  // ACK disarms the packet, so the next IN finds nothing and gets NAK.
  const sim::UsbInResult again = usb().in(0, 0);
  EXPECT_EQ(lost.data1, again.data1);
  EXPECT_EQ(lost.data, again.data);
  EXPECT_EQ(0u, banked(0, U::kEp0Csr));
  EXPECT_EQ(H::kNak, usb().in(0, 0).handshake);
}

TEST_F(UsbController, Ep0SentStallIsClearedByWritingZeroAndKeptByWritingOne) {
  serviced_setup(kGetDevice, 0x40);
  set_banked(0, U::kEp0Csr, U::kEp0SendStall);
  ASSERT_EQ(H::kStall, usb().in(0, 0).handshake);
  EXPECT_EQ(U::kEp0SendStall | U::kEp0SentStall, banked(0, U::kEp0Csr));
  // This is what a read-modify-write does: SENT_STALL is written back as one and must stay, or a
  // driver could lose a report it has not looked at.
  uwr(U::kEp0Csr, U::kEp0SendStall | U::kEp0SentStall);
  EXPECT_EQ(U::kEp0SendStall | U::kEp0SentStall, ureg(U::kEp0Csr));
  uwr(U::kEp0Csr, U::kEp0SendStall);
  EXPECT_EQ(U::kEp0SendStall, ureg(U::kEp0Csr));
}

TEST_F(UsbController, Ep0SendStallLastsUntilTheNextSetup) {
  serviced_setup(kGetDevice, 0x40);
  set_banked(0, U::kEp0Csr, U::kEp0SendStall);
  // The value read contains SEND_STALL and is written back with the serviced strobe and DATA_END
  // added. Neither of these may end the stall.
  uwr(U::kEp0Csr, ureg(U::kEp0Csr) | 0x48);  // as a driver stalls a request
  EXPECT_EQ(H::kStall, usb().in(0, 0).handshake);
  EXPECT_EQ(H::kStall, usb().out(0, 0, true, {}));
  EXPECT_EQ(H::kStall, usb().in(0, 0).handshake);
  ASSERT_EQ(H::kAck, usb().setup(0, kGetDevice));
  EXPECT_EQ(0u, banked(0, U::kEp0Csr) & U::kEp0SendStall);
  EXPECT_EQ(H::kNak, usb().in(0, 0).handshake);  // the new request is answered, not stalled
}

TEST_F(UsbController, SetupEndIsSetWhenASetupCutsADataStageAndClearedByItsStrobe) {
  serviced_setup(kGetDevice, 0x40);
  load(0, {1, 2, 3, 4, 5, 6, 7, 8});
  // The packet is armed without DATA_END, so the firmware still considers the data stage open when
  // the next SETUP arrives.
  set_banked(0, U::kEp0Csr, 0x02);
  ASSERT_EQ(H::kAck, usb().setup(0, kGetDevice));
  const uint32_t csr = banked(0, U::kEp0Csr);
  EXPECT_EQ(U::kEp0SetupEnd | U::kEp0OutPktRdy, csr);  // the loaded packet is gone
  // The read value is written back along with the strobe. Only SETUP_END goes: OUT_PKT_RDY stays
  // set, so the new request is still there to be read.
  uwr(U::kEp0Csr, (csr & 0x7F) | U::kEp0ServicedSetupEnd);
  EXPECT_EQ(U::kEp0OutPktRdy, ureg(U::kEp0Csr));
}

TEST_F(UsbController, NoSetupEndWhenTheSetupComesAfterDataEnd) {
  serviced_setup(kGetDevice, 0x40);
  load(0, {1, 2});
  // 0x0A arms the packet with DATA_END. The firmware has nothing more to send, so a SETUP now cuts
  // nothing off, even though the packet itself was never fetched.
  set_banked(0, U::kEp0Csr, 0x0A);
  ASSERT_EQ(H::kAck, usb().setup(0, kGetDevice));
  EXPECT_EQ(U::kEp0OutPktRdy, banked(0, U::kEp0Csr));
}

TEST_F(UsbController, StatusOutBeforeDataEndEndsTheTransferWithSetupEnd) {
  serviced_setup(kGetDevice, 0x40);
  load(0, {1, 2, 3, 4, 5, 6, 7, 8});
  set_banked(0, U::kEp0Csr, 0x02);
  ASSERT_EQ(H::kAck, usb().in(0, 0).handshake);
  // The host asked for 64 bytes but moves to the status stage after the first eight. It gets its
  // ACK, and SETUP_END tells the firmware to stop loading packets.
  EXPECT_EQ(H::kAck, usb().out(0, 0, true, {}));
  EXPECT_EQ(U::kEp0SetupEnd, banked(0, U::kEp0Csr));
}

TEST_F(UsbController, ControlWriteTakesDataPacketsThenAnswersTheStatusIn) {
  serviced_setup(kVendorWrite3, 0x40);
  EXPECT_EQ(H::kNak, usb().in(0, 0).handshake);  // status before the data: not yet
  // The data stage has to start with DATA1. A DATA0 here looks like a repeat, so it is ACKed to
  // let the host go on, but its bytes never reach the FIFO.
  EXPECT_EQ(H::kAck, usb().out(0, 0, false, std::vector<uint8_t>{9, 9, 9}));  // wrong PID: dropped
  EXPECT_EQ(0u, banked(0, U::kEp0Csr));
  EXPECT_EQ(H::kAck, usb().out(0, 0, true, std::vector<uint8_t>{1, 2, 3}));
  // The PID is the right one this time. NAK makes the host try again later, whereas an ACK would
  // lose the byte.
  EXPECT_EQ(H::kNak, usb().out(0, 0, false, std::vector<uint8_t>{4}));  // FIFO still full
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), drain(0));
  // Services OUT_PKT_RDY and sets DATA_END in one write; the status IN is answered only after
  // that.
  uwr(U::kEp0Csr, 0x48);
  EXPECT_EQ(U::kEp0DataEnd, ureg(U::kEp0Csr));
  const sim::UsbInResult status = usb().in(0, 0);
  EXPECT_EQ(H::kAck, status.handshake);
  EXPECT_TRUE(status.data1);
  EXPECT_TRUE(status.data.empty());
  EXPECT_EQ(0u, banked(0, U::kEp0Csr));
}

// ---------------------------------------------------------- IN and OUT CSRs --

TEST_F(UsbController, InPacketsAlternateToggleAndClrDataToggleRestartsAtData0) {
  configure(1, true);
  std::vector<bool> pids;
  for (int i = 0; i < 3; ++i) {
    load(1, {static_cast<uint8_t>(i)});
    set_banked(1, U::kInCsr1, U::kInPktRdy);
    const sim::UsbInResult r = usb().in(0, 1);
    ASSERT_EQ(H::kAck, r.handshake);
    EXPECT_EQ(std::vector<uint8_t>{static_cast<uint8_t>(i)}, r.data);
    pids.push_back(r.data1);
  }
  EXPECT_EQ((std::vector<bool>{false, true, false}), pids);
  // After DATA0, DATA1, DATA0 the next packet would be DATA1, so the DATA0 at the end can only
  // come from this strobe.
  set_banked(1, U::kInCsr1, U::kInClrDataToggle);
  EXPECT_EQ(0u, ureg(U::kInCsr1));  // strobe reads 0
  set_banked(1, U::kInCsr1, U::kInPktRdy);
  EXPECT_FALSE(usb().in(0, 1).data1);
}

TEST_F(UsbController, InFifoFlushDropsThePacketAndNeverArmsOne) {
  configure(1, true);
  load(1, {1, 2, 3});
  set_banked(1, U::kInCsr1, U::kInPktRdy);
  // IN_PKT_RDY reaches the register as one together with the flush. The flush has to win, or the
  // emptied FIFO would go out as a zero-length packet.
  uwr(U::kInCsr1, ureg(U::kInCsr1) | U::kInFifoFlush);  // read-modify-write carries IN_PKT_RDY
  EXPECT_EQ(0u, ureg(U::kInCsr1));
  EXPECT_EQ(H::kNak, usb().in(0, 1).handshake);
  uwr(U::kInCsr1, U::kInPktRdy);  // an empty packet armed: a zero-length packet
  const sim::UsbInResult zlp = usb().in(0, 1);
  EXPECT_EQ(H::kAck, zlp.handshake);
  EXPECT_TRUE(zlp.data.empty());
}

TEST_F(UsbController, InSentStallIsClearedByWritingZero) {
  configure(1, true);
  set_banked(1, U::kInCsr1, U::kInSendStall);
  ASSERT_EQ(H::kStall, usb().in(0, 1).handshake);
  EXPECT_EQ(U::kInSendStall | U::kInSentStall, banked(1, U::kInCsr1));
  // Answering with STALL sets the endpoint's interrupt bit as well: bit 1 for EP1.
  EXPECT_EQ(0x02u, ureg(U::kEpInt));
  uwr(U::kInCsr1, U::kInSendStall | U::kInSentStall);
  EXPECT_EQ(U::kInSendStall | U::kInSentStall, ureg(U::kInCsr1));
  // Zero takes away both the stall and its report, and the endpoint falls back to NAK because
  // nothing is armed.
  uwr(U::kInCsr1, 0);
  EXPECT_EQ(0u, ureg(U::kInCsr1));
  EXPECT_EQ(H::kNak, usb().in(0, 1).handshake);
}

TEST_F(UsbController, OutPacketIsHeldUntilTheFirmwareClearsOutPktRdy) {
  configure(2, false);
  ASSERT_EQ(H::kAck, usb().out(0, 2, false, std::vector<uint8_t>(64, 7)));
  EXPECT_EQ(U::kOutPktRdy, banked(2, U::kOutCsr1));
  EXPECT_EQ(0x04u, ureg(U::kEpInt));
  EXPECT_EQ(H::kNak, usb().out(0, 2, true, std::vector<uint8_t>{1}));
  // Reads 12 of the 64 bytes, which leaves 52. A part-read packet still holds the endpoint.
  for (int i = 0; i < 12; ++i) (void)ureg(U::fifo_offset(2));
  EXPECT_EQ(52u, banked(2, U::kOutFifoCnt1));
  uwr(U::kOutCsr1, ureg(U::kOutCsr1) | U::kOutPktRdy);  // 1 does not clear it
  EXPECT_EQ(U::kOutPktRdy, ureg(U::kOutCsr1));
  // Writing zero to OUT_PKT_RDY releases the packet and discards the 52 unread bytes, so a driver
  // must drain the FIFO first if it wants them.
  uwr(U::kOutCsr1, ureg(U::kOutCsr1) & ~U::kOutPktRdy);  // released; the rest dropped
  EXPECT_EQ(0u, ureg(U::kOutCsr1));
  EXPECT_EQ(0u, ureg(U::kOutFifoCnt1));
  // The packet refused above was DATA1 and did not advance the toggle, so the same PID is accepted
  // now.
  EXPECT_EQ(H::kAck, usb().out(0, 2, true, std::vector<uint8_t>{1}));
}

TEST_F(UsbController, OutToggleDropsARepeatedPacketAndClrDataToggleExpectsData0) {
  configure(2, false);
  ASSERT_EQ(H::kAck, usb().out(0, 2, false, std::vector<uint8_t>{1}));
  EXPECT_EQ(std::vector<uint8_t>{1}, drain(2));
  // Releases the first packet. Otherwise the repeat would meet a full FIFO and be answered with
  // NAK instead of being dropped.
  uwr(U::kOutCsr1, 0);
  // The host lost the ACK and sends the same DATA0 again: ACKed, dropped.
  EXPECT_EQ(H::kAck, usb().out(0, 2, false, std::vector<uint8_t>{1}));
  EXPECT_EQ(0u, banked(2, U::kOutCsr1));
  // The dropped repeat left the toggle alone: DATA1 is still the PID expected next.
  EXPECT_EQ(H::kAck, usb().out(0, 2, true, std::vector<uint8_t>{2}));
  EXPECT_EQ(std::vector<uint8_t>{2}, drain(2));
  uwr(U::kOutCsr1, U::kOutClrDataToggle);
  EXPECT_EQ(0u, ureg(U::kOutCsr1));
  EXPECT_EQ(H::kAck, usb().out(0, 2, false, std::vector<uint8_t>{3}));
  EXPECT_EQ(std::vector<uint8_t>{3}, drain(2));
}

TEST_F(UsbController, OutFlushEmptiesTheFifoAndSentStallClearsByWritingZero) {
  configure(2, false);
  ASSERT_EQ(H::kAck, usb().out(0, 2, false, std::vector<uint8_t>{1, 2}));
  // OUT_PKT_RDY is written as one, which by itself would keep the packet, so it is the flush that
  // clears the bit and the count.
  set_banked(2, U::kOutCsr1, U::kOutPktRdy | U::kOutFifoFlush);
  EXPECT_EQ(0u, ureg(U::kOutCsr1));
  EXPECT_EQ(0u, ureg(U::kOutFifoCnt1));
  uwr(U::kOutCsr1, U::kOutSendStall);
  EXPECT_EQ(H::kStall, usb().out(0, 2, true, std::vector<uint8_t>{1}));
  EXPECT_EQ(U::kOutSendStall | U::kOutSentStall, ureg(U::kOutCsr1));
  uwr(U::kOutCsr1, U::kOutSendStall);
  EXPECT_EQ(U::kOutSendStall, ureg(U::kOutCsr1));  // stall stays, its report is cleared
}

// ------------------------------------------------------ token handshakes --

// One row: the state the firmware left an endpoint in, a token, the answer.
struct TokenCase {
  const char* name;
  uint32_t ep;   // 1: IN endpoint, 2: OUT endpoint
  uint32_t csr;  // IN_CSR1 (ep 1) or OUT_CSR1 (ep 2) written before
  bool loaded;   // ep 1: a packet loaded before the CSR write; ep 2: a packet waiting
  H expected;
};
void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class UsbTokens : public UsbController, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(UsbTokens, AnswerWithTheHandshakeTheStateCallsFor) {
  const TokenCase& c = GetParam();
  configure(1, true);
  configure(2, false);
  // Both endpoints are set up alike for each row, so the answer depends only on the CSR value and
  // the packet.
  if (c.ep == 1) {
    if (c.loaded) load(1, {0x55});
    set_banked(1, U::kInCsr1, c.csr);
    EXPECT_EQ(c.expected, usb().in(0, 1).handshake);
  } else {
    if (c.loaded) {
      ASSERT_EQ(H::kAck, usb().out(0, 2, false, std::vector<uint8_t>{1}));
    }
    // For a waiting packet OUT_PKT_RDY has to be written as one, because a zero would release it
    // and turn the expected NAK into an ACK.
    set_banked(2, U::kOutCsr1, c.csr | (c.loaded ? U::kOutPktRdy : 0u));
    // The PID follows the toggle: a waiting packet was DATA0, so this one is DATA1; with nothing
    // received yet it is DATA0. A wrong PID would test the repeat rule instead.
    EXPECT_EQ(c.expected, usb().out(0, 2, c.loaded, std::vector<uint8_t>{2}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    States, UsbTokens,
    ::testing::Values(TokenCase{"InNothingLoaded", 1, 0, false, H::kNak},
                      TokenCase{"InPacketArmed", 1, U::kInPktRdy, true, H::kAck},
                      TokenCase{"InLoadedNotArmed", 1, 0, true, H::kNak},
                      TokenCase{"InStalled", 1, U::kInSendStall, false, H::kStall},
                      TokenCase{"InStallBeatsData", 1, U::kInPktRdy | U::kInSendStall, true,
                                H::kStall},
                      TokenCase{"OutEmpty", 2, 0, false, H::kAck},
                      TokenCase{"OutPacketWaiting", 2, 0, true, H::kNak},
                      TokenCase{"OutStalled", 2, U::kOutSendStall, false, H::kStall},
                      TokenCase{"OutStallBeatsNak", 2, U::kOutSendStall, true, H::kStall}),
    [](const auto& info) { return std::string(info.param.name); });

struct SilentCase {
  const char* name;
  uint8_t address;
  uint8_t ep;
  bool in;
  // Packet length, used by the OUT rows only.
  size_t bytes;
};
void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.name; }

class UsbSilence : public UsbController, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(UsbSilence, TokensTheDeviceDoesNotAnswer) {
  const SilentCase& c = GetParam();
  configure(1, true);
  configure(2, false);
  // Arms an empty packet on EP1, so that an IN token with the right address and endpoint would be
  // answered. Silence then comes from the token, not from a lack of data.
  set_banked(1, U::kInCsr1, U::kInPktRdy);
  if (c.in) {
    EXPECT_EQ(H::kNoResponse, usb().in(c.address, c.ep).handshake);
  } else {
    EXPECT_EQ(H::kNoResponse, usb().out(c.address, c.ep, false, std::vector<uint8_t>(c.bytes, 1)));
  }
  // An unanswered token must leave no trace for the firmware.
  EXPECT_EQ(0u, ureg(U::kEpInt));
}

// The babble rows are one byte over the limit: 65 against EP2's 64 and 9 against EP0's 8. Endpoint
// 5 lies beyond the last endpoint, 4.
INSTANTIATE_TEST_SUITE_P(Tokens, UsbSilence,
                         ::testing::Values(SilentCase{"OtherAddress", 9, 1, true, 0},
                                           SilentCase{"Endpoint5", 0, 5, true, 0},
                                           SilentCase{"InToAnOutEndpoint", 0, 2, true, 0},
                                           SilentCase{"OutToAnInEndpoint", 0, 1, false, 1},
                                           SilentCase{"BulkBabble", 0, 2, false, 65},
                                           SilentCase{"Ep0Babble", 0, 0, false, 9}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbController, NothingIsAnsweredDuringResetSignalling) {
  usb().begin_reset();
  EXPECT_EQ(U::kPwrUsbReset, ureg(U::kPwr) & U::kPwrUsbReset);
  EXPECT_EQ(H::kNoResponse, usb().setup(0, kGetDevice));
  usb().end_reset();
  EXPECT_EQ(0u, ureg(U::kPwr) & U::kPwrUsbReset);
  EXPECT_EQ(H::kAck, usb().setup(0, kGetDevice));
}

TEST_F(UsbController, SetupIsAckedWhateverTheEndpointState) {
  set_banked(0, U::kEp0Csr, U::kEp0SendStall);
  EXPECT_EQ(H::kAck, usb().setup(0, kGetDevice));
  EXPECT_EQ(H::kAck, usb().setup(0, kGetDevice));  // previous one not even read
  // The second request replaces the first: the count is 8, not 16.
  EXPECT_EQ(8u, banked(0, U::kOutFifoCnt1));
}

// ------------------------------------------------------------- bus reset --

TEST_F(UsbController, BusResetClearsHandshakeStateAndKeepsTheEndpointConfiguration) {
  configure(1, true);
  configure(2, false);
  set_banked(1, U::kMaxp, 4);
  // Sets a further configuration bit beside the direction, to show that the whole register
  // survives the reset.
  uwr(U::kInCsr2, 0x30);
  set_banked(2, U::kOutCsr2, 0x20);
  load(1, {1});
  set_banked(1, U::kInCsr1, U::kInPktRdy | U::kInSendStall);
  ASSERT_EQ(H::kAck, usb().out(0, 2, false, std::vector<uint8_t>{1}));
  set_banked(2, U::kOutCsr1, U::kOutPktRdy | U::kOutSendStall);
  ASSERT_EQ(H::kAck, usb().setup(0, kGetDevice));
  // Written while the SETUP is pending, so the update is still waiting when the reset comes and
  // has to be dropped with the rest.
  uwr(U::kFuncAddr, 0x80 | 7);
  // Both enables are moved away from their reset values, otherwise the checks below could not tell
  // restored from untouched.
  uwr(U::kEpIntEn, 0x03);
  uwr(U::kUsbIntEn, 0x01);
  uwr(U::kIndex, 2);

  usb().bus_reset();

  EXPECT_EQ(0u, ureg(U::kFuncAddr));
  EXPECT_EQ(U::kResetInt, ureg(U::kUsbInt));
  EXPECT_EQ(0u, ureg(U::kEpInt));
  EXPECT_EQ(0x1Fu, ureg(U::kEpIntEn));
  EXPECT_EQ(0x04u, ureg(U::kUsbIntEn));
  // INDEX is not reset. It is checked before the first banked() call, which would overwrite it.
  EXPECT_EQ(2u, ureg(U::kIndex));
  EXPECT_EQ(0u, banked(0, U::kEp0Csr));
  EXPECT_EQ(0u, ureg(U::kOutFifoCnt1));
  EXPECT_EQ(4u, banked(1, U::kMaxp));
  EXPECT_EQ(0u, ureg(U::kInCsr1));
  EXPECT_EQ(0x30u, ureg(U::kInCsr2));
  EXPECT_EQ(0u, banked(2, U::kOutCsr1));
  EXPECT_EQ(0x20u, ureg(U::kOutCsr2));
  EXPECT_EQ(0u, ureg(U::kOutFifoCnt1));
  // NAK covers two things: the stall and the armed packet are gone, and the endpoint is still IN,
  // since an OUT endpoint would not answer at all.
  EXPECT_EQ(H::kNak, usb().in(0, 1).handshake);
  EXPECT_FALSE(usb().endpoint(1).in_data1);
  // EP2 had taken a DATA0 packet, so without the reset its toggle would stand at DATA1.
  EXPECT_FALSE(usb().endpoint(2).out_data1);
  EXPECT_TRUE(requesting());  // RESET_INT with its enable back on
}

// ---------------------------------------------------------------- faults --

struct DriverFault {
  const char* name;
  // A plain function pointer, so the lambdas cannot capture the fixture and work through the free
  // register helpers instead.
  void (*act)();
  // Part of the expected report; the test searches for it inside the full text.
  const char* message;
};
void PrintTo(const DriverFault& c, std::ostream* os) { *os << c.name; }

class UsbDriverFaults : public UsbController, public ::testing::WithParamInterface<DriverFault> {};

TEST_P(UsbDriverFaults, AreReported) {
  collect_faults();
  // EP1 IN, EP2 OUT.
  set_banked(1, U::kMaxp, 8);
  // EP1's direction is not written because IN is the default. EP2 is switched to OUT, which the
  // two wrong-direction rows depend on.
  set_banked(2, U::kMaxp, 8);
  set_banked(2, U::kInCsr2, 0);
  GetParam().act();
  const std::vector<std::string> faults = take_faults();
  // Exactly one report is expected, so the accesses that lead up to the faulty one, such as the
  // writes that still fit or the INDEX write, must not raise any of their own.
  ASSERT_EQ(1u, faults.size());
  EXPECT_NE(std::string::npos, faults[0].find(GetParam().message)) << faults[0];
}

INSTANTIATE_TEST_SUITE_P(
    Accesses, UsbDriverFaults,
    ::testing::Values(
        DriverFault{"ReadEmptyFifo", [] { (void)ureg(U::fifo_offset(2)); }, "no OUT byte"},
        DriverFault{"WritePastThePacket",
                    [] {
                      // MAXP 8 gives 64 bytes: the first 64 writes fit and the 65th is the fault.
                      for (int i = 0; i < 65; ++i) uwr(U::fifo_offset(1), 0);
                    },
                    "past its 64-byte packet"},
        DriverFault{"WritePastEp0Packet",
                    [] {
                      // EP0 still has MAXP 1, so the ninth write is one too many.
                      for (int i = 0; i < 9; ++i) uwr(U::fifo_offset(0), 0);
                    },
                    "past its 8-byte packet"},
        DriverFault{"WriteWhileArmed",
                    [] {
                      set_banked(1, U::kInCsr1, U::kInPktRdy);
                      uwr(U::fifo_offset(1), 0);
                    },
                    "while IN_PKT_RDY is set"},
        DriverFault{"WriteOutEndpointFifo", [] { uwr(U::fifo_offset(2), 0); },
                    "while the endpoint is OUT"},
        DriverFault{"ReadInEndpointFifo", [] { (void)ureg(U::fifo_offset(1)); },
                    "while the endpoint is IN"},
        DriverFault{"BankedAccessBeyondEp4", [] { (void)banked(7, U::kMaxp); }, "INDEX 7"},
        DriverFault{"OutCsrOfEp0", [] { set_banked(0, U::kOutCsr1, 0); },
                    "OUT_CSR1 write with INDEX 0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbController, Ep0FifoWrittenBeforeTheSetupWasServicedIsAFault) {
  collect_faults();
  ASSERT_EQ(H::kAck, usb().setup(0, kGetDevice));
  // The request still occupies EP0 because OUT_PKT_RDY was not serviced, so a reply byte may not
  // be loaded yet.
  uwr(U::fifo_offset(0), 1);
  const std::vector<std::string> faults = take_faults();
  ASSERT_EQ(1u, faults.size());
  EXPECT_NE(std::string::npos, faults[0].find("before OUT_PKT_RDY was serviced"));
}

}  // namespace
