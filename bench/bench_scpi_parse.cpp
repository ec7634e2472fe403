// bench_scpi_parse.cpp - parse time of SCPI program messages: splitting,
// header resolution, parameter parsing and argument collection of every
// unit, as the parser thread does it before executing a message.
//
// Run a Release build; "Mix" reports the mean time per message of the mix
// below (items = messages), the others one message each.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "Host/sParsedCommand.h"
#include "Host/scpi_arguments.h"
#include "Host/scpi_message.h"

namespace {

using namespace NV3318;

std::vector<std::vector<uint8_t>> Mix() {
  std::string block = "MMEM:DATA 'data.bin',#44096";
  for (int i = 0; i < 4096; ++i) block.push_back(static_cast<char>(i * 7));
  block += "\n";
  const std::vector<std::string> texts = {
      "*IDN?\n",
      "*OPC?\n",
      "SYST:ERR?\n",
      "MEAS? ,,(@1!1)\n",
      ":CONF:SEAR:MODE AUTO;LOW 1.2 T;HIGH 2 T\n",
      "FETC:ARR? 100\n",
      block,
  };
  std::vector<std::vector<uint8_t>> messages;
  for (const std::string& text : texts) {
    std::vector<uint8_t> message(text.begin(), text.end());
    message.push_back(0);  // as the transport hands it over
    messages.push_back(std::move(message));
  }
  return messages;
}

// Parses one program message into units; returns the number of units.
int ParseMessage(const std::vector<uint8_t>& message, std::string& response,
                 std::vector<sParsedCommand>& units) {
  units.clear();
  uint32_t cursor = 0;
  // The splitter clears the records for every unit it cuts; each unit is
  // built in place in the vector.
  sScpiParameter records[kScpiParameterSlots];
  uint32_t suffixValues[kScpiMaxSuffixes];
  for (bool first = true;; first = false) {
    int32_t index = -1;
    uint32_t suffixCount = 0;
    const uint8_t status =
        scpi_split_message(message.data(), static_cast<uint32_t>(message.size()), cursor, first,
                           index, records, suffixCount, suffixValues);
    if (status != kScpiOk) break;
    sParsedCommand& unit = units.emplace_back(response);
    unit.commandIndex = static_cast<uint8_t>(index);
    if (suffixCount > 0) unit.suffixes.push_back(suffixValues[0]);
    if (scpi_collect_arguments(records, unit) != 0) {
      units.pop_back();
      break;
    }
  }
  return static_cast<int>(units.size());
}

void Mix(benchmark::State& state) {
  const auto messages = Mix();
  std::string response;
  std::vector<sParsedCommand> units;
  for (auto _ : state) {
    for (const auto& message : messages) {
      benchmark::DoNotOptimize(ParseMessage(message, response, units));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(messages.size()));
}
BENCHMARK(Mix);

void OneMessage(benchmark::State& state) {
  const auto message = Mix()[static_cast<size_t>(state.range(0))];
  std::string response;
  std::vector<sParsedCommand> units;
  for (auto _ : state) benchmark::DoNotOptimize(ParseMessage(message, response, units));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(OneMessage)->DenseRange(0, 6)->ArgName("message");

}  // namespace
