// CS3C2410Registers.h - register access of the S3C2410 USB device
// controller: every access and every change of the driver's own register
// state (the EP_INT_EN shadow, the flushed and pending flags, the endpoint
// modes) happens with interrupts masked, and every access to a banked
// register writes INDEX_REG first.
//
// Interrupts masked is the kernel's interrupt-disable lock: it keeps the
// interrupt-level entry (which masks the controller) and the "USB Interrupt
// Handler" thread from interleaving register sequences, and it is the same
// lock the board's GPIO read-modify-writes take, so the pull-up bit on the
// shared port E data register is changed as one step.
//
// CSR updates follow the write behaviour of S3C2410UsbRegisterMap.h:
// `UpdateCsr` never writes back a bit that the controller may change under
// it.
//
// Context: the "USB Interrupt Handler" thread, the interrupt-level entry
// (DisableBusInterrupts), and engine threads that stopped event dispatching.
// Depends on: platform/registers.h, platform/kernel.h, S3C2410UsbRegisterMap.
#pragma once

#include <cstdint>

#include "engine/usb/stack/S3C2410UsbRegisterMap.h"
#include "platform/kernel.h"

// Masks interrupts for a scope (recursive).
class CS3C2410InterruptsOff {
 public:
  CS3C2410InterruptsOff() { plat::interrupts_disable(); }
  ~CS3C2410InterruptsOff() { plat::interrupts_enable(); }
  CS3C2410InterruptsOff(const CS3C2410InterruptsOff&) = delete;
  CS3C2410InterruptsOff& operator=(const CS3C2410InterruptsOff&) = delete;
};

// Endpoint register modes.
inline constexpr uint32_t kS3C2410ModeUnset = 0xFF;
inline constexpr uint32_t kS3C2410ModeControl = 0;
inline constexpr uint32_t kS3C2410ModeIn = 1;
inline constexpr uint32_t kS3C2410ModeOut = 2;

class CS3C2410Registers {
 public:
  static constexpr uint32_t kEndpoints = 4;

  // Shadow := EP_INT_EN_REG; flags 0; modes unset.
  explicit CS3C2410Registers(uint32_t* status);
  virtual ~CS3C2410Registers() = default;
  CS3C2410Registers(const CS3C2410Registers&) = delete;
  CS3C2410Registers& operator=(const CS3C2410Registers&) = delete;

  void EnableEndpointInterrupt(uint32_t endpoint);
  void DisableEndpointInterrupt(uint32_t endpoint);
  // EP_INT_REG := 1 << ep for endpoints 0..4; nothing for others.
  void ClearEndpointInterrupt(uint32_t endpoint);
  // Selects the endpoint, records its mode, writes MAXP; for ep != 0 also
  // resets the CSRs (data toggle cleared, FIFO flushed, direction) and clears
  // its pending interrupt.
  void ConfigureEndpoint(uint32_t endpoint, uint32_t maxPacket, uint32_t mode);
  // Reads the eight bytes of a SETUP packet from the EP0 FIFO.
  void ReadSetupPacket(unsigned char* out);
  void AcknowledgeSetupEnd();
  // SERVICED_OUT_PKT_RDY, with DATA_END when the request has no (more) data.
  void AcknowledgeSetup(bool withDataEnd);
  void SetAddress(uint32_t address);
  void DisableAllInterrupts();
  void ClearAllInterrupts();
  void EnableBusInterrupts();
  // Called at interrupt level: bus enables off, vector masked and acknowledged.
  void DisableBusInterrupts();
  void Connect();
  void Disconnect();
  bool IsInterruptPending() const { return true; }
  // A suspend is reported (and cleared); a resume alone is cleared and not
  // reported.
  bool CheckSuspend();
  // A reset is reported once the bus reset has ended; the endpoint interrupt
  // enables are then rewritten from the shadow.
  bool CheckReset();

  // ---- access for the endpoints and the FIFO manager ----
  uint32_t ReadEndpointInterrupts();
  // Reads a banked register of `endpoint`.
  uint32_t ReadCsr(uint32_t endpoint, uint32_t address);
  // Sets and clears bits of a banked CSR by its write behaviour.
  void UpdateCsr(uint32_t endpoint, uint32_t address, uint32_t set, uint32_t clear);
  uint32_t ReadOutFifoCount(uint32_t endpoint);
  uint8_t ReadFifoByte(uint32_t endpoint);
  void WriteFifoByte(uint32_t endpoint, uint8_t value);

  uint32_t GetMode(uint32_t endpoint) const;
  bool IsFlushed(uint32_t endpoint) const;
  void SetFlushed(uint32_t endpoint, bool flushed);
  bool IsPending(uint32_t endpoint) const;
  void SetPending(uint32_t endpoint, bool pending);
  bool AnyPending() const;
  uint32_t GetShadow() const;

  // The IN_CSR1 or OUT_CSR1 address of an endpoint by its mode, and the bits
  // of that register.
  uint32_t StallRegister(uint32_t endpoint) const;
  uint32_t SendStallBit(uint32_t endpoint) const;
  uint32_t SentStallBit(uint32_t endpoint) const;
  uint32_t FlushBit(uint32_t endpoint) const;
  uint32_t ClearToggleBit(uint32_t endpoint) const;

 private:
  static uint32_t Read(uint32_t address);
  static void Write(uint32_t address, uint32_t value);
  void SelectIndex(uint32_t endpoint);
  static uint32_t Slot(uint32_t endpoint) {
    return endpoint < kEndpoints ? endpoint : kEndpoints - 1;
  }

  uint32_t m_shadow = 0;
  uint8_t m_flushed[kEndpoints] = {};
  uint8_t m_pending[kEndpoints] = {};
  uint32_t m_mode[kEndpoints] = {kS3C2410ModeUnset, kS3C2410ModeUnset, kS3C2410ModeUnset,
                                 kS3C2410ModeUnset};
};
