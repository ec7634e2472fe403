// tests/sim/RegisterModel_test.cpp - the register models' reset values
// (taken from the S3C2410 user's manual's register tables, not from the
// models), the access rules (read-only, write-1-to-clear, bits that do not
// exist, access ports), the bus's address decoding faults, and the back
// door.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "BoardFixture.h"
#include "ParamNames.h"
#include "sim/AdcConverter.h"
#include "sim/BoardMap.h"
#include "sim/GpioPorts.h"
#include "sim/IicController.h"
#include "sim/InterruptController.h"
#include "sim/WatchdogTimer.h"

namespace {

using namespace simtest;

// ---------------------------------------------------------- reset values --

struct ResetCase {
  const char* name;
  uint32_t address;
  uint32_t value;
};

// GoogleTest finds this by argument-dependent lookup and prints the register's name when a case
// fails, instead of dumping the struct's bytes.
void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }

// Every model straight out of reset, on a bus of its own (not the board,
// which applies the boot loader's port set-up).
class ResetValues : public ::testing::TestWithParam<ResetCase> {
 protected:
  // The watchdog gets a clock that stands at tick 0, so no time can pass between construction and
  // the read, and WTCNT is seen before it could count. The models have to be mapped here because
  // the test reaches them through bus addresses alone.
  ResetValues()
      : bus(lock, faults),
        intc(faults),
        gpio(intc, faults),
        watchdog(intc, faults, [] { return plat::tick_t{0}; }),
        adc(intc, faults),
        iic(sim::map::kIicBase, intc, faults) {
    bus.map(sim::map::kInterruptControllerBase, intc);
    bus.map(sim::map::kGpioBase, gpio);
    bus.map(sim::map::kWatchdogBase, watchdog);
    bus.map(sim::map::kAdcBase, adc);
    bus.map(sim::map::kIicBase, iic);
    // Many expected values are 0, which is also what a failed decode reads as. Turning a reported
    // fault into a test failure keeps an unmapped address from passing by accident.
    faults.set_handler([](const std::string& m) { ADD_FAILURE() << m; });
  }

  // The order of these members matters: C++ constructs them as declared, and the constructor
  // passes lock and faults to the bus, faults to the models, and intc to the models after it.
  // Moving one below its users would hand out an object that does not exist yet.
  std::recursive_mutex lock;
  sim::FaultReporter faults;
  sim::SocBus bus;
  sim::InterruptController intc;
  sim::GpioPorts gpio;
  sim::WatchdogTimer watchdog;
  sim::AdcConverter adc;
  sim::IicController iic;
};

TEST_P(ResetValues, ReadsTheManualsResetValue) {
  EXPECT_EQ(GetParam().value, bus.read32(GetParam().address)) << GetParam().name;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(S3C2410, ResetValues, ::testing::Values(
    ResetCase{"SRCPND", 0x4A000000, 0x00000000},
    ResetCase{"INTMOD", 0x4A000004, 0x00000000},
    ResetCase{"INTMSK", 0x4A000008, 0xFFFFFFFF},
    ResetCase{"PRIORITY", 0x4A00000C, 0x0000007F},
    ResetCase{"INTPND", 0x4A000010, 0x00000000},
    ResetCase{"INTOFFSET", 0x4A000014, 0x00000000},
    ResetCase{"SUBSRCPND", 0x4A000018, 0x00000000},
    ResetCase{"INTSUBMSK", 0x4A00001C, 0x000007FF},
    ResetCase{"WTCON", 0x53000000, 0x00008021},
    ResetCase{"WTDAT", 0x53000004, 0x00008000},
    ResetCase{"WTCNT", 0x53000008, 0x00008000},
    ResetCase{"IICCON", 0x54000000, 0x00000000},
    ResetCase{"IICSTAT", 0x54000004, 0x00000000},
    ResetCase{"GPACON", 0x56000000, 0x007FFFFF},
    ResetCase{"GPBCON", 0x56000010, 0x00000000},
    ResetCase{"GPDUP", 0x56000038, 0x0000F000},
    ResetCase{"GPECON", 0x56000040, 0x00000000},
    ResetCase{"GPFCON", 0x56000050, 0x00000000},
    ResetCase{"GPGUP", 0x56000068, 0x0000F800},
    ResetCase{"MISCCR", 0x56000080, 0x00010330},
    ResetCase{"EXTINT0", 0x56000088, 0x00000000},
    ResetCase{"EINTMASK", 0x560000A4, 0x00FFFFF0},
    ResetCase{"EINTPEND", 0x560000A8, 0x00000000},
    ResetCase{"GSTATUS1", 0x560000B0, 0x32410002},
    ResetCase{"ADCCON", 0x58000000, 0x00003FC4},
    ResetCase{"ADCTSC", 0x58000004, 0x00000058},
    ResetCase{"ADCDLY", 0x58000008, 0x000000FF}),
    nvtest::ByCaseName{});
// clang-format on

// --------------------------------------------------------- access rules --

class AccessRules : public BoardTest {};

TEST_F(AccessRules, WriteOneClearsOnlyTheBitsWrittenAsOne) {
  // The bits are planted through the back door because a bus write to this register clears bits
  // rather than setting them. 0xA05 is bits 0, 2, 9 and 11; writing 0x004 takes away bit 2 and
  // leaves 0xA01.
  board().poke(0x4A000000, 0x00000A05);  // SRCPND
  wr(0x4A000000, 0x00000004);
  EXPECT_EQ(0x00000A01u, rd(0x4A000000));
  wr(0x4A000000, 0x00000000);  // writing 0 changes nothing
  EXPECT_EQ(0x00000A01u, rd(0x4A000000));

  // The same rule in a second model: 0x90 with 0x80 written back leaves 0x10, so bit 4 stays
  // pending while bit 7 is acknowledged.
  board().poke(0x560000A8, 0x00000090);  // EINTPEND bits 4 and 7
  wr(0x560000A8, 0x00000080);
  EXPECT_EQ(0x00000010u, rd(0x560000A8));
}

TEST_F(AccessRules, ReadOnlyRegistersIgnoreWritesAndMissingBitsReadZero) {
  wr(0x560000B0, 0x12345678);  // GSTATUS1, the chip id
  EXPECT_EQ(0x32410002u, rd(0x560000B0));
  wr(0x56000054, 0xFFFFFFFF);  // GPFDAT has 8 bits
  // The low eight bits are masked out of the comparison, so the test makes no claim about the
  // port's data, just that bits 8 to 31 read 0.
  EXPECT_EQ(0u, rd(0x56000054) & ~0xFFu);
  wr(0x4A00001C, 0xFFFFFFFF);  // INTSUBMSK has 11 bits
  // 0x7FF is bits 0 to 10; the ones written to bits 11 to 31 must not be stored.
  EXPECT_EQ(0x7FFu, rd(0x4A00001C));
}

TEST_F(AccessRules, BackDoorStoresWithoutSideEffectsAndReadsStoredValues) {
  // A value poked in must be seen both by peek and by an ordinary bus read, which shows that the
  // back door and the bus share one stored value.
  board().poke(0x58000008, 0x1234);  // ADCDLY
  EXPECT_EQ(0x1234u, board().peek(0x58000008));
  EXPECT_EQ(0x1234u, rd(0x58000008));
}

// Faults: what a driver must never do is reported, not answered.
struct FaultCase {
  const char* what;
  bool write;
  uint32_t address;
  // A fragment to be found anywhere in the fault's text, so a case can pin the address or the
  // reason without fixing the whole wording.
  const char* message;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.what; }

// BoardTest is already a GoogleTest fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second Test base.
class BusFaults : public BoardTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(BusFaults, AreReportedWithTheAddress) {
  // Collecting has to start before the access, so that take_faults() can hand over what the access
  // reported.
  collect_faults();
  const FaultCase& c = GetParam();
  if (c.write) {
    wr(c.address, 0x5A);
  } else {
    // A refused read still has to give the driver a value, and that value is 0.
    EXPECT_EQ(0u, rd(c.address));
  }
  const std::vector<std::string> faults = take_faults();
  // One bad access must give one report, not several. The assertion also stops the test before
  // faults[0] is indexed in an empty list.
  ASSERT_EQ(1u, faults.size());
  EXPECT_NE(std::string::npos, faults[0].find(c.message)) << faults[0];
}

// 0x56000008 lies in the GPIO window, between port A's registers and GPBCON at 0x56000010, so it
// passes the window decode and fails inside the model. 0x4A000002 is in the interrupt controller's
// window but is not a multiple of 4.
INSTANTIATE_TEST_SUITE_P(
    Decoding, BusFaults,
    ::testing::Values(
        FaultCase{"read outside every window", false, 0x48000000, "0x48000000"},
        FaultCase{"write outside every window", true, 0x51000000, "0x51000000"},
        FaultCase{"hole inside a window", false, 0x56000008, "unmapped"},
        FaultCase{"unaligned read", false, 0x4A000002, "unaligned"},
        FaultCase{"host port: read of a write port", false, 0x08000004, "read of write-only HPIA"},
        FaultCase{"host port: write of a read port", true, 0x08000018, "write of read-only HPID+"}),
    nvtest::ByPrintout{});

}  // namespace
