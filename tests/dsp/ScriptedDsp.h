// ScriptedDsp.h - test support: a scripted DSP behind the simulated board's
// host port, written from the DSP message protocol.
//
// It plugs in through the board's DspProgram seam. On every interrupt from
// the host (DSPINT) it either answers the program start (AnswerBoot: the
// next interrupt is the start of a loaded program, answered with the reply
// given) or takes the request the host wrote (the ID word at 0xFFE0 and the
// whole request from the request area, bounded by 64 KiB), records it, and
// asks the test's responder for a reply. A reply is placed in the reply
// area, its ID in the reply ID word, and the DSP's interrupt to the host is
// raised. By default every request is acknowledged with a 24-byte reply
// (ID + 0x10000, status 0).
//
// Reply words are built with MakeReply: header, payload from word 4, status
// word 3, the checksum balanced in word 4 (a word that no payload the host
// reads uses) unless the test asks otherwise.
//
// Context: the DspProgram calls come with the board's lock held, from the
// thread that made the host-port access; the recorded requests are guarded
// by the same lock.
// Depends on: sim/Board.h, dsp/DSPMessage.h.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "dsp/DSPMessage.h"
#include "sim/Board.h"

namespace dsptest {

struct sDspRequest {
  uint32_t idWord = 0;          // the word at 0xFFE0
  std::vector<uint32_t> words;  // the request as its length word states it
  bool checksumOk = false;
};

struct sDspReply {
  std::vector<uint32_t> words;
  std::optional<uint32_t> idWord;  // default: words[0]
};

class ScriptedDsp : public sim::DspProgram {
 public:
  using Responder = std::function<std::optional<sDspReply>(const sDspRequest&)>;

  explicit ScriptedDsp(sim::Board& board) : m_board(board) { m_board.set_dsp_program(this); }
  ~ScriptedDsp() override { m_board.set_dsp_program(nullptr); }
  ScriptedDsp(const ScriptedDsp&) = delete;
  ScriptedDsp& operator=(const ScriptedDsp&) = delete;

  void SetResponder(Responder responder) {
    auto hold = m_board.lock();
    m_responder = std::move(responder);
  }
  // The next interrupt starts the loaded program: answer it with `reply`.
  void AnswerBoot(sDspReply reply) {
    auto hold = m_board.lock();
    m_boot = std::move(reply);
  }
  std::vector<sDspRequest> Requests() const {
    auto hold = m_board.lock();
    return m_requests;
  }
  // Place a reply now, without a request.
  void Place(const sDspReply& reply) {
    auto hold = m_board.lock();
    PlaceLocked(reply);
  }

  // A reply: header with `id`, `payload` from word 4 on (word 4 is then
  // overwritten by the checksum unless `balanceWord` names another word),
  // status word 3; `length` bytes (default: the reply's fixed length, or
  // the payload's size when longer).
  static std::vector<uint32_t> MakeReply(uint32_t id, std::vector<uint32_t> payload = {},
                                         uint32_t status = 0, uint32_t length = 0,
                                         uint32_t balanceWord = 4) {
    const uint32_t fixed = NV3318::DSPReplyLength(id);
    if (length == 0) {
      length = std::max<uint32_t>(fixed, 4 * (4 + static_cast<uint32_t>(payload.size())));
    }
    std::vector<uint32_t> words(std::max<size_t>(length / 4, 4 + payload.size()), 0);
    for (size_t i = 0; i < payload.size(); ++i) words[4 + i] = payload[i];
    words[0] = id;
    words[1] = 0x5E0;
    words[2] = length;
    words[3] = status;
    words[balanceWord] = 0;
    words[balanceWord] = NV3318::DSPMessageChecksum(words.data(), length / 4);
    return words;
  }
  static sDspReply Reply(uint32_t id, std::vector<uint32_t> payload = {}, uint32_t status = 0) {
    return sDspReply{MakeReply(id, std::move(payload), status), std::nullopt};
  }
  // SYSTEM_READY with the DSP program's and the CPLD's versions.
  static sDspReply SystemReady(uint16_t dspMajor = 2, uint16_t dspMinor = 7, uint16_t cpldMajor = 1,
                               uint16_t cpldMinor = 3) {
    // The versions' high halves carry noise the host must ignore.
    return Reply(NV3318::SYSTEM_READY, {0, 0, 0xAB000000u | dspMajor, 0xCD000000u | dspMinor,
                                        0x12340000u | cpldMajor, 0xFFFF0000u | cpldMinor});
  }

 private:
  void on_host_interrupt() override {
    if (m_boot) {
      const sDspReply boot = *m_boot;
      m_boot.reset();
      PlaceLocked(boot);
      return;
    }
    sim::DspMemory& memory = m_board.dsp_memory();
    sDspRequest request;
    request.idWord = memory.read(NV3318::kDSPRequestIdAddress);
    const uint32_t length = std::min(memory.read(NV3318::kDSPRequestArea + 8), 0x10000u);
    for (uint32_t i = 0; i < std::max(length / 4, 4u); ++i) {
      request.words.push_back(memory.read(NV3318::kDSPRequestArea + 4 * i));
    }
    request.checksumOk = NV3318::DSPMessageChecksumOk(request.words.data(),
                                                      static_cast<uint32_t>(request.words.size()));
    m_requests.push_back(request);
    const std::optional<sDspReply> reply =
        m_responder ? m_responder(request)
                    : std::optional<sDspReply>(Reply(request.idWord + 0x10000));
    if (reply) PlaceLocked(*reply);
  }

  void PlaceLocked(const sDspReply& reply) {
    sim::DspMemory& memory = m_board.dsp_memory();
    for (size_t i = 0; i < reply.words.size(); ++i) {
      memory.write(NV3318::kDSPReplyArea + 4 * static_cast<uint32_t>(i), reply.words[i]);
    }
    memory.write(NV3318::kDSPReplyIdAddress, reply.idWord.value_or(reply.words.at(0)));
    m_board.host_port().dsp_raise_hint();
  }

  sim::Board& m_board;
  Responder m_responder;
  std::optional<sDspReply> m_boot;
  std::vector<sDspRequest> m_requests;
};

}  // namespace dsptest
