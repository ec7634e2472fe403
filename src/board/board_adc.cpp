// board_adc.cpp - the ADC device (see board_adc.h).
//
// Context: read and select in the calling thread. The converter lock is held
// for one conversion; a thread that selects while it is held is recorded and
// woken when the conversion ends.
//
// Depends on: platform/devices.h, platform/kernel.h, platform/registers.h.
// Limits: one device, channel 0; the busy-wait polls ADCCON without sleeping.
#include "board/board_adc.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "board/board_registers.h"
#include "board/board_sync.h"
#include "platform/devices.h"
#include "platform/registers.h"

namespace {

constexpr uint32_t kPrescaler = 0x31;  // 49: conversion clock PCLK / 50
constexpr uint32_t kReadLength = 2;

struct AdcChannel {
  explicit AdcChannel(uint32_t number) : channel(number) {}
  const uint32_t channel;
  plat::Mutex mutex;  // guards the selector record below
  plat::SelectInfo select_info;
  std::atomic<uint32_t> selecting{0};
};

bool adc_init(plat::DeviceEntry& entry);
int adc_lookup(plat::DeviceEntry& entry);
int adc_read(plat::DeviceEntry& entry, void* buffer, uint32_t* length);
int adc_select(plat::DeviceEntry& entry, uint32_t which);
int adc_get_config(plat::DeviceEntry& entry, uint32_t key, void* buffer, uint32_t* length);
int adc_set_config(plat::DeviceEntry& entry, uint32_t key, const void* buffer, uint32_t* length);

const plat::DeviceIo kAdcIo = {adc_read, nullptr, adc_select, adc_get_config, adc_set_config};

struct Adc {
  plat::Mutex converter;  // held during a conversion
  std::atomic<bool> initialised{false};
  AdcChannel channel0{0};
  plat::DeviceEntry entry0{kAdcDevice, &kAdcIo, adc_init, adc_lookup, &channel0};
};

// Built on first use and never destroyed.
Adc& adc() {
  static Adc* state = new Adc;
  return *state;
}

void adccon_modify(uint32_t clear_bits, uint32_t set_bits) {
  const uint32_t value = plat::reg_read32(board_reg::ADCCON);
  plat::reg_write32(board_reg::ADCCON, (value & ~clear_bits) | set_bits);
}

// Device-table init: the first channel also programs the converter.
bool adc_init(plat::DeviceEntry& entry) {
  AdcChannel* ch = static_cast<AdcChannel*>(entry.priv);
  plat::select_info_init(ch->select_info);
  ch->selecting.store(0);
  if (!adc().initialised.exchange(true)) adc_converter_setup();
  return true;
}

int adc_lookup(plat::DeviceEntry&) { return 0; }

// One conversion of the channel, with the converter lock held. 0 or -EIO.
int convert(const AdcChannel& ch, uint16_t* result) {
  using namespace board_reg;
  adccon_modify(kAdcconSelMuxMask, (ch.channel & 7u) << kAdcconSelMuxShift);
  const uint32_t tsc = plat::reg_read32(ADCTSC);
  plat::reg_write32(ADCTSC, tsc & ~kAdctscModeMask);
  adccon_modify(0, kAdcconEnableStart);
  const plat::tick_t deadline = plat::now_ticks() + kAdcConversionTicks;
  for (;;) {
    // The deadline is tested before the flag, so that a conversion that
    // ended just as the time ran out still counts.
    const bool late = plat::now_ticks() > deadline;
    if ((plat::reg_read32(ADCCON) & kAdcconEcflg) != 0) break;
    if (late) return -EIO;
  }
  *result = static_cast<uint16_t>(plat::reg_read32(ADCDAT0) & kAdcdatDataMask);
  return 0;
}

// read: one conversion, two bytes.
int adc_read(plat::DeviceEntry& entry, void* buffer, uint32_t* length) {
  if (buffer == nullptr || *length != kReadLength) return -EINVAL;
  AdcChannel* ch = static_cast<AdcChannel*>(entry.priv);
  uint16_t value = 0;
  int rc = 0;
  {
    board_sync::MutexHold hold(adc().converter);
    rc = convert(*ch, &value);
  }
  {
    board_sync::MutexHold hold(ch->mutex);
    if (ch->selecting.exchange(0) != 0) plat::select_wakeup(ch->select_info);
  }
  if (rc != 0) return rc;
  std::memcpy(buffer, &value, sizeof value);
  return 0;
}

// select: readable while no conversion runs.
int adc_select(plat::DeviceEntry& entry, uint32_t which) {
  if (which != plat::kSelectRead) return 0;
  AdcChannel* ch = static_cast<AdcChannel*>(entry.priv);
  // The channel mutex is held from the test to the record, so that a
  // conversion that ends in between finds the selector recorded.
  board_sync::MutexHold hold(ch->mutex);
  if (adc().converter.try_lock()) {
    adc().converter.unlock();
    return 1;
  }
  plat::select_record(ch->select_info);
  ch->selecting.store(1);
  return 0;
}

int adc_get_config(plat::DeviceEntry&, uint32_t, void*, uint32_t*) { return -EINVAL; }
int adc_set_config(plat::DeviceEntry&, uint32_t, const void*, uint32_t*) { return -EINVAL; }

}  // namespace

// Program the converter for explicit starts at PCLK/50.
void adc_converter_setup() {
  using namespace board_reg;
  adccon_modify(kAdcconPrscvlMask, kPrescaler << kAdcconPrscvlShift);
  adccon_modify(0, kAdcconPrscen);
  adccon_modify(kAdcconStdbm, 0);
  adccon_modify(kAdcconReadStart, 0);
}

// Enter the ADC device in the device table.
bool adc_devices_register() { return plat::dev_register(adc().entry0); }
