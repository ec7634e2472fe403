// tests/sim/DspHost.cpp - host-side register sequences for the DSP host
// port, a COFF section loader and the message exchange (tests only).

#include "DspHost.h"

#include <bit>
#include <fstream>
#include <iterator>

#include "BoardFixture.h"
#include "platform/registers.h"

namespace simtest {
namespace {

// Plays the host's part on the DSP host port. Memory access goes through the control, address and
// data registers; on top of that, boot resets the DSP, sets up the EMIF, loads the COFF sections
// and raises the DSP interrupt. After that, exchange sends a request, waits for HINT, acknowledges
// it and reads the reply, with m_sequence numbering the requests. The free functions build and
// seal messages. le32 and le16 read the file's little-endian fields without a bounds check, so
// callers compare against the file size first.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint16_t le16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

}  // namespace

// The opposite word order to u64: 1.0 arrives as 0x3FF00000 followed by 0. A byte offset past the
// end reads as 0, because word() returns 0 there.
double DspReply::f64(size_t byte) const {
  return std::bit_cast<double>((static_cast<uint64_t>(word(byte)) << 32) | word(byte + 4));
}
uint64_t DspReply::u64(size_t byte) const {
  return word(byte) | (static_cast<uint64_t>(word(byte + 4)) << 32);
}
float DspReply::f32(size_t byte) const { return std::bit_cast<float>(word(byte)); }
uint32_t DspReply::xor_all() const {
  uint32_t x = 0;
  for (uint32_t w : words) x ^= w;
  return x;
}

const std::vector<std::pair<uint32_t, uint32_t>>& DspHost::board_emif() {
  static const std::vector<std::pair<uint32_t, uint32_t>> table = {
      {0x01800000, 0x00003060}, {0x01800004, 0xFFFFFF33}, {0x01800008, 0xFFFFFF23},
      {0x01800010, 0xFFFFFF23}, {0x01800014, 0x10D14321}, {0x01800018, 0x5733A000},
      {0x0180001C, 0x0000061A}, {0x01800020, 0x0017DF2D}};
  return table;
}

void DspHost::reset() {
  // Read-modify-write, so that only bit 2 changes and the other pins of the port keep their level.
  wr(kGpedat, rd(kGpedat) & ~(1u << 2));
  wr(kGpedat, rd(kGpedat) | (1u << 2));
  wr(kHpicW, 0x00010001);
}

void DspHost::emif_setup(const std::vector<std::pair<uint32_t, uint32_t>>& table) {
  for (const auto& [address, value] : table) write_word(address, value);
}

void DspHost::write_word(uint32_t address, uint32_t value) {
  wr(kHpicW, 0x00010001);
  wr(kHpiaW, address);
  wr(kHpidW, value);
}

uint32_t DspHost::read_word(uint32_t address) {
  wr(kHpicW, 0x00010001);
  wr(kHpiaW, address);
  return rd(kHpidR);
}

void DspHost::write_block(uint32_t address, std::span<const uint32_t> words) {
  wr(kHpicW, 0x00010001);
  wr(kHpiaW, address);
  // All words but the last go through the incrementing register, and the last through the plain
  // one, so the address is not moved beyond the block. Three words make two incrementing writes
  // and one plain write; an empty block sets only control and address.
  for (size_t i = 0; i < words.size(); ++i) wr(i + 1 < words.size() ? kHpidIncW : kHpidW, words[i]);
}

std::vector<uint32_t> DspHost::read_block(uint32_t address, size_t count) {
  wr(kHpicW, 0x00010001);
  wr(kHpiaW, address);
  std::vector<uint32_t> words(count);
  for (size_t i = 0; i < count; ++i) words[i] = rd(i + 1 < count ? kHpidIncR : kHpidR);
  return words;
}

// Both this value and the one in ack_hint keep the bits of 0x00010001 and add one more in each
// half: bit 1 here, bit 2 there.
void DspHost::interrupt_dsp() { wr(kHpicW, 0x00030003); }
void DspHost::ack_hint() { wr(kHpicW, 0x00050005); }
// The line is active low: a 0 in bit 0 means that HINT is raised.
bool DspHost::hint() { return (rd(kGpfdat) & 1u) == 0; }

// On manual ticks: steps them one at a time until HINT is raised.
bool DspHost::wait_hint(uint64_t seconds) {
  // Seconds become ticks: at 1000 microseconds per tick, 10 seconds are 10000 steps.
  const plat::tick_t deadline = plat::now_ticks() + seconds * 1000000 / plat::tick_microseconds();
  while (!hint()) {
    if (plat::now_ticks() >= deadline || !plat::test_clock::step(1)) return false;
  }
  return true;
}

// Sections are written as they are met, so a file found malformed halfway leaves the earlier ones
// in DSP memory. boot then returns before the interrupt that would start the program.
bool DspHost::load(const std::vector<uint8_t>& coff, std::string& error, bool with_copy_sections) {
  if (coff.size() < 50 || le16(coff, 20) != 0x0099 || le16(coff, 22) != 0x0108) {
    error = "not a C6000 COFF executable";
    return false;
  }
  const uint32_t sections = le16(coff, 2);
  for (uint32_t i = 0; i < sections; ++i) {
    // The section headers follow the 22-byte file header and the 28-byte optional header, hence
    // 50, and are 48 bytes each.
    const size_t h = 50 + 48 * size_t{i};
    if (h + 48 > coff.size()) {
      error = "section headers cut short";
      return false;
    }
    const uint32_t address = le32(coff, h + 8);
    const uint32_t size = le32(coff, h + 16);
    const uint32_t at = le32(coff, h + 20);
    const uint32_t flags = le32(coff, h + 40);
    const bool copy = (flags & 0x10) != 0;
    // Skips sections that are neither code nor data, empty ones, and sizes of 0x80000000 and up,
    // which turn negative in the cast.
    if ((flags & 0x60) == 0 || static_cast<int32_t>(size) <= 0 || (copy && !with_copy_sections))
      continue;
    // Widened to size_t before adding, so that a large offset plus size can't wrap around in 32
    // bits where size_t has 64.
    if (size_t{at} + size > coff.size()) {
      error = "raw data outside the file";
      return false;
    }
    std::vector<uint32_t> words(size / 4);
    for (size_t w = 0; w < words.size(); ++w) words[w] = le32(coff, at + 4 * w);
    // Blocks of at most 1024 words, each with its own start address: 2500 words go out as 1024,
    // 1024 and 452.
    for (size_t chunk = 0; chunk < words.size(); chunk += 1024) {
      const size_t n = std::min<size_t>(1024, words.size() - chunk);
      write_block(address + static_cast<uint32_t>(4 * chunk), std::span(words).subspan(chunk, n));
    }
  }
  return true;
}

bool DspHost::boot(const std::vector<uint8_t>& coff, std::string& error) {
  reset();
  emif_setup();
  if (!load(coff, error)) return false;
  interrupt_dsp();
  return true;
}

// `words` is a copy, so the caller's message stays unsealed and can be sent again. Unless `raw` is
// set it needs at least four words. A raw message goes out as it is and uses up no sequence
// number.
void DspHost::send(std::vector<uint32_t> words, bool raw, uint32_t id_word_override) {
  if (!raw) {
    words[1] = m_sequence++;
    words[2] = static_cast<uint32_t>(words.size() * 4);
    // The checksum word must be 0 while the XOR is formed; storing the result there brings the XOR
    // of the whole message to 0.
    words[3] = 0;
    uint32_t x = 0;
    for (uint32_t w : words) x ^= w;
    words[3] = x;
  }
  // Clears a HINT left from an earlier reply, which wait_hint would otherwise take for the answer
  // to this request. The ID word and the message are in place before the interrupt announces them.
  ack_hint();
  write_word(0xFFE0, id_word_override != 0 ? id_word_override : words[0]);
  write_block(0x90FF0000, words);
  interrupt_dsp();
}

DspReply DspHost::read_reply(size_t max_words) {
  DspReply reply;
  reply.id_word = read_word(0xFFE4);
  const std::vector<uint32_t> header = read_block(0x90FF8000, 4);
  // The length is in bytes and comes from the DSP, so it is capped before use: 24 gives 6 words,
  // and 0x00040004 with a cap of 16 gives 16. At least the four header words are read.
  const size_t words = std::min<size_t>(header[2] / 4, max_words);
  reply.words = read_block(0x90FF8000, std::max<size_t>(words, 4));
  return reply;
}

bool DspHost::exchange(const std::vector<uint32_t>& words, DspReply& reply, uint64_t seconds) {
  send(words);
  // On a timeout `reply` keeps what it held before.
  if (!wait_hint(seconds)) return false;
  ack_hint();
  reply = read_reply();
  return true;
}

std::vector<uint32_t> request(uint32_t id, uint32_t bytes) {
  std::vector<uint32_t> m(bytes / 4, 0);
  m[0] = id;
  return m;
}

// Unlike send, this leaves the sequence number in word 1 alone, so a test can choose it and then
// send the message raw.
std::vector<uint32_t> sealed(std::vector<uint32_t> m) {
  m[2] = static_cast<uint32_t>(m.size() * 4);
  m[3] = 0;
  uint32_t x = 0;
  for (uint32_t w : m) x ^= w;
  m[3] = x;
  return m;
}

std::vector<uint32_t> probe_connect(uint32_t channels, uint32_t records,
                                    const uint32_t (&counts)[5], double gyro_ratio) {
  // Record fields of the five curves (count, then offset): pulse width 48,
  // matching 56, tuning 64, frequency step 72, noise level 80; their arrays
  // follow the records in the order tuning, matching, pulse width,
  // frequency step, noise level.
  static constexpr uint32_t kField[5] = {48, 56, 64, 72, 80};
  static constexpr int kArrayOrder[5] = {2, 1, 0, 3, 4};
  const uint32_t tables = 8 * channels + 88 * records;
  uint32_t curves = 0;
  // Curve values are 16 bits wide and packed two to a word, and each array is rounded up to whole
  // words: 3 values take 8 bytes.
  for (uint32_t n : counts) curves += 4 * ((n + 1) / 2);
  std::vector<uint32_t> m = request(0x0020, 60 + tables + records * curves);
  put_f32(m, 24, 1e6f);
  put_f32(m, 28, 1e8f);
  put_f64(m, 32, gyro_ratio);
  m[40 / 4] = channels;
  m[44 / 4] = 0;
  m[48 / 4] = records;
  m[52 / 4] = 8 * channels;
  for (uint32_t i = 0; i < channels; ++i) m[(56 + 8 * i) / 4] = i + 1;  // record index 0
  // Offsets count from byte 56, where the channel entries start. With one channel and one record
  // the tables take 8 + 88 = 96 bytes, so the first array lies at 56 + 96 = 152.
  uint32_t offset = tables;
  for (uint32_t r = 0; r < records; ++r) {
    const size_t record = 56 + 8 * channels + 88 * r;
    put_f64(m, record + 8, gyro_ratio);
    for (int c : kArrayOrder) {
      m[(record + kField[c]) / 4] = counts[c];
      m[(record + kField[c] + 4) / 4] = offset;
      for (uint32_t v = 0; v < counts[c]; ++v) {
        // Even values go into the low half and odd ones into the high half: value 1 is 1001 << 16
        // in word 0 and value 2 is 1002 in word 1. The OR relies on request() having zeroed the
        // message.
        m[(56 + offset) / 4 + v / 2] |= (1000u + v) << (16 * (v % 2));
      }
      offset += 4 * ((counts[c] + 1) / 2);
    }
  }
  return m;
}

void put_f64(std::vector<uint32_t>& m, size_t byte, double v) {
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  m[byte / 4] = static_cast<uint32_t>(bits >> 32);
  m[byte / 4 + 1] = static_cast<uint32_t>(bits);
}

void put_f32(std::vector<uint32_t>& m, size_t byte, float v) {
  m[byte / 4] = std::bit_cast<uint32_t>(v);
}

std::vector<uint8_t> program_file() {
  std::ifstream file(NV_DSP_PROGRAM_FILE, std::ios::binary);
  // A file that can't be opened gives an empty vector, which DspTest::SetUp catches with its size
  // check.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
}

}  // namespace simtest
