// CUsb488Capabilities.cpp - the fixed part of the GET_CAPABILITIES answer.
//
// Context: see the header.
#include "engine/usb/class/CUsb488Capabilities.h"

#include "engine/usb/class/UsbtmcWire.h"
#include "platform/byte_order.h"

CUsb488Capabilities::CUsb488Capabilities() {
  plat::store_le16(m_bytes + 2, 0x0100);   // bcdUSBTMC
  m_bytes[5] = 0x01;                       // TermChar supported
  plat::store_le16(m_bytes + 12, 0x0100);  // bcdUSB488
  m_bytes[14] = 0x07;  // USB488.2; REN_CONTROL, GO_TO_LOCAL, LOCAL_LOCKOUT; TRIGGER
  m_bytes[15] = 0x04;  // SR1
}
