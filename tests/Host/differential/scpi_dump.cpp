// scpi_dump.cpp - prints what the SCPI message engine makes of program
// messages, one JSON line per message, for the differential comparison with
// an independent model (format in FORMAT.md beside this file).
//
// Context: a command-line tool, one thread. Reads hex lines from stdin,
// writes JSON lines to stdout; exit 2 on a line that is not hex. With
// --patterns it prints the command table's patterns instead, one a line in
// command-index order, so that the model's table can be checked against it.
// Depends on: nv_host_scpi (scpi_split_message, the getters, the channel-list
// expansion of scpi_collect_arguments).
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "Host/scpi_arguments.h"
#include "Host/scpi_command_table.h"
#include "Host/scpi_message.h"
#include "Host/scpi_parameters.h"

namespace {

using namespace NV3318;

std::string Hex(const uint8_t* bytes, uint32_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (uint32_t i = 0; i < length; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

bool ParseHex(const std::string& line, std::vector<uint8_t>& bytes) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (line.size() % 2 != 0) return false;
  bytes.clear();
  for (size_t i = 0; i < line.size(); i += 2) {
    const int high = nibble(line[i]);
    const int low = nibble(line[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  return true;
}

std::string Parameter(const sScpiParameter& record) {
  std::string out = "{\"kind\":" + std::to_string(record.kind);
  switch (record.kind) {
    case kRecordNumber:
      out += std::string(",\"neg\":") + ((record.numberFlags & kNumberNegative) ? "true" : "false");
      out += ",\"mantissa\":\"" + std::to_string(record.mantissa) + "\"";
      out += ",\"exp\":" + std::to_string(scpi_number_exponent(record));
      out += ",\"quantity\":" + std::to_string(record.quantity);
      break;
    case kRecordBoolean:
      out += ",\"value\":" + std::to_string(record.boolean);
      break;
    case kRecordKeyword:
      out += ",\"index\":" + std::to_string(record.keywordIndex);
      break;
    case kRecordString:
      out += std::string(",\"quote\":\"") + (record.quote == '"' ? "\\\"" : "'") + "\"";
      out += ",\"hex\":\"" + Hex(record.text, record.length) + "\"";
      break;
    case kRecordText:
    case kRecordBlock:
      out += ",\"hex\":\"" + Hex(record.text, record.length) + "\"";
      break;
    case kRecordChannelList: {
      out += ",\"hex\":\"" + Hex(record.text, record.length) + "\"";
      std::vector<CNV3318Channel> channels;
      const uint8_t status = scpi_collect_argument_list(record, channels);
      if (status != kScpiOk) {
        out += ",\"paths_status\":" + std::to_string(status);
        break;
      }
      out += ",\"paths\":[";
      for (size_t c = 0; c < channels.size(); ++c) {
        if (c > 0) out += ",";
        out += "[";
        for (uint32_t i = 0; i < channels[c].GetLength(); ++i) {
          if (i > 0) out += ",";
          out += std::to_string(channels[c][i]);
        }
        out += "]";
      }
      out += "]";
      break;
    }
    default:
      break;
  }
  return out + "}";
}

std::string Dump(const std::vector<uint8_t>& bytes) {
  // The transport's form: the bytes, a terminating NUL, length = bytes + 1.
  std::vector<uint8_t> message(bytes);
  message.push_back(0);
  const auto length = static_cast<uint32_t>(message.size());

  std::string out = "{\"units\":[";
  uint32_t cursor = 0;
  for (bool first = true;; first = false) {
    int32_t index = -1;
    sScpiParameter records[kScpiParameterSlots];
    uint32_t suffixCount = 0;
    uint32_t suffixValues[kScpiMaxSuffixes] = {};
    const uint8_t status = scpi_split_message(message.data(), length, cursor, first, index, records,
                                              suffixCount, suffixValues);
    if (status == kScpiEmptyUnit) break;
    if (!first) out += ",";
    out += "{\"status\":" + std::to_string(status) + ",\"index\":" + std::to_string(index);
    out += ",\"suffixes\":[";
    for (uint32_t s = 0; s < suffixCount; ++s) {
      if (s > 0) out += ",";
      out += std::to_string(suffixValues[s]);
    }
    out += "],\"params\":[";
    bool any = false;
    for (const sScpiParameter& record : records) {
      if (record.kind == kRecordAbsent) continue;
      if (any) out += ",";
      out += Parameter(record);
      any = true;
    }
    out += "]}";
    if (status != kScpiOk) break;
  }
  return out + "]}";
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  if (argc == 2 && std::strcmp(argv[1], "--patterns") == 0) {
    for (int index = 0; index < kScpiCommandCount; ++index) {
      std::cout << SCPICommandPatterns[index] << "\n";
    }
    std::cout.flush();
    return 0;
  }
  if (argc != 1) {
    std::cerr << "usage: scpi_dump [--patterns] (hex lines on stdin without --patterns)\n";
    return 2;
  }
  std::string line;
  std::vector<uint8_t> bytes;
  while (std::getline(std::cin, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!ParseHex(line, bytes)) {
      std::cerr << "scpi_dump: not a hex line: " << line.substr(0, 80) << "\n";
      return 2;
    }
    std::cout << Dump(bytes) << "\n";
  }
  std::cout.flush();
  return 0;
}
