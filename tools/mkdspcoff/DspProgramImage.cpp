// DspProgramImage.cpp - the sections and the manifest of our DSP program
// file.

#include "nvtools/DspProgramImage.h"

#include "sim/DspImageManifest.h"

namespace nvtools {
namespace {

namespace mf = sim::manifest;

// The load address of .text, and also the image's entry point, its text_start and the value of
// _c_int00, so changing it moves all four together.
constexpr uint32_t kTextAddress = 0x00000000u;
constexpr uint32_t kTextBytes = 10000;
constexpr uint32_t kExternalAddress = 0x80000000u;
constexpr uint32_t kExternalBytes = 8192;
constexpr uint32_t kBssAddress = 0x00008000u;
constexpr uint32_t kBssBytes = 4096;
constexpr uint32_t kCinitBytes = 64;
// Equals the end of .bss: 0x8000 + 4096 = 0x9000.
constexpr uint32_t kEmptyAddress = 0x00009000u;

// A fixed pseudo-random byte pattern (xorshift32 from `seed`).
std::vector<uint8_t> pattern(uint32_t bytes, uint32_t seed) {
  std::vector<uint8_t> out(bytes);
  // The seed must not be zero: xorshift maps 0 to 0, and every byte would then be 0.
  uint32_t x = seed;
  for (uint8_t& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

void put_word(std::vector<uint8_t>& out, uint32_t word) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(word >> (8 * i)));
}

// The manifest section's bytes for the sections it lists.
std::vector<uint8_t> manifest(const std::vector<const CoffSection*>& listed, DspProgramVersion v) {
  // Four header words, three words per listed section and a closing CRC: two sections give 16 + 24
  // + 4 = 44 bytes.
  std::vector<uint8_t> out;
  put_word(out, mf::kManifestMagic);
  put_word(out, mf::kManifestFormat);
  put_word(out, mf::version_word(v.major, v.minor));
  put_word(out, static_cast<uint32_t>(listed.size()));
  for (const CoffSection* s : listed) {
    put_word(out, s->address);
    put_word(out, s->size);
    put_word(out, mf::crc32(s->data));
  }
  // The CRC is computed before put_word appends it, so it covers every earlier word but not
  // itself.
  put_word(out, mf::crc32(out));
  return out;
}

}  // namespace

CoffImage MakeDspProgramImage(DspProgramVersion version) {
  CoffImage image;
  image.timestamp = 0;
  image.flags = kFileRelocStripped | kFileExecutable | kFileLinesStripped | kFileLocalSymsStripped |
                kFileLittleEndian;
  image.version_stamp = 0x0001;
  image.entry = kTextAddress;
  image.text_start = kTextAddress;
  image.data_start = kExternalAddress;

  CoffSection text{".text", kTextAddress, kStypText, kTextBytes, pattern(kTextBytes, 0x6F1C2D3Eu)};
  CoffSection external{".external_tables", kExternalAddress, kStypData, kExternalBytes,
                       pattern(kExternalBytes, 0x2545F491u)};
  // With a size but no data, WriteCoff counts it in bsize, writes 0 as its data position and gives
  // it no room in the file.
  CoffSection bss{".bss", kBssAddress, kStypBss, kBssBytes, {}};
  // Must run before the moves below, since it reads the sizes and data of both sections through
  // pointers.
  std::vector<uint8_t> listing = manifest({&text, &external}, version);
  CoffSection manifestSection{".nv_manifest", mf::kManifestAddress, kStypData,
                              static_cast<uint32_t>(listing.size()), listing};
  // The kStypData bit makes WriteCoff count these 64 bytes in dsize: 8192 + 44 + 64 = 8300.
  CoffSection cinit{".cinit", mf::kManifestAddress, kStypCopy | kStypData, kCinitBytes,
                    std::vector<uint8_t>(kCinitBytes, 0xA5)};
  CoffSection empty{".sysmem", kEmptyAddress, kStypData, 0, {}};

  // The symbols below refer to sections by 1-based position here, 1 for .text and 4 for
  // .nv_manifest, so reordering means renumbering them.
  image.sections = {std::move(text),  std::move(external),
                    std::move(bss),   std::move(manifestSection),
                    std::move(cinit), std::move(empty)};
  image.symbols = {{"_c_int00", kTextAddress, 1, kClassExternal},
                   {"_program_manifest", mf::kManifestAddress, 4, kClassExternal}};
  return image;
}

}  // namespace nvtools
