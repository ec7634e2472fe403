// scpi_file_path.h - the file paths and names that a host gives the
// MMEMory commands, made safe before any file is touched.
//
// A host is not trusted: a path such as "/yaffs/user/../settings/x.xml"
// begins with an allowed directory and yet names a file outside it. So the
// path is resolved first, by its text alone (no file is looked at), and the
// commands' directory rules are applied to the resolved path, which is also
// the path handed to the file helpers. The file system refuses symbolic
// links, so the text decides where a path leads.
//
// Context: any thread; pure functions. Depends on: nothing.
// Limits: paths and names of at most kScpiMaxFilePathBytes bytes; no byte
// below 0x20 and no DEL (a NUL would cut the path that the file layer sees).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace NV3318 {

// Longest path (and file name) the MMEMory commands take.
constexpr size_t kScpiMaxFilePathBytes = 255;

// Resolves an absolute firmware path by its text: empty and "." components
// are dropped and ".." removes the component before it. The result is "/"
// and the remaining components joined by "/". False (nothing resolved) for
// an empty or relative path, a ".." above the root, a control byte, or a
// path or result longer than kScpiMaxFilePathBytes.
bool scpi_resolve_path(std::string_view path, std::string& resolved);

// True when a resolved path lies strictly below the directory (a resolved
// path such as "/yaffs/user"): "/yaffs/user/a" is below it, "/yaffs/user"
// and "/yaffs/username" are not.
bool scpi_path_below(std::string_view resolved, std::string_view directory);

// True for a plain file name: not empty, no "/", not "." or "..", no
// control byte, at most kScpiMaxFilePathBytes bytes.
bool scpi_plain_file_name(std::string_view name);

}  // namespace NV3318
