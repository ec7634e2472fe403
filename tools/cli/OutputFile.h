// OutputFile.h - how the build's generators write their output: beside the
// file (OUTPUT.tmp), then renamed into place, so that the build never sees
// a file half written.
//
// Context: host-side executables only (not firmware).
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace nvtools {

// Writes `size` bytes at `data` to `output`; returns the exit status: 0, or
// 1 after one line on standard error (the temporary file is removed).
inline int WriteOutputFile(const char* program, const std::string& output, const void* data,
                           size_t size) {
  const std::string temporary = output + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    file.close();
    if (!file) {
      std::fprintf(stderr, "%s: cannot write %s\n", program, temporary.c_str());
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      return 1;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temporary, output, ec);
  if (ec) {
    std::fprintf(stderr, "%s: cannot rename %s to %s: %s\n", program, temporary.c_str(),
                 output.c_str(), ec.message().c_str());
    std::filesystem::remove(temporary, ec);
    return 1;
  }
  return 0;
}

}  // namespace nvtools
