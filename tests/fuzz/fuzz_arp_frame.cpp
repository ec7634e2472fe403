// fuzz_arp_frame.cpp - libFuzzer target over the ARP frame decoder of the
// link-local claim and monitor, and the conflict rule on what it decodes.
//
// The input is one received Ethernet frame, copied to a buffer of exactly
// its length, so that a read beyond the bytes received is caught. Besides
// the sanitizers' checks it traps when a decoded frame breaks what the
// decoder promises (an ARP request or reply for Ethernet and IPv4 whose
// fields are the frame's bytes) or when a frame from the own MAC counts as
// a conflict.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "netnames/ipv4ll_arp.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

const uint8_t kOwnMac[6] = {0x02, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> frame(new uint8_t[size > 0 ? size : 1]);
  if (size > 0) std::memcpy(frame.get(), data, size);
  sIpv4llArpFrame f;
  if (!ipv4ll_decode_arp_frame(frame.get(), size, &f)) return 0;
  Check(size >= kIpv4llEthernetHeaderBytes + kIpv4llArpPacketBytes);
  Check(frame[12] == 0x08 && frame[13] == 0x06);
  Check(f.operation == kIpv4llArpRequest || f.operation == kIpv4llArpReply);
  Check(std::memcmp(f.source, frame.get() + 6, 6) == 0);
  Check(std::memcmp(f.sender_mac, frame.get() + 22, 6) == 0);
  Check((f.sender_ip >> 24) == frame[28] && (f.target_ip & 0xFF) == frame[41]);
  const eIpv4llPhase phases[] = {eIpv4llPhase::kProbing, eIpv4llPhase::kAnnouncing,
                                 eIpv4llPhase::kMonitoring};
  for (eIpv4llPhase phase : phases) {
    const bool conflict = ipv4ll_is_conflict(f, phase, f.target_ip, kOwnMac);
    if (std::memcmp(f.sender_mac, kOwnMac, 6) == 0 || std::memcmp(f.source, kOwnMac, 6) == 0) {
      Check(!conflict);
    }
    Check(!ipv4ll_is_conflict(f, phase, 0, f.sender_mac));
  }
  return 0;
}
