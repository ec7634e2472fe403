// tests/netnames/ipv4ll/ipv4ll_arp_test.cpp - the wire side of link-local
// addressing: golden probe and announcement frames, the decoder against
// hostile frames, the candidates of a MAC and their range, the probe waits,
// and the conflict rule of RFC 3927 §2.2.1 and §2.5 in every phase.
#include "netnames/ipv4ll_arp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CSimulatedArpPeer.h"

namespace {

// Both test MACs have the 0x02 bit set in their first byte, which marks a locally administered
// address. The last four bytes of kMac matter to the candidate tests below, which vary the others
// and then the final one.
const uint8_t kMac[6] = {0x02, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
const uint8_t kOtherMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x77};
// Host byte order. The golden frames below hold it most significant byte first, as A9 FE 12 34, so
// they also check the conversion to network order.
constexpr uint32_t kCandidate = 0xA9FE1234u;  // 169.254.18.52

// Compares byte by byte and names the first offset that differs.
void ExpectSameBytes(const uint8_t* expected, const uint8_t* actual, size_t length) {
  // Stops at the first difference: a field written at the wrong offset would otherwise report
  // nearly every byte after it.
  for (size_t i = 0; i < length; ++i) {
    if (expected[i] != actual[i]) {
      // The offset is streamed before std::hex and so prints in decimal. The int conversion makes
      // the bytes print as numbers, since a uint8_t would go out as a character.
      ADD_FAILURE() << "first difference at offset " << i << ": expected 0x" << std::hex
                    << int{expected[i]} << ", got 0x" << int{actual[i]};
      return;
    }
  }
}

TEST(Ipv4llFrames, ProbeIsAnArpRequestFromZeroWithAZeroTrailer) {
  // 14 bytes of Ethernet header and 28 of ARP make 42 before the trailer. Elements of the array
  // that are not listed are zero too, so the comparison covers the whole of kIpv4llFrameBytes.
  const uint8_t golden[kIpv4llFrameBytes] = {
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,                          // destination: broadcast
      0x02, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F,                          // source: own MAC
      0x08, 0x06,                                                  // EtherType ARP
      0x00, 0x01,                                                  // hardware type Ethernet
      0x08, 0x00,                                                  // protocol type IPv4
      0x06, 0x04,                                                  // address lengths
      0x00, 0x01,                                                  // operation: request
      0x02, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F,                          // sender hardware address
      0x00, 0x00, 0x00, 0x00,                                      // sender address 0.0.0.0
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          // target hardware address: zero
      0xA9, 0xFE, 0x12, 0x34,                                      // target address: the candidate
      0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0,  // trailer
  };
  uint8_t frame[kIpv4llFrameBytes];
  // A zero buffer would hide a builder that skips the zero sender address, the zero target
  // hardware address or the trailer. With this fill, a skipped byte shows as 0xEE against an
  // expected 0x00.
  std::memset(frame, 0xEE, sizeof frame);  // whatever the buffer held before
  ipv4ll_build_probe(kMac, kCandidate, frame);
  ExpectSameBytes(golden, frame, sizeof frame);
}

TEST(Ipv4llFrames, AnnouncementNamesTheAddressAsSenderAndTarget) {
  const uint8_t golden[kIpv4llFrameBytes] = {
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // destination: broadcast
      0x02, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F,  // source: own MAC
      0x08, 0x06,                          // EtherType ARP
      0x00, 0x01, 0x08, 0x00, 0x06, 0x04,  // Ethernet, IPv4, lengths
      0x00, 0x01,                          // operation: request
      0x02, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F,  // sender hardware address
      0xA9, 0xFE, 0x12, 0x34,              // sender address: the address
      0x02, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F,  // target hardware address: own MAC
      0xA9, 0xFE, 0x12, 0x34,              // target address: the address
      0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0,  // trailer
  };
  uint8_t frame[kIpv4llFrameBytes];
  std::memset(frame, 0xEE, sizeof frame);
  ipv4ll_build_announcement(kMac, kCandidate, frame);
  ExpectSameBytes(golden, frame, sizeof frame);
}

TEST(Ipv4llDecode, ReadsAReplyField) {
  // The sender and target sides carry different MACs and addresses, so a decoder that mixes up the
  // two sides fails here. The last argument is the Ethernet destination.
  const nvtest::ArpBytes reply = nvtest::ArpFrame(kOtherMac, 2, kCandidate, kMac, 0, kMac);
  sIpv4llArpFrame f;
  // Fatal on failure, because the checks below would otherwise read fields of f that may not have
  // been filled in.
  ASSERT_TRUE(ipv4ll_decode_arp_frame(reply.data(), reply.size(), &f));
  EXPECT_EQ(0, std::memcmp(f.destination, kMac, 6));
  EXPECT_EQ(0, std::memcmp(f.source, kOtherMac, 6));
  EXPECT_EQ(kIpv4llArpReply, f.operation);
  EXPECT_EQ(0, std::memcmp(f.sender_mac, kOtherMac, 6));
  EXPECT_EQ(kCandidate, f.sender_ip);
  EXPECT_EQ(0, std::memcmp(f.target_mac, kMac, 6));
  EXPECT_EQ(0u, f.target_ip);
}

struct sHostileCase {
  const char* name;
  // With SIZE_MAX the frame stays well formed, so its length is the sole reason to reject it.
  size_t offset;  // byte to change (SIZE_MAX: none)
  uint8_t value;
  size_t length;  // bytes offered
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in place of
// a dump of the struct's bytes.
void PrintTo(const sHostileCase& c, std::ostream* os) { *os << c.name; }

class Ipv4llHostileFrame : public ::testing::TestWithParam<sHostileCase> {};

TEST_P(Ipv4llHostileFrame, IsNoArpFrame) {
  const sHostileCase& c = GetParam();
  // Starts from a well-formed reply, so that the one change made by the case is what the decoder
  // has to notice.
  nvtest::ArpBytes bytes = nvtest::ArpFrame(kOtherMac, 2, kCandidate, kMac, 0);
  if (c.offset != SIZE_MAX) bytes[c.offset] = c.value;
  // Exactly the offered bytes on the heap: a read beyond them is caught by ASan.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[c.length > 0 ? c.length : 1]);
  // The smaller of the two lengths keeps the copy inside both buffers. For the empty case it
  // copies nothing, and the decoder gets a valid pointer with length 0.
  std::memcpy(exact.get(), bytes.data(), std::min(c.length, bytes.size()));
  sIpv4llArpFrame f;
  EXPECT_FALSE(ipv4ll_decode_arp_frame(exact.get(), c.length, &f));
}

// Offsets count from the start of the Ethernet header: EtherType at 12, hardware type at 14,
// protocol type at 16, the address lengths at 18 and 19, operation at 20. Two-byte fields are
// big-endian, so 0x00 at offset 13 turns 0x0806 into 0x0800. OperationHighByte makes the operation
// 0x0102, whose low byte is still that of a reply: a decoder that looked at the low byte alone
// would accept it.
INSTANTIATE_TEST_SUITE_P(Frames, Ipv4llHostileFrame,
                         ::testing::Values(sHostileCase{"Empty", SIZE_MAX, 0, 0},
                                           sHostileCase{"EthernetHeaderOnly", SIZE_MAX, 0, 14},
                                           sHostileCase{"OneByteShort", SIZE_MAX, 0, 41},
                                           sHostileCase{"EtherTypeIpv4", 13, 0x00, 42},
                                           sHostileCase{"HardwareTypeIeee802", 15, 6, 42},
                                           sHostileCase{"ProtocolTypeIpv6", 16, 0x86, 42},
                                           sHostileCase{"HardwareLength8", 18, 8, 42},
                                           sHostileCase{"ProtocolLength16", 19, 16, 42},
                                           sHostileCase{"OperationRarp", 21, 3, 42},
                                           sHostileCase{"OperationZero", 21, 0, 42},
                                           sHostileCase{"OperationHighByte", 20, 1, 42}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Ipv4llCandidates, AMacGivesTheSameSequenceFromItsLastFourBytes) {
  sIpv4llRandom a = ipv4ll_seed_random(kMac);
  sIpv4llRandom b = ipv4ll_seed_random(kMac);
  // Differs from kMac in the second byte alone, which must not influence the seed.
  const uint8_t same_tail[6] = {0x02, 0x99, 0x2C, 0x3D, 0x4E, 0x5F};
  sIpv4llRandom c = ipv4ll_seed_random(same_tail);
  // Differs from kMac in the last byte alone, 0x60 for 0x5F, which must be enough to change the
  // first candidate.
  const uint8_t other[6] = {0x02, 0x1B, 0x2C, 0x3D, 0x4E, 0x60};
  sIpv4llRandom d = ipv4ll_seed_random(other);
  // Each generator advances its own state. After the first draws a and b are both one step in, so
  // the loop can compare them draw by draw.
  const uint32_t first = ipv4ll_next_candidate(&a);
  EXPECT_EQ(first, ipv4ll_next_candidate(&b));
  EXPECT_EQ(first, ipv4ll_next_candidate(&c));
  EXPECT_NE(first, ipv4ll_next_candidate(&d)) << "a neighbour's MAC starts elsewhere";
  for (int i = 0; i < 50; ++i) {
    const uint32_t next = ipv4ll_next_candidate(&a);
    EXPECT_EQ(next, ipv4ll_next_candidate(&b));
    EXPECT_NE(first, next) << "the candidates after a conflict move on";
  }
}

TEST(Ipv4llCandidates, StayIn169_254_1_0To169_254_253_255AndReachBothEnds) {
  // Both start values lie outside the permitted range on the far side, so the first draw replaces
  // them.
  uint32_t lowest = 0xFFFFFFFFu;
  uint32_t highest = 0;
  for (uint32_t seed = 0; seed < 64; ++seed) {
    // The first two bytes stay zero because they do not feed the seed. The fourth is the loop
    // counter, which keeps all 64 MACs distinct even where the products wrap modulo 256, as 7 * 37
    // = 259 becomes 3.
    const uint8_t mac[6] = {0,
                            0,
                            static_cast<uint8_t>(seed * 37),
                            static_cast<uint8_t>(seed),
                            0xA5,
                            static_cast<uint8_t>(seed * 11)};
    sIpv4llRandom random = ipv4ll_seed_random(mac);
    for (int i = 0; i < 20000; ++i) {
      const uint32_t c = ipv4ll_next_candidate(&random);
      // Fatal, so that a broken range ends the test at once instead of reporting up to 1,280,000
      // failures.
      ASSERT_GE(c, 0xA9FE0100u);
      ASSERT_LE(c, 0xA9FEFDFFu);
      lowest = std::min(lowest, c);
      highest = std::max(highest, c);
    }
  }
  // The range holds 0xFD00 = 64768 addresses, so 64 * 20000 draws average about 20 for each. The
  // test asks for a hit among the 16 addresses at either end, not for the exact end, and so
  // catches a range that was cut short.
  EXPECT_LT(lowest, 0xA9FE0110u);
  EXPECT_GT(highest, 0xA9FEFDEFu);
}

TEST(Ipv4llWaits, EveryClaimStartsWithWaitsOf1And97Ticks) {
  // The wait generator keeps its state in the caller's variable and starts from a constant, not
  // from the MAC. That makes the waits repeatable, and the claim tests rely on the 1 and 97 when
  // they check the gaps between frames.
  uint32_t seed = kIpv4llWaitSeed;
  EXPECT_EQ(1u, ipv4ll_next_wait(&seed));
  EXPECT_EQ(97u, ipv4ll_next_wait(&seed));
  for (int i = 0; i < 100000; ++i) ASSERT_LT(ipv4ll_next_wait(&seed), 200u);
}

// ---------------------------------------------------------- conflicts -----

struct sConflictCase {
  const char* name;
  eIpv4llPhase phase;
  // Held by value, so the case owns its bytes for as long as GoogleTest keeps the parameter.
  nvtest::ArpBytes frame;
  bool conflict;
};

void PrintTo(const sConflictCase& c, std::ostream* os) { *os << c.name; }

class Ipv4llConflictRule : public ::testing::TestWithParam<sConflictCase> {};

TEST_P(Ipv4llConflictRule, FollowsRfc3927) {
  const sConflictCase& c = GetParam();
  sIpv4llArpFrame f;
  // The rule works on decoded frames, so a table entry that does not decode is a mistake in the
  // table and ends the case here.
  ASSERT_TRUE(ipv4ll_decode_arp_frame(c.frame.data(), c.frame.size(), &f));
  EXPECT_EQ(c.conflict, ipv4ll_is_conflict(f, c.phase, kCandidate, kMac));
}

using nvtest::ArpFrame;
constexpr auto kProbing = eIpv4llPhase::kProbing;
constexpr auto kAnnouncing = eIpv4llPhase::kAnnouncing;
constexpr auto kMonitoring = eIpv4llPhase::kMonitoring;
constexpr uint32_t kElsewhere = 0xA9FE0707u;

INSTANTIATE_TEST_SUITE_P(
    Frames, Ipv4llConflictRule,
    ::testing::Values(
        // While probing (§2.2.1): the owner's reply, any packet from the address, another's probe.
        sConflictCase{"ProbingOwnersReply", kProbing, ArpFrame(kOtherMac, 2, kCandidate, kMac, 0),
                      true},
        sConflictCase{"ProbingReplyToAnotherHost", kProbing,
                      ArpFrame(kOtherMac, 2, kCandidate, kOtherMac, kElsewhere), true},
        sConflictCase{"ProbingGratuitousRequest", kProbing,
                      ArpFrame(kOtherMac, 1, kCandidate, nullptr, kCandidate), true},
        sConflictCase{"ProbingAnothersProbe", kProbing,
                      ArpFrame(kOtherMac, 1, 0, nullptr, kCandidate), true},
        sConflictCase{"ProbingAnothersProbeElsewhere", kProbing,
                      ArpFrame(kOtherMac, 1, 0, nullptr, kElsewhere), false},
        sConflictCase{"ProbingRequestForTheCandidate", kProbing,
                      ArpFrame(kOtherMac, 1, kElsewhere, nullptr, kCandidate), false},
        sConflictCase{"ProbingOwnFrame", kProbing, ArpFrame(kMac, 1, kCandidate, kMac, kCandidate),
                      false},
        // After probing (§2.5): only packets with the address as sender.
        sConflictCase{"AnnouncingAnothersProbe", kAnnouncing,
                      ArpFrame(kOtherMac, 1, 0, nullptr, kCandidate), false},
        sConflictCase{"AnnouncingGratuitousRequest", kAnnouncing,
                      ArpFrame(kOtherMac, 1, kCandidate, nullptr, kCandidate), true},
        sConflictCase{"MonitoringGratuitousRequest", kMonitoring,
                      ArpFrame(kOtherMac, 1, kCandidate, nullptr, kCandidate), true},
        sConflictCase{"MonitoringReply", kMonitoring,
                      ArpFrame(kOtherMac, 2, kCandidate, kMac, kElsewhere), true},
        sConflictCase{"MonitoringProbeForTheAddress", kMonitoring,
                      ArpFrame(kOtherMac, 1, 0, nullptr, kCandidate), false},
        sConflictCase{"MonitoringOwnKernelsReply", kMonitoring,
                      ArpFrame(kMac, 2, kCandidate, kOtherMac, kElsewhere), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Ipv4llConflictRule, AFrameWithOurMacAsEthernetSourceOnlyIsOurs) {
  nvtest::ArpBytes frame = ArpFrame(kOtherMac, 1, kCandidate, nullptr, kCandidate);
  // Bytes 6 to 11 are the Ethernet source; the ARP sender hardware address inside the packet stays
  // kOtherMac. Without this line the frame equals that of MonitoringGratuitousRequest, which is a
  // conflict, so the Ethernet source alone changes the result.
  std::memcpy(frame.data() + 6, kMac, 6);
  sIpv4llArpFrame f;
  ASSERT_TRUE(ipv4ll_decode_arp_frame(frame.data(), frame.size(), &f));
  EXPECT_FALSE(ipv4ll_is_conflict(f, kMonitoring, kCandidate, kMac));
}

}  // namespace
