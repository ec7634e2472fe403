// ParamNames.h - the names of the rows of a value-parameterised table.
//
// CTest runs each row of an INSTANTIATE_TEST_SUITE_P table as a test of its
// own, named Prefix/Suite.Test/<row>, and `ctest -R` selects by that name.
// <row> is what the instantiation's name generator returns; without one it
// would be the row's index. So every table passes one, its own or one of
// these:
//
//   INSTANTIATE_TEST_SUITE_P(Sizes, Chunking, ::testing::Values(...),
//                            nvtest::ByPrintout{});   // how the row prints
//   INSTANTIATE_TEST_SUITE_P(Headers, MessageUnits, ::testing::Values(...),
//                            nvtest::ByCaseName{});   // its name or label
//
// ByPrintout takes the row's PrintTo (or GoogleTest's printout of a number
// or a text), so one function says what the row is in its name and in a
// failure's message. A type without a PrintTo prints as its raw bytes, which
// may change from build to build: give it a PrintTo first.
//
// A name keeps only [A-Za-z0-9_], which is all GoogleTest allows: every run
// of other characters becomes one '_', a '-' that signs a number "minus",
// and it stops after kParamNameLength characters. Two rows of one table must
// still differ in what is kept, as GoogleTest refuses a table with two rows
// of one name. Where the rows are texts that differ in their punctuation
// only ("1E", "1E+", "1E-"), ByIndexAndPrintout puts the row's index first.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace nvtest {

inline constexpr std::size_t kParamNameLength = 64;

// `text` as a row name: "/yaffs/../x" gives "yaffs_x", "-10.5 C"
// "minus10_5_C"; "" when nothing in it is kept.
inline std::string ParamNameOrEmpty(std::string_view text) {
  auto kept = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string name;
  bool gap = false;
  for (std::size_t i = 0; i < text.size() && name.size() < kParamNameLength; ++i) {
    const char c = text[i];
    const bool sign =
        c == '-' && i + 1 < text.size() && digit(text[i + 1]) && (i == 0 || !kept(text[i - 1]));
    if (!kept(c) && !sign) {
      gap = true;
      continue;
    }
    if (gap && !name.empty() && name.back() != '_' && c != '_') {
      name += '_';
    }
    gap = false;
    name += sign ? std::string("minus") : std::string(1, c);
  }
  while (!name.empty() && name.back() == '_') {
    name.pop_back();
  }
  return name;
}

// The same, "empty" when nothing is kept (GoogleTest refuses an empty name).
inline std::string ParamName(std::string_view text) {
  std::string name = ParamNameOrEmpty(text);
  return name.empty() ? std::string("empty") : name;
}

// The row's own `name` member, or its `label`.
struct ByCaseName {
  template <class T>
  std::string operator()(const ::testing::TestParamInfo<T>& info) const {
    if constexpr (requires { info.param.name; }) {
      return ParamName(std::string_view(info.param.name));
    } else {
      return ParamName(std::string_view(info.param.label));
    }
  }
};

// The row as GoogleTest prints it: its PrintTo, a number, a quoted text.
struct ByPrintout {
  template <class T>
  std::string operator()(const ::testing::TestParamInfo<T>& info) const {
    return ParamName(::testing::PrintToString(info.param));
  }
};

// The row's index, then its printout: "3_yaffs_user_a_txt".
struct ByIndexAndPrintout {
  template <class T>
  std::string operator()(const ::testing::TestParamInfo<T>& info) const {
    const std::string printed = ParamNameOrEmpty(::testing::PrintToString(info.param));
    return std::to_string(info.index) + (printed.empty() ? "" : "_" + printed);
  }
};

}  // namespace nvtest
