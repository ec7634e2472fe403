// ParameterBoundCommands_test.cpp - every command bound to a parameter node,
// driven from the attribute table on the factory tree: each setting with
// what its row allows (a new value, DEFault/MINimum/MAXimum, a unit suffix,
// an out-of-range value with its status event and QUEStionable bit 10 raised
// as for a valid one), each query with its value and limits; then the
// behaviours the table alone does not show (numeric suffix 2, selected units
// and conversions, the ppm reference, the range tolerance, dependencies
// between settings).
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "ParserTestFixture.h"

namespace NV3318::test {
namespace {

using Errors = std::vector<int16_t>;

// The header of a pattern in long form: optional parts and the suffix
// placeholder left out.
std::string HeaderOf(const std::string& pattern) {
  std::string header;
  int depth = 0;
  for (char c : pattern) {
    if (c == '[') ++depth;
    if (depth == 0 && c != '#') header.push_back(c);
    if (c == ']') --depth;
  }
  return header;
}

std::vector<std::string> Keywords(const sScpiParameterDescriptor& descriptor) {
  std::vector<std::string> words;
  if (descriptor.type != kParameterKeyword || descriptor.keyword == nullptr) return words;
  std::stringstream list(descriptor.keyword->list);
  std::string word;
  while (std::getline(list, word, '|')) words.push_back(word);
  return words;
}

bool Has(const std::vector<std::string>& words, const std::string& word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// A number as text that reads back as the same double.
std::string Number(double value) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return buffer;
}

std::string TestName(int index) {
  std::string name = std::to_string(index) + "_";
  for (const char* p = SCPICommandPatterns[index]; *p != '\0'; ++p) {
    if (std::isalnum(static_cast<unsigned char>(*p))) name.push_back(*p);
  }
  return name;
}

std::vector<int> BoundSettings() {
  std::vector<int> out;
  for (int i = 0; i < kScpiCommandCount; ++i) {
    const sSCPICommandAttributes& row = SCPICommandAttributes[i];
    if (row.isQuery == 0 && row.firstNode != &NoParameterNode) out.push_back(i);
  }
  return out;
}

std::vector<int> BoundQueries() {
  std::vector<int> out;
  for (int i = 0; i < kScpiCommandCount; ++i) {
    const sSCPICommandAttributes& row = SCPICommandAttributes[i];
    if (row.isQuery != 0 && row.firstNode != &NoParameterNode) out.push_back(i);
  }
  return out;
}

class BoundCommand : public ParserTest, public ::testing::WithParamInterface<int> {
 protected:
  const sSCPICommandAttributes& Row() const { return SCPICommandAttributes[GetParam()]; }
  std::string Pattern() const { return SCPICommandPatterns[GetParam()]; }
  CParameterNode* Node() const { return *Row().firstNode; }
  // The answer of the node's value or limit as the query gives it.
  std::string Answer(int attribute = Value) const {
    std::string unit = Row().unit;
    std::string text = ValueText(Node(), attribute);
    if (unit.empty()) return text;
    return text + " " + unit;
  }
};

// ---- settings -------------------------------------------------------------

class BoundSetting : public BoundCommand {
 protected:
  // A value different from the node's present one, valid for the node, as
  // argument text; the expected value text after the write.
  bool PickValue(std::string& argument, std::string& stored) {
    CParameterNode* node = Node();
    const sScpiParameterDescriptor& descriptor = SCPIParameterDescriptors[GetParam()][0];
    switch (node->GetType()) {
      case Boolean: {
        const bool now = ValueText(node) == "1";
        argument = now ? "OFF" : "ON";
        stored = now ? "0" : "1";
        return true;
      }
      case Int32: {
        int32_t minimum = 0, maximum = 0, now = 0;
        node->GetAttribute(Minimum, minimum);
        node->GetAttribute(Maximum, maximum);
        node->GetAttribute(Value, now);
        int32_t v = minimum + (maximum - minimum) / 3;
        if (v == now) ++v;
        argument = std::to_string(v);
        stored = argument;
        return true;
      }
      case Float64: {
        double minimum = 0, maximum = 0, now = 0;
        node->GetAttribute(Minimum, minimum);
        node->GetAttribute(Maximum, maximum);
        node->GetAttribute(Value, now);
        double v = minimum + (maximum - minimum) / 4;
        if (v == now) v = minimum + (maximum - minimum) / 2;
        argument = Number(v);
        stored = ValueOf(v);
        return true;
      }
      case String: {
        if (descriptor.type == kParameterText) {
          // The Ethernet address settings take dotted-quad addresses only.
          const bool address =
              node == CommParmsEthernetIpAddressNode || node == CommParmsEthernetBroadcastNode ||
              node == CommParmsEthernetGatewayNode || node == CommParmsEthernetDnsServerNode;
          argument = node == CommParmsEthernetNetMaskNode ? "255.255.0.0"
                     : address                            ? "10.11.12.13"
                                                          : "abc.123";
          stored = argument;
          return true;
        }
        const std::string now = node->GetStringAttribute(Value);
        const std::string choices = node->GetStringAttribute(Choices);
        for (const std::string& word : Keywords(descriptor)) {
          if (word == "DEFault" || word == now) continue;
          if (!choices.empty() && choices.find(word) == std::string::npos) continue;
          argument = stored = word;
          return true;
        }
        return false;
      }
      default:
        return false;
    }
  }

  static std::string ValueOf(double v) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.15g", v);
    return buffer;
  }

  // The setting's own status event is latched in the host's record.
  void ExpectEvent(const char* what) {
    if (Row().statusEvent != 0) {
      EXPECT_TRUE(EventRaised(m_host, Row().statusEvent)) << what;
    }
  }

  std::string Header() const { return HeaderOf(Pattern()); }
  int QueryIndex() const { return IndexOf(Pattern() + "?"); }

  void ClearEvents() {
    for (uint32_t set = 0; set < kStatusRegisterSetCount; ++set) m_host.TakeEvent(set);
  }

  void SetsANewValue();
  void SetsTheLimitsItsListNames();
  void ConvertsAUnitSuffix();
  std::string OutOfRangeArgument();
  void RefusesOutOfRange(const std::string& argument);

  // Whether a valid value raised "not in effect" (QUEStionable bit 10) in
  // the factory modes.
  bool m_notInEffect = false;
};

// A new value: stored, its status event raised, the query answers it; the
// node-first settings go on to their case, the generic ones do not.
void BoundSetting::SetsANewValue() {
  std::string argument, stored;
  ASSERT_TRUE(PickValue(argument, stored)) << "no value to set";
  ClearEvents();
  m_run.Run(Header() + " " + argument);
  EXPECT_EQ(m_host.TakeErrors(), Errors{});
  EXPECT_EQ(ValueText(Node()), stored);
  ExpectEvent("after the setting");
  m_notInEffect = EventRaised(m_host, kStatusSettingNotInEffect);
  EXPECT_EQ(m_parser.casesRun.size(), Row().generic != 0 ? 0u : 1u);
  const int query = QueryIndex();
  if (query >= 0 && SCPICommandAttributes[query].generic != 0) {
    EXPECT_EQ(m_run.Run(HeaderOf(SCPICommandPatterns[query])), Answer());
  }
}

// DEFault (and MINimum, MAXimum where the list has them) store the node's
// own attributes.
void BoundSetting::SetsTheLimitsItsListNames() {
  const std::vector<std::string> words = Keywords(SCPIParameterDescriptors[GetParam()][0]);
  std::string argument, stored;
  ASSERT_TRUE(PickValue(argument, stored));
  m_run.Run(Header() + " " + argument);
  m_run.Run(Header() + " DEF");
  EXPECT_EQ(ValueText(Node()), ValueText(Node(), Default));
  if (Has(words, "MINimum")) {
    m_run.Run(Header() + " MIN");
    EXPECT_EQ(ValueText(Node()), ValueText(Node(), Minimum));
    m_run.Run(Header() + " MAX");
    EXPECT_EQ(ValueText(Node()), ValueText(Node(), Maximum));
  }
  EXPECT_EQ(m_host.TakeErrors(), Errors{});
}

// The unit suffix of one thousandth for each quantity a setting takes.
std::string MilliSuffix(const sScpiParameterDescriptor& number) {
  switch (number.number->defaultQuantity) {
    case kQuantityVoltage:
      return "MV";
    case kQuantityTime:
      return "MS";
    default:
      break;
  }
  for (const uint32_t* q = number.number->furtherQuantities; q != nullptr && *q != 8; ++q) {
    if (*q == kQuantityFluxDensity) return "MT";
  }
  return "";
}

// A number with a unit suffix is converted into the node's unit.
void BoundSetting::ConvertsAUnitSuffix() {
  ClearEvents();
  const sScpiParameterDescriptor& descriptor = SCPIParameterDescriptors[GetParam()][0];
  const sScpiParameterDescriptor* number =
      descriptor.type == kParameterKeyword ? descriptor.keyword->fallback : &descriptor;
  ASSERT_NE(number, nullptr);
  ASSERT_EQ(number->type, kParameterNumber);
  double minimum = 0, maximum = 0;
  Node()->GetAttribute(Minimum, minimum);
  Node()->GetAttribute(Maximum, maximum);
  double target = minimum + (maximum - minimum) / 8;
  std::string argument;
  if (number->number->defaultQuantity == kQuantityFrequency) {
    target = std::round(target / 1000.0) * 1000.0;  // a whole number of kilohertz
    if (target < minimum) target += 1000.0;
    argument = Number(target / 1000.0) + " KHZ";
  } else {
    const std::string suffix = MilliSuffix(*number);
    ASSERT_FALSE(suffix.empty()) << "no suffix for " << Pattern();
    argument = Number(target * 1000.0) + " " + suffix;
  }
  m_run.Run(Header() + " " + argument);
  EXPECT_EQ(m_host.TakeErrors(), Errors{}) << argument;
  double stored = 0;
  Node()->GetAttribute(Value, stored);
  EXPECT_NEAR(stored, target, std::fabs(target) * 1e-12) << argument;
  ExpectEvent("after the converted value");
}

// An argument the parser takes but the node's limits or choices do not:
// -222, the node unchanged, the status event raised all the same, and
// "not in effect" (QUEStionable bit 10) just as for a valid value. Empty
// when every argument the parser takes is in range.
std::string BoundSetting::OutOfRangeArgument() {
  CParameterNode* node = Node();
  switch (node->GetType()) {
    case Int32: {
      int32_t maximum = 0;
      node->GetAttribute(Maximum, maximum);
      return std::to_string(static_cast<int64_t>(maximum) + 1);
    }
    case Float64: {
      double maximum = 0;
      node->GetAttribute(Maximum, maximum);
      return Number(maximum * 2 + 1);
    }
    case String: {
      // A keyword of the setting's list that the node's choices leave out.
      const std::string choices = node->GetStringAttribute(Choices);
      for (const std::string& word : Keywords(SCPIParameterDescriptors[GetParam()][0])) {
        if (word != "DEFault" && !choices.empty() && choices.find(word) == std::string::npos) {
          return word;
        }
      }
      return "";
    }
    default:
      return "";
  }
}

void BoundSetting::RefusesOutOfRange(const std::string& argument) {
  ClearEvents();  // the earlier sections raised the event too
  const std::string before = ValueText(Node());
  m_run.Run(Header() + " " + argument);
  EXPECT_EQ(m_host.TakeErrors(), Errors{-222}) << argument;
  EXPECT_EQ(ValueText(Node()), before);
  ExpectEvent("after the refused value");
  EXPECT_EQ(EventRaised(m_host, kStatusSettingNotInEffect), m_notInEffect)
      << "the mode decides, not the value";
}

TEST_P(BoundSetting, DoesWhatItsRowAllows) {
  {
    SCOPED_TRACE("a new value");
    SetsANewValue();
  }
  if (Has(Keywords(SCPIParameterDescriptors[GetParam()][0]), "DEFault")) {
    SCOPED_TRACE("DEFault, MINimum, MAXimum");
    SetsTheLimitsItsListNames();
  }
  if (Node()->GetType() == Float64) {
    SCOPED_TRACE("a unit suffix");
    ConvertsAUnitSuffix();
  }
  const std::string outOfRange = OutOfRangeArgument();
  if (!outOfRange.empty()) {
    SCOPED_TRACE("out of range");
    RefusesOutOfRange(outOfRange);
  }
}

INSTANTIATE_TEST_SUITE_P(AttributeTable, BoundSetting, ::testing::ValuesIn(BoundSettings()),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return TestName(info.param);
                         });

// ---- queries --------------------------------------------------------------

class BoundQuery : public BoundCommand {};

TEST_P(BoundQuery, AnswersTheValueAndTheLimitsItsListNames) {
  const std::string header = HeaderOf(Pattern());
  EXPECT_EQ(m_run.Run(header), Answer());
  const std::vector<std::string> words = Keywords(SCPIParameterDescriptors[GetParam()][0]);
  if (Has(words, "DEFault")) {
    EXPECT_EQ(m_run.Run(header + " DEF"), Answer(Default));
  }
  if (Has(words, "MINimum")) {
    EXPECT_EQ(m_run.Run(header + " MIN"), Answer(Minimum));
    EXPECT_EQ(m_run.Run(header + " MAXIMUM"), Answer(Maximum));
  }
  EXPECT_EQ(m_host.TakeErrors(), Errors{});
  EXPECT_TRUE(m_parser.casesRun.empty());
  EXPECT_EQ(m_host.TakeEvent(kSetOperationBit11), 0) << "queries raise no status event";
}

INSTANTIATE_TEST_SUITE_P(AttributeTable, BoundQuery, ::testing::ValuesIn(BoundQueries()),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return TestName(info.param);
                         });

// ---- what the table does not show ------------------------------------------

class BoundCommands : public ParserTest {
 protected:
  double Float(CParameterNode* node, int attribute = Value) {
    return node->GetFloat64Attribute(attribute);
  }
  int32_t Int(CParameterNode* node) {
    int32_t v = 0;
    node->GetAttribute(Value, v);
    return v;
  }
};

TEST_F(BoundCommands, SuffixTwoSelectsTheSecondAveragingNode) {
  m_run.Run("AVER2:COUN 20");
  EXPECT_EQ(Int(MeasureParmsAveragingMeasurementCountNode), 20);
  EXPECT_EQ(Int(MeasureParmsAveragingSignalCountNode), 10);
  m_run.Run("AVER:COUN 30;:CALC:AVER1:COUN?;:AVER2:COUN?");
  EXPECT_EQ(Int(MeasureParmsAveragingSignalCountNode), 30);
  EXPECT_EQ(m_host.response, "30;20");
  m_run.Run("AVER3:COUN 40");  // any other suffix: the first node
  EXPECT_EQ(Int(MeasureParmsAveragingSignalCountNode), 40);
  EXPECT_EQ(m_host.TakeErrors(), Errors{});
}

TEST_F(BoundCommands, AnswersFollowTheSelectedUnit) {
  EXPECT_EQ(m_run.Run("UNIT GAUS;UNIT?"), "GAUSs");
  EXPECT_EQ(m_run.Run("CONF:SEAR:VAL?"), "10000 GAUSs");
  EXPECT_EQ(m_run.Run("CONF:SEAR:VAL? MIN"), "400 GAUSs");
  // A bare number is in the selected unit, a suffix gives its own.
  m_run.Run("CONF:SEAR:VAL 1000");
  EXPECT_DOUBLE_EQ(Float(MeasureParmsSearchValueNode), 0.1);
  m_run.Run("CONF:SEAR:VAL 2 T");
  EXPECT_DOUBLE_EQ(Float(MeasureParmsSearchValueNode), 2.0);
  // The trigger level's bare number stays in tesla.
  m_run.Run("TRIG:SEQ2:LEV 3");
  EXPECT_DOUBLE_EQ(Float(TriggerParmsTriggerOutLevelNode), 3.0);
  EXPECT_EQ(m_run.Run("CONF:SEAR:FSTE?;:SYST:TEMP?"), "1000 Hz;25 CEL");
  EXPECT_EQ(m_host.TakeErrors(), Errors{});
}

TEST_F(BoundCommands, FrequencyUnitsNeedAProbe) {
  m_run.Run("CONF:SEAR:VAL 85 MAHZ");
  EXPECT_EQ(m_host.TakeErrors(), Errors{201});
  EXPECT_EQ(Float(MeasureParmsSearchValueNode), 1.0);
  m_run.Run("UNIT MAHZ");
  EXPECT_EQ(m_run.Run("CONF:SEAR:VAL?;:TRIG:SEQ2:LEV?"), "1 T;1 T") << "answered in tesla";
  EXPECT_EQ(m_host.TakeErrors(), (Errors{202, 202}));

  ScopedProbe probe(42577478.0);
  m_run.Run("CONF:SEAR:VAL 85.154956 MAHZ");
  EXPECT_EQ(m_host.TakeErrors(), Errors{});
  EXPECT_NEAR(Float(MeasureParmsSearchValueNode), 2.0, 1e-9);
  EXPECT_EQ(m_run.Run("CONF:SEAR:VAL?"), "85.154956 MAHZ");
}

TEST_F(BoundCommands, PpmReferenceNeedsAUnitWhilePpmIsSelected) {
  m_run.Run("UNIT PPM");
  ASSERT_TRUE(EventRaised(m_host, kStatusUnitsChanged));
  m_run.Run("UNIT:PPMR 2");
  EXPECT_EQ(m_host.TakeErrors(), Errors{-221});
  EXPECT_EQ(Float(UnitsParmsPpmRefNode), 1.0);
  EXPECT_FALSE(EventRaised(m_host, kStatusUnitsChanged));
  m_run.Run("UNIT:PPMR 2 T");
  EXPECT_EQ(Float(UnitsParmsPpmRefNode), 2.0);
  EXPECT_TRUE(EventRaised(m_host, kStatusUnitsChanged)) << "written first, then its case";
  EXPECT_EQ(m_host.TakeErrors(), Errors{});
  // A keyword names no unit either, also after a number with one.
  for (const char* keyword : {"MIN", "MAX", "DEF"}) {
    m_run.Run(std::string("UNIT:PPMR ") + keyword);
    EXPECT_EQ(m_host.TakeErrors(), Errors{-221}) << keyword;
  }
  m_run.Run("UNIT:PPMR 3 T;PPMR MIN");
  EXPECT_EQ(m_host.TakeErrors(), Errors{-221});
  EXPECT_EQ(Float(UnitsParmsPpmRefNode), 3.0);
  EXPECT_EQ(m_parser.casesRun, std::vector<int>(7, 245)) << "the refused ones too";
}

// The range tolerance at the minimum 1 Hz of the frequency step.
TEST_F(BoundCommands, FrequencyStepToleranceAtItsMinimum) {
  m_run.Run("CONF:SEAR:FSTE 0.999999999999999");  // 1e-15 below
  EXPECT_EQ(m_host.TakeErrors(), Errors{});
  EXPECT_LT(Float(MeasureParmsSearchFstepNode), 1.0) << "stored unchanged";
  EXPECT_GT(Float(MeasureParmsSearchFstepNode), 1.0 - 2e-15);
  m_run.Run("CONF:SEAR:FSTE DEF;FSTE 0.9999999999999");  // 1e-13 below
  EXPECT_EQ(m_host.TakeErrors(), Errors{-222});
  EXPECT_EQ(Float(MeasureParmsSearchFstepNode), 1000.0);
  EXPECT_TRUE(EventRaised(m_host, kStatusMeasurementChanged));
}

// The tolerance scales with the limit: at 100 Hz it is 6.4e-13.
TEST_F(BoundCommands, BandwidthToleranceScalesWithItsMinimum) {
  m_run.Run("CONF:BAND 99.9999999999995");  // 5e-13 below
  EXPECT_EQ(m_host.TakeErrors(), Errors{});
  EXPECT_LT(Float(MeasureParmsMeasurementBandwidthNode), 100.0);
  m_run.Run("CONF:BAND 99.999999999999");  // 1e-12 below
  EXPECT_EQ(m_host.TakeErrors(), Errors{-222});
}

TEST_F(BoundCommands, DependencyNotInEffectIsStoredAndFlagged) {
  m_run.Run("CONF:SEAR:LEV 1");  // search mode AUTO
  EXPECT_EQ(Float(MeasureParmsSearchLevelNode), 1.0);
  EXPECT_TRUE(EventRaised(m_host, kStatusSettingNotInEffect));
  EXPECT_EQ(CSCPIStatus::ReadCondition(m_host.GetStatusRecord(), kSetQuestionable) & 0x400, 0)
      << "a pulse: the condition does not persist";
  MeasureParmsSearchModeNode->SetAttribute(Value, std::string("CUSTom"));
  m_run.Run("CONF:SEAR:LEV 2");
  EXPECT_FALSE(EventRaised(m_host, kStatusSettingNotInEffect));
  EXPECT_EQ(m_host.TakeErrors(), Errors{});
}

TEST_F(BoundCommands, TriggerSourceAndOutputExcludeEachOther) {
  m_run.Run("OUTP ON");
  EXPECT_TRUE(EventRaised(m_host, kStatusTriggerOutputChanged));
  m_run.Run("TRIG:SOUR EXT");
  EXPECT_EQ(m_host.TakeErrors(), Errors{-221});
  EXPECT_EQ(TriggerParmsTriggerInSourceNode->GetStringAttribute(Value), "IMMediate");
  EXPECT_FALSE(EventRaised(m_host, kStatusTriggerChanged));
  m_run.Run("TRIG:SOUR BUS");
  EXPECT_EQ(TriggerParmsTriggerInSourceNode->GetStringAttribute(Value), "BUS");
  EXPECT_EQ(m_run.Run("TRIG:SOUR DEF;SOUR? DEF;SOUR?"), "IMMediate;IMMediate");
  EXPECT_EQ(m_host.TakeErrors(), Errors{});
}

TEST_F(BoundCommands, UnchangedValueNotifiesNobodyButRaisesTheEvent) {
  static int calls;  // outlives the tree (its deletion notifies it too)
  calls = 0;
  TriggerParmsTriggerInCountNode->Subscribe(
      [](CParameterNode*, int32_t, void* context) { ++*static_cast<int*>(context); }, &calls);
  m_run.Run("TRIG:COUN 1");  // the value it holds
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(EventRaised(m_host, kStatusTriggerChanged));
  m_run.Run("TRIG:COUN 2");
  EXPECT_EQ(calls, 1);
}

TEST_F(BoundCommands, TextsAndKeywordsAreStoredAsWritten) {
  m_run.Run("SYST:COMM:ETH:IDEN lab-magnet-3");
  EXPECT_EQ(m_run.Run("SYST:COMM:ETH:IDEN?"), "lab-magnet-3");
  m_run.Run("CONF:MODE man;:SWE:MODE MANUAL;:FORM int");
  EXPECT_EQ(m_run.Run("CONF:MODE?;:SWE?;:FORM?"), "MANual;MANual;INTeger");
  EXPECT_EQ(m_run.Run("SYST:COMM:MODB:NCON 3;NCON?"), "3");
  EXPECT_EQ(m_run.Run("CONF:POIN? MAX;:SYST:CDAT?"), "4096;00/00/00");
  EXPECT_EQ(m_host.TakeErrors(), Errors{});
}

TEST_F(BoundCommands, InfiniteTriggerWidthIsNotWritten) {
  m_run.Run("OUTP:WIDT INF");  // the trigger output is off
  EXPECT_EQ(m_host.TakeErrors(), Errors{200});
  EXPECT_EQ(Float(TriggerParmsTriggerOutWidthNode), 0.001);
  EXPECT_TRUE(EventRaised(m_host, kStatusSettingNotInEffect)) << "not in effect, though refused";
}

}  // namespace
}  // namespace NV3318::test
