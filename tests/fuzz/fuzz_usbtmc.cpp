// fuzz_usbtmc.cpp - libFuzzer target over the USBTMC-USB488 class's handling
// of host bytes: the Bulk-OUT header decoder and classifier, the class
// request checks, and the whole class (bulk messages, class requests,
// notifications) against endpoint fakes and a real engine device, driven by
// a script the input makes.
//
// Input: a sequence of records; the first byte of each picks the action:
// 0-1 a Bulk-OUT transfer of the next n bytes (n from the second byte),
// 2 a class request from the next 8 bytes (a SETUP packet), 3 the host takes
// bulk-IN, 4 it takes interrupt-IN, 5 the application answers a query,
// 6 it takes an event. Besides the sanitizers' checks it traps when a
// DEV_DEP_MSG_IN carries more than the request's TransferSize allows or a
// control answer is longer than its wLength.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "../engine/usb/UsbClassHarness.h"
#include "engine/usb/class/CUsb488BulkTransferManager.h"
#include "engine/usb/class/UsbtmcWire.h"
#include "platform/byte_order.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

void Decoders(const uint8_t* data, size_t size) {
  usbtmc::SBulkOutHeader header;
  if (usbtmc::DecodeBulkOutHeader(data, static_cast<uint32_t>(size), &header)) {
    const usbtmc::eBulkOutKind kind = usbtmc::ClassifyBulkOutHeader(header);
    if (kind != usbtmc::kInvalidHeader)
      Check(header.bTag == static_cast<uint8_t>(~header.bTagInverse));
  }
  if (size >= 8) {
    const uint16_t value = static_cast<uint16_t>(data[2] | (data[3] << 8));
    const uint16_t length = static_cast<uint16_t>(data[6] | (data[7] << 8));
    if (usbtmc::IsWellFormed(data[0], data[1], value, length) &&
        data[1] == usbtmc::kReadStatusByte) {
      Check((value & 0x80) == 0 && value >= 2);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Decoders(data, size);
  CUsbClassHarness h;
  if (h.Status() != 0) return 0;
  size_t at = 0;
  int steps = 0;
  while (at < size && steps++ < 64) {
    const uint8_t op = data[at++] % 7;
    switch (op) {
      case 0:
      case 1: {
        if (at >= size) break;
        const size_t wanted = data[at++];
        const size_t n = std::min<size_t>(wanted, size - at);
        std::string bytes(reinterpret_cast<const char*>(data + at), n);
        at += n;
        h.BulkOut(bytes);
        break;
      }
      case 2: {
        if (size - at < 8) {
          at = size;
          break;
        }
        const uint8_t* s = data + at;
        at += 8;
        const uint16_t length = static_cast<uint16_t>(s[6] | (s[7] << 8));
        const std::string answer = h.Control(s[0], s[1], static_cast<uint16_t>(s[2] | (s[3] << 8)),
                                             length, static_cast<uint16_t>(s[4] | (s[5] << 8)));
        if (answer != "STALL") Check(answer.size() <= length);
        break;
      }
      case 3: {
        const CUsbtmcBulkInTransfer& request = h.usbClass.GetBulkTransfers()->InTransfer();
        const uint32_t asked = request.headerOnly ? 0 : request.transferSize;
        const std::string in = h.TakeBulkIn();
        if (in.size() >= 12) {
          const uint32_t announced =
              plat::load_le32(reinterpret_cast<const unsigned char*>(in.data()) + 4);
          Check(announced == in.size() - 12);
          Check(announced <= asked);
        }
        break;
      }
      case 4:
        (void)h.interruptIn.Take();
        break;
      case 5:
        h.Respond("NV3318,0,1.0\n");
        break;
      case 6: {
        SMxDeviceEvent event = h.NextEvent();
        if (event.code <= 1) h.ReinstallInput();
        break;
      }
    }
  }
  return 0;
}
