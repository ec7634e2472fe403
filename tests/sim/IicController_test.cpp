// tests/sim/IicController_test.cpp - the IIC controller at byte level,
// driven through its registers, with the 24C02-type EEPROM behind it: bus
// traces of the EEPROM's reads and writes, its page latch, write cycle and
// address pointer, the bus clock from IICCON, NACK and stuck-bus knobs, a
// STOP that takes the place of the next byte, the interrupt per byte, and
// the branch-select line on the board.
//
// Most cases run on a bench (the bus, the interrupt and IIC controllers and
// the EEPROM) whose clock the test steps, so that write cycles are counted
// without waiting.

#include "sim/IicController.h"

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "BoardFixture.h"
#include "BoardRegisters.h"
#include "IicMaster.h"
#include "ParamNames.h"
#include "sim/BoardMap.h"
#include "sim/SerialEeprom.h"

namespace {

using namespace simtest;
using sim::IicEvent;

constexpr uint32_t kIic = sim::map::kIicBase;
constexpr uint32_t kIiccon = kIic + 0x0;
constexpr uint32_t kIicstat = kIic + 0x4;
constexpr uint32_t kIicds = kIic + 0xC;
// This is the 7-bit address; on the wire it is shifted left with the read bit below it, so the
// traces show A8 for a write and A9 for a read.
constexpr uint8_t kEeprom = 0x54;

// Makes its own bus the target of plat's register calls, so that IicMaster and the raw register
// writes in the tests reach the same controller. Members are built in the order they are declared:
// lock and faults must stay ahead of the bus and the controllers that take them.
class IicBench : public ::testing::Test {
 protected:
  IicBench()
      : bus(lock, faults),
        intc(faults),
        iic(kIic, intc, faults),
        branch0("on-board"),
        branch1("slots"),
        eeprom([this] { return now; }) {
    bus.map(sim::map::kInterruptControllerBase, intc);
    bus.map(kIic, iic);
    iic.set_branches(branch0, branch1);
    branch0.attach(kEeprom, eeprom);
    std::array<uint8_t, 256> pattern{};
    // The XOR gives all 256 cells different values, so a read from the wrong cell shows: 0x10
    // holds 4A, 0x11 holds 4B and 0x12 holds 48.
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i ^ 0x5A);
    eeprom.load(pattern);
    faults.set_handler([this](const std::string& m) {
      if (collect) {
        reported.push_back(m);
      } else {
        ADD_FAILURE() << m;
      }
    });
  }
  void SetUp() override { plat::set_register_bus(&bus); }
  void TearDown() override { plat::set_register_bus(nullptr); }

  std::string trace() { return sim::format_trace(iic.trace()); }
  static uint8_t pattern(size_t i) { return static_cast<uint8_t>(i ^ 0x5A); }

  plat::tick_t now = 100;
  bool collect = false;
  std::vector<std::string> reported;
  std::recursive_mutex lock;
  sim::FaultReporter faults;
  sim::SocBus bus;
  sim::InterruptController intc;
  sim::IicController iic;
  sim::IicBranch branch0;
  sim::IicBranch branch1;
  sim::SerialEeprom eeprom;
};

TEST_F(IicBench, RandomReadIsAPointerWriteThenARepeatedStartRead) {
  IicMaster master(kIic);
  const uint8_t pointer[] = {0x10};
  // Without a STOP the master keeps the bus, so the read below opens with a repeated START and the
  // trace has no P between the two.
  ASSERT_TRUE(master.write(kEeprom, pointer, false));
  std::array<uint8_t, 3> data{};
  ASSERT_TRUE(master.read(kEeprom, data));
  EXPECT_EQ((std::array<uint8_t, 3>{pattern(0x10), pattern(0x11), pattern(0x12)}), data);
  EXPECT_EQ("S@97656 @A8+ W10+ S@97656 @A9+ R4A+ R4B+ R48- P", trace());
}

TEST_F(IicBench, IdentityReadHasTheShapeOfOneBlockRead) {
  IicMaster master(kIic);
  const uint8_t pointer[] = {0x00};
  ASSERT_TRUE(master.write(kEeprom, pointer));
  std::array<uint8_t, 140> record{};
  ASSERT_TRUE(master.read(kEeprom, record));
  const std::vector<IicEvent> events = iic.trace();
  ASSERT_EQ(4u + 2u + 140u + 1u, events.size());
  EXPECT_EQ("S@97656 @A8+ W00+ P S@97656 @A9+",
            sim::format_trace({events.begin(), events.begin() + 6}));
  for (size_t i = 0; i < 140; ++i) {
    const IicEvent& e = events[6 + i];
    EXPECT_EQ(IicEvent::Kind::kRead, e.kind);
    EXPECT_EQ(pattern(i), e.byte);
    EXPECT_EQ(i < 139, e.ack) << "byte " << i;
  }
  EXPECT_EQ(IicEvent::Kind::kStop, events.back().kind);
}

// Three bytes from 0xFE come from cells 0xFE, 0xFF and 0x00, which leaves the pointer at 0x01. The
// second read sends no pointer, so it depends on that value outliving the STOP.
TEST_F(IicBench, SequentialReadRollsOverAndThePointerSurvivesStop) {
  IicMaster master(kIic);
  const uint8_t pointer[] = {0xFE};
  ASSERT_TRUE(master.write(kEeprom, pointer));
  std::array<uint8_t, 3> data{};
  ASSERT_TRUE(master.read(kEeprom, data));
  EXPECT_EQ((std::array<uint8_t, 3>{pattern(0xFE), pattern(0xFF), pattern(0x00)}), data);
  std::array<uint8_t, 1> next{};
  ASSERT_TRUE(master.read(kEeprom, next));  // current-address read, after a STOP
  EXPECT_EQ(pattern(0x01), next[0]);
}

TEST_F(IicBench, PageWriteRollsOverWithinItsPageAndIsWrittenAtTheStop) {
  IicMaster master(kIic);
  // The first byte is the cell address and the four after it are data. Pages are 8 bytes, so the
  // data fills 0x0E and 0x0F, then 0x08 and 0x09, and the pointer ends at 0x0A.
  const uint8_t write[] = {0x0E, 0xA0, 0xA1, 0xA2, 0xA3};
  ASSERT_TRUE(master.write(kEeprom, write, false));
  EXPECT_EQ(pattern(0x0E), eeprom.contents()[0x0E]) << "latched, not yet written";
  ASSERT_TRUE(master.stop());
  EXPECT_EQ(0xA0, eeprom.contents()[0x0E]);
  EXPECT_EQ(0xA1, eeprom.contents()[0x0F]);
  EXPECT_EQ(0xA2, eeprom.contents()[0x08]) << "rolled over to the page's start";
  EXPECT_EQ(0xA3, eeprom.contents()[0x09]);
  EXPECT_EQ(pattern(0x10), eeprom.contents()[0x10]) << "the next page is untouched";
  EXPECT_EQ(0x0A, eeprom.pointer());
}

// The write leaves the bus held, so the read's START arrives where a STOP would have committed the
// 0x99. The cycle count shows that no write was even begun, which the old cell value alone would
// not prove.
TEST_F(IicBench, RepeatedStartInsteadOfStopDiscardsTheLatchedBytes) {
  IicMaster master(kIic);
  const uint8_t write[] = {0x20, 0x99};
  ASSERT_TRUE(master.write(kEeprom, write, false));
  std::array<uint8_t, 1> data{};
  ASSERT_TRUE(master.read(kEeprom, data));
  EXPECT_EQ(pattern(0x20), eeprom.contents()[0x20]);
  EXPECT_EQ(0u, eeprom.write_cycles());
}

TEST_F(IicBench, WriteCycleNacksTheAddressForItsTicksThenAnswers) {
  eeprom.set_write_cycle_ticks(3);
  IicMaster master(kIic);
  const uint8_t write[] = {0x30, 0x01};
  ASSERT_TRUE(master.write(kEeprom, write));
  const uint8_t pointer[] = {0x30};
  // The write ended at tick 100, so the address is refused at ticks 100, 101 and 102 and answered
  // at 103. A refused attempt still ends with a STOP, so the next one starts on a free bus.
  for (int tick = 0; tick < 3; ++tick, ++now) {
    EXPECT_FALSE(master.write(kEeprom, pointer)) << "tick " << tick << " of the write cycle";
  }
  ASSERT_TRUE(master.write(kEeprom, pointer));
  std::array<uint8_t, 1> data{};
  ASSERT_TRUE(master.read(kEeprom, data));
  EXPECT_EQ(0x01, data[0]);
}

// A refused address ends the transfer before the pointer byte, hence @A8- followed at once by P.
// The first two writes use up the count of 2 and the third goes through.
TEST_F(IicBench, NackKnobRefusesTheNextTransfersAtAnAddressOnly) {
  iic.nack_next(kEeprom, 2);
  IicMaster master(kIic);
  const uint8_t pointer[] = {0x00};
  EXPECT_FALSE(master.write(kEeprom, pointer));
  EXPECT_FALSE(master.write(kEeprom, pointer));
  EXPECT_TRUE(master.write(kEeprom, pointer));
  EXPECT_EQ("S@97656 @A8- P S@97656 @A8- P S@97656 @A8+ W00+ P", trace());
}

// The expected clock is the 50 MHz PCLK divided by 512 or 16 (bit 6 set or clear), then by the low
// four bits plus one, rounded down: 0x49 gives 50,000,000 / 512 / 10 = 9765.
struct ClockCase {
  uint32_t iiccon;
  uint32_t hz;
  bool answered;  // the EEPROM follows at most 400 kHz
};

void PrintTo(const ClockCase& c, std::ostream* os) {
  *os << "IICCON " << c.iiccon << ": " << c.hz << " Hz" << (c.answered ? "" : ", not answered");
}

class IicClock : public IicBench, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(IicClock, StartCarriesTheBusClockProgrammedInIiccon) {
  IicMaster master(kIic, GetParam().iiccon);
  const uint8_t pointer[] = {0x00};
  EXPECT_EQ(GetParam().answered, master.write(kEeprom, pointer));
  // The START is traced whether or not the address is answered, so event 0 carries the clock even
  // in the row where the write fails.
  const std::vector<IicEvent> events = iic.trace();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(GetParam().hz, events[0].clock_hz);
}

INSTANTIATE_TEST_SUITE_P(Prescalers, IicClock,
                         ::testing::Values(ClockCase{0x40, 97656, true},    // 100 kHz
                                           ClockCase{0x41, 48828, true},    // 50 kHz
                                           ClockCase{0x49, 9765, true},     // 10 kHz
                                           ClockCase{0x0F, 195312, true},   // PCLK/16, 15
                                           ClockCase{0x07, 390625, true},   // PCLK/16, 7
                                           ClockCase{0x00, 3125000, false}  // far too fast
                                           ),
                         nvtest::ByPrintout{});

TEST_F(IicBench, StopWrittenRightAfterClearingPendingTakesThePlaceOfTheNextByte) {
  IicMaster master(kIic);
  const uint8_t pointer[] = {0x40};
  ASSERT_TRUE(master.write(kEeprom, pointer));
  iic.clear_trace();
  // Receive two bytes, then clear the pending bit first and write the STOP
  // after it: the order a driver may use because the bus is slower than it.
  wr(kIicds, (kEeprom << 1) | 1);
  wr(kIicstat, 0xB0);
  ASSERT_TRUE(master.wait_pending());
  wr(kIiccon, 0x80 | 0x40);  // ack, clear pending
  ASSERT_TRUE(master.wait_pending());
  wr(kIiccon, 0x40);  // no ack for the last byte
  ASSERT_TRUE(master.wait_pending());
  // Clearing the pending bit in receive mode asks for another byte. The STOP written next has to
  // win over it, or the trace would show a third R.
  wr(kIiccon, 0x40);   // clear pending ...
  wr(kIicstat, 0x90);  // ... then STOP
  EXPECT_EQ(0u, rd(kIicstat) & 0x20u) << "the bus is free";
  EXPECT_EQ("S@97656 @A9+ R1A+ R1B- P", trace()) << "no byte was clocked in before the STOP";
}

// The byte is taken from IICDS when the pending bit is cleared. IICDS still holds A8 then, so A8
// goes out again as data (WA8) and the 0x55 never reaches the trace.
TEST_F(IicBench, ByteWrittenToIicdsAfterClearingPendingIsTooLate) {
  IicMaster master(kIic);
  wr(kIicds, kEeprom << 1);
  wr(kIicstat, 0xF0);
  ASSERT_TRUE(master.wait_pending());
  wr(kIiccon, 0x80 | 0x40);  // clear pending first: the byte in IICDS (the address) goes out
  wr(kIicds, 0x55);
  ASSERT_TRUE(master.wait_pending());
  ASSERT_TRUE(master.stop());
  EXPECT_EQ("S@97656 @A8+ WA8+ P", trace());
}

TEST_F(IicBench, EveryByteRequestsOneInterruptWhenEnabled) {
  wr(kIiccon, 0xA0 | 0x40);  // ack, interrupt enable, 100 kHz
  wr(kIicds, kEeprom << 1);
  wr(kIicstat, 0xF0);
  EXPECT_EQ(1u << 27, rd(0x4A000000) & (1u << 27));
  // Writing 1 clears the bit in the interrupt controller only. IICCON's own pending bit has not
  // been cleared yet, and it must not raise the request again.
  wr(0x4A000000, 1u << 27);
  EXPECT_EQ(0u, rd(0x4A000000) & (1u << 27)) << "a pulse, not a level";
  wr(kIicds, 0x00);
  wr(kIiccon, 0xA0 | 0x40);
  EXPECT_EQ(1u << 27, rd(0x4A000000) & (1u << 27));
  wr(0x4A000000, 1u << 27);
  wr(kIicstat, 0xD0);
  wr(kIiccon, 0xA0 | 0x40);
  EXPECT_EQ(0u, rd(0x4A000000) & (1u << 27)) << "a STOP requests nothing";
}

TEST_F(IicBench, StuckBusLosesArbitrationUntilTheSlaveLetsGo) {
  iic.set_stuck(true);
  wr(kIiccon, 0x80 | 0x40);
  wr(kIicds, kEeprom << 1);
  wr(kIicstat, 0xF0);
  EXPECT_EQ(0u, rd(kIiccon) & 0x10u) << "no START, no pending";
  EXPECT_EQ(0x28u, rd(kIicstat) & 0x28u) << "busy, arbitration lost";
  wr(kIicstat, 0xD0);
  EXPECT_NE(0u, rd(kIicstat) & 0x20u) << "a STOP does not free a stuck bus";
  iic.set_stuck(false);
  EXPECT_EQ(0u, rd(kIicstat) & 0x20u);
  IicMaster master(kIic);
  const uint8_t pointer[] = {0x00};
  EXPECT_TRUE(master.write(kEeprom, pointer));
}

TEST_F(IicBench, AddressInTheWrongModeIsAFault) {
  collect = true;
  wr(kIicds, (kEeprom << 1) | 1);  // a read address ...
  wr(kIicstat, 0xF0);              // ... sent in master-transmit mode
  ASSERT_EQ(1u, reported.size());
  EXPECT_NE(std::string::npos, reported[0].find("mode")) << reported[0];
}

// On the board: GPE8 chooses the branch.
class IicOnBoard : public BoardTest {};

// Events on branch 1 carry the suffix /1, those on branch 0 none. The EEPROM does not answer on
// the slots' branch, so the middle write ends after its refused address.
TEST_F(IicOnBoard, BranchSelectLineConnectsOneBranchAtATime) {
  IicMaster master(kIic);
  const uint8_t pointer[] = {0x00};
  EXPECT_TRUE(master.write(kEeprom, pointer));
  wr(kGpedat, rd(kGpedat) | (1u << 8));  // GPE8 = 1: peripheral slots
  EXPECT_FALSE(master.write(kEeprom, pointer));
  wr(kGpedat, rd(kGpedat) & ~(1u << 8));
  EXPECT_TRUE(master.write(kEeprom, pointer));
  EXPECT_EQ("S@97656 @A8+ W00+ P S@97656/1 @A8-/1 P/1 S@97656 @A8+ W00+ P",
            sim::format_trace(board().iic_trace()));
}

}  // namespace
