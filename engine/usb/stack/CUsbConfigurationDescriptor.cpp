// CUsbConfigurationDescriptor.cpp - configuration and interface descriptors.
//
// Context: see the header. Depends on: CUsbDescriptor, CPointerList.
#include "engine/usb/stack/CUsbConfigurationDescriptor.h"

#include <new>

namespace {
// Builds a configuration block as a tree: the configuration owns a sorted list of interfaces, and
// each interface owns a sorted list of endpoints. Interfaces have to be added before their
// endpoints, because AddEndpoint looks up its interface by number and alternate setting. Each
// addition also updates the counts and the total length held in the descriptor bytes, so CopyTo
// only has to walk the tree and write. Validate checks the finished numbering, and the destructors
// empty the lists and delete what they held.
template <typename T>
void DeleteAll(CPointerList<T>& list) {
  T* element = nullptr;
  while (list.PopFront(&element)) delete element;
}
}  // namespace

CUsbInterfaceDescriptor::CUsbInterfaceDescriptor(uint8_t number, uint8_t alternate,
                                                 uint8_t interfaceClass, uint8_t subclass,
                                                 uint8_t protocol, uint8_t stringIndex,
                                                 uint32_t* status)
    : CUsbDescriptor(9, kUsbDescriptorInterface, status) {
  if (*status != 0) return;
  Set(2, number);
  Set(3, alternate);
  Set(4, 0);
  Set(5, interfaceClass);
  Set(6, subclass);
  Set(7, protocol);
  Set(8, stringIndex);
}

CUsbInterfaceDescriptor::~CUsbInterfaceDescriptor() { DeleteAll(m_endpoints); }

bool CUsbInterfaceDescriptor::IsAfter(const CUsbInterfaceDescriptor& other) const {
  // The number decides before the alternate setting, so (1, 0) comes after (0, 3). Equal pairs
  // answer false both ways.
  if (GetInterfaceNumber() != other.GetInterfaceNumber()) {
    return GetInterfaceNumber() > other.GetInterfaceNumber();
  }
  return GetAlternateSetting() > other.GetAlternateSetting();
}

uint8_t CUsbInterfaceDescriptor::AddEndpoint(uint32_t kind, uint8_t number, uint16_t maxPacketSize,
                                             uint8_t interval, uint32_t* status) {
  if (*status != 0) return 0;
  auto* endpoint =
      new (std::nothrow) CUsbEndpointDescriptor(kind, number, maxPacketSize, interval, status);
  // When the nothrow allocation fails, the constructor does not run and the status is still 0, so
  // the error has to be set here.
  if (endpoint == nullptr) *status = kMxNoMemory;
  if (*status == 0 &&
      !m_endpoints.InsertOrdered(
          endpoint, [](const CUsbEndpointDescriptor& existing,
                       const CUsbEndpointDescriptor& added) { return existing.IsAfter(added); })) {
    *status = kMxNoMemory;
  }
  if (*status != 0) {
    // On failure the list has not taken the element, so it is freed here; deleting null does
    // nothing.
    delete endpoint;
    return 0;
  }
  Set(4, static_cast<uint8_t>(GetByte(4) + 1));
  return endpoint->GetLength();
}

uint32_t CUsbInterfaceDescriptor::CopyTo(CMessageChunk* chunk) const {
  uint32_t n = CUsbDescriptor::CopyTo(chunk);
  CPointerList<CUsbEndpointDescriptor>::Iterator it;
  m_endpoints.Begin(&it);
  CUsbEndpointDescriptor* endpoint = nullptr;
  // The user word serves as the write position. It is tested first, so a full window ends the walk
  // and the remaining endpoints are left out, though the count in byte 4 still includes them.
  while (chunk->GetUserWord() < chunk->GetWindowEnd() && m_endpoints.Next(&it, &endpoint)) {
    n += endpoint->CopyTo(chunk);
  }
  return n;
}

CUsbConfigurationDescriptor::CUsbConfigurationDescriptor(uint8_t value, bool selfPowered,
                                                         bool remoteWakeup, uint8_t maxPower,
                                                         uint8_t stringIndex, uint32_t* status)
    : CUsbDescriptor(9, kUsbDescriptorConfiguration, status) {
  if (*status != 0) return;
  // The total starts with this descriptor's own 9 bytes; an interface of 9 and an endpoint of 7
  // would bring it to 25.
  SetWord(2, 9);
  Set(4, 0);
  Set(5, value);
  Set(6, stringIndex);
  // Bit 7 is set in either case. Self-powered with remote wakeup gives 0xC0 | 0x20 = 0xE0; neither
  // gives 0x80.
  Set(7, static_cast<uint8_t>((selfPowered ? 0xC0 : 0x80) | (remoteWakeup ? 0x20 : 0)));
  Set(8, maxPower);
}

CUsbConfigurationDescriptor::~CUsbConfigurationDescriptor() { DeleteAll(m_interfaces); }

void CUsbConfigurationDescriptor::AddInterface(uint8_t number, uint8_t alternate,
                                               uint8_t interfaceClass, uint8_t subclass,
                                               uint8_t protocol, uint8_t stringIndex,
                                               uint32_t* status) {
  if (*status != 0) return;
  auto* interface = new (std::nothrow) CUsbInterfaceDescriptor(
      number, alternate, interfaceClass, subclass, protocol, stringIndex, status);
  if (interface == nullptr) *status = kMxNoMemory;
  if (*status == 0 &&
      !m_interfaces.InsertOrdered(interface, [](const CUsbInterfaceDescriptor& existing,
                                                const CUsbInterfaceDescriptor& added) {
        return existing.IsAfter(added);
      })) {
    *status = kMxNoMemory;
  }
  if (*status != 0) {
    delete interface;
    return;
  }
  Set(4, static_cast<uint8_t>(GetByte(4) + 1));
  SetWord(2, static_cast<uint16_t>(GetWord(2) + interface->GetLength()));
}

void CUsbConfigurationDescriptor::AddEndpoint(uint8_t interfaceNumber, uint8_t alternate,
                                              uint32_t kind, uint8_t number, uint16_t maxPacketSize,
                                              uint8_t interval, uint32_t* status) {
  if (*status != 0) return;
  CPointerList<CUsbInterfaceDescriptor>::Iterator it;
  m_interfaces.Begin(&it);
  CUsbInterfaceDescriptor* interface = nullptr;
  while (m_interfaces.Next(&it, &interface)) {
    if (interface->GetInterfaceNumber() == interfaceNumber &&
        interface->GetAlternateSetting() == alternate) {
      const uint8_t length = interface->AddEndpoint(kind, number, maxPacketSize, interval, status);
      // A failed addition answers a length of 0, so the total stays right without a look at the
      // status.
      SetWord(2, static_cast<uint16_t>(GetWord(2) + length));
      return;
    }
  }
  *status = kMxUsbDescriptorAbsent;
}

void CUsbConfigurationDescriptor::Validate(uint32_t* status) const {
  if (*status != 0) return;
  CPointerList<CUsbInterfaceDescriptor>::Iterator it;
  m_interfaces.Begin(&it);
  CUsbInterfaceDescriptor* interface = nullptr;
  // Starting from (-1, -1) makes (0, 0) the only pair accepted first. The sequence (0, 0), (0, 1),
  // (1, 0) passes; (0, 0), (0, 2) fails, because 2 neither follows 0 nor opens interface 1. A
  // repeated pair fails and an empty list passes. One pass is enough because AddInterface keeps
  // the list ascending.
  int number = -1;
  int alternate = -1;
  while (m_interfaces.Next(&it, &interface)) {
    const int n = interface->GetInterfaceNumber();
    const int a = interface->GetAlternateSetting();
    const bool sameNext = n == number && a == alternate + 1;
    const bool nextFirst = n == number + 1 && a == 0;
    if (!sameNext && !nextFirst) {
      *status = kMxUsbDescriptorAbsent;
      return;
    }
    number = n;
    alternate = a;
  }
}

uint32_t CUsbConfigurationDescriptor::CopyTo(CMessageChunk* chunk) const {
  uint32_t n = CUsbDescriptor::CopyTo(chunk);
  CPointerList<CUsbInterfaceDescriptor>::Iterator it;
  m_interfaces.Begin(&it);
  CUsbInterfaceDescriptor* interface = nullptr;
  // A small window cuts the block short but does not change the total length in its head, so a
  // reader that first asks for 9 bytes still learns the full size.
  while (chunk->GetUserWord() < chunk->GetWindowEnd() && m_interfaces.Next(&it, &interface)) {
    n += interface->CopyTo(chunk);
  }
  return n;
}

uint8_t CUsbConfigurationDescriptor::GetDeviceStatus(uint16_t) const {
  // Tests the self-powered bit that the constructor put into byte 7; the index argument is
  // ignored.
  return (GetByte(7) & 0x40) != 0 ? 1 : 0;
}
