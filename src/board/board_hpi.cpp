// board_hpi.cpp - the DSP host port (see board_hpi.h).
//
// Context: any thread; each operation holds the host-port lock for its whole
// sequence of accesses.
// Depends on: platform/registers.h, platform/kernel.h, board_gpio.h,
// board_event.h, board_registers.h.
#include "board/board_hpi.h"

#include <bit>

#include "board/BoardOptions.h"
#include "board/board_event.h"
#include "board/board_gpio.h"
#include "board/board_registers.h"
#include "board/board_sync.h"
#include "platform/kernel.h"
#include "platform/registers.h"

namespace {

using namespace board_reg;

constexpr uint64_t kResetPulseUs = NV_BOARD_DSP_RESET_PULSE_US;

struct HostPort {
  plat::Mutex lock;         // one host-port sequence at a time
  bool reset_made = false;  // lock
};

// Built on first use and never destroyed.
HostPort& port() {
  static HostPort* state = new HostPort;
  return *state;
}

void write_reg(uint32_t offset, uint32_t value) { plat::reg_write32(kHpiBase + offset, value); }
uint32_t read_reg(uint32_t offset) { return plat::reg_read32(kHpiBase + offset); }

// HWOB and the address (lock held).
void address(uint32_t dsp_address) {
  write_reg(kHpiHpicOffset, kHpicHwob);
  write_reg(kHpiHpiaOffset, dsp_address);
}

// Words through HPID: all but the last with post-increment (lock held).
void write_words(const uint32_t* words, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    write_reg(i + 1 < count ? kHpiHpidIncWriteOffset : kHpiHpidWriteOffset, words[i]);
  }
}

}  // namespace

// Write one word at a DSP address.
void hpi_write_word(uint32_t dsp_address, uint32_t value) {
  board_sync::MutexHold hold(port().lock);
  for (int pass = 0; pass < 2; ++pass) {
    address(dsp_address);
    write_reg(kHpiHpidWriteOffset, value);
  }
}

// Read one word at a DSP address.
uint32_t hpi_read_word(uint32_t dsp_address) {
  board_sync::MutexHold hold(port().lock);
  address(dsp_address);
  const uint32_t value = read_reg(kHpiHpidIncReadOffset);
  (void)read_reg(kHpiHpidReadOffset);
  return value;
}

// Write a block of words to consecutive DSP addresses.
void hpi_write_block(uint32_t dsp_address, const uint32_t* words, uint32_t count) {
  if (count == 0 || words == nullptr) return;
  board_sync::MutexHold hold(port().lock);
  address(dsp_address);
  write_words(words, count);
}

// Read a block of words from consecutive DSP addresses.
namespace {

// One block read: the address once, then every word with auto-increment
// but the last; each word is handed to `store` with its index.
template <typename Store>
void read_block(uint32_t dsp_address, uint32_t count, Store store) {
  board_sync::MutexHold hold(port().lock);
  address(dsp_address);
  for (uint32_t i = 0; i < count; ++i) {
    store(i, read_reg(i + 1 < count ? kHpiHpidIncReadOffset : kHpiHpidReadOffset));
  }
}

}  // namespace

void hpi_read_block(uint32_t dsp_address, uint32_t* buffer, uint32_t count) {
  if (count == 0 || buffer == nullptr) return;
  read_block(dsp_address, count, [buffer](uint32_t i, uint32_t word) { buffer[i] = word; });
}

void hpi_read_block(uint32_t dsp_address, float* buffer, uint32_t count) {
  if (count == 0 || buffer == nullptr) return;
  read_block(dsp_address, count,
             [buffer](uint32_t i, uint32_t word) { buffer[i] = std::bit_cast<float>(word); });
}

// Interrupt the DSP.
void hpi_interrupt_dsp() {
  board_sync::MutexHold hold(port().lock);
  write_reg(kHpiHpicOffset, kHpicInterruptDsp);
}

// Clear the DSP's host interrupt, then forget any event it left counted.
void hpi_ack_dsp_interrupt() {
  {
    board_sync::MutexHold hold(port().lock);
    write_reg(kHpiHpicOffset, kHpicClearHint);
  }
  // After the line is released no new event can be counted for it; an ISR
  // that ran before has finished (the discard waits for interrupts to be
  // enabled), so its count is dropped here.
  event_dsp_interrupt_discard();
}

// Pulse the DSP's reset line.
void dsp_reset(bool force) {
  HostPort& p = port();
  board_sync::MutexHold hold(p.lock);
  if (!force && p.reset_made) return;
  gpio_modify(GPEDAT, kGpeBusControl3, 0);
  gpio_modify(GPEDAT, 0, kGpeBusControl4);
  gpio_modify(GPEDAT, kGpeDspReset, 0);
  plat::busy_wait_us(kResetPulseUs);
  gpio_modify(GPEDAT, 0, kGpeDspReset);
  plat::busy_wait_us(kResetPulseUs);
  gpio_modify(GPEDAT, kGpeBusControl4, 0);
  write_reg(kHpiHpicOffset, kHpicHwob);
  p.reset_made = true;
}

// Program the DSP's EMIF and read the registers back.
int dsp_emif_setup() {
  static constexpr uint32_t kFirstGroup[] = {0x00003060, 0xFFFFFF33, 0xFFFFFF23};  // GBLCTL..CECTL0
  static constexpr uint32_t kSecondGroup[] = {0xFFFFFF23, 0x10D14321, 0x5733A000, 0x0000061A,
                                              0x0017DF2D};  // CECTL2..SDEXT
  board_sync::MutexHold hold(port().lock);
  address(kDspGblctl);
  write_words(kFirstGroup, 3);
  write_reg(kHpiHpiaOffset, kDspCectl2);
  write_words(kSecondGroup, 5);

  const struct {
    uint32_t start;
    uint32_t count;
  } groups[] = {{kDspGblctl, 3}, {kDspCectl2, 5}};
  for (const auto& group : groups) {
    write_reg(kHpiHpiaOffset, group.start);
    for (uint32_t i = 0; i < group.count; ++i) {
      (void)read_reg(kHpiDummyReadOffset);
      (void)read_reg(i + 1 < group.count ? kHpiHpidIncReadOffset : kHpiHpidReadOffset);
    }
  }
  return 1;
}

// Start of a NAND flash access: hold the host port, raise GPE4 then GPE3.
void board_nand_access_begin() {
  board_sync::lock_retrying(port().lock);
  gpio_modify(GPEDAT, 0, kGpeBusControl4);
  gpio_modify(GPEDAT, 0, kGpeBusControl3);
}

// End of a NAND flash access: lower GPE3 then GPE4, free the host port.
void board_nand_access_end() {
  gpio_modify(GPEDAT, kGpeBusControl3, 0);
  gpio_modify(GPEDAT, kGpeBusControl4, 0);
  port().lock.unlock();
}
