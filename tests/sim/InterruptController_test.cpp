// tests/sim/InterruptController_test.cpp - the interrupt controller and the
// external interrupt logic seen through registers and through the kernel:
// SRCPND latching of level and edge sources, the EINT4-7 group through
// EINTPEND/EINTMASK, arbitration into INTPND/INTOFFSET, sub-sources, and the
// kernel hook (mask, unmask and acknowledge reach INTMSK, SRCPND and INTPND;
// the controller's mask is the one that gates delivery).

#include <gtest/gtest.h>

#include <atomic>

#include "BoardFixture.h"
#include "BoardRegisters.h"

namespace {

using namespace simtest;

constexpr uint32_t kIntmod = 0x4A000004;
constexpr uint32_t kIntmsk = 0x4A000008;
constexpr uint32_t kIntpnd = 0x4A000010;
constexpr uint32_t kIntoffset = 0x4A000014;
constexpr uint32_t kSubsrcpnd = 0x4A000018;
constexpr uint32_t kIntsubmsk = 0x4A00001C;
constexpr uint32_t kExtint0 = 0x56000088;
constexpr uint32_t kEintmask = 0x560000A4;
constexpr uint32_t kEintpend = 0x560000A8;

// A kernel interrupt whose ISR counts, masks and acknowledges, as ISRs on
// this board do.
class CountingInterrupt {
 public:
  explicit CountingInterrupt(uint32_t vector) {
    m_handle = plat::interrupt_create(vector, 1, reinterpret_cast<uintptr_t>(this), &isr, nullptr);
    plat::interrupt_attach(m_handle);
  }
  ~CountingInterrupt() { plat::interrupt_delete(m_handle); }
  int count() const { return m_count.load(); }

 private:
  static uint32_t isr(uint32_t vector, uintptr_t data) {
    auto* self = reinterpret_cast<CountingInterrupt*>(data);
    self->m_count.fetch_add(1);
    plat::interrupt_mask(vector);
    plat::interrupt_acknowledge(vector);
    return plat::kIsrHandled;
  }
  plat::interrupt_handle m_handle = 0;
  std::atomic<int> m_count{0};
};

class InterruptControllerTest : public BoardTest {};

TEST_F(InterruptControllerTest, LevelSourceIsDeliveredAndLatchesAgainWhileItHolds) {
  CountingInterrupt alarm(2);     // EINT2, low level (EXTINT0 reset value)
  board().set_temperature(85.0);  // above T_OS: the sensor's O.S. pulls EINT2 low
  EXPECT_EQ(1u << 2, rd(kSrcpnd) & (1u << 2));

  plat::interrupt_unmask(2);
  plat::interrupt_drain();
  EXPECT_EQ(1, alarm.count());
  EXPECT_NE(0u, rd(kIntmsk) & (1u << 2)) << "the ISR's mask writes INTMSK";
  EXPECT_NE(0u, rd(kSrcpnd) & (1u << 2)) << "acknowledged, but the level still requests";

  // The level goes away: the latched request stays until cleared by writing 1.
  board().set_temperature(20.0);
  EXPECT_NE(0u, rd(kSrcpnd) & (1u << 2));
  wr(kSrcpnd, 1u << 2);
  EXPECT_EQ(0u, rd(kSrcpnd) & (1u << 2));
  plat::interrupt_unmask(2);
  plat::interrupt_drain();
  EXPECT_EQ(1, alarm.count()) << "a cleared stale request is not delivered";
  plat::interrupt_mask(2);
}

TEST_F(InterruptControllerTest, EdgesOfTheButtonLatchInEintpendWhileEintmaskHoldsThem) {
  wr(kExtint0, 6u << 28);  // EINT7: both edges
  wr(kEintmask, rd(kEintmask) & ~(1u << 7));

  board().press_button();
  EXPECT_EQ(1u << 7, rd(kEintpend));
  EXPECT_NE(0u, rd(kSrcpnd) & (1u << 4)) << "EINT4_7 requested";

  // Service as a driver would: mask the sub-source, clear both pending bits.
  wr(kEintmask, rd(kEintmask) | (1u << 7));
  wr(kEintpend, 1u << 7);
  wr(kSrcpnd, 1u << 4);

  board().release_button();  // the second edge arrives while masked
  EXPECT_EQ(1u << 7, rd(kEintpend)) << "EINTPEND latches whatever EINTMASK says";
  EXPECT_EQ(0u, rd(kSrcpnd) & (1u << 4)) << "but does not request while masked";

  wr(kEintmask, rd(kEintmask) & ~(1u << 7));
  EXPECT_NE(0u, rd(kSrcpnd) & (1u << 4)) << "unmasking delivers the pending edge at once";
}

TEST_F(InterruptControllerTest, LineTriggerFollowsExtintCodes) {
  // EINT7 on the button, for each trigger code: does press / release set EINTPEND?
  struct Row {
    uint32_t code;
    bool on_press;    // falling edge
    bool on_release;  // rising edge
  };
  const Row rows[] = {{2, true, false}, {4, false, true}, {6, true, true}};
  for (const Row& row : rows) {
    wr(kExtint0, row.code << 28);
    wr(kEintpend, 0x00FFFFF0);
    board().press_button();
    EXPECT_EQ(row.on_press, (rd(kEintpend) & 0x80u) != 0) << "code " << row.code;
    wr(kEintpend, 0x00FFFFF0);
    board().release_button();
    EXPECT_EQ(row.on_release, (rd(kEintpend) & 0x80u) != 0) << "code " << row.code;
  }
  // Low level (code 0): pending again after every clear while held.
  wr(kExtint0, 0);
  board().press_button();
  wr(kEintpend, 0x80);
  EXPECT_EQ(0x80u, rd(kEintpend) & 0x80u);
  board().release_button();
  wr(kEintpend, 0x80);
  EXPECT_EQ(0u, rd(kEintpend) & 0x80u);
}

TEST_F(InterruptControllerTest, PinNotConfiguredAsInterruptRequestsNothing) {
  wr(0x56000050, rd(0x56000050) & ~(3u << 14));  // GPF7 back to input
  wr(kExtint0, 6u << 28);
  board().press_button();
  EXPECT_EQ(0u, rd(kEintpend));
  EXPECT_EQ(0u, rd(0x56000054) & 0x80u) << "the pin still reads pressed";
}

TEST_F(InterruptControllerTest, ArbiterPicksOneSourceIntoIntpndUntilCleared) {
  board().poke(kSrcpnd, (1u << 27) | (1u << 5) | (1u << 9));
  wr(kIntmod, 1u << 9);  // INT_WDT to FIQ
  wr(kIntmsk, ~((1u << 27) | (1u << 5) | (1u << 9)));
  EXPECT_EQ(1u << 5, rd(kIntpnd));
  EXPECT_EQ(5u, rd(kIntoffset));

  wr(kSrcpnd, 1u << 5);
  wr(kIntpnd, 1u << 5);
  EXPECT_EQ(1u << 27, rd(kIntpnd)) << "the FIQ source is not an IRQ candidate";
  EXPECT_EQ(27u, rd(kIntoffset));
  wr(kIntmod, 0);
  wr(kIntmsk, 0xFFFFFFFF);
}

TEST_F(InterruptControllerTest, SubSourcesRequestTheirMainSourceOnlyWhenUnmasked) {
  board().interrupts().pulse_sub(sim::map::kSubIntAdc);
  EXPECT_EQ(1u << 10, rd(kSubsrcpnd));
  EXPECT_EQ(0u, rd(kSrcpnd) & (1u << 31)) << "INTSUBMSK masks it at reset";
  wr(kIntsubmsk, 0x7FFu & ~(1u << 10));
  EXPECT_NE(0u, rd(kSrcpnd) & (1u << 31));
}

TEST_F(InterruptControllerTest, KernelMaskAndUnmaskWriteIntmsk) {
  plat::interrupt_unmask(31);
  EXPECT_EQ(0u, rd(kIntmsk) & (1u << 31));
  plat::interrupt_mask(31);
  EXPECT_NE(0u, rd(kIntmsk) & (1u << 31));
  plat::interrupt_mask(40);  // no such source: nothing to write
  EXPECT_EQ(0xFFFFFFFFu, rd(kIntmsk));
}

TEST_F(InterruptControllerTest, ControllerMaskIsTheOneTruthForDelivery) {
  CountingInterrupt wdt(9);
  board().poke(kSrcpnd, 1u << 9);
  plat::interrupt_drain();
  EXPECT_EQ(0, wdt.count()) << "INTMSK masks it";

  // Unmasked by a register write alone, as a driver could do on the board.
  wr(kIntmsk, rd(kIntmsk) & ~(1u << 9));
  plat::interrupt_drain();
  EXPECT_EQ(1, wdt.count());
  EXPECT_EQ(0u, rd(kSrcpnd) & (1u << 9)) << "the kernel's acknowledge cleared SRCPND";
  EXPECT_EQ(0u, rd(kIntpnd) & (1u << 9)) << "and INTPND";
}

}  // namespace
