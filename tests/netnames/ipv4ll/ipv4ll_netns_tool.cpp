// tests/netnames/ipv4ll/ipv4ll_netns_tool.cpp - the instrument's side of the
// link-local end-to-end test, run inside the instrument's network namespace
// by the scenario (ipv4ll_netns_e2e.sh): it does what the network start-up
// does with eth0 in link-local mode and reports each step on a line of its
// standard output.
//
//   refusal                  "allowed", or "refused: <why>" (exit 1)
//   candidates MAC N         the first N candidates of MAC, one per line
//   waits N                  the first N probe waits of a claim, in ticks
//   run MAC SECONDS          eth0 mode; give eth0 the MAC; claim ("claimed
//                            A"); configure eth0 ("configured A/M"); start the
//                            monitor ("monitoring"); wait up to SECONDS for a
//                            conflict ("conflict"); stop ("stopped"); take
//                            the address away ("cleared"). Exit 0 after a
//                            conflict, 3 without one, 2 on a failure.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "netnames/ipv4ll.h"
#include "platform/kernel.h"
#include "platform/netif.h"

namespace {

namespace netif = plat::netif;

plat::Semaphore* g_conflict = nullptr;

void OnConflict(uintptr_t) { g_conflict->post(); }

bool ParseMac(const char* text, uint8_t mac[6]) {
  unsigned v[6];
  char end = 0;
  if (std::sscanf(text, "%x:%x:%x:%x:%x:%x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &end) !=
      6) {
    return false;
  }
  for (int i = 0; i < 6; ++i) {
    if (v[i] > 0xFF) return false;
    mac[i] = static_cast<uint8_t>(v[i]);
  }
  return true;
}

void Say(const char* format, const std::string& text = "") {
  std::printf(format, text.c_str());
  std::printf("\n");
  std::fflush(stdout);
}

std::string Dotted(uint32_t address) {
  char text[netif::kDottedQuadBytes];
  netif::format_dotted_quad(address, text, sizeof text);
  return text;
}

int Fail(const char* what) {
  std::fprintf(stderr, "ipv4ll_netns_tool: %s: %s\n", what, std::strerror(errno));
  return 2;
}

int Run(const uint8_t mac[6], int seconds) {
  if (netif::set_mode(netif::Mode::kEth0) != 0) {
    const char* why = netif::eth0_refusal();
    std::fprintf(stderr, "ipv4ll_netns_tool: eth0 mode refused: %s\n", why != nullptr ? why : "?");
    return 2;
  }
  if (netif::set_hardware_address(mac) != 0) return Fail("set the hardware address");
  uint8_t read_back[6];
  if (netif::hardware_address(read_back) != 0) return Fail("read the hardware address");
  if (std::memcmp(read_back, mac, 6) != 0) {
    std::fprintf(stderr, "ipv4ll_netns_tool: eth0 kept another hardware address\n");
    return 2;
  }
  if (netif::set_link_up(true) != 0) return Fail("bring eth0 up");
  netif::Ipv4Config before;
  if (netif::ipv4_config(&before) != 0) return Fail("read the address");
  Say("address before %s", Dotted(before.address));

  ipv4ll_set_debug_level(1);
  const uint32_t address = netif::from_network_order(ipv4ll_claim_address(mac));
  if (address == 0) return Fail("claim");
  Say("claimed %s", Dotted(address));

  if (netif::set_ipv4_config({address, 0xFFFF0000u, 0xA9FEFFFFu}) != 0)
    return Fail("configure eth0");
  netif::Ipv4Config config;
  if (netif::ipv4_config(&config) != 0) return Fail("read the address");
  Say("configured %s",
      Dotted(config.address) + "/" + Dotted(config.mask) + " brd " + Dotted(config.broadcast));

  plat::Semaphore conflict;
  g_conflict = &conflict;
  const int started = ipv4ll_start_monitor(OnConflict);
  if (started != kIpv4llStarted) {
    std::fprintf(stderr, "ipv4ll_netns_tool: the monitor did not start (%d)\n", started);
    return 2;
  }
  Say("monitoring");
  const bool seen = conflict.timed_wait(plat::now_ticks() + plat::ms_to_ticks(1000ull * seconds));
  Say(seen ? "conflict" : "no conflict");
  ipv4ll_stop_monitor();
  Say("stopped");
  if (netif::clear_ipv4_config() != 0) return Fail("take the address away");
  if (netif::ipv4_config(&config) != 0) return Fail("read the address");
  Say("cleared %s", Dotted(config.address));
  return seen ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  uint8_t mac[6];
  if (command == "refusal" && argc == 2) {
    const char* why = netif::eth0_refusal();
    if (why == nullptr) {
      Say("allowed");
      return 0;
    }
    Say("refused: %s", why);
    return 1;
  }
  if (command == "candidates" && argc == 4 && ParseMac(argv[2], mac)) {
    sIpv4llRandom random = ipv4ll_seed_random(mac);
    for (int i = std::atoi(argv[3]); i > 0; --i) Say("%s", Dotted(ipv4ll_next_candidate(&random)));
    return 0;
  }
  if (command == "waits" && argc == 3) {
    uint32_t seed = kIpv4llWaitSeed;
    for (int i = std::atoi(argv[2]); i > 0; --i) Say("%s", std::to_string(ipv4ll_next_wait(&seed)));
    return 0;
  }
  if (command == "run" && argc == 4 && ParseMac(argv[2], mac)) return Run(mac, std::atoi(argv[3]));
  std::fprintf(stderr,
               "usage: ipv4ll_netns_tool refusal | candidates MAC N | waits N | run MAC SECONDS\n");
  return 2;
}
