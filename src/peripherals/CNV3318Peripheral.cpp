// CNV3318Peripheral.cpp - routing paths, device memory access and the FCA
// presence of the peripheral class family (see CNV3318Peripheral.h).
//
// Context: as CNV3318Peripheral: the caller's thread, under the peripherals'
// lock; the link's mutex is held for one link request at a time.
#include "peripherals/CNV3318Peripheral.h"

#include <algorithm>
#include <atomic>

#include "peripherals/CPeripheralDeviceLink.h"
#include "peripherals/DeviceCommandData.h"
#include "peripherals/PeripheralMemoryBlock.h"
#include "peripherals/PeripheralResults.h"

namespace NV3318 {
namespace {

constexpr uint8_t kMemoryCommand = 0x0C;
// The largest chunk one write frame can carry: the frame length is 16 bits
// and a write frame adds 16 bytes of frame and path plus the chunk's 4-byte
// address and count.
constexpr uint32_t kLargestWriteChunk = 0xFFFF - 20;

std::atomic<bool> FCAPresent{false};

// Whether a device command failed (the link request or the device).
bool Failed(int result, uint32_t resultCode) { return result != 0 || resultCode != 0; }

}  // namespace

CNV3318Channel CNV3318Peripheral::DevicePath(const CNV3318Channel& path) {
  const CNV3318Channel copy(path);  // length clamped to the path's room
  uint8_t bytes[CNV3318Channel::kMaxPathLength] = {};
  const uint8_t length = copy.GetLength();
  for (uint8_t i = 1; i < length; ++i) bytes[i - 1] = copy[i];
  return CNV3318Channel(bytes, length > 0 ? static_cast<uint8_t>(length - 1) : 0);
}

int CNV3318Peripheral::WriteMemory(const std::vector<uint8_t>& data, const CNV3318Channel& path,
                                   uint16_t identifier, uint32_t serial, uint16_t start,
                                   uint16_t chunkSize) {
  if (data.empty()) return 0;
  // A chunk size of 0 would never advance; an address past 0xFFFF would wrap
  // onto the block's header at address 0.
  if (chunkSize == 0 || uint32_t{start} + data.size() > 0x10000) return kNoData;
  const uint32_t chunk = std::min<uint32_t>(chunkSize, kLargestWriteChunk);
  const CNV3318Channel devicePath = DevicePath(path);
  CPeripheralDeviceLink& link = GetPeripheralDeviceLink();
  for (size_t offset = 0; offset < data.size();) {
    const uint32_t count = static_cast<uint32_t>(std::min<size_t>(chunk, data.size() - offset));
    const uint16_t address = static_cast<uint16_t>(start + offset);
    std::vector<uint8_t> command;
    command.reserve(4 + count);
    AppendBigEndian16(command, address);
    AppendBigEndian16(command, static_cast<uint16_t>(count));
    command.insert(command.end(), data.begin() + static_cast<ptrdiff_t>(offset),
                   data.begin() + static_cast<ptrdiff_t>(offset + count));
    uint32_t resultCode = 0;
    link.SetKeepPolling(true);
    const int result =
        link.SendDeviceCommand(devicePath, identifier, serial, kMemoryCommand, command, resultCode);
    link.SetKeepPolling(false);
    if (Failed(result, resultCode)) return kNoData;
    offset += count;
  }
  return 0;
}

int CNV3318Peripheral::ReadMemory(std::vector<uint8_t>& data, const CNV3318Channel& path,
                                  uint16_t identifier, uint32_t serial, uint16_t start,
                                  uint16_t chunkSize) {
  data.clear();
  if (chunkSize == 0) return kNoData;
  const CNV3318Channel devicePath = DevicePath(path);
  CPeripheralDeviceLink& link = GetPeripheralDeviceLink();

  std::vector<uint8_t> setUp;
  AppendBigEndian16(setUp, start);
  AppendBigEndian16(setUp, chunkSize);
  uint32_t resultCode = 0;
  if (Failed(
          link.SendDeviceCommand(devicePath, identifier, serial, kMemoryCommand, setUp, resultCode),
          resultCode)) {
    return kNoData;
  }

  // The device's result code of a memory query is not examined.
  std::vector<uint8_t> reply;
  if (link.QueryDevice(devicePath, identifier, serial, kMemoryCommand, reply, resultCode) != 0) {
    return kNoData;
  }
  const size_t headerSize = MemoryHeaderSize(MemoryBlockVersion(reply.data(), reply.size()));
  if (headerSize == 0 || reply.size() < headerSize || !XorIsZero(reply.data(), headerSize)) {
    return kNoData;
  }
  const size_t total = MemoryBlockLength(reply.data(), reply.size());
  if (total < headerSize) return kNoData;
  data.assign(reply.begin(), reply.begin() + static_cast<ptrdiff_t>(std::min(reply.size(), total)));

  while (data.size() < total) {
    if (link.QueryDevice(devicePath, identifier, serial, kMemoryCommand, reply, resultCode) != 0) {
      return kNoData;
    }
    // An empty chunk would leave the read where it is for ever.
    if (reply.empty()) return kNoData;
    const size_t count = std::min(reply.size(), total - data.size());
    data.insert(data.end(), reply.begin(), reply.begin() + static_cast<ptrdiff_t>(count));
  }
  return 0;
}

void CNV3318Peripheral::UpdateFCAPresence(const std::vector<const CNV3318Peripheral*>& listed) {
  const bool present = std::any_of(listed.begin(), listed.end(), [](const CNV3318Peripheral* p) {
    return p != nullptr && p->GetDeviceType() == kMultiplexer &&
           p->GetDeviceId() == kFCAMultiplexerId;
  });
  FCAPresent.store(present);
}

bool CNV3318Peripheral::IsFCAPresent() { return FCAPresent.load(); }

}  // namespace NV3318
