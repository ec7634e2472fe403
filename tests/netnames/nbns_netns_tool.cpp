// tests/netnames/nbns_netns_tool.cpp - the instrument's side of the NetBIOS
// end-to-end test, run inside the instrument's network namespace by the
// scenario (nbns_netns_e2e.sh): it runs the name server on the real "eth0"
// as the network start-up does and reports each step on a line of its
// standard output; the server's log goes to standard error.
//
//   run NAME WORKGROUP SPEED
//     eth0 mode; the server's interface record made from eth0's address and
//     mask; nbns_start(NAME, WORKGROUP, "Varnholt NV3318") ("started R
//     threads T"); then one command per line of standard input:
//       restart  nbns_start again ("restarted R threads T")
//       stop     nbns_stop ("stopped S threads T") and exit 0
//     The end of the input stops as "stop" does. R is nbns_start's result,
//     S nbns_stop's, T the threads named "nbns" in this process / the
//     threads the kernel layer holds.
//     SPEED runs the server's clock that many times faster than the wall
//     clock (its seconds and milliseconds, and every wait it makes through
//     the clock: the 10 s browse step takes 10 / SPEED s); nbns_start's and
//     nbns_stop's waits are kernel ticks and keep their length.
// Exit 0, or 2 on a failure.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "netnames/nbns.h"
#include "platform/byte_order.h"
#include "platform/kernel.h"
#include "platform/net.h"
#include "platform/netif.h"

namespace {

namespace netif = plat::netif;

constexpr const char* kComment = "Varnholt NV3318";

// The monotonic clock run SPEED times faster.
class scaled_clock final : public nbns_clock {
 public:
  explicit scaled_clock(uint64_t speed) : speed_(speed) {}
  uint64_t now_ms() override { return plat::monotonic_us() * speed_ / 1000; }
  int wait(plat::net::PollEntry* entries, size_t count, int64_t timeout_ms) override {
    const int64_t real =
        timeout_ms < 0 ? -1 : (timeout_ms + static_cast<int64_t>(speed_) - 1) / speed_;
    return plat::net::poll(entries, count, real);
  }

 private:
  uint64_t speed_;
};

// eth0's address and mask in the BOOTP layout the server reads (RFC 951
// yiaddr at byte 16; RFC 2132 magic cookie at 236, option 1 after it).
size_t eth0_record(uint8_t* record, size_t size) {
  constexpr size_t kLength = 247;
  netif::Ipv4Config config;
  if (size < kLength || netif::ipv4_config(&config) != 0 || config.address == 0) return 0;
  std::memset(record, 0, kLength);
  record[0] = 2;  // BOOTREPLY
  plat::store_be32(record + 16, config.address);
  const uint8_t cookie[4] = {99, 130, 83, 99};
  std::memcpy(record + 236, cookie, sizeof cookie);
  record[240] = 1;  // subnet mask
  record[241] = 4;
  plat::store_be32(record + 242, config.mask);
  record[kLength - 1] = 255;  // end
  return kLength;
}

// Threads of this process named "nbns" (the OS's view).
int os_threads_named_nbns() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "nbns") ++count;
  }
  closedir(tasks);
  return count;
}

void Say(const std::string& line) {
  std::cout << line << std::endl;  // flushed: the scenario waits for it
}

std::string Threads() {
  return "threads " + std::to_string(os_threads_named_nbns()) + "/" +
         std::to_string(plat::thread_count());
}

int Run(const char* name, const char* workgroup, uint64_t speed) {
  if (netif::set_mode(netif::Mode::kEth0) != 0) {
    const char* why = netif::eth0_refusal();
    std::fprintf(stderr, "nbns_netns_tool: eth0 mode refused: %s\n", why != nullptr ? why : "?");
    return 2;
  }
  static scaled_clock clock(speed);
  nbns_config config;
  config.clock = &clock;
  config.read_interface_record = eth0_record;
  config.debug_level = 2;
  config.log_sink = [](const char* line) {
    std::fputs(line, stderr);
    std::fflush(stderr);
  };
  nbns_configure(config);

  // Each result before the threads are counted (the operands of + are not sequenced).
  const int started = nbns_start(name, workgroup, kComment);
  Say("started " + std::to_string(started) + " " + Threads());
  std::string command;
  while (std::getline(std::cin, command)) {
    if (command == "restart") {
      const int restarted = nbns_start(name, workgroup, kComment);
      Say("restarted " + std::to_string(restarted) + " " + Threads());
    } else if (command == "stop") {
      break;
    } else if (!command.empty()) {
      std::fprintf(stderr, "nbns_netns_tool: unknown command %s\n", command.c_str());
    }
  }
  const int stopped = nbns_stop();
  Say("stopped " + std::to_string(stopped) + " " + Threads());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "run" && argc == 5 && std::atoi(argv[4]) > 0) {
    return Run(argv[2], argv[3], static_cast<uint64_t>(std::atoi(argv[4])));
  }
  std::fprintf(stderr, "usage: nbns_netns_tool run NAME WORKGROUP SPEED\n");
  return 2;
}
