// ipv4ll_arp.cpp - ARP frames, candidates, probe waits and the conflict rule
// of IPv4 link-local addressing (RFC 826, RFC 3927).
//
// Context: pure functions, any thread. Depends on: platform/byte_order.h
// (every ARP field is big-endian).
#include "netnames/ipv4ll_arp.h"

#include <cstring>

#include "platform/byte_order.h"

namespace {

// Offsets in the frame.
constexpr size_t kDestination = 0;
constexpr size_t kSource = 6;
constexpr size_t kEtherType = 12;
constexpr size_t kArp = kIpv4llEthernetHeaderBytes;
constexpr size_t kHardwareType = kArp + 0;
constexpr size_t kProtocolType = kArp + 2;
constexpr size_t kHardwareLength = kArp + 4;
constexpr size_t kProtocolLength = kArp + 5;
constexpr size_t kOperation = kArp + 6;
constexpr size_t kSenderMac = kArp + 8;
constexpr size_t kSenderIp = kArp + 14;
constexpr size_t kTargetMac = kArp + 18;
constexpr size_t kTargetIp = kArp + 24;

constexpr uint16_t kHardwareEthernet = 1;
constexpr uint16_t kProtocolIpv4 = 0x0800;

// The request both frames are: only the sender address and the target
// hardware address differ.
void build_request(const uint8_t mac[kIpv4llMacBytes], uint32_t sender_ip,
                   const uint8_t* target_mac, uint32_t target_ip, uint8_t out[kIpv4llFrameBytes]) {
  std::memset(out, 0, kIpv4llFrameBytes);  // the trailer stays zero
  std::memset(out + kDestination, 0xFF, kIpv4llMacBytes);
  std::memcpy(out + kSource, mac, kIpv4llMacBytes);
  plat::store_be16(out + kEtherType, kIpv4llEtherTypeArp);
  plat::store_be16(out + kHardwareType, kHardwareEthernet);
  plat::store_be16(out + kProtocolType, kProtocolIpv4);
  out[kHardwareLength] = kIpv4llMacBytes;
  out[kProtocolLength] = 4;
  plat::store_be16(out + kOperation, kIpv4llArpRequest);
  std::memcpy(out + kSenderMac, mac, kIpv4llMacBytes);
  plat::store_be32(out + kSenderIp, sender_ip);
  if (target_mac != nullptr) std::memcpy(out + kTargetMac, target_mac, kIpv4llMacBytes);
  plat::store_be32(out + kTargetIp, target_ip);
}

bool same_mac(const uint8_t* a, const uint8_t* b) {
  return std::memcmp(a, b, kIpv4llMacBytes) == 0;
}

}  // namespace

// A probe: "who has the candidate?" from 0.0.0.0 (RFC 3927 §2.2.1).
void ipv4ll_build_probe(const uint8_t mac[kIpv4llMacBytes], uint32_t candidate,
                        uint8_t out[kIpv4llFrameBytes]) {
  build_request(mac, 0, nullptr, candidate, out);
}

// An announcement: the address as sender and target (RFC 3927 §2.4), the
// target hardware address our own.
void ipv4ll_build_announcement(const uint8_t mac[kIpv4llMacBytes], uint32_t address,
                               uint8_t out[kIpv4llFrameBytes]) {
  build_request(mac, address, mac, address, out);
}

// Reads an ARP request or reply for Ethernet and IPv4.
bool ipv4ll_decode_arp_frame(const uint8_t* frame, size_t length, sIpv4llArpFrame* out) {
  if (frame == nullptr || length < kIpv4llEthernetHeaderBytes + kIpv4llArpPacketBytes) return false;
  if (plat::load_be16(frame + kEtherType) != kIpv4llEtherTypeArp) return false;
  if (plat::load_be16(frame + kHardwareType) != kHardwareEthernet ||
      plat::load_be16(frame + kProtocolType) != kProtocolIpv4 ||
      frame[kHardwareLength] != kIpv4llMacBytes || frame[kProtocolLength] != 4) {
    return false;
  }
  const uint16_t operation = plat::load_be16(frame + kOperation);
  if (operation != kIpv4llArpRequest && operation != kIpv4llArpReply) return false;
  sIpv4llArpFrame f;
  std::memcpy(f.destination, frame + kDestination, kIpv4llMacBytes);
  std::memcpy(f.source, frame + kSource, kIpv4llMacBytes);
  f.operation = operation;
  std::memcpy(f.sender_mac, frame + kSenderMac, kIpv4llMacBytes);
  f.sender_ip = plat::load_be32(frame + kSenderIp);
  std::memcpy(f.target_mac, frame + kTargetMac, kIpv4llMacBytes);
  f.target_ip = plat::load_be32(frame + kTargetIp);
  *out = f;
  return true;
}

// The seed is MAC bytes 2 to 5 as one big-endian number.
sIpv4llRandom ipv4ll_seed_random(const uint8_t mac[kIpv4llMacBytes]) {
  return sIpv4llRandom{plat::load_be32(mac + 2)};
}

// A Weyl sequence through a 32-bit mixing function (the finaliser of
// MurmurHash3): every seed gives a well spread sequence of 2^32 values.
uint32_t ipv4ll_next_candidate(sIpv4llRandom* random) {
  random->state += 0x9E3779B9u;
  uint32_t z = random->state;
  z = (z ^ (z >> 16)) * 0x85EBCA6Bu;
  z = (z ^ (z >> 13)) * 0xC2B2AE35u;
  z ^= z >> 16;
  return kIpv4llFirstCandidate + z % kIpv4llCandidateCount;
}

// A linear congruential step; the wait is taken from its upper part.
uint32_t ipv4ll_next_wait(uint32_t* seed) {
  *seed = *seed * 1103515245u + 12345u;
  return (*seed / 6253u) % 200u;
}

// RFC 3927 §2.2.1 while probing, §2.5 afterwards.
bool ipv4ll_is_conflict(const sIpv4llArpFrame& frame, eIpv4llPhase phase, uint32_t address,
                        const uint8_t own_mac[kIpv4llMacBytes]) {
  if (address == 0) return false;
  if (same_mac(frame.source, own_mac) || same_mac(frame.sender_mac, own_mac)) return false;
  if (frame.sender_ip == address) return true;
  return phase == eIpv4llPhase::kProbing && frame.operation == kIpv4llArpRequest &&
         frame.sender_ip == 0 && frame.target_ip == address;
}
