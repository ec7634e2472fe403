// CVxi11IdleAllowance.h - the idle allowance of an exchange's holder (the
// idle rule, README.md): what is left of it, whether it is being spent now,
// and when it runs out. The caller gives every time (monotonic µs) and says
// when the rule spends; Spend comes before each change of the exchange,
// Restart after it.
//
// Context: the caller serialises. Depends on: nothing.
#pragma once

#include <algorithm>
#include <cstdint>

class CVxi11IdleAllowance {
 public:
  // The bytes that earn back a whole allowance.
  static constexpr uint64_t kBytesPerAllowance = 1024;

  explicit CVxi11IdleAllowance(uint32_t limitMs) : m_limitMs(limitMs) {}

  void SetLimit(uint32_t limitMs) { m_limitMs = limitMs; }
  // The allowance becomes the whole limit (a message begins, its answer is ready).
  void Refill() { m_leftUs = LimitUs(); }
  // Every byte the holder moves earns back 1/1024 of the limit, never beyond it.
  void EarnBack(uint32_t bytes) {
    m_leftUs = std::min(LimitUs(), m_leftUs + bytes * LimitUs() / kBytesPerAllowance);
  }
  // Before a change: takes the time spent since the last look off what is left.
  void Spend(uint64_t now) {
    if (m_sinceUs == 0) return;
    const uint64_t spent = now > m_sinceUs ? now - m_sinceUs : 0;
    m_leftUs = spent >= m_leftUs ? 0 : m_leftUs - spent;
    m_sinceUs = now;
  }
  // After a change: the spending runs from `now` when `spending`, else stops.
  void Restart(uint64_t now, bool spending) { m_sinceUs = spending ? now : 0; }
  // When it runs out (µs); 0 while it is not spent.
  uint64_t Deadline() const { return m_sinceUs == 0 ? 0 : m_sinceUs + m_leftUs; }

 private:
  uint64_t LimitUs() const { return static_cast<uint64_t>(m_limitMs) * 1000; }

  uint32_t m_limitMs;
  uint64_t m_leftUs = 0;   // what is left
  uint64_t m_sinceUs = 0;  // 0: not spent now
};
