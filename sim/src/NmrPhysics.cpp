// sim/src/NmrPhysics.cpp - resonance, searches, noisy measurements and the
// intermediate arrays of the simulated instrument.
//
// Context: called under the simulated DSP program's lock.

#include "sim/NmrPhysics.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

namespace sim {
namespace {

// Computes what the simulated instrument sees around one resonance: search hits, window checks,
// noisy frequency readings and the arrays behind them. These all start from resonance_hz() and the
// settings kept by configure(). Only measure() draws random numbers, so building arrays doesn't
// disturb the sequence of readings.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Array words hold the bit pattern of a 32-bit float: 1.0 is stored as 0x3F800000.
uint32_t single(double v) { return std::bit_cast<uint32_t>(static_cast<float>(v)); }

// Lorentzian line of relaxation time t2 at `centre`, 1 at its top.
double lorentzian(double f, double centre, double t2) {
  const double x = 2.0 * std::numbers::pi * (f - centre) * t2;
  return 1.0 / (1.0 + x * x);
}

}  // namespace

// Seeds here because configure() reseeds only when the seed differs from the one in m_config.
NmrPhysics::NmrPhysics(const DspPhysics& config) : m_random(config.seed) { configure(config); }

void NmrPhysics::configure(const DspPhysics& config) {
  // Must compare before m_config is overwritten. An unchanged seed lets the noise sequence run on.
  if (config.seed != m_config.seed) m_random.seed(config.seed);
  m_config = config;
  for (uint32_t* points : {&m_config.nmr_points, &m_config.fft_points, &m_config.spectrum_points,
                           &m_config.fit_points}) {
    *points = std::min(*points, kMaxArrayPoints);
  }
}

double NmrPhysics::search_range(double low, double high, double step) const {
  const double f = resonance_hz();
  if (!std::isfinite(low) || !std::isfinite(high) || !std::isfinite(f)) return kNaN;
  if (low > high) std::swap(low, high);
  if (f < low || f > high) return kNaN;
  // The negated test also catches a NaN step; without a usable grid the exact resonance is
  // returned.
  if (!(step > 0.0) || !std::isfinite(step)) return f;
  // Snaps to the nearest grid point counted from low: low 100, step 10 and resonance 127 give
  // round(2.7) = 3, so 130.
  return low + std::round((f - low) / step) * step;
}

bool NmrPhysics::within_window(double frequency) const {
  const double f = resonance_hz();
  return std::isfinite(frequency) && std::isfinite(f) &&
         std::fabs(f - frequency) <= m_config.window_hz;
}

double NmrPhysics::noise_hz(uint32_t averages) const {
  // Noise falls with the square root of the averages: 100 give a tenth. Zero counts as one,
  // avoiding division by zero.
  return m_config.noise_hz / std::sqrt(static_cast<double>(std::max<uint32_t>(averages, 1)));
}

double NmrPhysics::measure(uint32_t averages) {
  const double sigma = noise_hz(averages);
  // Zero or NaN sigma returns the exact resonance without using up a random number.
  if (!(sigma > 0.0)) return resonance_hz();
  std::normal_distribution<double> noise(0.0, sigma);
  return resonance_hz() + noise(m_random);
}

SignalArrays NmrPhysics::signal_arrays(double frequency, uint32_t averages) const {
  const DspPhysics& c = m_config;
  SignalArrays a;
  const double rate = c.sample_rate_hz > 0 ? c.sample_rate_hz : 1e6;
  const double t2 = c.t2_seconds > 0 ? c.t2_seconds : 1e-3;
  // The measured offset from the resonance shows as a shift of the IF line.
  const double line = c.if_hz + (std::isfinite(frequency) ? frequency - resonance_hz() : 0.0);

  a.nmr.resize(c.nmr_points);
  for (uint32_t i = 0; i < c.nmr_points; ++i) {
    const double t = i / rate;
    a.nmr[i] = single(std::exp(-t / t2) * std::cos(2.0 * std::numbers::pi * line * t));
  }
  // Bin width is sample rate over time points: 1 MHz and 1000 points give 1 kHz.
  const double resolution = rate / std::max<uint32_t>(c.nmr_points, 1);
  a.fft_resolution = static_cast<float>(resolution);
  a.fft_noise_floor = static_cast<float>(1e-4 + noise_hz(averages) * 1e-6);
  a.fft.resize(c.fft_points);
  for (uint32_t k = 0; k < c.fft_points; ++k)
    a.fft[k] = single(lorentzian(k * resolution, line, t2));

  a.spectrum_resolution = static_cast<float>(resolution / 4.0);
  a.spectrum_centre = static_cast<float>(line);
  a.spectrum.resize(c.spectrum_points);
  for (uint32_t j = 0; j < c.spectrum_points; ++j) {
    // Quarter-bin steps put the line at index points / 2: with 8 points, j = 4 is the peak and j =
    // 0 lies one full bin below.
    const double f = line + (static_cast<double>(j) - c.spectrum_points / 2.0) * resolution / 4.0;
    a.spectrum[j] = single(lorentzian(f, line, t2));
  }

  const double coefficients[] = {1.0, line, t2, 0.0};
  a.fit.assign(c.fit_points, 0);
  // Fit points beyond the four coefficients stay 0; a smaller count cuts the list short.
  for (uint32_t i = 0; i < c.fit_points && i < 4; ++i) a.fit[i] = single(coefficients[i]);
  a.fit_residue = static_cast<float>(noise_hz(averages) * 1e-6);
  return a;
}

}  // namespace sim
