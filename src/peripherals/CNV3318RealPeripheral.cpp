// CNV3318RealPeripheral.cpp - device identity and device commands (see
// CNV3318RealPeripheral.h).
//
// Context: as CNV3318Peripheral.
#include "peripherals/CNV3318RealPeripheral.h"

#include "peripherals/CPeripheralDeviceLink.h"
#include "peripherals/PeripheralByteOrder.h"
#include "peripherals/PeripheralMemoryBlock.h"
#include "peripherals/PeripheralResults.h"

namespace NV3318 {

// Wraps the device link for one physical device, adding the stored identifier and serial number to
// each request and folding link errors and device result codes into one return value. The version
// and identity readers build on the query and keep what they decode in members for the device
// classes.
int CNV3318RealPeripheral::QueryCommand(const CNV3318Channel& devicePath, uint8_t code,
                                        std::vector<uint8_t>& reply) const {
  uint32_t resultCode = 0;
  const int result = GetPeripheralDeviceLink().QueryDevice(
      devicePath, m_identity.deviceId, m_identity.serialNumber, code, reply, resultCode);
  if (result != 0 || resultCode != 0) {
    reply.clear();
    return kNoData;
  }
  return 0;
}

// The caller chooses the failure code, so one path serves commands that report different errors.
int CNV3318RealPeripheral::SendCommand(const CNV3318Channel& devicePath, uint8_t code,
                                       const std::vector<uint8_t>& data, int failure) const {
  uint32_t resultCode = 0;
  const int result = GetPeripheralDeviceLink().SendDeviceCommand(
      devicePath, m_identity.deviceId, m_identity.serialNumber, code, data, resultCode);
  return result != 0 || resultCode != 0 ? failure : 0;
}

int CNV3318RealPeripheral::ReadInterfaceVersion(const CNV3318Channel& devicePath) {
  std::vector<uint8_t> reply;
  if (QueryCommand(devicePath, 0x0B, reply) != 0) return kNoData;
  uint16_t version = 0;
  // The version is big-endian, so bytes 02 00 give 0x200; a reply too short for two bytes leaves
  // the stored version unchanged.
  if (!CBigEndianReader(reply.data(), reply.size()).U16(version)) return kNoData;
  m_interfaceVersion = version;
  return 0;
}

int CNV3318RealPeripheral::ReadIdentityStrings(const CNV3318Channel& devicePath) {
  std::vector<uint8_t> reply;
  if (QueryCommand(devicePath, 0x02, reply) != 0) return kNoData;
  return StoreIdentityStrings(reply.data(), reply.size()) ? 0 : kNoData;
}

// Decodes into locals first, so bytes that fail to decode leave both earlier strings untouched.
bool CNV3318RealPeripheral::StoreIdentityStrings(const uint8_t* bytes, size_t size) {
  std::string first;
  std::string name;
  if (!DecodeIdentityStrings(bytes, size, first, name)) return false;
  m_firstIdentity = std::move(first);
  m_name = std::move(name);
  return true;
}

}  // namespace NV3318
