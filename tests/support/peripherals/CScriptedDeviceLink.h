// CScriptedDeviceLink.h - test support: a device link that plays one device
// on the peripheral link and records every request it is sent.
//
// The device answers each query code from `replies` (a code without a reply
// fails with 12), keeps a 64 KiB memory behind device command 0x0C (a
// 4-byte send sets a read up, a longer one writes {address, count, bytes};
// each query answers the next chunk from the read address), and answers the
// Hall raw query of the newer interface with the reading of the selector
// last chosen with command 0x11. Faults: a link result or a device result
// code per command, a link failure from the n-th request on, and replies
// given in order for the memory query.
//
// Context: test threads only; not shared between threads.
// Depends on: peripherals/CPeripheralDeviceLink.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "peripherals/CPeripheralDeviceLink.h"

namespace nvtest {

struct sLinkCall {
  enum eKind { kSelect, kSend, kQuery, kPortInfo } kind = kSelect;
  std::string path;  // device path as text
  uint16_t identifier = 0;
  uint32_t serial = 0;
  uint8_t code = 0;
  std::vector<uint8_t> data;
  bool keepPolling = false;  // the keep-polling flag while the request ran
};

class CScriptedDeviceLink : public NV3318::CPeripheralDeviceLink {
 public:
  CScriptedDeviceLink() : memory(0x10000, 0) {
    m_previous = NV3318::InstallPeripheralDeviceLink(this);
  }
  ~CScriptedDeviceLink() override { NV3318::InstallPeripheralDeviceLink(m_previous); }

  // Query replies by command code.
  std::map<uint8_t, std::vector<uint8_t>> replies;
  // Link results (11, 12, 30...) and device result codes by command code;
  // selectResults apply to path selections in order (0 once used up).
  std::map<uint8_t, int> linkFailure;
  std::map<uint8_t, uint32_t> deviceResult;
  std::deque<int> selectResults;
  // Every request from this index on fails with 12 (-1: none).
  int failFromCall = -1;
  // Memory behind command 0x0C; replies to the memory query taken from
  // `memoryReplies` first while it holds any.
  std::vector<uint8_t> memory;
  std::deque<std::vector<uint8_t>> memoryReplies;
  // Hall readings by selector for the newer interface's raw query (version
  // 0x0101, the selector in use, then the four words).
  std::map<uint8_t, std::vector<uint16_t>> hallReadings;
  uint8_t hallSelector = 0;
  bool ignoreSelectorCommand = false;  // command 0x11 leaves the selector as it is
  // Port information.
  uint16_t portValue = 0;
  uint8_t port = 0;

  std::vector<sLinkCall> calls;
  bool keepPolling = false;

  int SelectPath(const NV3318::CNV3318Channel& path, uint16_t identifier,
                 uint32_t serial) override {
    if (Fails(Record(sLinkCall::kSelect, path, identifier, serial, 0, {}))) return 12;
    if (selectResults.empty()) return 0;
    const int result = selectResults.front();
    selectResults.pop_front();
    return result;
  }

  int SendDeviceCommand(const NV3318::CNV3318Channel& path, uint16_t identifier, uint32_t serial,
                        uint8_t code, const std::vector<uint8_t>& data,
                        uint32_t& resultCode) override {
    if (Fails(Record(sLinkCall::kSend, path, identifier, serial, code, data))) return 12;
    if (linkFailure.count(code) != 0) return linkFailure[code];
    resultCode = deviceResult.count(code) != 0 ? deviceResult[code] : 0;
    if (resultCode != 0) return 0;
    if (code == 0x0C && data.size() == 4) {
      m_readAddress = Word(data, 0);
      m_readChunk = Word(data, 2);
    } else if (code == 0x0C && data.size() >= 4) {
      const uint32_t address = Word(data, 0);
      for (size_t i = 4; i < data.size(); ++i) memory[(address + i - 4) & 0xFFFF] = data[i];
    } else if (code == 0x11 && data.size() >= 4 && !ignoreSelectorCommand) {
      hallSelector = data[3];
    }
    return 0;
  }

  int QueryDevice(const NV3318::CNV3318Channel& path, uint16_t identifier, uint32_t serial,
                  uint8_t code, std::vector<uint8_t>& reply, uint32_t& resultCode) override {
    reply.clear();
    if (Fails(Record(sLinkCall::kQuery, path, identifier, serial, code, {}))) return 12;
    if (linkFailure.count(code) != 0) return linkFailure[code];
    resultCode = deviceResult.count(code) != 0 ? deviceResult[code] : 0;
    if (code == 0x0C) {
      if (!memoryReplies.empty()) {
        reply = memoryReplies.front();
        memoryReplies.pop_front();
        return 0;
      }
      for (uint32_t i = 0; i < m_readChunk; ++i)
        reply.push_back(memory[(m_readAddress + i) & 0xFFFF]);
      m_readAddress = static_cast<uint16_t>(m_readAddress + m_readChunk);
      return 0;
    }
    if (code == 0x09 && !hallReadings.empty()) {
      if (hallReadings.count(hallSelector) == 0) return 12;
      reply = {0x01, 0x01, hallSelector};
      for (const uint16_t word : hallReadings[hallSelector]) {
        reply.push_back(static_cast<uint8_t>(word >> 8));
        reply.push_back(static_cast<uint8_t>(word));
      }
      return 0;
    }
    if (replies.count(code) == 0) return 12;
    reply = replies[code];
    return 0;
  }

  int ReadPortInfo(uint16_t& value, uint8_t& portOut) override {
    if (Fails(Record(sLinkCall::kPortInfo, NV3318::CNV3318Channel(), 0, 0, 0, {}))) return 12;
    value = portValue;
    portOut = port;
    return 0;
  }

  void SetKeepPolling(bool flag) override { keepPolling = flag; }

  // The requests of one kind (and code, when given).
  std::vector<sLinkCall> Calls(sLinkCall::eKind kind, int code = -1) const {
    std::vector<sLinkCall> out;
    for (const sLinkCall& call : calls) {
      if (call.kind == kind && (code < 0 || call.code == code)) out.push_back(call);
    }
    return out;
  }
  // The sequence of requests as short texts: "select 3/2", "send 0x0c",
  // "query 0x09", "port".
  std::vector<std::string> Trace() const {
    static const char* kNames[] = {"select", "send", "query", "port"};
    std::vector<std::string> out;
    for (const sLinkCall& call : calls) {
      char code[8];
      snprintf(code, sizeof code, "0x%02x", call.code);
      std::string text = kNames[call.kind];
      if (call.kind == sLinkCall::kSelect) text += " " + call.path;
      if (call.kind == sLinkCall::kSend || call.kind == sLinkCall::kQuery)
        text += std::string(" ") + code;
      out.push_back(text);
    }
    return out;
  }

 private:
  static uint16_t Word(const std::vector<uint8_t>& data, size_t at) {
    return static_cast<uint16_t>(data[at] << 8 | data[at + 1]);
  }
  size_t Record(sLinkCall::eKind kind, const NV3318::CNV3318Channel& path, uint16_t identifier,
                uint32_t serial, uint8_t code, const std::vector<uint8_t>& data) {
    calls.push_back({kind, path.GetText(), identifier, serial, code, data, keepPolling});
    return calls.size() - 1;
  }
  bool Fails(size_t index) const {
    return failFromCall >= 0 && index >= static_cast<size_t>(failFromCall);
  }

  NV3318::CPeripheralDeviceLink* m_previous = nullptr;
  uint16_t m_readAddress = 0;
  uint16_t m_readChunk = 0;
};

}  // namespace nvtest
