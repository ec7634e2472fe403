// sim/NmrPhysics.h - the instrument physics behind the simulated DSP
// program: a field B and a probe's gyromagnetic ratio give the resonance
// f = B x gamma; searches find it when it lies in their range or window;
// measurements return it with Gaussian noise; the intermediate arrays (NMR
// signal, FFT, spectrum, fit) describe a damped signal at the intermediate
// frequency.
//
// The noise comes from a seeded generator, so a run is repeatable.
//
// Context: used by the simulated DSP program under its lock; not thread-safe
// by itself.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "sim/SimOptions.h"

namespace sim {

// The proton's gyromagnetic ratio gamma_p / 2 pi in Hz/T: the CODATA 2018
// recommended value 42.577 478 518 MHz/T, rounded to six decimals of MHz/T.
// The simulated probe, camera and DSP program all take it from here.
inline constexpr double kProtonGyroRatio = 42.577478e6;

struct DspPhysics {
  double field_tesla = 1.0;              // B
  double gyro_ratio = kProtonGyroRatio;  // gamma of the probe's nucleus in Hz/T (proton)
  double noise_hz = 0.0;                 // standard deviation of one measured frequency
  double uniformity = 0.0;               // reported in every measurement record
  double window_hz = 250e3;              // half-width of a confirmation or fixed-frequency window
  double if_hz = 100e3;                  // intermediate frequency of the signal arrays
  double t2_seconds = 5e-3;              // relaxation time of the signal
  double sample_rate_hz = 1e6;           // of the NMR signal array
  float auto_matching = 0.5f;            // matching and tuning reported in automatic mode
  float auto_tuning = 0.5f;
  uint32_t nmr_points = 2048;  // lengths of the intermediate arrays (32-bit values)
  uint32_t fft_points = 1024;
  uint32_t spectrum_points = 256;
  uint32_t fit_points = 4;
  uint64_t seed = 1;  // of the noise generator
};

// The intermediate arrays of one measurement, as 32-bit words (IEEE
// singles), with the scalars that describe them.
struct SignalArrays {
  std::vector<uint32_t> nmr;
  std::vector<uint32_t> fft;
  std::vector<uint32_t> spectrum;
  std::vector<uint32_t> fit;  // amplitude, frequency (Hz), T2 (s), phase (rad), then 0
  float fft_resolution = 0;
  float fft_noise_floor = 0;
  float spectrum_resolution = 0;
  float spectrum_centre = 0;
  float fit_residue = 0;
};

class NmrPhysics {
 public:
  static constexpr uint32_t kMaxArrayPoints = NV_SIM_DSP_MAX_ARRAY_POINTS;

  explicit NmrPhysics(const DspPhysics& config = {});

  // A new configuration; the noise generator restarts when the seed changes.
  // Array lengths are bounded to kMaxArrayPoints.
  void configure(const DspPhysics& config);
  const DspPhysics& config() const { return m_config; }

  double resonance_hz() const { return m_config.field_tesla * m_config.gyro_ratio; }

  // The result of a search over [low, high] (either order) in steps of
  // `step` Hz: the resonance on the step grid from the low end (exact when
  // the step is not a positive number), NaN when it lies outside.
  double search_range(double low, double high, double step) const;
  // A frequency confirmation or a fixed-frequency measurement around
  // `frequency`: true when the resonance lies within the window.
  bool within_window(double frequency) const;
  // The noise of one result averaged over `averages` signals.
  double noise_hz(uint32_t averages) const;
  // One measured frequency: the resonance plus Gaussian noise.
  double measure(uint32_t averages);

  // The intermediate arrays for a measured frequency.
  SignalArrays signal_arrays(double frequency, uint32_t averages) const;

 private:
  DspPhysics m_config;
  std::mt19937_64 m_random;
};

}  // namespace sim
