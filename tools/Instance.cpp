// Instance.cpp - making and refreshing an instance directory on the host.
#include "Instance.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace nvtools {

bool MakeInstance(const std::string& instance, const std::string& romfsSource, std::string* error) {
  std::error_code ec;
  const fs::path root(instance);
  for (const char* sub : {"romfs", "yaffs"}) {
    fs::create_directories(root / sub, ec);
    if (ec) {
      *error = (root / sub).string() + ": " + ec.message();
      return false;
    }
  }
  if (!fs::is_directory(romfsSource, ec)) {
    *error = romfsSource + ": not a directory";
    return false;
  }
  fs::copy(romfsSource, root / "romfs",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  if (ec) {
    *error = "copying " + romfsSource + ": " + ec.message();
    return false;
  }
  return true;
}

}  // namespace nvtools
