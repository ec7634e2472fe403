// sParsedCommandNodeAttribute_test.cpp - a parameter node's attribute as the
// text of an SCPI answer, against real nodes of the parameter tree.
#include <gtest/gtest.h>

#include <string>

#include "Host/sParsedCommand.h"
#include "ParamNames.h"
#include "parameters/CParameterNode.h"

namespace NV3318 {
namespace {

// One row of the table that drives the test below: a node of the given type is built and filled,
// one attribute is formatted, and the returned text and the unit's status are checked together. A
// row with text expects status 0, so a Boolean node's true must come back as "1".
struct sAttributeCase {
  const char* name;
  eNodeType type;
  int attribute;
  const char* text;  // nullptr: status 254 and no text
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the struct's namespace;
// without it a failing row is printed as raw bytes.
void PrintTo(const sAttributeCase& c, std::ostream* os) { *os << c.name; }

class NodeAttributeText : public ::testing::TestWithParam<sAttributeCase> {};

TEST_P(NodeAttributeText, FormatByNodeType) {
  const sAttributeCase& c = GetParam();
  CParameterNode node("node", c.type);
  switch (c.type) {
    case Boolean:
      node.SetAttribute(Value, true);
      node.SetAttribute(Default, false);
      break;
    case Int32:
      node.SetAttribute(Value, int32_t{-12});
      // 2147483648 does not fit a 32-bit int, so the lowest value is built from two ints that do.
      node.SetAttribute(Minimum, int32_t{-2147483647 - 1});
      break;
    case Float64:
      node.SetAttribute(Value, 1.5);
      // Seventeen significant digits go in and sixteen come out, so the expected text is rounded:
      // ...3157e308 becomes ...316e+308.
      node.SetAttribute(Maximum, -1.7976931348623157e308);
      break;
    case String:
      // The node does hold text, so the refusal its row expects comes from the type, not from an
      // empty value.
      node.SetAttribute(Value, "AUTO");
      break;
    default:
      break;
  }
  std::string response;
  sParsedCommand unit(response);
  const std::string text = unit.FormatNodeAttribute(&node, c.attribute);
  if (c.text == nullptr) {
    EXPECT_EQ(unit.status, kUnitFirmwareError);
    EXPECT_EQ(text, "");
  } else {
    EXPECT_EQ(unit.status, 0);
    EXPECT_EQ(text, c.text);
  }
  EXPECT_TRUE(response.empty());  // the caller appends the text
}

INSTANTIATE_TEST_SUITE_P(
    Types, NodeAttributeText,
    ::testing::Values(sAttributeCase{"BooleanValue", Boolean, Value, "1"},
                      sAttributeCase{"BooleanDefault", Boolean, Default, "0"},
                      sAttributeCase{"BooleanHasNoMinimum", Boolean, Minimum, nullptr},
                      sAttributeCase{"Int32Value", Int32, Value, "-12"},
                      sAttributeCase{"Int32Minimum", Int32, Minimum, "-2147483648"},
                      sAttributeCase{"Int32HasNoDigits", Int32, Digits, nullptr},
                      sAttributeCase{"Float64Value", Float64, Value, "1.500000000000000e+00"},
                      sAttributeCase{"Float64Widest", Float64, Maximum, "-1.797693134862316e+308"},
                      sAttributeCase{"StringHasNoFormat", String, Value, nullptr},
                      sAttributeCase{"PointerHasNoFormat", Pointer, Value, nullptr},
                      sAttributeCase{"BranchHasNoAttribute", Branch, Value, nullptr},
                      sAttributeCase{"IndexOutOfRange", Int32, 6, nullptr}),
    nvtest::ByCaseName{});

// Filters see this test as NodeAttributeText.AbsentNode, while the table's rows run under
// Types/NodeAttributeText.
TEST(NodeAttributeText, AbsentNode) {
  std::string response;
  sParsedCommand unit(response);
  EXPECT_EQ(unit.FormatNodeAttribute(nullptr, Value), "");
  EXPECT_EQ(unit.status, kUnitFirmwareError);
}

}  // namespace
}  // namespace NV3318
