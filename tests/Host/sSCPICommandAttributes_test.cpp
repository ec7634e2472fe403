// sSCPICommandAttributes_test.cpp - the command attribute table against the
// rules and exception lists of the command reference, re-derived here for
// every command: query flag, lock exemption, third flag, category, status
// event, generic flag, node slots, unit and unit selection.
//
// The node binding comes from ParameterBoundNodes.inc (node, type, unit,
// category and event of each bound command) and ParameterBoundCommands.inc
// (which settings have a case of their own, and which of those have their
// node written first); the nodes are resolved in the factory tree.
#include "Host/sSCPICommandAttributes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "Host/CSCPIStatus.h"
#include "Host/scpi_command_table.h"
#include "ScopedFactoryTree.h"

namespace NV3318 {
namespace {

// Derives the expected attribute record of every command from written-out rules and compares it
// with the table the program uses. Two included lists supply the bound commands and their nodes;
// they run in step, so one row number addresses both. DeriveTable starts from default records,
// then adds flags, categories, status events and node bindings in turn, and the fixture's factory
// tree turns node paths into node pointers for the comparison. Separate tests check the node types
// and pin the set of settings that have both a bound node and a case of their own.
struct sBoundCommand {
  const char* command;
  int queryIndex;
  int settingIndex;
  // Read as text by DeriveTable, which looks for the phrases "own case" and "node written first".
  // Rewording them in the included list changes the expected records.
  const char* settingArgument;
  const char* queryArgument;
};

const sBoundCommand kBoundCommands[] = {
#include "ParameterBoundCommands.inc"
};

struct sBoundNodeRow {
  int queryIndex;
  int settingIndex;
  const char* node;
  // An empty string, not null, stands for no second node: the tests read its first character and
  // build a std::string from it.
  const char* secondNode;
  eNodeType type;
  const char* unit;
  bool follows;
  int category;
  uint32_t event;
};

// Row r here must belong to the same command as row r of kBoundCommands. DeriveTable compares both
// index columns, so a row added to only one list shows up as mismatches from that point on.
const sBoundNodeRow kBoundNodes[] = {
#include "ParameterBoundNodes.inc"
};

// The comparison is exact, brackets, colons and letter case included, so the patterns in the lists
// below have to be spelled as in the table. An unknown one is reported by name as a test failure.
int IndexOf(const std::string& pattern) {
  for (int i = 0; i < kScpiCommandCount; ++i) {
    if (pattern == SCPICommandPatterns[i]) return i;
  }
  ADD_FAILURE() << "no pattern " << pattern;
  return -1;
}

std::set<int> Indexes(const std::vector<std::string>& patterns) {
  std::set<int> out;
  for (const std::string& p : patterns) out.insert(IndexOf(p));
  return out;
}

bool Contains(const std::set<int>& set, int i) { return set.count(i) != 0; }

// The settings of the status registers' transition filters and of the
// enable registers of their BIT11/BIT12 summaries.
const std::set<int> kStatusFilterSettings = {
    kCmdStatusOperationNtransition,         kCmdStatusOperationPtransition,
    kCmdStatusOperationBit11Enable,         kCmdStatusOperationBit11Ntransition,
    kCmdStatusOperationBit11Ptransition,    kCmdStatusOperationBit12Enable,
    kCmdStatusOperationBit12Ntransition,    kCmdStatusOperationBit12Ptransition,
    kCmdStatusQuestionableNtransition,      kCmdStatusQuestionablePtransition,
    kCmdStatusQuestionableBit12Enable,      kCmdStatusQuestionableBit12Ntransition,
    kCmdStatusQuestionableBit12Ptransition,
};

// The settings among the commands from `first` to `last` in table order.
std::set<int> SettingsFromTo(eScpiCommand first, eScpiCommand last) {
  std::set<int> out;
  // Both ends are included, and the range follows the numbering of the enumeration. A setting
  // inserted between the two ends therefore joins the range, and its status event, without any
  // edit here.
  for (int i = first; i <= last; ++i) {
    const std::string pattern = SCPICommandPatterns[i];
    if (pattern.back() != '?') out.insert(i);
  }
  return out;
}

// The expected record of one command, by the rules alone.
struct sExpected {
  uint8_t isQuery = 0;
  uint8_t allowedWhileLocked = 0;
  // Starts at 1, unlike the other flags, since only the fetch queries and the immediate initiation
  // clear it.
  uint8_t thirdFlag = 1;
  uint32_t category = 0;
  uint32_t statusEvent = 0;
  uint32_t generic = 0;
  std::string node;        // "" none
  std::string secondNode;  // "" none
  std::string unit;
  uint32_t follows = 0;
};

// Works by overwriting: each record begins with the defaults of sExpected and each group of rules
// sets its own fields. A command that no rule names keeps category 0, event 0, no node and an
// empty unit.
std::vector<sExpected> DeriveTable() {
  std::vector<sExpected> table(kScpiCommandCount);

  // Queries and the lock rule.
  const std::set<int> lockedQueries = Indexes(
      {"*TST?", "MEASure[:SCALar][:FLUX]?", "MEASure:ARRay[:FLUX]?", "READ[:SCALar][:FLUX]?",
       "READ:ARRay[:FLUX]?", "ROUTe:CLOSe:STATe?", "ROUTe:CLOSe:ACTive?", "ROUTe:ESCan?",
       "ROUTe:LOWLevel?", "ROUTe:MMEMory:DATA?", "ROUTe:MMEMory:NORMalization?",
       "ROUTe:PROBe:SCAN?", "ROUTe:PROBe:HALL[:CALibrated]?", "ROUTe:PROBe:HALL:RAW?"});
  std::set<int> freeSettings =
      Indexes({"*CLS", "*ESE", "*OPC", "*SRE", "*WAI", "STATus:OPERation:ENABle",
               "STATus:QUEStionable:ENABle", "STATus:PRESet"});
  // Merged into the free settings because the transition filters and summary enables may be set
  // while locked, like the enable registers named above. The same set gets status event 49 further
  // down.
  freeSettings.insert(kStatusFilterSettings.begin(), kStatusFilterSettings.end());
  for (int i = 0; i < kScpiCommandCount; ++i) {
    const std::string pattern = SCPICommandPatterns[i];
    sExpected& e = table[i];
    e.isQuery = pattern.back() == '?';
    // The two kinds have opposite defaults. A query is allowed while locked unless it is listed,
    // so "*TST?" gives 0; a setting is refused unless it is listed, so "*CLS" gives 1.
    e.allowedWhileLocked = e.isQuery ? !Contains(lockedQueries, i) : Contains(freeSettings, i);
    // Relies on the fetch queries being contiguous in the table, with these two as first and last.
    const bool fetch = i >= kCmdFetchScalarFluxQuery && i <= kCmdFetchArrayFitQuery;
    // The conditional operator binds last, so this reads as (fetch or initiate) ? 0 : 1.
    e.thirdFlag = fetch || i == kCmdInitiateImmediateAll ? 0 : 1;
  }

  // Categories.
  for (int i :
       Indexes({"CONFigure:PROBe:MODE", "CONFigure:PROBe:MATChing", "CONFigure:PROBe:TUNing",
                "CONFigure:SEARch:MODE", "CONFigure:SEARch[:LIMit]:VALue", "[SOURce:]PULSe[:MODE]",
                "[SOURce:]PULSe:PERiod", "[SOURce:]PULSe:WIDTh"})) {
    table[i].category = 2;
  }
  // Holds queries as well as settings: "ROUTe:ESCan?" and the probe scans are in category 3 too,
  // so the trailing question mark does not decide the category.
  std::set<int> idle = Indexes({"CONFigure:SEARch:LEVel",
                                "CONFigure:SEARch:FSTEp",
                                "CONFigure:SEARch[:LIMit]:HIGH",
                                "CONFigure:SEARch[:LIMit]:LOW",
                                "INITiate[:IMMediate][:ALL]",
                                "INPut:CLOCk[:SOURce]",
                                "MMEMory:DATA",
                                "MMEMory:DELete",
                                "MMEMory:LOAD[:STATe]",
                                "MMEMory:STORe[:STATe]",
                                "ROUTe:CLOSe",
                                "ROUTe:CLOSe:LLISt[:STATe]",
                                "ROUTe:ESCan?",
                                "ROUTe:LOWLevel?",
                                "ROUTe:MMEMory:DATA?",
                                "ROUTe:MMEMory:DATA",
                                "ROUTe:MMEMory:NORMalization?",
                                "ROUTe:MMEMory:NORMalization",
                                "ROUTe:PROBe:SCAN?",
                                "ROUTe:PROBe:HALL[:CALibrated]?",
                                "ROUTe:PROBe:HALL:RAW?",
                                "SYSTem:POFF",
                                "UNIT"});
  for (int i : {kCmdCalculateAverageCount,
                kCmdCalculateAverageState,
                kCmdCalculateAverageTcontrol,
                kCmdConfigureMeasureMode,
                kCmdConfigureMeasureReject,
                kCmdConfigureMeasureLevel,
                kCmdConfigureMeasureBandwidth,
                kCmdConfigureMeasurePoints,
                kCmdConfigureMeasureHysteresis,
                kCmdConfigureTrackingLimitHigh,
                kCmdConfigureTrackingLimitLow,
                kCmdConfigureTrackingHysteresis,
                kCmdOutputTriggerState,
                kCmdOutputTriggerImmediate,
                kCmdOutputTriggerShape,
                kCmdOutputTriggerPolarity,
                kCmdOutputTriggerWidth,
                kCmdOutputTriggerDelay,
                kCmdSenseSweepMode,
                kCmdSenseSweepOffsetTime,
                kCmdSenseSweepTime,
                kCmdSenseSweepFrequency,
                kCmdTriggerSequence1Count,
                kCmdTriggerSequence1Slope,
                kCmdTriggerSequence1Source,
                kCmdTriggerSequence1Timer,
                kCmdTriggerSequence2Level,
                kCmdTriggerSequence2Slope}) {
    // Added to the same set before any record is written, so a command named both by pattern and
    // by index would count once.
    idle.insert(i);
  }
  for (int i : idle) table[i].category = 3;

  // Status events.
  auto event = [&](uint32_t value, const std::set<int>& indexes) {
    // Plain assignment: if two calls named the same command, the later one would win. The lists
    // are meant to stay disjoint.
    for (int i : indexes) table[i].statusEvent = value;
  };
  event(48, {kCmdSystemCommunicateEthernetEnable, kCmdSystemCommunicateEthernetIdentifier,
             kCmdSystemCommunicateEthernetAuto, kCmdSystemCommunicateEthernetMask,
             kCmdSystemCommunicateEthernetBroadcast, kCmdSystemCommunicateEthernetGateway,
             kCmdSystemCommunicateEthernetDnsserver, kCmdSystemCommunicateEthernetDomain,
             kCmdSystemCommunicateEthernetNbns, kCmdSystemCommunicateModbusEnable,
             kCmdSystemCommunicateModbusHosts, kCmdSystemCommunicateModbusNconnections,
             kCmdSystemCommunicateModbusF32, kCmdSystemCommunicateUsbtmcEnable,
             kCmdSystemCommunicateVxi11Enable});
  event(48, Indexes({"SYSTem:COMMunicate:ETHernet:RESTart", "SYSTem:LOCK:RELease"}));
  event(49, Indexes({"*CLS", "*ESE", "*OPC", "*SRE"}));
  event(49, {kCmdStatusOperationEnable, kCmdStatusQuestionableEnable});
  event(49, kStatusFilterSettings);
  event(50, Indexes({"MMEMory:LOAD[:STATe]"}));
  event(51, Indexes({"MMEMory:DATA", "MMEMory:DELete", "MMEMory:STORe[:STATe]"}));
  // The range skips queries, which therefore keep event 0.
  // BoundNodesHaveTheirTypesAndSettingColumns checks the same for the bound queries.
  event(52, SettingsFromTo(kCmdConfigureMeasureMode, kCmdConfigureTrackingHysteresis));
  event(54, Indexes({"INPut:CLOCk[:SOURce]"}));
  // Written out instead of taken as a range because kCmdOutputTriggerImmediate, though in category
  // 3, has no event here.
  event(55, {kCmdOutputTriggerState, kCmdOutputTriggerShape, kCmdOutputTriggerPolarity,
             kCmdOutputTriggerWidth, kCmdOutputTriggerDelay});
  event(56, SettingsFromTo(kCmdSenseSweepMode, kCmdSenseSweepFrequency));
  event(57, Indexes({"[SOURce:]PULSe[:MODE]", "[SOURce:]PULSe:PERiod", "[SOURce:]PULSe:WIDTh"}));
  event(58, SettingsFromTo(kCmdTriggerSequence1Count, kCmdTriggerSequence2Slope));
  event(59, SettingsFromTo(kCmdCalculateAverageCount, kCmdCalculateAverageTcontrol));
  event(60, Indexes({"FORMat[:DATA]"}));
  event(61, Indexes({"UNIT", "UNIT:PPMReference"}));
  event(63, Indexes({"*RST"}));

  // Node binding: the bound commands' queries and settings, except the
  // settings with a case of their own whose node is not written first.
  for (size_t r = 0; r < std::size(kBoundCommands); ++r) {
    const sBoundCommand& command = kBoundCommands[r];
    const sBoundNodeRow& node = kBoundNodes[r];
    // Guards the pairing by row number: without it, a shifted row would bind a command to its
    // neighbour's node and the errors would appear far from their cause.
    EXPECT_EQ(command.queryIndex, node.queryIndex) << command.command;
    EXPECT_EQ(command.settingIndex, node.settingIndex) << command.command;
    const std::string argument = command.settingArgument;
    const bool ownCase = argument.find("own case") != std::string::npos;
    const bool nodeFirst = argument.find("node written first") != std::string::npos;
    for (int i : {command.queryIndex, command.settingIndex}) {
      // A negative index means the command has no such form, for example a query without a
      // setting.
      if (i < 0) continue;
      const bool setting = i == command.settingIndex;
      // The record keeps its defaults here: generic 0, no node, empty unit. The query of the same
      // command is still bound, as the test applies to the setting alone.
      if (setting && ownCase && !nodeFirst) continue;
      sExpected& e = table[i];
      // Three outcomes remain: a query is generic, a setting without a case of its own is generic,
      // and a setting whose node is written first has a node but generic 0.
      e.generic = setting && ownCase ? 0 : 1;
      e.node = node.node;
      e.secondNode = node.secondNode;
      e.unit = node.unit;
      e.follows = node.follows ? 1 : 0;
    }
  }
  return table;
}

// Records whose cases carry a unit that nothing reads.
bool CarriesUnreadUnit(const std::string& pattern) {
  // rfind with position 0 can only match at the start, so this is a prefix test:
  // "ROUTe:PROBe:SCAN?" matches, "CONFigure:PROBe:MODE" does not.
  for (const char* family : {"FETCh", "MEASure", "READ", "ROUTe:PROBe"}) {
    if (pattern.rfind(family, 0) == 0) return true;
  }
  return false;
}

class CommandAttributeTable : public ::testing::Test {
 protected:
  test::ScopedFactoryTree m_tree;
};

TEST_F(CommandAttributeTable, EveryRecordFollowsTheRules) {
  // Stops the test at once when the tree is not loaded; the node comparisons below would otherwise
  // report one failure after another for a single cause.
  ASSERT_TRUE(m_tree.Loaded());
  const std::vector<sExpected> table = DeriveTable();
  for (int i = 0; i < kScpiCommandCount; ++i) {
    SCOPED_TRACE(std::to_string(i) + " " + SCPICommandPatterns[i]);
    const sSCPICommandAttributes& row = SCPICommandAttributes[i];
    const sExpected& e = table[i];
    EXPECT_EQ(row.isQuery, e.isQuery);
    EXPECT_EQ(row.allowedWhileLocked, e.allowedWhileLocked);
    EXPECT_EQ(row.thirdFlag, e.thirdFlag);
    EXPECT_EQ(row.category, e.category);
    EXPECT_EQ(row.statusEvent, e.statusEvent);
    EXPECT_EQ(row.generic, e.generic);
    // Both slots are dereferenced next, so a null slot address has to end the test. The record
    // holds the address of a node pointer, not the node itself, and that pointer may well be null.
    ASSERT_NE(row.firstNode, nullptr);
    ASSERT_NE(row.secondNode, nullptr);
    EXPECT_EQ(*row.firstNode, e.node.empty() ? nullptr : m_tree.Node(e.node));
    EXPECT_EQ(*row.secondNode, e.secondNode.empty() ? nullptr : m_tree.Node(e.secondNode));
    if (e.node.empty()) {
      // Stricter than the null comparison above: an unbound record has to refer to the shared
      // NoParameterNode itself. Other tests recognise unbound commands by that address and not by
      // a null node.
      EXPECT_EQ(row.firstNode, &NoParameterNode);
      EXPECT_EQ(row.secondNode, &NoParameterNode);
    }
    EXPECT_EQ(row.unitFollowsSelection, e.follows);
    // Only unbound records of these families get the loose check against a set of permitted units.
    // A bound one, even in the same family, must carry exactly the unit of its node row.
    if (e.node.empty() && CarriesUnreadUnit(SCPICommandPatterns[i])) {
      const std::set<std::string> unread = {"", "T", "PPM", "MS", "HZ", "S", "%"};
      EXPECT_TRUE(unread.count(row.unit) != 0) << row.unit;
    } else {
      // Wrapped in std::string so that the characters are compared and not two pointers.
      EXPECT_EQ(std::string(row.unit), e.unit);
    }
  }
}

// The bound nodes have the types the table gives, and the two transcriptions
// of category and status event (bound-command table and attribute rules)
// agree for every bound setting.
TEST_F(CommandAttributeTable, BoundNodesHaveTheirTypesAndSettingColumns) {
  ASSERT_TRUE(m_tree.Loaded());
  for (const sBoundNodeRow& bound : kBoundNodes) {
    SCOPED_TRACE(bound.node);
    CParameterNode* node = m_tree.Node(bound.node);
    // Has to hold before the type is read through the pointer; a misspelt path in the node list
    // ends the test here, with the path in the trace.
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->GetType(), bound.type);
    if (bound.secondNode[0] != '\0') {
      ASSERT_NE(m_tree.Node(bound.secondNode), nullptr);
      // Both nodes of a pair share the one type column, so a command cannot bind two nodes of
      // different types.
      EXPECT_EQ(m_tree.Node(bound.secondNode)->GetType(), bound.type);
    }
    // Category and event in the node list describe the setting, so they are compared only where a
    // setting exists.
    if (bound.settingIndex >= 0) {
      EXPECT_EQ(static_cast<int>(SCPICommandAttributes[bound.settingIndex].category),
                bound.category);
      EXPECT_EQ(SCPICommandAttributes[bound.settingIndex].statusEvent, bound.event);
    }
    EXPECT_EQ(SCPICommandAttributes[bound.queryIndex].statusEvent, 0u);
  }
}

TEST(CommandAttributeCounts, GenericCommandsAndNodeFirstSettings) {
  int generic = 0;
  std::set<std::string> nodeFirst;
  for (int i = 0; i < kScpiCommandCount; ++i) {
    const sSCPICommandAttributes& row = SCPICommandAttributes[i];
    generic += row.generic != 0 ? 1 : 0;
    // A bound slot with generic 0 is the mark of a setting that has a case of its own and its node
    // written first. The test is on the slot's address, so no factory tree has to be loaded.
    if (row.generic == 0 && row.firstNode != &NoParameterNode) {
      nodeFirst.insert(SCPICommandPatterns[i]);
    }
  }
  // scpi_command_rows_test.cpp expects the same 109. Moving a command between generic handling and
  // a case of its own means changing both numbers.
  EXPECT_EQ(generic, 109);
  const std::set<std::string> expected = {"CONFigure:SEARch[:LIMit]:HIGH",
                                          "CONFigure:SEARch[:LIMit]:LOW",
                                          "CONFigure:TRACking[:LIMit]:HIGH",
                                          "CONFigure:TRACking[:LIMit]:LOW",
                                          "INITiate[:IMMediate]:CONTinuous",
                                          "OUTPut[:TRIGger][:STATe]",
                                          "OUTPut[:TRIGger]:SHAPe",
                                          "OUTPut[:TRIGger]:POLarity",
                                          "OUTPut[:TRIGger]:WIDTh",
                                          "OUTPut[:TRIGger]:DELay",
                                          "TRIGger:SEQuence2:LEVel",
                                          "TRIGger:SEQuence2:SLOPe",
                                          "UNIT:PPMReference"};
  // Comparing whole sets reports a missing setting as well as an extra one, in whatever order the
  // table lists them.
  EXPECT_EQ(nodeFirst, expected);
}

}  // namespace
}  // namespace NV3318
