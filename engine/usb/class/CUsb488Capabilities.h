// CUsb488Capabilities.h - the 24-byte GET_CAPABILITIES answer of the
// USBTMC-USB488 interface (USBTMC 1.0 Table 37, USB488 Table 8).
//
// Context: the class's threads (see CUsb488Class). Depends on: UsbtmcWire.
#pragma once

#include <cstdint>
#include <cstring>

class CUsb488Capabilities {
 public:
  static constexpr uint32_t kBytes = 24;

  // bcdUSBTMC 1.00, TermChar supported, neither listen- nor talk-only,
  // bcdUSB488 1.00, USB488.2 with REN_CONTROL/GO_TO_LOCAL/LOCAL_LOCKOUT and
  // TRIGGER, SR1; no indicator pulse, RL1 and DT1 until enabled.
  CUsb488Capabilities();

  void SetIndicatorPulse(bool accepted) { SetBit(4, 0x04, accepted); }
  bool IsIndicatorPulseAccepted() const { return (m_bytes[4] & 0x04) != 0; }
  // RL1: the engine reports remote/local states.
  void SetRemoteLocal(bool enabled) { SetBit(15, 0x02, enabled); }
  // DT1: the engine accepts triggers.
  void SetTrigger(bool enabled) { SetBit(15, 0x01, enabled); }
  // The block with byte 0 (the request's status) left 0.
  void CopyTo(unsigned char* out) const { std::memcpy(out, m_bytes, kBytes); }

 private:
  void SetBit(uint32_t index, unsigned char bit, bool set) {
    m_bytes[index] =
        static_cast<unsigned char>(set ? (m_bytes[index] | bit) : (m_bytes[index] & ~bit));
  }

  unsigned char m_bytes[kBytes] = {};
};
