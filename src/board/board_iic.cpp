// board_iic.cpp - the IIC bus master (see board_iic.h).
//
// Context: transmit and receive in the calling thread, serialised by the
// driver mutex (the I2C framework's bus lock serialises whole transactions
// above it). A wait for the controller unmasks vector 27 and sleeps on the
// driver's condition variable, with the scheduler locked so that the DSR
// cannot broadcast between the unmask and the sleep; the ISR masks the
// vector again and the DSR broadcasts.
//
// IICSTAT is never written back from a read: its bit 5 reads "busy" but
// writes START (1) or STOP (0), so every write composes the mode, the output
// enable and the START/STOP bit explicitly.
//
// Depends on: platform/kernel.h, platform/registers.h, board_gpio.h,
// board_registers.h.
// Limits: the clock bases assume a 50 MHz PCLK.
#include "board/board_iic.h"

#include "board/board_gpio.h"
#include "board/board_registers.h"
#include "board/board_sync.h"
#include "platform/registers.h"

namespace {

using namespace board_reg;

constexpr uint32_t kFastestSlowSourceHz = 195311;
constexpr uint32_t kSlowSourceBaseHz = 97656;    // PCLK / 512
constexpr uint32_t kFastSourceBaseHz = 3125000;  // PCLK / 16
constexpr uint32_t kMaxPrescaler = 15;
constexpr uint32_t kSettlingReads = NV_BOARD_IIC_SETTLING_READS;
constexpr uint64_t kFastStartDelayUs = NV_BOARD_IIC_FAST_START_DELAY_US;
constexpr int kInterruptPriority = NV_BOARD_IIC_INTERRUPT_PRIORITY;

struct Iic {
  plat::Mutex mutex;
  plat::CondVar done{mutex};
  plat::interrupt_handle interrupt = 0;
  uint32_t cached_period_ns = kI2cPeriod100kHz;  // mutex (or the bus lock for stop)
  bool fast_source = false;                      // PCLK/16 in use
  int branch = -1;                               // branch line last driven
};

// Built on first use and never destroyed.
Iic& iic() {
  static Iic* state = new Iic;
  return *state;
}

uint32_t iic_isr(uint32_t vector, uintptr_t) {
  plat::interrupt_mask(vector);
  plat::interrupt_acknowledge(vector);
  return plat::kIsrHandled | plat::kIsrCallDsr;
}

void iic_dsr(uint32_t, uint32_t, uintptr_t) { iic().done.broadcast(); }

void iiccon_modify(uint32_t clear_bits, uint32_t set_bits) {
  const uint32_t value = plat::reg_read32(IICCON);
  plat::reg_write32(IICCON, (value & ~clear_bits) | set_bits);
}

// Write IICSTAT: the mode bits and output enable as given, START when asked,
// otherwise bit 5 written 0 (a STOP while the bus is busy).
void iicstat_write(uint32_t mode, bool output, bool start) {
  plat::reg_write32(IICSTAT, (mode & kIicstatModeMask) | (output ? kIicstatTxRxEnable : 0) |
                                 (start ? kIicstatBusyStart : 0));
}

uint32_t iicstat_mode() { return plat::reg_read32(IICSTAT) & kIicstatModeMask; }
bool iicstat_output() { return (plat::reg_read32(IICSTAT) & kIicstatTxRxEnable) != 0; }
bool bus_busy() { return (plat::reg_read32(IICSTAT) & kIicstatBusyStart) != 0; }
bool interrupt_pending() { return (plat::reg_read32(IICCON) & kIicconIntPending) != 0; }
void clear_pending() { iiccon_modify(kIicconIntPending, 0); }

// Let the data written to IICDS settle before the controller uses it.
void settle() {
  for (uint32_t i = 0; i < kSettlingReads; ++i) (void)plat::reg_read32(IICADD);
}

// Poll until the bus is idle, at most kIicWaitTicks.
bool wait_idle() {
  const plat::tick_t deadline = plat::now_ticks() + kIicWaitTicks;
  for (;;) {
    const bool late = plat::now_ticks() > deadline;
    if (!bus_busy()) return true;
    if (late) return false;
  }
}

// Wait for the controller to finish the current byte. True when its interrupt
// is pending and, with check_ack, the byte was acknowledged.
bool wait_for_controller(bool check_ack) {
  Iic& s = iic();
  const plat::tick_t deadline = plat::now_ticks() + kIicWaitTicks;
  bool released = false;
  {
    plat::SchedulerLockGuard scheduler;
    while (!interrupt_pending()) {
      plat::interrupt_unmask(kVectorIic);
      if (s.done.timed_wait(deadline)) continue;
      if (plat::now_ticks() >= deadline) break;
      released = true;  // a release is no reason to give up a transfer
    }
  }
  if (released) plat::thread_release(plat::thread_self());
  if (!interrupt_pending()) return false;
  return !check_ack || (plat::reg_read32(IICSTAT) & kIicstatLastBitNack) == 0;
}

// Free a bus left busy: output off, STOP, wait for idle. False when it stays
// busy (the output is then left off).
bool recover_bus() {
  iicstat_write(iicstat_mode(), false, false);
  iicstat_write(kIicstatMasterTx, false, false);
  clear_pending();
  iicstat_write(kIicstatMasterTx, false, false);  // STOP
  if (!wait_idle()) return false;
  iicstat_write(kIicstatMasterTx, true, false);
  return true;
}

// End of a transfer: STOP, then resume the controller so that it sends it;
// a bus that stays busy is recovered.
void stop_sequence() {
  iicstat_write(iicstat_mode(), iicstat_output(), false);
  clear_pending();
  const bool idle = wait_idle();
  if (!idle || interrupt_pending()) recover_bus();
}

// Program the clock for the device (mutex held). False when its period
// names no clock.
bool clock_setup(const I2cDevice& device) {
  Iic& s = iic();
  if (device.clock_period_ns == s.cached_period_ns) return true;
  IicClock clock{};
  if (!iic_clock_for_period(device.clock_period_ns, &clock)) return false;
  s.cached_period_ns = device.clock_period_ns;
  s.fast_source = !clock.pclk512;
  iiccon_modify(kIicconTxClkPclk512 | kIicconPrescalerMask,
                (clock.pclk512 ? kIicconTxClkPclk512 : 0) | clock.prescaler);
  return true;
}

void drive_branch(const I2cDevice& device) {
  const bool peripheral = (device.flags & kI2cFlagPeripheralBranch) != 0;
  gpio_modify(GPEDAT, peripheral ? 0 : kGpeI2cBranch, peripheral ? kGpeI2cBranch : 0);
  iic().branch = peripheral ? 1 : 0;
}

// START and the address byte; true when the address was acknowledged.
bool start_transfer(const I2cDevice& device, bool receive) {
  if (bus_busy() || interrupt_pending()) {
    if (!recover_bus()) return false;
  }
  const uint32_t mode = receive ? kIicstatMasterRx : kIicstatMasterTx;
  // The output is enabled before IICDS is loaded: the controller takes data
  // only while its output is on.
  iicstat_write(mode, true, false);
  if (receive) iiccon_modify(0, kIicconAckEnable);
  plat::reg_write32(IICDS, (static_cast<uint32_t>(device.address & 0x7F) << 1) | (receive ? 1 : 0));
  settle();
  iicstat_write(mode, true, true);  // START
  if (iic().fast_source) plat::busy_wait_us(kFastStartDelayUs);
  return wait_for_controller(true);
}

}  // namespace

// Clock source and prescaler for a device clock period.
bool iic_clock_for_period(uint32_t period_ns, IicClock* clock) {
  if (period_ns == 0) return false;
  const uint32_t f = 1000000000u / period_ns;
  if (f == 0) {
    *clock = IicClock{true, kMaxPrescaler};
    return true;
  }
  const bool slow = f <= kFastestSlowSourceHz;
  const uint32_t base = slow ? kSlowSourceBaseHz : kFastSourceBaseHz;
  const uint32_t rounded = base / f + ((10u * base / f) % 10u > 4u ? 1u : 0u);
  // A result below 0 wraps and is limited like any other large value.
  uint32_t prescaler = rounded - 1u;
  if (prescaler > kMaxPrescaler) prescaler = kMaxPrescaler;
  *clock = IicClock{slow, prescaler};
  return true;
}

// Bring the controller to its idle state with interrupts on, 100 kHz.
void iic_init(I2cBus&) {
  Iic& s = iic();
  if (s.interrupt == 0) {
    s.interrupt = plat::interrupt_create(kVectorIic, kInterruptPriority, 0, iic_isr, iic_dsr);
    plat::interrupt_attach(s.interrupt);
  }
  plat::interrupt_mask(kVectorIic);
  board_sync::MutexHold hold(s.mutex);
  iiccon_modify(kIicconIntEnable, 0);
  iicstat_write(iicstat_mode(), false, false);
  clear_pending();
  iiccon_modify(0, kIicconTxClkPclk512);
  iicstat_write(iicstat_mode(), false, false);
  iiccon_modify(kIicconPrescalerMask, 0);
  s.cached_period_ns = kI2cPeriod100kHz;
  s.fast_source = false;
  s.branch = -1;
  iiccon_modify(0, kIicconIntEnable);
}

// Send bytes to the device; returns how many were acknowledged.
uint32_t iic_transmit(const I2cDevice& device, bool send_start, const uint8_t* bytes,
                      uint32_t count, bool send_stop) {
  Iic& s = iic();
  board_sync::MutexHold hold(s.mutex);
  if (!clock_setup(device)) return 0;
  drive_branch(device);
  uint32_t sent = 0;
  if (!send_start || start_transfer(device, false)) {
    for (; bytes != nullptr && sent < count; ++sent) {
      plat::reg_write32(IICDS, bytes[sent]);
      settle();
      clear_pending();
      if (!wait_for_controller(true)) break;
    }
  }
  if (send_stop) stop_sequence();
  return sent;
}

// Receive bytes from the device; returns how many came.
uint32_t iic_receive(const I2cDevice& device, bool send_start, uint8_t* buffer, uint32_t count,
                     bool send_nak, bool send_stop) {
  Iic& s = iic();
  board_sync::MutexHold hold(s.mutex);
  if (!clock_setup(device)) return 0;
  drive_branch(device);
  uint32_t received = 0;
  if (!send_start || start_transfer(device, true)) {
    for (; buffer != nullptr && received < count; ++received) {
      const bool last = received + 1 == count;
      if (send_nak && last) {
        iiccon_modify(kIicconAckEnable, 0);
      } else {
        iiccon_modify(0, kIicconAckEnable);
      }
      clear_pending();
      if (!wait_for_controller(false)) break;
      buffer[received] = static_cast<uint8_t>(plat::reg_read32(IICDS) & 0xFF);
    }
  }
  if (send_stop) stop_sequence();
  return received;
}

// Generate a STOP inside a transaction.
void iic_stop(const I2cDevice&) { stop_sequence(); }
