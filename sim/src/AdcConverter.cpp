// sim/src/AdcConverter.cpp - conversions stepped by the polls of ADCCON.
//
// Context: called with the board's lock held.

#include "sim/AdcConverter.h"

#include "platform/kernel.h"
#include "sim/BoardMap.h"

namespace sim {
namespace {

// A conversion takes microseconds: one that has run for this many ticks has
// ended (sim/SimOptions.h).
constexpr uint64_t kConversionTicksAtMost = NV_SIM_ADC_CONVERSION_TICKS_AT_MOST;

// Reset values: S3C2410 A/D converter register table.
const RegisterDef kAdcConverterRegisters[] = {
    {AdcConverter::kAdccon, "ADCCON", 0x3FC4u, Access::kReadWrite, 0xFFFFu},
    {AdcConverter::kAdctsc, "ADCTSC", 0x058u, Access::kReadWrite, 0x1FFu},
    {AdcConverter::kAdcdly, "ADCDLY", 0x00FFu, Access::kReadWrite, 0xFFFFu},
    {AdcConverter::kAdcdat0, "ADCDAT0", 0x0000u, Access::kReadOnly, 0xF3FFu},
    {AdcConverter::kAdcdat1, "ADCDAT1", 0x0000u, Access::kReadOnly, 0xF3FFu},
};

constexpr uint32_t kEcflg = 1u << 15;
constexpr uint32_t kPrescalerEnable = 1u << 14;
constexpr uint32_t kStandby = 1u << 2;
constexpr uint32_t kReadStart = 1u << 1;
constexpr uint32_t kEnableStart = 1u << 0;

}  // namespace

AdcConverter::AdcConverter(InterruptController& interrupts, FaultReporter& faults)
    : RegisterModel("ADC", 0x14, kAdcConverterRegisters, faults), m_interrupts(interrupts) {}

// Set a channel's input code (limited to 10 bits).
void AdcConverter::set_input(uint32_t channel, uint16_t code) {
  m_inputs[channel % kChannels] = code > 1023 ? 1023 : code;
}

// Begin a conversion of the selected channel.
void AdcConverter::start() {
  uint32_t& adccon = stored(kAdccon);
  adccon &= ~(kEnableStart | kEcflg);
  m_converting = true;
  m_channel = (adccon >> 3) & 7u;
  m_readsLeft = m_conversionReads;
  m_startTick = plat::now_ticks();
}

// One poll of a running conversion: it ends after the set number of polls,
// if the converter has its clock and is not in standby.
void AdcConverter::step() {
  if (!m_converting || m_stuck) return;
  const uint32_t adccon = stored(kAdccon);
  if ((adccon & kPrescalerEnable) == 0 || (adccon & kStandby) != 0) return;
  if (m_readsLeft > 0) --m_readsLeft;
  if (m_readsLeft > 0 && plat::now_ticks() < m_startTick + kConversionTicksAtMost) return;
  m_converting = false;
  ++m_conversions;
  const uint32_t adctsc = stored(kAdctsc);
  const uint32_t result = (adctsc & 7u) == 0 ? m_inputs[m_channel] : 0u;
  // ADCDAT0: bits 14-12 mirror AUTO_PST and XY_PST of ADCTSC.
  stored(kAdcdat0) = ((adctsc & 7u) << 12) | result;
  stored(kAdccon) |= kEcflg;
  m_interrupts.pulse_sub(map::kSubIntAdc);
}

uint32_t AdcConverter::on_read(const RegisterDef& reg, uint32_t value) {
  if (reg.offset == kAdccon) {
    step();
    return stored(kAdccon);
  }
  if (reg.offset == kAdcdat0 && (stored(kAdccon) & kReadStart) != 0) {
    start();  // read-start mode: this read starts the next conversion
  }
  return value;
}

void AdcConverter::on_write(const RegisterDef& reg, uint32_t before, uint32_t written) {
  if (reg.offset != kAdccon) return;
  // ECFLG is read-only: keep what the converter says.
  uint32_t& adccon = stored(kAdccon);
  adccon = (adccon & ~kEcflg) | (before & kEcflg);
  if ((written & kEnableStart) != 0) start();
}

void AdcConverter::on_reset() {
  m_converting = false;
  m_readsLeft = 0;
}

}  // namespace sim
