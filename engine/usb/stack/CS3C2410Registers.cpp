// CS3C2410Registers.cpp - register access of the S3C2410 USB device
// controller.
//
// Context: see the header. Depends on: platform/registers.h, platform/kernel.h.
#include "engine/usb/stack/CS3C2410Registers.h"

#include "platform/registers.h"

using namespace s3c2410usb;

// Gives the USB code byte-wide access to the controller and keeps state beside it: the
// interrupt-enable shadow, and each endpoint's mode, flushed flag and pending flag.
// ConfigureEndpoint records the mode on which the later choice between IN and OUT registers and
// bits rests, so it has to come before stall or flush work. Banked accesses select the endpoint
// inside the same masked scope, because the index is shared and another endpoint's access could
// otherwise slip in between. After a bus reset, CheckReset restores the endpoint enables from the
// shadow.
uint32_t CS3C2410Registers::Read(uint32_t address) { return plat::reg_read32(address) & 0xFF; }

void CS3C2410Registers::Write(uint32_t address, uint32_t value) {
  plat::reg_write32(address, value & 0xFF);
}

void CS3C2410Registers::SelectIndex(uint32_t endpoint) { Write(kIndex, endpoint); }

CS3C2410Registers::CS3C2410Registers(uint32_t* status) {
  if (*status != 0) return;
  CS3C2410InterruptsOff off;
  // Taken from the hardware, so enables already set survive the first change made through the
  // shadow. With an error status the shadow stays 0.
  m_shadow = Read(kEpIntEn);
}

void CS3C2410Registers::EnableEndpointInterrupt(uint32_t endpoint) {
  CS3C2410InterruptsOff off;
  m_shadow |= 1u << endpoint;
  Write(kEpIntEn, m_shadow);
}

void CS3C2410Registers::DisableEndpointInterrupt(uint32_t endpoint) {
  CS3C2410InterruptsOff off;
  m_shadow &= ~(1u << endpoint);
  Write(kEpIntEn, m_shadow);
}

void CS3C2410Registers::ClearEndpointInterrupt(uint32_t endpoint) {
  if (endpoint > 4) return;
  CS3C2410InterruptsOff off;
  // A plain write, not a read-modify-write: the one bit acknowledges its own endpoint, and the
  // zeros leave the others pending.
  Write(kEpInt, 1u << endpoint);
}

void CS3C2410Registers::ConfigureEndpoint(uint32_t endpoint, uint32_t maxPacket, uint32_t mode) {
  CS3C2410InterruptsOff off;
  SelectIndex(endpoint);
  m_mode[Slot(endpoint)] = mode;
  // MAXP counts in units of 8 bytes, so a 64-byte packet is written as 8.
  Write(kMaxP, maxPacket / 8);
  if (endpoint == 0) return;
  // Plain writes: the stall bits and OUT_PKT_RDY are cleared with the rest.
  Write(kInCsr1, kInClrDataToggle);
  Write(kInCsr2, kInDmaIntEn);
  Write(kOutCsr1, kOutClrDataToggle | kOutFifoFlush);
  Write(kOutCsr2, kOutDmaIntMask);
  // The direction bit is added after the plain write to the same register above, which would
  // otherwise wipe it.
  if (mode != kS3C2410ModeOut) Write(kInCsr2, Read(kInCsr2) | kInModeIn);
  Write(kEpInt, 1u << endpoint);
}

void CS3C2410Registers::ReadSetupPacket(unsigned char* out) {
  CS3C2410InterruptsOff off;
  // Takes eight bytes without checking a count, so call it only when a SETUP packet is waiting in
  // the FIFO.
  for (uint32_t i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(Read(FifoAddress(0)));
}

void CS3C2410Registers::AcknowledgeSetupEnd() { UpdateCsr(0, kEp0Csr, kEp0ServicedSetupEnd, 0); }

void CS3C2410Registers::AcknowledgeSetup(bool withDataEnd) {
  UpdateCsr(0, kEp0Csr, kEp0ServicedOutPktRdy | (withDataEnd ? kEp0DataEnd : 0), 0);
}

void CS3C2410Registers::SetAddress(uint32_t address) {
  CS3C2410InterruptsOff off;
  Write(kFuncAddr, (address & 0x7F) | kAddrUpdate);
}

void CS3C2410Registers::DisableAllInterrupts() {
  CS3C2410InterruptsOff off;
  Write(kEpIntEn, 0);
  Write(kUsbIntEn, 0);
}

void CS3C2410Registers::ClearAllInterrupts() {
  CS3C2410InterruptsOff off;
  Write(kEpInt, 0x1F);
  Write(kUsbInt, kSuspendInt | kResumeInt | kResetInt);
}

void CS3C2410Registers::EnableBusInterrupts() {
  CS3C2410InterruptsOff off;
  Write(kUsbIntEn, Read(kUsbIntEn) | kResetInt);
  Write(kUsbIntEn, Read(kUsbIntEn) | kSuspendInt);
  plat::interrupt_unmask(kUsbDeviceVector);
}

void CS3C2410Registers::DisableBusInterrupts() {
  CS3C2410InterruptsOff off;
  Write(kUsbIntEn, Read(kUsbIntEn) & ~kResetInt);
  Write(kUsbIntEn, Read(kUsbIntEn) & ~kSuspendInt);
  plat::interrupt_mask(kUsbDeviceVector);
  plat::interrupt_acknowledge(kUsbDeviceVector);
}

void CS3C2410Registers::Connect() {
  CS3C2410InterruptsOff off;
  // Goes past Read and Write because they cut values to 8 bits, which would lose the upper bits of
  // the port.
  plat::reg_write32(kGpeDat, plat::reg_read32(kGpeDat) | kGpePullUp);
  // Acknowledged before the unmask, so that a stale request does not fire as soon as the vector
  // opens.
  plat::interrupt_acknowledge(kUsbDeviceVector);
  plat::interrupt_unmask(kUsbDeviceVector);
  Write(kUsbIntEn, Read(kUsbIntEn) | kResetInt);
  Write(kUsbIntEn, Read(kUsbIntEn) | kSuspendInt);
}

void CS3C2410Registers::Disconnect() {
  CS3C2410InterruptsOff off;
  plat::interrupt_mask(kUsbDeviceVector);
  Write(kUsbIntEn, Read(kUsbIntEn) & ~kResetInt);
  Write(kUsbIntEn, Read(kUsbIntEn) & ~kSuspendInt);
  plat::reg_write32(kGpeDat, plat::reg_read32(kGpeDat) & ~kGpePullUp);
}

bool CS3C2410Registers::CheckSuspend() {
  CS3C2410InterruptsOff off;
  // Suspend wins when both bits are set: only its bit is cleared, and the resume stays pending for
  // a later call.
  const uint32_t pending = Read(kUsbInt);
  if ((pending & kSuspendInt) != 0) {
    Write(kUsbInt, kSuspendInt);
    return true;
  }
  if ((pending & kResumeInt) != 0) Write(kUsbInt, kResumeInt);
  return false;
}

// The wait for the end of the bus reset polls with interrupts enabled
// between polls: a reset lasts at least 10 ms (USB 2.0 §7.1.7.5), far longer
// than interrupts may stay masked.
bool CS3C2410Registers::CheckReset() {
  {
    CS3C2410InterruptsOff off;
    if ((Read(kUsbInt) & kResetInt) == 0) return false;
    Write(kUsbInt, kResetInt);
  }
  for (;;) {
    {
      // The scope covers a single poll. Masking nests, so a caller that already holds interrupts
      // masked would keep them masked through the whole reset.
      CS3C2410InterruptsOff off;
      if ((Read(kPwr) & kPwrUsbReset) == 0) break;
    }
    plat::delay(0);
  }
  // The reset put the enables back to the controller's reset value.
  CS3C2410InterruptsOff off;
  Write(kEpIntEn, m_shadow);
  return true;
}

uint32_t CS3C2410Registers::ReadEndpointInterrupts() {
  CS3C2410InterruptsOff off;
  return Read(kEpInt);
}

uint32_t CS3C2410Registers::ReadCsr(uint32_t endpoint, uint32_t address) {
  CS3C2410InterruptsOff off;
  SelectIndex(endpoint);
  return Read(address);
}

void CS3C2410Registers::UpdateCsr(uint32_t endpoint, uint32_t address, uint32_t set,
                                  uint32_t clear) {
  uint32_t keep = 0;
  uint32_t clearByZero = 0;
  // Endpoint 0 has to be tested as well as the address, because EP0_CSR and IN_CSR1 share one
  // address on this controller while their bits differ.
  if (endpoint == 0 && address == kEp0Csr) {
    keep = kEp0KeepMask;
    clearByZero = kEp0ClearByZero;
  } else if (address == kInCsr1) {
    keep = kInKeepMask;
    clearByZero = kInClearByZero;
  } else if (address == kOutCsr1) {
    keep = kOutKeepMask;
    clearByZero = kOutClearByZero;
  }
  CS3C2410InterruptsOff off;
  SelectIndex(endpoint);
  // Bits in keep are written back as read, bits in clearByZero go out as one unless listed in
  // clear, and the rest go out as zero. With keep 0x10, clearByZero 0x01 and a register holding
  // 0x13, setting 0x08 and clearing 0x01 writes 0x18. A bit in both set and clear ends up set. An
  // address without masks is not read and receives only set.
  const uint32_t value = keep != 0 ? Read(address) : 0;
  Write(address, (((value & keep) | clearByZero) & ~clear) | set);
}

uint32_t CS3C2410Registers::ReadOutFifoCount(uint32_t endpoint) {
  CS3C2410InterruptsOff off;
  SelectIndex(endpoint);
  return Read(kOutFifoCnt1);
}

uint8_t CS3C2410Registers::ReadFifoByte(uint32_t endpoint) {
  CS3C2410InterruptsOff off;
  // Needs no index, since the FIFO address already depends on the endpoint. Reading takes the byte
  // out of the FIFO, so it cannot be repeated.
  return static_cast<uint8_t>(Read(FifoAddress(endpoint)));
}

void CS3C2410Registers::WriteFifoByte(uint32_t endpoint, uint8_t value) {
  CS3C2410InterruptsOff off;
  Write(FifoAddress(endpoint), value);
}

uint32_t CS3C2410Registers::GetMode(uint32_t endpoint) const {
  CS3C2410InterruptsOff off;
  // Slot folds numbers above 3 onto the last entry: the array is never overrun, but such numbers
  // share endpoint 3's state.
  return m_mode[Slot(endpoint)];
}

bool CS3C2410Registers::IsFlushed(uint32_t endpoint) const {
  CS3C2410InterruptsOff off;
  return m_flushed[Slot(endpoint)] != 0;
}

void CS3C2410Registers::SetFlushed(uint32_t endpoint, bool flushed) {
  CS3C2410InterruptsOff off;
  m_flushed[Slot(endpoint)] = flushed ? 1 : 0;
}

bool CS3C2410Registers::IsPending(uint32_t endpoint) const {
  CS3C2410InterruptsOff off;
  return m_pending[Slot(endpoint)] != 0;
}

void CS3C2410Registers::SetPending(uint32_t endpoint, bool pending) {
  CS3C2410InterruptsOff off;
  m_pending[Slot(endpoint)] = pending ? 1 : 0;
}

bool CS3C2410Registers::AnyPending() const {
  CS3C2410InterruptsOff off;
  for (uint8_t p : m_pending) {
    if (p != 0) return true;
  }
  return false;
}

uint32_t CS3C2410Registers::GetShadow() const {
  CS3C2410InterruptsOff off;
  return m_shadow;
}

uint32_t CS3C2410Registers::StallRegister(uint32_t endpoint) const {
  // Anything but OUT, control and unset included, answers with the IN side. The helpers below
  // follow the same rule, so a bit matches the register chosen here.
  return GetMode(endpoint) == kS3C2410ModeOut ? kOutCsr1 : kInCsr1;
}
uint32_t CS3C2410Registers::SendStallBit(uint32_t endpoint) const {
  return GetMode(endpoint) == kS3C2410ModeOut ? kOutSendStall : kInSendStall;
}
uint32_t CS3C2410Registers::SentStallBit(uint32_t endpoint) const {
  return GetMode(endpoint) == kS3C2410ModeOut ? kOutSentStall : kInSentStall;
}
uint32_t CS3C2410Registers::FlushBit(uint32_t endpoint) const {
  return GetMode(endpoint) == kS3C2410ModeOut ? kOutFifoFlush : kInFifoFlush;
}
uint32_t CS3C2410Registers::ClearToggleBit(uint32_t endpoint) const {
  return GetMode(endpoint) == kS3C2410ModeOut ? kOutClrDataToggle : kInClrDataToggle;
}
