// Tests of the TI COFF reader: how loadable sections are cut into chunks and
// tail words, which sections are skipped, section names, and every way a
// malformed file is refused without reading past its end.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CoffImageBuilder.h"
#include "ParamNames.h"
#include "dsp/CCOFFParserException.h"
#include "dsp/CTMS320C67xxCoffParser.h"
#include "platform/files.h"

namespace {

using namespace NV3318;
using dsptest::CoffImageBuilder;
using dsptest::MemoryCoffSource;
using dsptest::PatternBytes;
using dsptest::sCoffSectionSpec;
using dsptest::WordAt;

// One call into the parser's load hooks, in a form that lets whole chunks and tail words share one
// list. A tail word is stored as a one-element vector with a nonzero mask, so the mask is what
// tells it from a one-word chunk.
struct sHanded {
  uint32_t address;
  std::vector<uint32_t> words;  // a chunk
  uint32_t mask;                // 0 for a chunk, else a partial word's byte mask
};

// A reader that records what it is handed; it can refuse the n-th chunk.
class RecordingParser : public CTMS320C67xxCoffParser {
 public:
  // Kept in call order across sections, so a test can check order, addresses and contents
  // together.
  std::vector<sHanded> handed;
  // Compared with the number of entries recorded so far, partial words included. The default of -1
  // equals no count, so nothing is refused.
  int refuseChunk = -1;

 protected:
  // Returning false is how a loader reports failure; the refused chunk is left out of the list,
  // which therefore holds just what was accepted.
  bool LoadSection(uint32_t address, const std::vector<uint32_t>& words) override {
    if (static_cast<int>(handed.size()) == refuseChunk) return false;
    handed.push_back({address, words, 0});
    return true;
  }
  // The value is recorded unmasked, so a test has to apply the mask before comparing; the bytes
  // outside it are not part of the section.
  bool LoadPartialWord(uint32_t address, uint32_t value, uint32_t byteMask) override {
    handed.push_back({address, {value}, byteMask});
    return true;
  }
};

// Parse an image; returns "" or the reader's message.
std::string ParseImage(RecordingParser& parser, const std::vector<uint8_t>& image) {
  // The source holds its own copy of the image and returns false for a read past the end, so an
  // overrun shows up as a refused file instead of stray memory access.
  MemoryCoffSource source(image);
  try {
    // A false return without an exception also yields "" below, so it is reported here as a test
    // failure. Exceptions of another type are not caught and fail the test as well.
    EXPECT_TRUE(parser.Parse(source));
  } catch (const CCOFFParserException& e) {
    return e.what();
  }
  return "";
}

// Returns the builder and not the bytes, so a caller can still change header fields before calling
// Build().
CoffImageBuilder OneSection(const sCoffSectionSpec& section) {
  CoffImageBuilder image;
  image.sections.push_back(section);
  return image;
}

// ------------------------------------------------------------ chunking --

struct sChunkCase {
  // Section size in bytes, while chunkWords counts 32-bit words: 10000 bytes are 2500 words, cut
  // as 1024 + 1024 + 452.
  uint32_t size;
  std::vector<uint32_t> chunkWords;  // words per chunk, in order
  uint32_t tailMask;                 // 0: no partial word
};
// GoogleTest finds this overload through the namespace of the parameter type and uses it to print
// the case.
void PrintTo(const sChunkCase& c, std::ostream* os) { *os << c.size << " bytes"; }

class Chunking : public ::testing::TestWithParam<sChunkCase> {};

TEST_P(Chunking, WholeChunksThenRestThenTail) {
  const sChunkCase& c = GetParam();
  const uint32_t base = 0x00002000;
  sCoffSectionSpec section;
  section.address = base;
  section.data = PatternBytes(c.size);
  RecordingParser parser;
  ASSERT_EQ("", ParseImage(parser, OneSection(section).Build()));

  // A tail adds exactly one call: 10002 bytes give three chunks and one partial word, so four
  // entries.
  const size_t expected = c.chunkWords.size() + (c.tailMask != 0 ? 1 : 0);
  ASSERT_EQ(expected, parser.handed.size());
  // Counts the words already checked, over all chunks so far; it gives both the expected address
  // and the position in the source data.
  size_t word = 0;
  for (size_t i = 0; i < c.chunkWords.size(); ++i) {
    const sHanded& chunk = parser.handed[i];
    EXPECT_EQ(0u, chunk.mask);
    // Addresses count bytes, hence the factor 4. For 10000 bytes the chunks start at 0x2000,
    // 0x3000 and 0x4000.
    EXPECT_EQ(base + 4 * word, chunk.address) << "chunk " << i;
    ASSERT_EQ(c.chunkWords[i], chunk.words.size()) << "chunk " << i;
    for (size_t w = 0; w < chunk.words.size(); ++w) {
      ASSERT_EQ(WordAt(section.data, word + w), chunk.words[w]) << "chunk " << i << " word " << w;
    }
    word += chunk.words.size();
  }
  if (c.tailMask != 0) {
    const sHanded& tail = parser.handed.back();
    EXPECT_EQ(c.tailMask, tail.mask);
    // The tail sits at the size rounded down to a multiple of four: for 10002 bytes that is offset
    // 10000, address 0x4710.
    EXPECT_EQ(base + (c.size & ~3u), tail.address);
    uint32_t value = 0;
    // Rebuilds the tail in little-endian order, the first leftover byte lowest. With 10002 bytes
    // the loop takes the bytes at 10000 and 10001 into bits 0 to 15, matching mask 0xFFFF.
    for (uint32_t b = 0; b < c.size % 4; ++b)
      value |= uint32_t{section.data[(c.size & ~3u) + b]} << (8 * b);
    EXPECT_EQ(value, tail.words[0] & tail.mask);
  }
}

// Sizes on both sides of the chunk and word limits. 8192 and 4096 must end without an empty extra
// chunk, and 3 and 1 must produce a tail with no chunk before it.
INSTANTIATE_TEST_SUITE_P(
    Sizes, Chunking,
    ::testing::Values(sChunkCase{10000, {1024, 1024, 452}, 0}, sChunkCase{8192, {1024, 1024}, 0},
                      sChunkCase{4096, {1024}, 0}, sChunkCase{4, {1}, 0},
                      sChunkCase{10002, {1024, 1024, 452}, 0xFFFF},  // last two bytes kept
                      sChunkCase{4097, {1024}, 0xFF}, sChunkCase{4099, {1024}, 0xFFFFFF},
                      sChunkCase{3, {}, 0xFFFFFF}, sChunkCase{1, {}, 0xFF}),
    nvtest::ByPrintout{});

// ------------------------------------------------------- which sections --

struct sSkipCase {
  uint32_t flags;
  // Written to the section header in place of the real data size, which stays at 16 bytes.
  uint32_t size;
  bool loaded;
};
void PrintTo(const sSkipCase& c, std::ostream* os) {
  *os << "flags 0x" << std::hex << c.flags << " size 0x" << c.size;
}

class Loadability : public ::testing::TestWithParam<sSkipCase> {};

TEST_P(Loadability, OnlyCodeAndDataWithPositiveSizeAndNoCopyFlag) {
  const sSkipCase& c = GetParam();
  sCoffSectionSpec section;
  section.flags = c.flags;
  section.data = PatternBytes(16);
  section.size = c.size;  // an unloaded section's size need not lie in the file
  RecordingParser parser;
  ASSERT_EQ("", ParseImage(parser, OneSection(section).Build()));
  EXPECT_EQ(c.loaded, !parser.handed.empty());
  // A skipped section still has its header kept, so the header count is 1 in every case.
  ASSERT_EQ(1u, parser.GetSectionHeaders().size());
  EXPECT_EQ(c.loaded, CTMS320C67xxCoffParser::IsLoadable(parser.GetSectionHeaders()[0]));
}

// 0x20 or 0x40 makes a section loadable, and adding 0x10 (0x30, 0x50) cancels that. Sizes from
// 0x80000000 up would be negative as signed 32-bit numbers and count as not positive: the section
// is skipped without an error, although its size exceeds the file.
INSTANTIATE_TEST_SUITE_P(Flags, Loadability,
                         ::testing::Values(sSkipCase{0x20, 16, true}, sSkipCase{0x40, 16, true},
                                           sSkipCase{0x60, 16, true}, sSkipCase{0x20, 0, false},
                                           sSkipCase{0x30, 16, false}, sSkipCase{0x50, 16, false},
                                           sSkipCase{0x80, 16, false}, sSkipCase{0x00, 16, false},
                                           sSkipCase{0x20, 0x80000000u, false},
                                           sSkipCase{0x40, 0xFFFFFFF0u, false}),
                         nvtest::ByPrintout{});

TEST(CoffReader, SectionsAreHandedInFileOrderWithTheirHeaders) {
  CoffImageBuilder image;
  sCoffSectionSpec text;
  text.name = ".text";
  text.address = 0x400;
  text.data = PatternBytes(8, 3);
  text.page = 0;
  sCoffSectionSpec bss;
  bss.name = ".bss";
  bss.address = 0x9000;
  bss.flags = 0x80;
  // A size without any bytes in the image: the section after it gets the same raw data position,
  // and its data must still be read correctly.
  bss.size = 64;
  sCoffSectionSpec data;
  data.name = ".cinit";
  data.address = 0x90000000;
  data.flags = 0x40;
  data.data = PatternBytes(12, 9);
  // Lies beyond the end of this 254-byte image. The parse must still succeed, so the position is
  // reported but cannot be followed.
  data.relocationPosition = 0x1234;
  data.relocationCount = 7;
  data.page = 1;
  image.sections = {text, bss, data};
  RecordingParser parser;
  ASSERT_EQ("", ParseImage(parser, image.Build()));

  // 8 and 12 bytes are whole words and fit one chunk each, so there is one entry per loadable
  // section and none for .bss.
  ASSERT_EQ(2u, parser.handed.size());
  EXPECT_EQ(0x400u, parser.handed[0].address);
  EXPECT_EQ(0x90000000u, parser.handed[1].address);
  const auto& headers = parser.GetSectionHeaders();
  ASSERT_EQ(3u, headers.size());
  EXPECT_EQ(".bss", headers[1].name);
  EXPECT_EQ(64u, headers[1].size);
  EXPECT_EQ(0x1234u, headers[2].relocationPosition);
  EXPECT_EQ(7u, headers[2].relocationCount);
  EXPECT_EQ(1u, headers[2].page);
  EXPECT_EQ(0x40u, headers[2].flags);
  EXPECT_EQ(0x0099u, parser.GetFileHeader().targetId);
  EXPECT_EQ(3u, parser.GetFileHeader().sectionCount);
  EXPECT_EQ(0x0108u, parser.GetOptionalHeader().magic);
  EXPECT_EQ(0x00008000u, parser.GetOptionalHeader().dataStart);
}

TEST(CoffReader, NoSectionsAndAZeroOptionalHeaderSize) {
  CoffImageBuilder image;
  // The builder writes the 28 bytes whatever this field says. A reader that trusted the 0 would
  // look for the section header at offset 22 instead of 50.
  image.optionalHeaderSize = 0;  // the 28 bytes are read all the same
  sCoffSectionSpec section;
  section.data = PatternBytes(8);
  section.address = 0x100;
  image.sections.push_back(section);
  RecordingParser parser;
  ASSERT_EQ("", ParseImage(parser, image.Build()));
  ASSERT_EQ(1u, parser.handed.size());
  EXPECT_EQ(0x100u, parser.handed[0].address);

  CoffImageBuilder empty;
  RecordingParser none;
  EXPECT_EQ("", ParseImage(none, empty.Build()));
  EXPECT_TRUE(none.GetSectionHeaders().empty());
}

// -------------------------------------------------------------- names ----

TEST(CoffReader, ShortExactAndLongNames) {
  // Names of up to eight characters are stored in the header field itself, so "12345678" fills it
  // with no room for a NUL. Longer ones leave four zero bytes and a string table offset there: the
  // first long name is at 4, the second at 4 + 26 + 1 = 31.
  CoffImageBuilder image;
  for (const char* name :
       {".text", "12345678", ".far_data_with_a_long_name", "x", ".another_long"}) {
    sCoffSectionSpec s;
    s.name = name;
    s.flags = 0x80;
    // A distinct address per section shows whether a header was mixed up with its neighbour. The
    // virtual address follows it by default, which matters because a differing one is refused.
    s.address = 0xC0DE0000u + static_cast<uint32_t>(image.sections.size());
    image.sections.push_back(s);
  }
  RecordingParser parser;
  ASSERT_EQ("", ParseImage(parser, image.Build()));
  const auto& headers = parser.GetSectionHeaders();
  ASSERT_EQ(5u, headers.size());
  EXPECT_EQ(".text", headers[0].name);
  EXPECT_EQ("12345678", headers[1].name);
  EXPECT_EQ(".far_data_with_a_long_name", headers[2].name);
  EXPECT_EQ("x", headers[3].name);
  EXPECT_EQ(".another_long", headers[4].name);
  // The field behind a name read from the string table comes from the header.
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(0xC0DE0000u + i, headers[i].physicalAddress);
}

// A name that runs to the end of the file without a NUL ends there.
TEST(CoffReader, LongNameWithoutNulEndsAtTheEndOfTheFile) {
  CoffImageBuilder image;
  sCoffSectionSpec s;
  s.name = ".unterminated_name";
  s.flags = 0x80;
  image.sections.push_back(s);
  std::vector<uint8_t> bytes = image.Build();
  // The string table comes last in the image, so the final byte is this name's NUL. The check
  // guards the next step against a change in the builder's layout.
  ASSERT_EQ(0, bytes.back());
  bytes.pop_back();  // drop the string table's last NUL
  RecordingParser parser;
  ASSERT_EQ("", ParseImage(parser, bytes));
  EXPECT_EQ(".unterminated_name", parser.GetSectionHeaders()[0].name);
}

// --------------------------------------------------------- malformed ----

struct sBadCase {
  const char* what;
  // A plain function pointer, to which lambdas without captures convert; each image is built when
  // its test runs, not when the cases are registered.
  std::vector<uint8_t> (*make)();
  const char* message;
};
void PrintTo(const sBadCase& c, std::ostream* os) { *os << c.what; }

class Malformed : public ::testing::TestWithParam<sBadCase> {};

TEST_P(Malformed, IsRefusedWithItsMessageAndHandsNothingOver) {
  RecordingParser parser;
  // An image that is wrongly accepted gives "" here and so fails the comparison too.
  EXPECT_EQ(GetParam().message, ParseImage(parser, GetParam().make()));
  // Matters most for the file cut inside its section data: two whole chunks could be read from it,
  // yet none may reach the loader before the missing rest is noticed.
  EXPECT_TRUE(parser.handed.empty());
}

// A valid image with one code section at 0x1000, for tests that then cut it short or refuse a
// chunk.
std::vector<uint8_t> LoadableImage(uint32_t size = 64) {
  sCoffSectionSpec s;
  s.address = 0x1000;
  s.data = PatternBytes(size);
  return OneSection(s).Build();
}

INSTANTIATE_TEST_SUITE_P(
    Files, Malformed,
    ::testing::Values(
        sBadCase{"wrong target",
                 [] {
                   CoffImageBuilder b;
                   b.targetId = 0x0097;
                   return b.Build();
                 },
                 "COFF file isn't compiled for our DSP target."},
        sBadCase{"wrong magic",
                 [] {
                   CoffImageBuilder b;
                   b.magic = 0x0107;
                   return b.Build();
                 },
                 "Invalid COFF Magic Number."},
        sBadCase{"target is checked before magic",
                 [] {
                   CoffImageBuilder b;
                   b.targetId = 0;
                   b.magic = 0;
                   return b.Build();
                 },
                 "COFF file isn't compiled for our DSP target."},
        sBadCase{"empty file", [] { return std::vector<uint8_t>(); },
                 "Cannot read the specified length from file."},
        sBadCase{"ends inside the file header",
                 [] {
                   auto v = LoadableImage();
                   // One byte less than the 22-byte file header.
                   v.resize(21);
                   return v;
                 },
                 "Cannot read the specified length from file."},
        sBadCase{"ends inside the optional header",
                 [] {
                   auto v = LoadableImage();
                   // One byte less than the two headers together (22 + 28 = 50).
                   v.resize(49);
                   return v;
                 },
                 "Cannot read the specified length from file."},
        sBadCase{"more section headers than the file holds",
                 [] {
                   CoffImageBuilder b;
                   b.sectionCount = 3;
                   auto v = b.Build();
                   // This lengthens the image from 90 to 108 bytes, with zeros: the first section
                   // header is complete and the second stops after 10 of its 48 bytes.
                   v.resize(50 + 48 + 10);
                   return v;
                 },
                 "Cannot read the specified length from file."},
        sBadCase{"ends inside the section data",
                 [] {
                   sCoffSectionSpec s;
                   s.data = PatternBytes(10000);
                   CoffImageBuilder b = OneSection(s);
                   b.symbolCount = 0;
                   auto v = b.Build();
                   v.resize(50 + 48 + 9000);  // beyond two whole chunks
                   return v;
                 },
                 "Cannot read the specified length from file."},
        sBadCase{"section data placed beyond the file",
                 [] {
                   sCoffSectionSpec s;
                   s.data = PatternBytes(16);
                   // Position plus 16 bytes is exactly 2^32, which is 0 in 32 bits; an end
                   // computed that way would appear to lie inside the file.
                   s.rawDataPosition = 0xFFFFFFF0u;
                   return OneSection(s).Build();
                 },
                 "Cannot read the specified length from file."},
        sBadCase{"section size beyond the file",
                 [] {
                   sCoffSectionSpec s;
                   s.data = PatternBytes(16);
                   // Still positive as a signed number, so the section counts as loadable and its
                   // extent is checked, unlike the skipped size 0x80000000.
                   s.size = 0x7FFFFFF0u;
                   return OneSection(s).Build();
                 },
                 "Cannot read the specified length from file."},
        sBadCase{"virtual address of an unloaded section",
                 [] {
                   sCoffSectionSpec s;
                   // Not loadable, so the refusal shows that the address check covers skipped
                   // sections too.
                   s.flags = 0x80;
                   s.address = 0x100;
                   s.virtualAddress = 0x200;
                   return OneSection(s).Build();
                 },
                 "Current implementation of the COFF reader doesn't handle virtual addresses."},
        sBadCase{"name offset beyond the file",
                 [] {
                   CoffImageBuilder b;
                   sCoffSectionSpec s;
                   s.name = ".a_long_section_name";
                   b.sections.push_back(s);
                   auto v = b.Build();
                   // Offset 8 of the file header is the symbol table position, from which the
                   // string table is located. It is patched after Build() because the builder
                   // would pad the image with zeros up to a position set through its own field.
                   CoffImageBuilder::Put32(v, 8, 0x7FFFFFF0u);  // string table far beyond the end
                   return v;
                 },
                 "Cannot read from the specified file."},
        sBadCase{"symbol count that would wrap the string table position",
                 [] {
                   CoffImageBuilder b;
                   sCoffSectionSpec s;
                   s.name = ".a_long_section_name";
                   b.sections.push_back(s);
                   b.symbolCount = 0;
                   auto v = b.Build();
                   // 0xFFFFFFFE + 18 x 0x0E38E38F is 12 in 32 bits, inside the
                   // header; the position must not wrap.
                   CoffImageBuilder::Put32(v, 8, 0xFFFFFFFEu);
                   // Offset 12 is the symbol count. It is patched as well, since Build() would
                   // append 18 bytes for each symbol.
                   CoffImageBuilder::Put32(v, 12, 0x0E38E38Fu);
                   return v;
                 },
                 "Cannot read from the specified file."}),
    nvtest::ByPrintout{});

// A refused chunk fails the parse; what was handed before stays handed.
TEST(CoffReader, RefusedChunkFailsTheLoad) {
  RecordingParser parser;
  // Refuses the second chunk, at 0x2000, after the first one at 0x1000 was accepted.
  parser.refuseChunk = 1;
  EXPECT_EQ("Could not load section.", ParseImage(parser, LoadableImage(10000)));
  ASSERT_EQ(1u, parser.handed.size());
  EXPECT_EQ(0x1000u, parser.handed[0].address);
}

// -------------------------------------------------- through the flash --

class CoffReaderFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array.
    char pattern[] = "/tmp/nv_coff_test_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    m_dir = pattern;
    ASSERT_TRUE(plat::fs::set_instance(m_dir));
    ASSERT_EQ(0, plat::fs::mount("image", "/romfs", "romfs"));
  }
  void TearDown() override {
    // The result is not checked here; the tests that care about open files unmount and check for
    // themselves, then mount again for this call.
    plat::fs::umount("/romfs");
    std::filesystem::remove_all(m_dir);
  }
  void Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    // The stream is closed when the function returns, so the file is complete before a parser
    // opens it. It creates no directory: the romfs directory must exist once SetUp has finished.
    std::ofstream out(m_dir + "/romfs/" + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }

  std::string m_dir;
};

TEST_F(CoffReaderFiles, ReadsAFirmwarePathAndClosesIt) {
  Write("program.out", LoadableImage(10002));
  RecordingParser parser;
  EXPECT_TRUE(parser.Parse("/romfs/program.out"));
  // Three chunks (1024, 1024 and 452 words) and a partial word for the last two bytes.
  EXPECT_EQ(4u, parser.handed.size());
  // Unmounting doubles as the leak check: a nonzero result is taken to mean that the parser still
  // holds the file.
  EXPECT_EQ(0, plat::fs::umount("/romfs")) << "the file was left open";
  ASSERT_EQ(0, plat::fs::mount("image", "/romfs", "romfs"));
}

TEST_F(CoffReaderFiles, MissingFileAndFailedParseLeaveNothingOpen) {
  RecordingParser parser;
  try {
    parser.Parse("/romfs/missing.out");
    ADD_FAILURE() << "no exception";
  } catch (const CCOFFParserException& e) {
    EXPECT_STREQ("Cannot open the file.", e.what());
  }
  auto truncated = LoadableImage(10000);
  // Keeps every header but just 4902 of the 10000 data bytes, so the parse fails after the file
  // has been opened.
  truncated.resize(5000);
  Write("short.out", truncated);
  EXPECT_THROW(parser.Parse("/romfs/short.out"), CCOFFParserException);
  // One check covers both failures above, the file that could not be opened and the one that was
  // cut short.
  EXPECT_EQ(0, plat::fs::umount("/romfs")) << "the file was left open";
  ASSERT_EQ(0, plat::fs::mount("image", "/romfs", "romfs"));
}

}  // namespace
