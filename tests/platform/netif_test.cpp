// tests/platform/netif_test.cpp - the interface layer in the host's network
// namespace: the eth0 mode refused there, the host interface's name,
// the bind address following the mode, the simulated interface's state, the
// byte-order pair, the dotted-quad texts and which addresses and masks a
// host on the network can use (platform/ipv4_address.h).
#include "platform/netif.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "ParamNames.h"
#include "platform/ipv4_address.h"
#include "platform/link.h"
#include "platform/net.h"

namespace {

namespace netif = plat::netif;

// The mode, the host interface's name and the simulated interface are state of the process, not of
// the fixture object, so what one test sets would reach the next. The fixture puts back the mode
// and the simulated interface; a test that changes the host interface's name has to restore "eth0"
// itself.
class Netif : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no body runs in a mode
    // other than loopback.
    ASSERT_EQ(0, netif::set_mode(netif::Mode::kLoopback));
    netif::reset_simulated_interface();
  }
  void TearDown() override { netif::reset_simulated_interface(); }
};

// In the host's own network namespace the eth0 mode is refused whatever the
// interface is called; elsewhere (a test run inside a namespace) it may run.
TEST_F(Netif, Eth0ModeIsRefusedInTheHostsNetworkNamespace) {
  struct stat self;
  // stat() follows the /proc link to the namespace itself, so st_ino identifies the network
  // namespace this process runs in.
  ASSERT_EQ(0, ::stat("/proc/self/ns/net", &self));
  // GTEST_SKIP returns from the test, so the refusals below are checked only where the inode is
  // that of the host's namespace.
  if (self.st_ino != 0xEFFFFFF9u)
    GTEST_SKIP() << "this process does not run in the host's namespace";
  // Two names, one of them the loopback device's, show that the refusal comes from the namespace
  // and not from the name.
  for (const char* name : {"eth0", "lo"}) {
    ASSERT_EQ(0, netif::set_host_interface(name));
    const char* why = netif::eth0_refusal();
    ASSERT_NE(nullptr, why) << name;
    EXPECT_NE(nullptr, std::strstr(why, "host's own")) << why;
    // errno is cleared first because a successful call need not touch it: EPERM afterwards cannot
    // be left over from an earlier call.
    errno = 0;
    EXPECT_EQ(-1, netif::set_mode(netif::Mode::kEth0)) << name;
    EXPECT_EQ(EPERM, errno);
    // A refused change must leave no half-made switch: both the mode and the bind address that
    // follows from it stay those of loopback.
    EXPECT_EQ(netif::Mode::kLoopback, netif::mode());
    EXPECT_EQ(plat::net::kLoopbackAddress, plat::net::bind_address()) << why;
  }
  // The fixture does not reset this name, and the loop leaves "lo" behind.
  ASSERT_EQ(0, netif::set_host_interface("eth0"));
}

// The host interface that stands for "eth0": a name the kernel could hold.
TEST_F(Netif, HostInterfaceNameMustBeOneTheKernelTakes) {
  struct Case {
    const char* name;
    bool taken;
  };
  // Linux holds an interface name in 16 bytes with its terminator, so 15 characters are the
  // longest that fit. The refused rows also cover an empty and a null name, a slash, a colon and
  // white space.
  const Case cases[] = {
      {"ifx0", true},
      {"enp0s31f6", true},
      {"abcdefghijklmno", true},    // 15 bytes
      {"abcdefghijklmnop", false},  // 16 bytes
      {"", false},
      {nullptr, false},
      {"a/b", false},
      {"eth0:1", false},
      {"my if", false},
      {"tab\tif", false},
  };
  char name[netif::kHostInterfaceBytes];
  for (const Case& c : cases) {
    // Each row starts from a known name, so a refused row can show that "eth0" is still there
    // rather than a name taken by an earlier row.
    ASSERT_EQ(0, netif::set_host_interface("eth0"));
    errno = 0;
    const int result = netif::set_host_interface(c.name);
    // Read back after both outcomes: a taken name must have replaced "eth0", a refused one must
    // not.
    netif::host_interface(name);
    if (c.taken) {
      EXPECT_EQ(0, result) << c.name;
      EXPECT_STREQ(c.name, name);
    } else {
      // The null row has no text to stream, so the message puts in a fixed word for it.
      EXPECT_EQ(-1, result) << (c.name != nullptr ? c.name : "(null)");
      EXPECT_EQ(EINVAL, errno);
      EXPECT_STREQ("eth0", name) << "a refused name leaves the one before";
    }
  }
  ASSERT_EQ(0, netif::set_host_interface("eth0"));
}

// An open link endpoint belongs to the mode it was opened in, so set_mode fails with EBUSY until
// it is closed. In the host's namespace the eth0 mode would be refused with EPERM as well; EBUSY
// there shows that the open endpoint is looked at first.
TEST_F(Netif, ModeDoesNotChangeUnderAnOpenLinkEndpoint) {
  const int h = plat::link::open(netif::kInterfaceName, plat::link::kEtherTypeArp);
  ASSERT_GE(h, plat::link::kFirstLink);
  errno = 0;
  EXPECT_EQ(-1, netif::set_mode(netif::Mode::kEth0));
  EXPECT_EQ(EBUSY, errno);
  // The handle is not owned by the fixture, so the test closes it itself.
  EXPECT_EQ(0, plat::link::close(h));
}

// The default route needs a gateway in the subnet and goes with the link
// or the address, as the host's routes do.
TEST_F(Netif, DefaultGatewayLivesInsideTheSubnetAndGoesWithLinkAndAddress) {
  uint32_t gateway = 1;
  errno = 0;
  EXPECT_EQ(-1, netif::set_default_gateway(0x0A000001u));  // no address yet
  EXPECT_EQ(EINVAL, errno);
  netif::Ipv4Config config;
  config.address = 0x0A4D0032u;  // 10.77.0.50/24
  config.mask = 0xFFFFFF00u;
  config.broadcast = 0x0A4D00FFu;
  ASSERT_EQ(0, netif::set_ipv4_config(config));
  errno = 0;
  // Under the mask 0xFFFFFF00 this gateway gives 0x0A4E0000 while the interface's address gives
  // 0x0A4D0000, so the two are in different subnets.
  EXPECT_EQ(-1, netif::set_default_gateway(0x0A4E0001u));  // 10.78.0.1: another subnet
  EXPECT_EQ(EINVAL, errno);
  ASSERT_EQ(0, netif::set_default_gateway(0x0A4D00FEu));
  ASSERT_EQ(0, netif::default_gateway(&gateway));
  EXPECT_EQ(0x0A4D00FEu, gateway);
  // Zero is accepted although it lies outside the subnet: it removes the route, and reading the
  // gateway then gives 0.
  ASSERT_EQ(0, netif::set_default_gateway(0));
  ASSERT_EQ(0, netif::default_gateway(&gateway));
  EXPECT_EQ(0u, gateway);

  // The route is set again so that taking the link down has something to remove.
  ASSERT_EQ(0, netif::set_default_gateway(0x0A4D00FEu));
  ASSERT_EQ(0, netif::set_link_up(false));
  ASSERT_EQ(0, netif::default_gateway(&gateway));
  EXPECT_EQ(0u, gateway);
  ASSERT_EQ(0, netif::set_link_up(true));
  // Link up does not bring the old route back by itself in this test; it is set anew. That this
  // succeeds without a new set_ipv4_config shows that the address outlived the link going down,
  // since a gateway without an address is refused.
  ASSERT_EQ(0, netif::set_default_gateway(0x0A4D00FEu));
  ASSERT_EQ(0, netif::clear_ipv4_config());
  ASSERT_EQ(0, netif::default_gateway(&gateway));
  EXPECT_EQ(0u, gateway);
}

TEST_F(Netif, SimulatedInterfaceKeepsItsHardwareAddressLinkAndIpv4Config) {
  uint8_t mac[6];
  ASSERT_EQ(0, netif::hardware_address(mac));
  // SetUp has just reset the interface, so the default address is expected here whatever an
  // earlier test set.
  EXPECT_EQ(0, std::memcmp(mac, netif::kSimulatedDefaultMac, 6));

  const uint8_t mine[6] = {0x02, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
  ASSERT_EQ(0, netif::set_hardware_address(mine));
  ASSERT_EQ(0, netif::hardware_address(mac));
  EXPECT_EQ(0, std::memcmp(mac, mine, 6));
  // The lowest bit of the first byte marks a group address in Ethernet: 0x01 has it set, 0x02
  // above does not. An interface's own address cannot be a group's, hence EINVAL.
  const uint8_t group[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
  errno = 0;
  EXPECT_EQ(-1, netif::set_hardware_address(group));
  EXPECT_EQ(EINVAL, errno);

  bool up = false;
  ASSERT_EQ(0, netif::set_link_up(false));
  ASSERT_EQ(0, netif::link_up(&up));
  EXPECT_FALSE(up);

  netif::Ipv4Config config;
  ASSERT_EQ(0, netif::ipv4_config(&config));
  EXPECT_EQ(0u, config.address) << "no address before one is set";
  ASSERT_EQ(0, netif::set_ipv4_config({0xA9FE0102u, 0xFFFF0000u, 0xA9FEFFFFu}));
  ASSERT_EQ(0, netif::ipv4_config(&config));
  EXPECT_EQ(0xA9FE0102u, config.address);
  EXPECT_EQ(0xFFFF0000u, config.mask);
  EXPECT_EQ(0xA9FEFFFFu, config.broadcast);
  errno = 0;
  // 0xFF00FF00 has ones again after zeros, so it describes no prefix length.
  EXPECT_EQ(-1, netif::set_ipv4_config({0xA9FE0102u, 0xFF00FF00u, 0}));
  EXPECT_EQ(EINVAL, errno) << "a mask that is no prefix";
  // Address 0 is refused even with a good mask; going back to no address is done with
  // clear_ipv4_config.
  EXPECT_EQ(-1, netif::set_ipv4_config({0, 0xFFFF0000u, 0}));
  ASSERT_EQ(0, netif::clear_ipv4_config());
  ASSERT_EQ(0, netif::ipv4_config(&config));
  EXPECT_EQ(0u, config.address);
}

TEST(NetifByteOrder, NetworkOrderWordHoldsTheAddressBytesInOrder) {
  const uint32_t word = netif::to_network_order(0xA9FE0102u);
  uint8_t bytes[4];
  // Copying the word out shows its bytes as they lie in memory, so the same expectations hold on
  // little-endian and big-endian hosts.
  std::memcpy(bytes, &word, 4);
  EXPECT_EQ(0xA9, bytes[0]);
  EXPECT_EQ(0xFE, bytes[1]);
  EXPECT_EQ(0x01, bytes[2]);
  EXPECT_EQ(0x02, bytes[3]);
  EXPECT_EQ(0xA9FE0102u, netif::from_network_order(word));
}

struct sDottedCase {
  const char* text;
  size_t length;  // bytes offered; SIZE_MAX: the whole text with its terminator
  bool ok;
  uint32_t address;
};

// GoogleTest finds PrintTo through the parameter's type. Streaming stops at the first NUL, so the
// two rows with bytes after a NUL print the same text and differ only in the length, 12 and 10.
void PrintTo(const sDottedCase& c, std::ostream* os) { *os << '"' << c.text << "\"/" << c.length; }

class DottedQuad : public ::testing::TestWithParam<sDottedCase> {};

TEST_P(DottedQuad, ParsesExactlyFourDecimalParts) {
  const sDottedCase& c = GetParam();
  // The added one offers the terminator too: "1.2.3" is passed with length 6.
  const size_t length = c.length == SIZE_MAX ? std::strlen(c.text) + 1 : c.length;
  // The start value is one no row expects. Refused rows expect 0, so the parser has to write 0 on
  // failure and not leave the output untouched.
  uint32_t address = 0xDEADBEEF;
  EXPECT_EQ(c.ok, netif::parse_dotted_quad(c.text, length, &address));
  EXPECT_EQ(c.address, address);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, DottedQuad,
    ::testing::Values(
        sDottedCase{"169.254.1.0", SIZE_MAX, true, 0xA9FE0100u},
        sDottedCase{"0.0.0.0", SIZE_MAX, true, 0},
        sDottedCase{"255.255.255.255", SIZE_MAX, true, 0xFFFFFFFFu},
        // An interface without an address has an empty text: 0.0.0.0.
        sDottedCase{"", SIZE_MAX, false, 0}, sDottedCase{"", 0, false, 0},
        sDottedCase{"256.1.1.1", SIZE_MAX, false, 0}, sDottedCase{"1.2.3", SIZE_MAX, false, 0},
        sDottedCase{"1.2.3.4.", SIZE_MAX, false, 0}, sDottedCase{"1.2.3.4x", SIZE_MAX, false, 0},
        sDottedCase{"1..3.4", SIZE_MAX, false, 0}, sDottedCase{" 1.2.3.4", SIZE_MAX, false, 0},
        sDottedCase{"0001.2.3.4", SIZE_MAX, false, 0}, sDottedCase{"-1.2.3.4", SIZE_MAX, false, 0},
        // Bounded by the length, not by a terminator.
        sDottedCase{"10.1.2.34", 8, true, 0x0A010203u}, sDottedCase{"10.1.2.", 7, false, 0},
        // NULs may follow (a terminator, a field's padding), nothing after them.
        sDottedCase{"1.2.3.4\0\0", 9, true, 0x01020304u},
        sDottedCase{"1.2.3.4\0junk", 12, false, 0}, sDottedCase{"1.2.3.4\0\0x", 10, false, 0}),
    nvtest::ByIndexAndPrintout{});

TEST(DottedQuadText, FormatsIntoTheBufferOrNothing) {
  char text[netif::kDottedQuadBytes];
  // The result is the text's length without the terminator, 15 for the longest address, so the
  // buffer must hold at least 16 bytes.
  EXPECT_EQ(15u, netif::format_dotted_quad(0xFFFFFFFFu, text, sizeof text));
  EXPECT_STREQ("255.255.255.255", text);
  EXPECT_EQ(11u, netif::format_dotted_quad(0xA9FE0100u, text, sizeof text));
  EXPECT_STREQ("169.254.1.0", text);
  EXPECT_EQ(0u, netif::format_dotted_quad(0xA9FE0100u, text, 11)) << "no room for the terminator";
  EXPECT_STREQ("", text);
}

// The address classes at their boundaries, and whether an address names one
// host in each network mode (127/8 only in loopback mode, where the
// instrument's own address is 127.0.0.1).
struct sClassCase {
  const char* text;
  netif::AddressClass addressClass;
  bool hostInEth0Mode;
  bool hostInLoopbackMode;
};
void PrintTo(const sClassCase& c, std::ostream* os) { *os << c.text; }

// Turns a row's text into a number for the tests below. The length leaves out the terminator,
// which the parser does not need. A fatal ASSERT cannot be used in a function that returns a
// value, so a mistyped row is reported by EXPECT and the test goes on.
uint32_t Address(const char* text) {
  uint32_t address = 0;
  EXPECT_TRUE(netif::parse_dotted_quad(text, std::strlen(text), &address)) << text;
  return address;
}

class AddressClasses : public ::testing::TestWithParam<sClassCase> {};

TEST_P(AddressClasses, ClassAndHostAddressInEachMode) {
  const sClassCase& c = GetParam();
  const uint32_t address = Address(c.text);
  // The class depends on the address alone; the mode matters only for the host question in the
  // next two checks.
  EXPECT_EQ(c.addressClass, netif::address_class(address));
  EXPECT_EQ(c.hostInEth0Mode, netif::host_address(address, netif::Mode::kEth0));
  EXPECT_EQ(c.hostInLoopbackMode, netif::host_address(address, netif::Mode::kLoopback));
}

constexpr auto kThisNetwork = netif::AddressClass::kThisNetwork;
constexpr auto kLoopbackClass = netif::AddressClass::kLoopback;
constexpr auto kMulticast = netif::AddressClass::kMulticast;
constexpr auto kReserved = netif::AddressClass::kReserved;
constexpr auto kUnicast = netif::AddressClass::kUnicast;

INSTANTIATE_TEST_SUITE_P(Boundaries, AddressClasses,
                         ::testing::Values(sClassCase{"0.0.0.0", kThisNetwork, false, false},
                                           sClassCase{"0.0.0.1", kThisNetwork, false, false},
                                           sClassCase{"0.255.255.255", kThisNetwork, false, false},
                                           sClassCase{"1.0.0.0", kUnicast, true, true},
                                           sClassCase{"126.255.255.255", kUnicast, true, true},
                                           sClassCase{"127.0.0.0", kLoopbackClass, false, true},
                                           sClassCase{"127.0.0.1", kLoopbackClass, false, true},
                                           sClassCase{"127.255.255.255", kLoopbackClass, false,
                                                      true},
                                           sClassCase{"128.0.0.0", kUnicast, true, true},
                                           sClassCase{"169.254.1.1", kUnicast, true, true},
                                           sClassCase{"223.255.255.255", kUnicast, true, true},
                                           sClassCase{"224.0.0.0", kMulticast, false, false},
                                           sClassCase{"224.0.0.1", kMulticast, false, false},
                                           sClassCase{"239.255.255.255", kMulticast, false, false},
                                           sClassCase{"240.0.0.0", kReserved, false, false},
                                           sClassCase{"240.0.0.1", kReserved, false, false},
                                           sClassCase{"255.255.255.254", kReserved, false, false},
                                           sClassCase{"255.255.255.255", kReserved, false, false}),
                         nvtest::ByIndexAndPrintout{});

// Masks: ones then zeros with 1 to 30 ones.
struct sMaskCase {
  const char* text;
  bool usable;
};
void PrintTo(const sMaskCase& c, std::ostream* os) { *os << c.text; }

class UsableMasks : public ::testing::TestWithParam<sMaskCase> {};

TEST_P(UsableMasks, OnesThenZerosWithRoomForHosts) {
  EXPECT_EQ(GetParam().usable, netif::usable_mask(Address(GetParam().text)));
}

INSTANTIATE_TEST_SUITE_P(Masks, UsableMasks,
                         ::testing::Values(sMaskCase{"0.0.0.0", false},          // /0: no subnet
                                           sMaskCase{"128.0.0.0", true},         // /1
                                           sMaskCase{"255.255.255.0", true},     // /24
                                           sMaskCase{"255.255.255.252", true},   // /30
                                           sMaskCase{"255.255.255.254", false},  // /31
                                           sMaskCase{"255.255.255.255", false},  // /32
                                           sMaskCase{"255.0.255.0", false},
                                           sMaskCase{"0.255.255.255", false},
                                           sMaskCase{"255.255.255.253", false},
                                           sMaskCase{"127.255.255.255", false}),
                         nvtest::ByIndexAndPrintout{});

// A host's address in its subnet: neither the network nor the broadcast
// address.
struct sSubnetCase {
  const char* address;
  const char* mask;
  bool host;
};
// The underscore keeps address and mask apart, since rows share addresses' beginnings and masks.
void PrintTo(const sSubnetCase& c, std::ostream* os) { *os << c.address << "_" << c.mask; }

class HostsInSubnets : public ::testing::TestWithParam<sSubnetCase> {};

TEST_P(HostsInSubnets, NeitherNetworkNorBroadcastAddress) {
  const sSubnetCase& c = GetParam();
  EXPECT_EQ(c.host, netif::host_in_subnet(Address(c.address), Address(c.mask)));
}

INSTANTIATE_TEST_SUITE_P(Subnets, HostsInSubnets,
                         ::testing::Values(sSubnetCase{"10.9.0.0", "255.255.255.0", false},
                                           sSubnetCase{"10.9.0.1", "255.255.255.0", true},
                                           sSubnetCase{"10.9.0.254", "255.255.255.0", true},
                                           sSubnetCase{"10.9.0.255", "255.255.255.0", false},
                                           sSubnetCase{"10.9.0.4", "255.255.255.252", false},
                                           sSubnetCase{"10.9.0.5", "255.255.255.252", true},
                                           sSubnetCase{"10.9.0.6", "255.255.255.252", true},
                                           sSubnetCase{"10.9.0.7", "255.255.255.252", false},
                                           // .0 and .255 inside a wider subnet are hosts.
                                           sSubnetCase{"10.9.1.0", "255.255.0.0", true},
                                           sSubnetCase{"10.9.1.255", "255.255.0.0", true},
                                           sSubnetCase{"10.9.255.255", "255.255.0.0", false},
                                           sSubnetCase{"127.0.0.1", "255.0.0.0", true}),
                         nvtest::ByIndexAndPrintout{});

}  // namespace
