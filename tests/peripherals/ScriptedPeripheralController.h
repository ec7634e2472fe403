// tests/peripherals/ScriptedPeripheralController.h - a peripheral controller
// for the link tests, scripted by the test: it answers on the nine function
// addresses 0x10-0x18 of the simulated board's slot branch, records every
// frame written to it, serves status bytes from a script, replies from a
// table (or, for device queries, from a function of the last query), and
// can corrupt or refuse frames on request.
//
// Context: the IIC model calls it with the board's lock held; tests change
// the script and read the record under the same lock (script()/record() of
// the fixture), so driver threads and the test never race.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "sim/IicBranch.h"
#include "sim/IicDevice.h"

namespace periph_test {

// The XOR that makes a frame's bytes XOR to 0.
inline uint8_t checksum_of(const std::vector<uint8_t>& frame_without_checksum) {
  uint8_t sum = 0;
  for (uint8_t b : frame_without_checksum) sum ^= b;
  return sum;
}

// A whole reply frame: read byte, length, payload and checksum.
inline std::vector<uint8_t> reply_frame(uint8_t read_byte, const std::vector<uint8_t>& payload) {
  const size_t length = payload.size() + 4;
  std::vector<uint8_t> frame(length);
  frame[0] = read_byte;
  frame[1] = static_cast<uint8_t>(length >> 8);
  frame[2] = static_cast<uint8_t>(length & 0xFF);
  for (size_t i = 0; i < payload.size(); ++i) frame[3 + i] = payload[i];
  frame[length - 1] = 0;
  frame[length - 1] = checksum_of(frame);
  return frame;
}

class ScriptedPeripheralController {
 public:
  static constexpr uint8_t kFirstAddress = 0x10;
  static constexpr uint8_t kLastAddress = 0x18;

  ScriptedPeripheralController() {
    for (uint8_t a = kFirstAddress; a <= kLastAddress; ++a) {
      m_ports.push_back(std::make_unique<Port>(*this, a));
    }
  }

  void attach(sim::IicBranch& branch) {
    for (auto& port : m_ports) branch.attach(port->address, *port);
  }
  void detach(sim::IicBranch& branch) {
    for (auto& port : m_ports) branch.detach(port->address);
  }

  // ---------------------------------------------------------- script ----
  std::deque<uint8_t> statuses;                     // status bytes served in turn, then...
  uint8_t default_status = 0x01;                    // ...this one (ready, done)
  uint32_t corrupt_status_reads = 0;                // the next N status frames carry a bad checksum
  std::map<uint8_t, std::vector<uint8_t>> replies;  // read byte -> whole frame
  std::map<uint8_t, uint32_t> corrupt_replies;      // read byte -> next N frames bad
  // The 0x2D reply to the last query written at 0x16 (when set).
  std::function<std::vector<uint8_t>(const std::vector<uint8_t>& query)> query_reply;
  uint32_t nack_writes = 0;  // the next N writes are not acknowledged

  // ---------------------------------------------------------- record ----
  std::vector<std::vector<uint8_t>> written;  // whole frames, address byte first
  uint32_t status_reads = 0;
  std::map<uint8_t, uint32_t> reply_reads;  // read byte -> frames sent

 private:
  struct Port : sim::IicDevice {
    Port(ScriptedPeripheralController& owner, uint8_t address) : owner(owner), address(address) {}

    bool on_address(bool read) override {
      if (read) return owner.start_read(address, outgoing);
      if (owner.nack_writes > 0) {
        --owner.nack_writes;
        return false;
      }
      writing = true;
      incoming = {static_cast<uint8_t>(address << 1)};
      return true;
    }
    bool on_write(uint8_t byte) override {
      incoming.push_back(byte);
      return true;
    }
    uint8_t on_read() override { return next < outgoing.size() ? outgoing[next++] : 0xFF; }
    void on_start() override { next = 1; }
    void on_stop() override {
      if (!writing) return;
      writing = false;
      owner.written.push_back(incoming);
      if (address == 0x16) owner.m_lastQuery = incoming;
    }

    ScriptedPeripheralController& owner;
    uint8_t address;
    bool writing = false;
    std::vector<uint8_t> incoming;
    std::vector<uint8_t> outgoing;
    size_t next = 1;  // byte 0 (the address byte) is not sent
  };

  bool start_read(uint8_t address, std::vector<uint8_t>& frame) {
    const uint8_t read_byte = static_cast<uint8_t>(address << 1 | 1);
    bool corrupt = false;
    if (address == 0x10) {
      ++status_reads;
      uint8_t status = default_status;
      if (corrupt_status_reads > 0) {
        --corrupt_status_reads;
        corrupt = true;
      } else if (!statuses.empty()) {
        status = statuses.front();
        statuses.pop_front();
      }
      frame = reply_frame(read_byte, {status});
    } else {
      if (address == 0x16 && query_reply) {
        frame = query_reply(m_lastQuery);
      } else {
        auto it = replies.find(read_byte);
        if (it == replies.end()) return false;
        frame = it->second;
      }
      ++reply_reads[read_byte];
      uint32_t& bad = corrupt_replies[read_byte];
      if (bad > 0) {
        --bad;
        corrupt = true;
      }
    }
    if (corrupt) frame.back() ^= 0x5A;
    return true;
  }

  std::vector<std::unique_ptr<Port>> m_ports;
  std::vector<uint8_t> m_lastQuery;
};

}  // namespace periph_test
