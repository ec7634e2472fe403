// S3C2410UsbRegisterMap.h - addresses and bits of the S3C2410's full-speed
// USB device controller, as the SoC's user manual lays them out, and the
// board line that drives the D+ pull-up.
//
// The controller's registers are 8-bit registers in the low byte of 32-bit
// words. MAXP, the CSRs and OUT_FIFO_CNT1 are banked: INDEX_REG selects the
// endpoint they show.
//
// How each CSR bit reacts to a write (the driver's read-modify-writes keep
// to this, so that a bit the controller changes between the read and the
// write is never undone):
//   read/write  SEND_STALL                      written as read unless changed
//   set by 1    IN_PKT_RDY, DATA_END, FIFO_FLUSH, CLR_DATA_TOGGLE,
//               SERVICED_OUT_PKT_RDY, SERVICED_SETUP_END
//                                               0 has no effect: written 0
//   clear by 0  SENT_STALL, OUT_PKT_RDY of OUT_CSR1
//                                               1 has no effect: written 1
//   read only   OUT_PKT_RDY and SETUP_END of EP0_CSR
//
// Context: constants. Depends on: nothing.
#pragma once

#include <cstdint>

namespace s3c2410usb {

inline constexpr uint32_t kBase = 0x52000140;
inline constexpr uint32_t kFuncAddr = kBase + 0x00;
inline constexpr uint32_t kPwr = kBase + 0x04;
inline constexpr uint32_t kEpInt = kBase + 0x08;
inline constexpr uint32_t kUsbInt = kBase + 0x18;
inline constexpr uint32_t kEpIntEn = kBase + 0x1C;
inline constexpr uint32_t kUsbIntEn = kBase + 0x2C;
inline constexpr uint32_t kIndex = kBase + 0x38;
inline constexpr uint32_t kMaxP = kBase + 0x40;
inline constexpr uint32_t kEp0Csr = kBase + 0x44;  // INDEX 0
inline constexpr uint32_t kInCsr1 = kBase + 0x44;  // INDEX 1..4
inline constexpr uint32_t kInCsr2 = kBase + 0x48;
inline constexpr uint32_t kOutCsr1 = kBase + 0x50;
inline constexpr uint32_t kOutCsr2 = kBase + 0x54;
inline constexpr uint32_t kOutFifoCnt1 = kBase + 0x58;
// FIFO of endpoint n (0..4); any number above 3 uses the EP4 FIFO.
constexpr uint32_t FifoAddress(uint32_t endpoint) {
  return kBase + 0x80 + 4 * (endpoint > 3 ? 4 : endpoint);
}

// FUNC_ADDR_REG
inline constexpr uint32_t kAddrUpdate = 0x80;
// PWR_REG
inline constexpr uint32_t kPwrUsbReset = 0x08;
// USB_INT_REG and USB_INT_EN_REG
inline constexpr uint32_t kSuspendInt = 0x01;
inline constexpr uint32_t kResumeInt = 0x02;
inline constexpr uint32_t kResetInt = 0x04;
// EP0_CSR
inline constexpr uint32_t kEp0OutPktRdy = 0x01;
inline constexpr uint32_t kEp0InPktRdy = 0x02;
inline constexpr uint32_t kEp0SentStall = 0x04;
inline constexpr uint32_t kEp0DataEnd = 0x08;
inline constexpr uint32_t kEp0SetupEnd = 0x10;
inline constexpr uint32_t kEp0SendStall = 0x20;
inline constexpr uint32_t kEp0ServicedOutPktRdy = 0x40;
inline constexpr uint32_t kEp0ServicedSetupEnd = 0x80;
// IN_CSR1
inline constexpr uint32_t kInPktRdy = 0x01;
inline constexpr uint32_t kInFifoFlush = 0x08;
inline constexpr uint32_t kInSendStall = 0x10;
inline constexpr uint32_t kInSentStall = 0x20;
inline constexpr uint32_t kInClrDataToggle = 0x40;
// IN_CSR2
inline constexpr uint32_t kInDmaIntEn = 0x10;
inline constexpr uint32_t kInModeIn = 0x20;
// OUT_CSR1
inline constexpr uint32_t kOutPktRdy = 0x01;
inline constexpr uint32_t kOutFifoFlush = 0x10;
inline constexpr uint32_t kOutSendStall = 0x20;
inline constexpr uint32_t kOutSentStall = 0x40;
inline constexpr uint32_t kOutClrDataToggle = 0x80;
// OUT_CSR2
inline constexpr uint32_t kOutDmaIntMask = 0x20;

// Write behaviour of the CSR bits (see the table above): the bits kept as
// read, and the bits written 1 to leave them alone.
inline constexpr uint32_t kEp0KeepMask = kEp0SendStall;
inline constexpr uint32_t kEp0ClearByZero = kEp0SentStall;
inline constexpr uint32_t kInKeepMask = kInSendStall;
inline constexpr uint32_t kInClearByZero = kInSentStall;
inline constexpr uint32_t kOutKeepMask = kOutSendStall;
inline constexpr uint32_t kOutClearByZero = kOutPktRdy | kOutSentStall;

// The controller's interrupt vector and the board's pull-up line.
inline constexpr uint32_t kUsbDeviceVector = 25;
inline constexpr uint32_t kGpeDat = 0x56000044;
inline constexpr uint32_t kGpePullUp = 1u << 9;

}  // namespace s3c2410usb
