// nv-coffdump - print what the firmware's TI COFF reader reads from a file.
//
//   nv-coffdump FILE
//   nv-coffdump --help
//
// Runs the DSP program reader (CTMS320C67xxCoffParser) over a host file and
// prints, one line per item: the file header, the optional header, then
// every section header in file order with load=1 when the reader hands the
// section's data to the loader. The output serves comparisons with other
// readers of the format. When the reader fails, the only output is
// "error: <the reader's message>" and the exit status is 1 (2 for a usage
// error).
//
// Context: a host tool; reads the host file system directly.
// Depends on: dsp/CTMS320C67xxCoffParser.h.
#include <getopt.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "dsp/CTMS320C67xxCoffParser.h"
#include "nvtools/CommandLine.h"

namespace {

using NV3318::CCoffByteSource;
using NV3318::CTMS320C67xxCoffParser;

// A host file as the reader's byte source.
class HostFile : public CCoffByteSource {
 public:
  ~HostFile() override {
    if (m_file != nullptr) std::fclose(m_file);
  }

  bool Open(const char* path) {
    m_file = std::fopen(path, "rb");
    if (m_file == nullptr || std::fseek(m_file, 0, SEEK_END) != 0) return false;
    const long end = std::ftell(m_file);
    if (end < 0) return false;
    m_size = static_cast<uint64_t>(end);
    return true;
  }

  uint64_t Size() const override { return m_size; }

  bool ReadAt(uint64_t offset, void* buffer, size_t bytes) override {
    if (offset > m_size || bytes > m_size - offset) return false;
    if (std::fseek(m_file, static_cast<long>(offset), SEEK_SET) != 0) return false;
    return std::fread(buffer, 1, bytes, m_file) == bytes;
  }

 private:
  std::FILE* m_file = nullptr;
  uint64_t m_size = 0;
};

// The reader with callbacks that accept everything.
class Reader : public CTMS320C67xxCoffParser {
 protected:
  bool LoadSection(uint32_t, const std::vector<uint32_t>&) override { return true; }
  bool LoadPartialWord(uint32_t, uint32_t, uint32_t) override { return true; }
};

void Print(const Reader& reader) {
  const NV3318::sCoffFileHeader& f = reader.GetFileHeader();
  std::printf(
      "file version=0x%04x nsections=%u timestamp=%u symptr=%u nsyms=%u opthdr=%u flags=0x%04x "
      "target=0x%04x\n",
      f.versionId, f.sectionCount, f.timeStamp, f.symbolTablePosition, f.symbolCount,
      f.optionalHeaderSize, f.flags, f.targetId);
  const NV3318::sCoffOptionalHeader& o = reader.GetOptionalHeader();
  std::printf(
      "opt magic=0x%04x vstamp=0x%04x tsize=%u dsize=%u bsize=%u entry=0x%08x text_start=0x%08x "
      "data_start=0x%08x\n",
      o.magic, o.versionStamp, o.codeSize, o.dataSize, o.bssSize, o.entryPoint, o.codeStart,
      o.dataStart);
  for (const NV3318::sCoffSectionHeader& s : reader.GetSectionHeaders()) {
    std::printf(
        "section name=%s paddr=0x%08x vaddr=0x%08x size=%u scnptr=%u relptr=%u nreloc=%u "
        "flags=0x%08x page=%u load=%d\n",
        s.name.c_str(), s.physicalAddress, s.virtualAddress, s.size, s.rawDataPosition,
        s.relocationPosition, s.relocationCount, s.flags, s.page,
        CTMS320C67xxCoffParser::IsLoadable(s) ? 1 : 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  static const option kOptions[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
  opterr = 0;
  for (;;) {
    const int code = getopt_long(argc, argv, ":h", kOptions, nullptr);
    if (code == -1) break;
    if (code != 'h') return nvtools::OptionError("nv-coffdump", code, argv);
    std::printf(
        "usage: nv-coffdump FILE\n"
        "Prints what the firmware's TI COFF reader reads from a DSP program file: the\n"
        "file header, the optional header and every section header (load=1 when the\n"
        "reader hands the section to the loader). When the reader fails, the only\n"
        "output is \"error: <its message>\" and the exit status is 1.\n"
        "\n"
        "  -h, --help   print this help and exit\n");
    return 0;
  }
  if (argc - optind != 1) return nvtools::UsageError("nv-coffdump", "one FILE is needed");
  HostFile file;
  if (!file.Open(argv[optind])) {
    std::printf("error: Cannot open the file.\n");
    return 1;
  }
  Reader reader;
  try {
    reader.Parse(file);
  } catch (const std::exception& e) {
    std::printf("error: %s\n", e.what());
    return 1;
  }
  Print(reader);
  return 0;
}
