// scpi_command_rows_test.cpp - the three command tables that the parser
// reads (SCPICommandPatterns, SCPIParameterDescriptors,
// SCPICommandAttributes) against a fixed golden listing of all commands,
// one line per command with every field written out (descriptors with their
// numeric, keyword and channel-list records, attributes with the path of
// each node slot). Any change to a pattern, descriptor or attribute shows
// here as a changed line; a deliberate change of the command set updates
// scpi_command_rows.golden with it.
//
// Every command has exactly one handling: the generic handler completes it
// (no case row in any family), or it has one case row.
//
// The named indices (eScpiCommand) are checked against the patterns they
// name: each name is the long form of its pattern's nodes.
//
// To print the listing of the tables as they are: run the test with
// NV_PRINT_COMMAND_ROWS=1 in the environment.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "Host/CNV3318HostParser.h"
#include "Host/sSCPICommandAttributes.h"
#include "Host/scpi_command_table.h"
#include "parameters/BoundParameterNodes.h"

#ifndef NV_COMMAND_ROWS_GOLDEN
#error "NV_COMMAND_ROWS_GOLDEN names the golden listing"
#endif

namespace NV3318 {
namespace {

std::string Quantities(const uint32_t* list) {
  if (list == nullptr) return "-";
  std::string text = "[";
  for (; *list != kQuantityListEnd; ++list) {
    if (text.size() > 1) text += ",";
    text += std::to_string(*list);
  }
  return text + "]";
}

std::string Describe(const sScpiParameterDescriptor& d) {
  std::string text = std::to_string(d.flags) + "/" + std::to_string(d.type);
  if (d.number != nullptr) {
    text += " num{" + std::to_string(d.number->defaultQuantity) + "," +
            Quantities(d.number->furtherQuantities) + "," + std::to_string(d.number->defaultPower) +
            "}";
  }
  if (d.booleanFlags != 0) text += " bool{" + std::to_string(d.booleanFlags) + "}";
  if (d.keyword != nullptr) {
    text += " kw{" + std::string(d.keyword->list) + "," + std::to_string(d.keyword->defaultIndex) +
            "," +
            (d.keyword->fallback != nullptr ? "else " + Describe(*d.keyword->fallback) : "-") + "}";
  }
  if (d.channels != nullptr) {
    const sScpiChannelListRecord& c = *d.channels;
    text += " ch{" + std::to_string(c.flags) + "," + std::to_string(c.minimumCount) + "," +
            std::to_string(c.maximumCount) + "," + std::to_string(c.minimumValue) + "," +
            std::to_string(c.maximumValue) + "}";
  }
  return text;
}

std::string NodeName(CParameterNode* const* slot) {
  if (slot == &NoParameterNode) return "-";
  for (const sBoundNode& bound : BoundNodeTable) {
    if (slot == bound.handle) return bound.path;
  }
  return "?";
}

std::string Row(int index) {
  std::ostringstream line;
  line << index << " " << SCPICommandPatterns[index] << " |";
  for (const sScpiParameterDescriptor& d : SCPIParameterDescriptors[index]) {
    if (d.type == kParameterEnd && d.flags == 0 && d.number == nullptr && d.keyword == nullptr &&
        d.channels == nullptr && d.booleanFlags == 0) {
      continue;
    }
    line << " " << Describe(d) << ";";
  }
  const sSCPICommandAttributes& a = SCPICommandAttributes[index];
  line << " | q" << int(a.isQuery) << " l" << int(a.allowedWhileLocked) << " t" << int(a.thirdFlag)
       << " c" << a.category << " n1 " << NodeName(a.firstNode) << " n2 " << NodeName(a.secondNode)
       << " u'" << a.unit << "' f" << a.unitFollowsSelection << " e" << a.statusEvent << " g"
       << a.generic;
  return line.str();
}

std::vector<std::string> GoldenLines() {
  std::ifstream file(NV_COMMAND_ROWS_GOLDEN);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    lines.push_back(line);
  }
  return lines;
}

TEST(CommandRows, TablesMatchTheGoldenListingOfTheCommandSet) {
  if (std::getenv("NV_PRINT_COMMAND_ROWS") != nullptr) {
    for (int i = 0; i < kScpiCommandCount; ++i) std::printf("%s\n", Row(i).c_str());
  }
  const std::vector<std::string> golden = GoldenLines();
  ASSERT_EQ(golden.size(), static_cast<size_t>(kScpiCommandCount));
  for (int i = 0; i < kScpiCommandCount; ++i) EXPECT_EQ(Row(i), golden[i]);
  // The parser thread counts the patterns up to the empty end text.
  EXPECT_STREQ(SCPICommandPatterns[kScpiCommandCount], "");
}

// The name a pattern's index carries: "kCmd", then every node of the
// pattern (optional ones included, numeric-suffix placeholder left out) with
// its first letter in upper case and the rest in lower case, then "Query"
// for a query: "[SENSe:]SWEep:OFFSet:TIME?" is kCmdSenseSweepOffsetTimeQuery.
std::string NameOf(const std::string& pattern) {
  std::string name = "kCmd";
  bool nodeStart = true;
  for (char c : pattern) {
    if (c == ':') {
      nodeStart = true;
    } else if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      name += static_cast<char>(nodeStart ? std::toupper(static_cast<unsigned char>(c))
                                          : std::tolower(static_cast<unsigned char>(c)));
      nodeStart = false;
    }
  }
  if (!pattern.empty() && pattern.back() == '?') name += "Query";
  return name;
}

struct sNamedRow {
  eScpiCommand index;
  const char* name;
  const char* pattern;
};

constexpr sNamedRow kNamedRows[] = {
#define NV_SCPI_COMMAND(name, pattern, parameters, attributes) {name, #name, pattern},
#include "Host/scpi_commands.inc"
#undef NV_SCPI_COMMAND
};

TEST(CommandRows, NamedIndicesNameTheirPatterns) {
  ASSERT_EQ(std::size(kNamedRows), static_cast<size_t>(kScpiCommandCount));
  for (int i = 0; i < kScpiCommandCount; ++i) {
    const sNamedRow& row = kNamedRows[i];
    EXPECT_EQ(static_cast<int>(row.index), i) << row.name;
    EXPECT_STREQ(SCPICommandPatterns[row.index], row.pattern);
    EXPECT_EQ(NameOf(row.pattern), row.name);
  }
  // A few that the code branches on, written out.
  EXPECT_STREQ(SCPICommandPatterns[kCmdMeasureArrayFluxQuery], "MEASure:ARRay[:FLUX]?");
  EXPECT_STREQ(SCPICommandPatterns[kCmdWai], "*WAI");
  EXPECT_STREQ(SCPICommandPatterns[kCmdTriggerSequence1CountQuery], "TRIGger[:SEQuence1]:COUNt?");
  EXPECT_STREQ(SCPICommandPatterns[kCmdUnitPpmreference], "UNIT:PPMReference");
}

TEST(CommandRows, EveryCommandHasExactlyOneHandling) {
  std::vector<int> cases(kScpiCommandCount, 0);
  for (const auto& family : CNV3318HostParser::CommandCaseRows()) {
    EXPECT_FALSE(family.empty());
    for (const CNV3318HostParser::sCommandCaseRow& row : family) {
      ASSERT_LT(static_cast<int>(row.index), kScpiCommandCount);
      EXPECT_NE(row.handler, nullptr) << SCPICommandPatterns[row.index];
      ++cases[row.index];
    }
  }
  int generic = 0;
  for (int i = 0; i < kScpiCommandCount; ++i) {
    SCOPED_TRACE(SCPICommandPatterns[i]);
    if (SCPICommandAttributes[i].generic != 0) {
      ++generic;
      EXPECT_EQ(cases[i], 0);
    } else {
      EXPECT_EQ(cases[i], 1);
    }
  }
  EXPECT_EQ(generic, 109);
}

}  // namespace
}  // namespace NV3318
