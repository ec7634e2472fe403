// tests/support/CSimulatedArpPeer.h - another host on the simulated segment
// (platform/link.h, loopback mode) for tests of ARP users: it records every
// frame the instrument's side sends with the tick it was sent at, defends
// addresses as a Linux kernel does (an ARP request or probe for a defended
// address is answered with a reply to the requester, RFC 826 and RFC 5227
// §2.1.1), and puts frames of the test's making on the segment.
//
// Context: the tap runs on the instrument's sending thread; the test's
// thread reads what was seen. Depends on: platform/link.h, platform/kernel.h.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "platform/kernel.h"
#include "platform/link.h"

namespace nvtest {

using ArpBytes = std::vector<uint8_t>;

// An Ethernet frame with an ARP packet for Ethernet and IPv4 (42 bytes).
inline ArpBytes ArpFrame(const uint8_t source_mac[6], uint16_t operation, uint32_t sender_ip,
                         const uint8_t target_mac[6], uint32_t target_ip,
                         const uint8_t* destination = nullptr) {
  static const uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  static const uint8_t kZero[6] = {};
  ArpBytes f(42, 0);
  std::memcpy(f.data(), destination != nullptr ? destination : kBroadcast, 6);
  std::memcpy(f.data() + 6, source_mac, 6);
  f[12] = 0x08;
  f[13] = 0x06;
  const uint8_t header[8] = {0, 1, 8, 0, 6, 4, 0, static_cast<uint8_t>(operation)};
  std::memcpy(f.data() + 14, header, 8);
  std::memcpy(f.data() + 22, source_mac, 6);
  for (int i = 0; i < 4; ++i) f[28 + i] = static_cast<uint8_t>(sender_ip >> (24 - 8 * i));
  std::memcpy(f.data() + 32, target_mac != nullptr ? target_mac : kZero, 6);
  for (int i = 0; i < 4; ++i) f[38 + i] = static_cast<uint8_t>(target_ip >> (24 - 8 * i));
  return f;
}

inline uint32_t ArpSenderIp(const ArpBytes& f) {
  return (uint32_t{f[28]} << 24) | (uint32_t{f[29]} << 16) | (uint32_t{f[30]} << 8) | f[31];
}
inline uint32_t ArpTargetIp(const ArpBytes& f) {
  return (uint32_t{f[38]} << 24) | (uint32_t{f[39]} << 16) | (uint32_t{f[40]} << 8) | f[41];
}
inline bool IsArpRequest(const ArpBytes& f) {
  return f.size() >= 42 && f[12] == 0x08 && f[13] == 0x06 && f[20] == 0 && f[21] == 1;
}

class CSimulatedArpPeer {
 public:
  struct sSeen {
    plat::tick_t tick;
    ArpBytes frame;
  };
  // Called for each frame of the instrument's side after it was recorded
  // (and answered, when defended); may put frames on the segment.
  using Reaction = std::function<void(const ArpBytes& frame)>;

  explicit CSimulatedArpPeer(const uint8_t mac[6]) {
    std::memcpy(m_mac, mac, 6);
    m_station = plat::link::segment_attach(
        [this](const uint8_t* frame, size_t length) { OnFrame(ArpBytes(frame, frame + length)); });
  }
  ~CSimulatedArpPeer() { plat::link::segment_detach(m_station); }
  CSimulatedArpPeer(const CSimulatedArpPeer&) = delete;
  CSimulatedArpPeer& operator=(const CSimulatedArpPeer&) = delete;

  const uint8_t* Mac() const { return m_mac; }

  // Answer requests for this address from now on.
  void Defend(uint32_t address) {
    std::lock_guard<std::mutex> lock(m_m);
    m_defended.insert(address);
  }
  // Take and defend each of the next `count` addresses probed for.
  void DefendNextProbed(int count) {
    std::lock_guard<std::mutex> lock(m_m);
    m_take_next = count;
  }
  void React(Reaction reaction) {
    std::lock_guard<std::mutex> lock(m_m);
    m_reaction = std::move(reaction);
  }

  // Put a frame on the segment.
  static void Send(const ArpBytes& frame) { plat::link::segment_send(frame.data(), frame.size()); }

  std::vector<sSeen> Seen() {
    std::lock_guard<std::mutex> lock(m_m);
    return m_seen;
  }
  // Wait (bounded: a test watchdog) until `count` frames have been seen.
  bool WaitForFrames(size_t count, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(m_m);
    return m_cv.wait_for(lock, limit, [&] { return m_seen.size() >= count; });
  }

 private:
  void OnFrame(const ArpBytes& frame) {
    const plat::tick_t tick = plat::now_ticks();
    bool answer = false;
    Reaction reaction;
    {
      std::lock_guard<std::mutex> lock(m_m);
      m_seen.push_back(sSeen{tick, frame});
      if (IsArpRequest(frame)) {
        const uint32_t target = ArpTargetIp(frame);
        if (m_take_next > 0 && ArpSenderIp(frame) == 0 && m_defended.count(target) == 0) {
          m_defended.insert(target);
          --m_take_next;
        }
        answer = m_defended.count(target) != 0;
      }
      reaction = m_reaction;
    }
    m_cv.notify_all();
    if (answer) {
      // The reply of RFC 826: our address as sender, the requester as target.
      Send(ArpFrame(m_mac, 2, ArpTargetIp(frame), frame.data() + 22, ArpSenderIp(frame),
                    frame.data() + 22));
    }
    if (reaction) reaction(frame);
  }

  uint8_t m_mac[6];
  int m_station = 0;
  std::mutex m_m;
  std::condition_variable m_cv;
  std::vector<sSeen> m_seen;
  std::set<uint32_t> m_defended;
  int m_take_next = 0;
  Reaction m_reaction;
};

}  // namespace nvtest
