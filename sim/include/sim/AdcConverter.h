// sim/AdcConverter.h - the S3C2410 10-bit A/D converter (ADCCON, ADCTSC,
// ADCDLY, ADCDAT0, ADCDAT1) fed by settable analogue inputs.
//
// Behaviour modelled (S3C2410 user's manual, A/D converter chapter):
//   * a conversion starts when ADCCON bit 0 (ENABLE_START) is written 1, or,
//     with READ_START (bit 1) set, when ADCDAT0 is read; the start bit reads
//     0 again once the conversion has begun, and ECFLG (bit 15) reads 0
//     until it ends;
//   * the channel (bits 5-3) is sampled at the start; the result is the
//     channel's input code in ADCDAT0 bits 9-0 when ADCTSC selects normal
//     conversion (bits 2-0 zero; a touch-screen measurement reads 0 here,
//     no panel is fitted);
//   * nothing converts in standby (bit 2) or without the prescaler's clock
//     (bit 14 clear): a started conversion then never ends;
//   * the end of a conversion sets ECFLG and requests the ADC sub-source.
// A conversion lasts a few microseconds, far below one kernel tick; the
// model steps it by the reads of ADCCON that poll it (conversion_reads per
// conversion, by default NV_SIM_ADC_CONVERSION_READS = 2), so that a driver
// must poll ECFLG before it takes the result; a conversion that has run into
// its second kernel tick has ended whatever the polls (the converter does not
// wait for a driver thread that the host did not schedule). ADCDAT0 read
// during a conversion gives the last result.
//
// Context: the board's lock is held around every call.
#pragma once

#include <array>
#include <cstdint>

#include "sim/InterruptController.h"
#include "sim/RegisterModel.h"
#include "sim/SimOptions.h"

namespace sim {

class AdcConverter : public RegisterModel {
 public:
  static constexpr uint32_t kAdccon = 0x00;
  static constexpr uint32_t kAdctsc = 0x04;
  static constexpr uint32_t kAdcdly = 0x08;
  static constexpr uint32_t kAdcdat0 = 0x0C;
  static constexpr uint32_t kAdcdat1 = 0x10;
  static constexpr uint32_t kChannels = 8;

  AdcConverter(InterruptController& interrupts, FaultReporter& faults);

  // The analogue input of a channel as the converter's code (0-1023).
  void set_input(uint32_t channel, uint16_t code);
  uint16_t input(uint32_t channel) const { return m_inputs[channel % kChannels]; }

  // ADCCON reads per conversion (at least 1).
  void set_conversion_reads(uint32_t reads) { m_conversionReads = reads == 0 ? 1 : reads; }
  // Fault knob: conversions never end.
  void set_stuck(bool stuck) { m_stuck = stuck; }

  uint64_t conversions() const { return m_conversions; }
  bool converting() const { return m_converting; }

 protected:
  uint32_t on_read(const RegisterDef& reg, uint32_t value) override;
  void on_write(const RegisterDef& reg, uint32_t before, uint32_t written) override;
  void on_reset() override;

 private:
  void start();
  void step();

  InterruptController& m_interrupts;
  std::array<uint16_t, kChannels> m_inputs{};
  uint32_t m_conversionReads = NV_SIM_ADC_CONVERSION_READS;
  bool m_stuck = false;
  bool m_converting = false;
  uint32_t m_channel = 0;
  uint32_t m_readsLeft = 0;
  uint64_t m_startTick = 0;  // kernel tick at which the running conversion began
  uint64_t m_conversions = 0;
};

}  // namespace sim
