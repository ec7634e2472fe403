// scpi_file_path.cpp - resolution and checks of the MMEMory commands' paths.
//
// Context: any thread. Depends on: nothing.
#include "Host/scpi_file_path.h"

#include <vector>

namespace NV3318 {

namespace {

bool HasControlByte(std::string_view text) {
  for (const char c : text) {
    // The cast keeps bytes from 0x80 up, as in UTF-8 text, from turning negative where char is
    // signed and so counting as below 0x20.
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

}  // namespace

// The components are views into path, and resolved is assigned only at the very end, so a false
// return leaves it as it was.
bool scpi_resolve_path(std::string_view path, std::string& resolved) {
  if (path.empty() || path.size() > kScpiMaxFilePathBytes || path.front() != '/' ||
      HasControlByte(path)) {
    return false;
  }
  std::vector<std::string_view> components;
  size_t start = 1;
  // With a trailing "/" or the path "/" alone, start equals the size once; substr then gives an
  // empty component, which is dropped.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    if (component == "..") {
      if (components.empty()) return false;  // above the root
      components.pop_back();
    } else if (!component.empty() && component != ".") {
      components.push_back(component);
    }
    start = end + 1;
  }
  // The string starts as all slashes and the names are copied between them: "/a/./b/../c" keeps a
  // and c, so length is 4 and "////" becomes "/a/c". No components leave "/".
  size_t length = 0;
  for (const std::string_view component : components) length += 1 + component.size();
  std::string result(length == 0 ? 1 : length, '/');
  size_t at = 0;
  for (const std::string_view component : components) {
    component.copy(result.data() + at + 1, component.size());
    at += 1 + component.size();
  }
  resolved = std::move(result);
  return true;
}

bool scpi_path_below(std::string_view resolved, std::string_view directory) {
  // The length test comes first, so that the index of the slash is valid and at least one byte
  // follows it.
  return resolved.size() > directory.size() + 1 &&
         resolved.compare(0, directory.size(), directory) == 0 && resolved[directory.size()] == '/';
}

bool scpi_plain_file_name(std::string_view name) {
  return !name.empty() && name.size() <= kScpiMaxFilePathBytes &&
         name.find('/') == std::string_view::npos && name != "." && name != ".." &&
         !HasControlByte(name);
}

}  // namespace NV3318
