// JsonValue.h - a small reader of JSON documents (RFC 8259) for tests that
// compare against generated manifests.
//
// Reads objects, arrays, strings (with the escapes of RFC 8259 section 7;
// \u escapes are kept to the Basic Latin range the manifests use), numbers
// (as doubles: integers up to 2^53 and doubles printed for a round trip read
// back exactly), true, false and null. Throws std::runtime_error on a
// malformed document or on a missing member or element.
//
// Context: test code only.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace testjson {

// Holds one JSON value and, through its static functions, parses a text into a tree of them.
// Parsing is recursive descent: a single cursor is passed by reference through the helpers, each
// of which leaves it just behind what it consumed, and containers own their children by value. The
// accessors check the kind and throw on a mismatch, so a test fails at the wrong field instead of
// reading a default. References they return last only as long as the value they came from.
class Value {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind() const { return m_kind; }
  bool IsNull() const { return m_kind == Kind::kNull; }

  bool Bool() const {
    Expect(Kind::kBool, "a boolean");
    return m_bool;
  }
  double Number() const {
    Expect(Kind::kNumber, "a number");
    return m_number;
  }
  // Truncates towards zero, so 2.9 reads as 2.
  int64_t Int() const { return static_cast<int64_t>(Number()); }
  const std::string& Str() const {
    Expect(Kind::kString, "a string");
    return m_string;
  }
  size_t size() const {
    if (m_kind == Kind::kArray) return m_array.size();
    if (m_kind == Kind::kObject) return m_members.size();
    throw std::runtime_error("json: size of a scalar");
  }
  const Value& operator[](size_t index) const {
    Expect(Kind::kArray, "an array");
    if (index >= m_array.size()) throw std::runtime_error("json: index out of range");
    return m_array[index];
  }
  // Answers false for a value that is not an object instead of throwing, so it can guard an
  // optional member.
  bool Has(const std::string& key) const {
    return m_kind == Kind::kObject && m_members.count(key) != 0;
  }
  const Value& operator[](const std::string& key) const {
    Expect(Kind::kObject, "an object");
    auto it = m_members.find(key);
    if (it == m_members.end()) throw std::runtime_error("json: no member \"" + key + "\"");
    return it->second;
  }
  const std::vector<Value>& Elements() const {
    Expect(Kind::kArray, "an array");
    return m_array;
  }
  // The map orders members by key, not by their place in the document.
  const std::map<std::string, Value>& Members() const {
    Expect(Kind::kObject, "an object");
    return m_members;
  }

  // Only white space may follow the value: for "1 2" the cursor stops at 2 of 3 characters, which
  // throws.
  static Value Parse(const std::string& text) {
    size_t at = 0;
    Value v = ParseValue(text, at, 0);
    SkipSpace(text, at);
    if (at != text.size()) throw std::runtime_error("json: text after the document");
    return v;
  }
  static Value ParseFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("json: cannot open " + path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return Parse(buffer.str());
  }

 private:
  void Expect(Kind kind, const char* what) const {
    if (m_kind != kind) throw std::runtime_error(std::string("json: value is not ") + what);
  }

  static void SkipSpace(const std::string& t, size_t& at) {
    while (at < t.size() && (t[at] == ' ' || t[at] == '\t' || t[at] == '\n' || t[at] == '\r')) ++at;
  }
  static void Need(const std::string& t, size_t& at, char c) {
    SkipSpace(t, at);
    if (at >= t.size() || t[at] != c) throw std::runtime_error(std::string("json: expected ") + c);
    ++at;
  }
  // Moves the cursor only on a match, so alternatives can be tried in turn. Near the end of the
  // text compare sees a shorter piece, which simply does not match.
  static bool Word(const std::string& t, size_t& at, const char* word) {
    const std::string w(word);
    if (t.compare(at, w.size(), w) != 0) return false;
    at += w.size();
    return true;
  }
  // Bytes other than escapes are copied unchanged, so UTF-8 text passes through as it is.
  static std::string ParseString(const std::string& t, size_t& at) {
    Need(t, at, '"');
    std::string out;
    while (at < t.size() && t[at] != '"') {
      char c = t[at++];
      if (c != '\\') {
        out += c;
        continue;
      }
      // A backslash as the last character leaves the loop and is reported below as an unterminated
      // string.
      if (at >= t.size()) break;
      const char e = t[at++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          if (at + 4 > t.size()) throw std::runtime_error("json: short \\u escape");
          const unsigned long code = std::strtoul(t.substr(at, 4).c_str(), nullptr, 16);
          if (code > 0x7F) throw std::runtime_error("json: \\u escape beyond Basic Latin");
          out += static_cast<char>(code);
          at += 4;
          break;
        }
        default:
          throw std::runtime_error("json: unknown escape");
      }
    }
    if (at >= t.size()) throw std::runtime_error("json: unterminated string");
    ++at;
    return out;
  }
  static Value ParseValue(const std::string& t, size_t& at, int depth) {
    // Bounds the recursion. The outermost value has depth 0, so 65 nested arrays pass when the
    // innermost is empty, and a value inside that one throws.
    if (depth > 64) throw std::runtime_error("json: nested too deeply");
    SkipSpace(t, at);
    if (at >= t.size()) throw std::runtime_error("json: value expected");
    Value v;
    const char c = t[at];
    if (c == '{') {
      ++at;
      v.m_kind = Kind::kObject;
      SkipSpace(t, at);
      // The empty object is handled apart because the loop below insists on a key.
      if (at < t.size() && t[at] == '}') {
        ++at;
        return v;
      }
      for (;;) {
        std::string key = ParseString(t, at);
        Need(t, at, ':');
        // If a key appears twice, the later value replaces the earlier one.
        v.m_members[key] = ParseValue(t, at, depth + 1);
        SkipSpace(t, at);
        if (at < t.size() && t[at] == ',') {
          ++at;
          // The next round must find a quote, so a comma before the closing brace throws.
          SkipSpace(t, at);
          continue;
        }
        Need(t, at, '}');
        return v;
      }
    }
    if (c == '[') {
      ++at;
      v.m_kind = Kind::kArray;
      SkipSpace(t, at);
      if (at < t.size() && t[at] == ']') {
        ++at;
        return v;
      }
      for (;;) {
        v.m_array.push_back(ParseValue(t, at, depth + 1));
        SkipSpace(t, at);
        if (at < t.size() && t[at] == ',') {
          ++at;
          // No check for a closing bracket here: "[1,]" goes on to ParseValue, which finds no
          // value and throws.
          continue;
        }
        Need(t, at, ']');
        return v;
      }
    }
    if (c == '"') {
      v.m_kind = Kind::kString;
      v.m_string = ParseString(t, at);
      return v;
    }
    if (Word(t, at, "true") || Word(t, at, "false")) {
      v.m_kind = Kind::kBool;
      // The cursor is already behind the word, so its last two letters decide: "ue" is true, "se"
      // is false.
      v.m_bool = t[at - 1] == 'e' && t[at - 2] == 'u';
      return v;
    }
    // A fresh Value is already null, so nothing needs setting.
    if (Word(t, at, "null")) return v;
    const char* start = t.c_str() + at;
    char* stop = nullptr;
    // strtod finds the end of the number itself; stop then tells how far to move the cursor. If it
    // has not moved, the text was no value at all.
    v.m_number = std::strtod(start, &stop);
    if (stop == start) throw std::runtime_error("json: value expected");
    at += static_cast<size_t>(stop - start);
    v.m_kind = Kind::kNumber;
    return v;
  }

  // Tells which of the fields below is meaningful; the others keep their defaults.
  Kind m_kind = Kind::kNull;
  bool m_bool = false;
  double m_number = 0.0;
  std::string m_string;
  std::vector<Value> m_array;
  std::map<std::string, Value> m_members;
};

}  // namespace testjson
