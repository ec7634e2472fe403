// ipv4ll_arp.h - the wire side of IPv4 link-local addressing (RFC 3927): the
// ARP frames it sends and reads (RFC 826, Ethernet and IPv4), the candidate
// addresses, the probe waits and the rule that tells a conflicting frame.
//
// Frame sent by the claim (56 bytes; numbers big-endian):
//
//   bytes  content
//    0-5   destination ff:ff:ff:ff:ff:ff
//    6-11  source: own MAC
//   12-13  EtherType 0x0806 (ARP)
//   14-15  hardware type 1 (Ethernet)
//   16-17  protocol type 0x0800 (IPv4)
//   18     hardware address length 6
//   19     protocol address length 4
//   20-21  operation 1 (request)
//   22-27  sender hardware address: own MAC
//   28-31  sender protocol address: 0.0.0.0 (probe) or the address (announcement)
//   32-37  target hardware address: zero (probe) or own MAC (announcement)
//   38-41  target protocol address: the candidate
//   42-55  trailer, all zero
//
// Pure functions: any thread. Depends on: nothing but the standard library.
// Limits: Ethernet and IPv4 only; frames with an 802.1Q tag are not ARP here.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kIpv4llMacBytes = 6;
constexpr size_t kIpv4llEthernetHeaderBytes = 14;
constexpr size_t kIpv4llArpPacketBytes = 28;
constexpr size_t kIpv4llFrameBytes = 56;  // a sent frame, trailer included
constexpr uint16_t kIpv4llEtherTypeArp = 0x0806;
constexpr uint16_t kIpv4llArpRequest = 1;
constexpr uint16_t kIpv4llArpReply = 2;

// The candidate range: 169.254.1.0 + (0 .. kIpv4llCandidateCount - 1), so
// 169.254.1.0 to 169.254.253.255.
constexpr uint32_t kIpv4llFirstCandidate = 0xA9FE0100u;  // 169.254.1.0
constexpr uint32_t kIpv4llCandidateCount = 64768;

// The generator of the probe waits starts from this value at every claim.
constexpr uint32_t kIpv4llWaitSeed = 2977354445u;

// One ARP frame as read from the link (addresses in host byte order).
struct sIpv4llArpFrame {
  uint8_t destination[kIpv4llMacBytes] = {};
  uint8_t source[kIpv4llMacBytes] = {};
  uint16_t operation = 0;
  uint8_t sender_mac[kIpv4llMacBytes] = {};
  uint32_t sender_ip = 0;
  uint8_t target_mac[kIpv4llMacBytes] = {};
  uint32_t target_ip = 0;
};

// Build the probe for `candidate`: kIpv4llFrameBytes into out.
void ipv4ll_build_probe(const uint8_t mac[kIpv4llMacBytes], uint32_t candidate,
                        uint8_t out[kIpv4llFrameBytes]);
// Build the announcement of `address`: kIpv4llFrameBytes into out.
void ipv4ll_build_announcement(const uint8_t mac[kIpv4llMacBytes], uint32_t address,
                               uint8_t out[kIpv4llFrameBytes]);

// Read an Ethernet frame of `length` bytes as an ARP request or reply for
// Ethernet and IPv4: false for anything else (short, another EtherType,
// another hardware or protocol type or length, another operation). Reads
// no byte at or beyond `length`.
bool ipv4ll_decode_arp_frame(const uint8_t* frame, size_t length, sIpv4llArpFrame* out);

// The pseudo-random source of the candidates, seeded from the MAC (bytes
// 2 to 5, RFC 3927 §2.1: the same interface gets the same sequence).
struct sIpv4llRandom {
  uint32_t state = 0;
};
sIpv4llRandom ipv4ll_seed_random(const uint8_t mac[kIpv4llMacBytes]);
// The next candidate (host byte order) in the candidate range.
uint32_t ipv4ll_next_candidate(sIpv4llRandom* random);

// The next probe wait in ticks (0 to 199) of the wait generator.
uint32_t ipv4ll_next_wait(uint32_t* seed);

// Where the address stands when a frame is seen.
enum class eIpv4llPhase {
  kProbing,     // probes sent, the address is not ours yet
  kAnnouncing,  // announcements sent
  kMonitoring,  // the address is configured and watched
};

// Whether a received frame shows another host using `address` (or, while
// probing, wanting it). Frames from `own_mac` (as Ethernet source or ARP
// sender) are never a conflict.
//   probing (RFC 3927 §2.2.1): any ARP with the address as sender address,
//     and another host's probe (sender 0.0.0.0) for the address;
//   announcing and monitoring (RFC 3927 §2.5): any ARP with the address as
//     sender address.
bool ipv4ll_is_conflict(const sIpv4llArpFrame& frame, eIpv4llPhase phase, uint32_t address,
                        const uint8_t own_mac[kIpv4llMacBytes]);
