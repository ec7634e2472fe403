// tests/sim/DspHost.h - the host's side of the DSP host port, as a driver
// would drive it: HPIC/HPIA/HPID through the board's register window, the
// DSP reset on GPE2, the EMIF set-up, loading the loadable sections of a
// TI C6000 COFF file, and the DSP message protocol's requests and replies.
// It is written from the hardware and protocol descriptions, for tests of
// the simulated board only (the firmware has its own drivers).
//
// Context: the test's thread; every access is one register access through
// plat::reg_read32/reg_write32.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "BoardRegisters.h"
#include "platform/kernel.h"

namespace simtest {

struct DspReply {
  uint32_t id_word = 0;         // the reply ID word at 0xFFE4
  std::vector<uint32_t> words;  // as many words as its length field states (bounded)
  uint32_t word(size_t byte) const { return byte / 4 < words.size() ? words[byte / 4] : 0; }
  double f64(size_t byte) const;    // high word first
  uint64_t u64(size_t byte) const;  // low word first
  float f32(size_t byte) const;
  uint32_t xor_all() const;
};

class DspHost {
 public:
  // The EMIF table of the board's DSP host port description.
  static const std::vector<std::pair<uint32_t, uint32_t>>& board_emif();

  void reset();  // GPE2 low, then high
  void emif_setup(const std::vector<std::pair<uint32_t, uint32_t>>& table = board_emif());
  void write_word(uint32_t address, uint32_t value);
  uint32_t read_word(uint32_t address);
  void write_block(uint32_t address, std::span<const uint32_t> words);
  std::vector<uint32_t> read_block(uint32_t address, size_t count);
  void interrupt_dsp();  // HPIC = 0x00030003
  void ack_hint();       // HPIC = 0x00050005
  bool hint();           // /HINT (GPF0) low

  // Write every loadable section of a COFF image (sections with 0x20 or
  // 0x40, size > 0, 0x10 clear; `with_copy_sections` loads those too, as a
  // faulty loader would). False with a message for a malformed image.
  bool load(const std::vector<uint8_t>& coff, std::string& error, bool with_copy_sections = false);

  // reset, EMIF set-up, load, DSPINT.
  bool boot(const std::vector<uint8_t>& coff, std::string& error);

  // Wait (bounded) until HINT is raised.
  bool wait_hint(uint64_t seconds = 10);

  // Send one request: the header's sequence number, length and checksum
  // are filled in (unless `raw`), the ID word written, the words written
  // to the request area, DSPINT. `words` holds the whole message.
  void send(std::vector<uint32_t> words, bool raw = false, uint32_t id_word_override = 0);
  // Read the reply now there (ID word, then the words its length states, at
  // most `max_words`).
  DspReply read_reply(size_t max_words = 0x10000);
  // send + wait for HINT + ack + read.
  bool exchange(const std::vector<uint32_t>& words, DspReply& reply, uint64_t seconds = 10);

  // The status block (heartbeat, progress, status word).
  uint32_t heartbeat() { return read_word(0xFFE8); }
  uint32_t progress() { return read_word(0xFFEC) & 0xFF; }
  uint32_t status() { return read_word(0xFFF0); }

  uint32_t sequence() const { return m_sequence; }

 private:
  uint32_t m_sequence = 0;
};

// A request of `bytes` bytes with its ID in word 0 (the rest 0).
std::vector<uint32_t> request(uint32_t id, uint32_t bytes);
// Word 2 = the length in bytes, word 3 = the checksum that makes the XOR 0.
std::vector<uint32_t> sealed(std::vector<uint32_t> m);
// PW_PROBE_CONNECT for a pulsed probe: `channels` channel entries (numbered
// from 1), `records` physical records whose five curves hold `counts`
// values (pulse width, matching, tuning, frequency step, noise level).
std::vector<uint32_t> probe_connect(uint32_t channels, uint32_t records,
                                    const uint32_t (&counts)[5], double gyro_ratio);
void put_f64(std::vector<uint32_t>& m, size_t byte, double v);  // high word first
void put_f32(std::vector<uint32_t>& m, size_t byte, float v);

// The program file that the build made.
std::vector<uint8_t> program_file();

}  // namespace simtest
