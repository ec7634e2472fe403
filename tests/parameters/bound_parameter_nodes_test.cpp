// Tests of the bound-node vocabulary against an independent list of its
// paths and types, and of the binder: every handle bound on a complete tree,
// the stop at the first missing path, the type check, and binding twice.
#include <gtest/gtest.h>

#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "ParamNames.h"
#include "VocabularyTree.h"
#include "parameters/BoundParameterNodes.h"

namespace {

using nvtest::ScopedVocabularyTree;
using nvtest::sVocabularyTreeOptions;
using nvtest::VocabularyRows;

// The vocabulary as the instrument defines it, written out here on its own
// (not generated from BoundParameterNodes.def), in binding order, with the
// type that the firmware's users fix for each node: the group branches, the
// status registers and host-interface nodes of the SCPI processor, the
// settings of the command table, and the fields of the DSP requests (a
// "Float" field is read from a Float64 node). Two nodes are left to the
// settings file: "host_if/communication/modbus_object" (bound only, read by
// nobody) and "comm_parms/modbus/max_connections" (Int32 or Float64).
constexpr unsigned kAnyType = 0x3F;
constexpr unsigned TypeBit(eNodeType type) { return 1u << type; }

struct sGoldenRow {
  const char* path;
  unsigned types;  // TypeBit of each type the node may have
};

constexpr unsigned B = TypeBit(Branch);
constexpr unsigned L = TypeBit(Boolean);
constexpr unsigned P = TypeBit(Pointer);
constexpr unsigned S = TypeBit(String);
constexpr unsigned I = TypeBit(Int32);
constexpr unsigned F = TypeBit(Float64);

const sGoldenRow kGoldenVocabulary[] = {
    // system: 1 to 25
    {"system/manufacturer", S},
    {"system/model", S},
    {"system/serial_no", I},
    {"system/manuf_date", S},
    {"system/calib_date", S},
    {"system/eeprom/version", S},
    {"system/eeprom/date_created", S},
    {"system/eeprom/time_created", S},
    {"system/eeprom/option_bits", I},
    {"system/versions/hardware", S},
    {"system/versions/arm_firmware", S},
    {"system/versions/dsp_firmware", S},
    {"system/versions/cpld", S},
    {"system/versions/parm_file", S},
    {"system/rf/min_freq", I},
    {"system/rf/max_freq", I},
    {"system/acquisition/short_duration", F},
    {"system/esa", S},
    {"system/usb/vendor_id", I},
    {"system/usb/product_id", I},
    {"system/usb/version", S},
    {"system/usb/version_bcd", I},
    {"system/temperature/current_value", I},
    {"system/temperature/update_interval", I},
    {"system/temperature/shutdown_limit", I},
    // host_if: 26 to 40
    {"host_if/status/ESE", I},
    {"host_if/status/SRE", I},
    {"host_if/status/OPER", I},
    {"host_if/status/QUES", I},
    {"host_if/status/BIT11", I},
    {"host_if/status/BIT12", I},
    {"host_if/status/QUESBIT12", I},
    {"host_if/communication/ethernet_active", L},
    {"host_if/communication/nbns_active", L},
    {"host_if/communication/vxi11_object", P},
    {"host_if/communication/usbtmc_object", P},
    {"host_if/communication/modbus_object", kAnyType},
    {"host_if/parameters/format", S},
    {"host_if/parameters/lock", P},
    {"host_if/scpi_parser/object", P},
    // current_probe: 41 to 44
    {"current_probe/current_channel_list", P},
    {"current_probe/object", P},
    {"current_probe/nmr_path_broken", L},
    {"current_probe/limited_list", L},
    // unit_conversion: 45
    {"unit_conversion/nominal_p_gyro_ratio", F},
    // ref_clock: 46 and 47
    {"ref_clock/external_detected", L},
    {"ref_clock/external_locked", L},
    // results: 48 to 52
    {"results/size", I},
    {"results/flux/digits", I},
    {"results/flux/expected_value", F},
    {"results/sigma/digits", I},
    {"results/uniformity/digits", I},
    // intermediate_results: 53 to 69
    {"intermediate_results/nmr_signal/size", I},
    {"intermediate_results/nmr_signal/length", I},
    {"intermediate_results/nmr_signal/sample_period", F},
    {"intermediate_results/fft_buffer/size", I},
    {"intermediate_results/fft_buffer/length", I},
    {"intermediate_results/fft_buffer/resolution", F},
    {"intermediate_results/fft_buffer/noise_floor", F},
    {"intermediate_results/peak_spectrum/size", I},
    {"intermediate_results/peak_spectrum/length", I},
    {"intermediate_results/peak_spectrum/resolution", F},
    {"intermediate_results/peak_spectrum/center_frequency", F},
    {"intermediate_results/fit_coeffs/size", I},
    {"intermediate_results/fit_coeffs/length", I},
    {"intermediate_results/fit_coeffs/residue", F},
    {"intermediate_results/if_frequency", F},
    {"intermediate_results/relaxation_time", F},
    {"intermediate_results/rf_frequency", F},
    // comm_parms: 70 to 86
    {"comm_parms", B},
    {"comm_parms/ethernet/enabled", L},
    {"comm_parms/ethernet/auto_address", L},
    {"comm_parms/ethernet/ip_address", S},
    {"comm_parms/ethernet/net_mask", S},
    {"comm_parms/ethernet/broadcast", S},
    {"comm_parms/ethernet/gateway", S},
    {"comm_parms/ethernet/dns_server", S},
    {"comm_parms/ethernet/domain", S},
    {"comm_parms/ethernet/id", S},
    {"comm_parms/nbns/enabled", L},
    {"comm_parms/vxi11/enabled", L},
    {"comm_parms/usbtmc/enabled", L},
    {"comm_parms/modbus/enabled", L},
    {"comm_parms/modbus/max_connections", I | F},
    {"comm_parms/modbus/auth_list", S},
    {"comm_parms/modbus/use_float32", L},
    // measure_parms: 87 to 119
    {"measure_parms", B},
    {"measure_parms/search/mode", S},
    {"measure_parms/search/low", F},
    {"measure_parms/search/high", F},
    {"measure_parms/search/value", F},
    {"measure_parms/search/level", F},
    {"measure_parms/search/fstep", F},
    {"measure_parms/search/hall_enabled", L},
    {"measure_parms/measurement/mode", S},
    {"measure_parms/measurement/level", F},
    {"measure_parms/measurement/reject", L},
    {"measure_parms/measurement/bandwidth", F},
    {"measure_parms/measurement/points", I},
    {"measure_parms/measurement/hysteresis", I},
    {"measure_parms/averaging/signal/active", L},
    {"measure_parms/averaging/signal/count", I},
    {"measure_parms/averaging/signal/type", S},
    {"measure_parms/averaging/measurement/active", L},
    {"measure_parms/averaging/measurement/count", I},
    {"measure_parms/averaging/measurement/type", S},
    {"measure_parms/probe/matching_tuning_mode", S},
    {"measure_parms/probe/matching", F},
    {"measure_parms/probe/tuning", F},
    {"measure_parms/pulse/mode", S},
    {"measure_parms/pulse/width", F},
    {"measure_parms/pulse/period", F},
    {"measure_parms/sample/mode", S},
    {"measure_parms/sample/length", F},
    {"measure_parms/sample/offset", F},
    {"measure_parms/sample/rate", F},
    {"measure_parms/tracking/min_freq", F},
    {"measure_parms/tracking/max_freq", F},
    {"measure_parms/tracking/hysteresis", I},
    // trigger_parms: 120 to 132
    {"trigger_parms", B},
    {"trigger_parms/trigger_in/source", S},
    {"trigger_parms/trigger_in/slope", S},
    {"trigger_parms/trigger_in/count", I},
    {"trigger_parms/trigger_in/continuous", L},
    {"trigger_parms/trigger_in/timer", F},
    {"trigger_parms/trigger_out/state", L},
    {"trigger_parms/trigger_out/shape", S},
    {"trigger_parms/trigger_out/polarity", S},
    {"trigger_parms/trigger_out/width", F},
    {"trigger_parms/trigger_out/delay", F},
    {"trigger_parms/trigger_out/level", F},
    {"trigger_parms/trigger_out/slope", S},
    // ref_clock_parms: 133 and 134
    {"ref_clock_parms", B},
    {"ref_clock_parms/mode", S},
    // units_parms: 135 to 137
    {"units_parms", B},
    {"units_parms/selected", S},
    {"units_parms/ppm_ref", F},
};

// Number of leading table rows whose handle holds exactly the tree's node
// (and is marked bound); every later handle must be null.
void ExpectBoundPrefix(const ScopedVocabularyTree& tree, size_t bound) {
  for (size_t i = 0; i < kBoundNodeCount; ++i) {
    const sBoundNode& row = BoundNodeTable[i];
    if (i < bound) {
      CParameterNode* node = tree.Node(row.path);
      EXPECT_EQ(node, *row.handle) << row.path;
      EXPECT_TRUE(node->IsBound()) << row.path;
    } else {
      EXPECT_EQ(nullptr, *row.handle) << row.path;
      CParameterNode* node = nullptr;
      if (tree.Root()->FindNode(row.path, &node) == 0) {
        EXPECT_FALSE(node->IsBound()) << row.path;
      }
    }
  }
}

// Path and type of every row against the independent list: a wrong,
// missing, extra or moved path, or a type the firmware cannot use, fails.
TEST(BoundTable, MatchesTheVocabularyInBindingOrder) {
  ASSERT_EQ(kBoundNodeCount, std::size(kGoldenVocabulary));
  for (size_t i = 0; i < kBoundNodeCount; ++i) {
    const sGoldenRow& golden = kGoldenVocabulary[i];
    EXPECT_STREQ(golden.path, BoundNodeTable[i].path) << "row " << i + 1;
    EXPECT_NE(0u, golden.types & TypeBit(BoundNodeTable[i].type))
        << golden.path << " has type " << BoundNodeTable[i].type;
  }
  // The trees that the other tests build hold the same vocabulary.
  ASSERT_EQ(kBoundNodeCount, VocabularyRows().size());
  for (size_t i = 0; i < kBoundNodeCount; ++i) {
    EXPECT_EQ(kGoldenVocabulary[i].path, VocabularyRows()[i].path) << "row " << i + 1;
    EXPECT_EQ(BoundNodeTable[i].type, VocabularyRows()[i].type) << VocabularyRows()[i].path;
  }
}

TEST(BoundTable, HasDistinctPathsAndHandles) {
  std::set<std::string> paths;
  std::set<CParameterNode**> handles;
  for (size_t i = 0; i < kBoundNodeCount; ++i) {
    const std::string path = BoundNodeTable[i].path;
    EXPECT_TRUE(paths.insert(path).second) << path;
    EXPECT_TRUE(handles.insert(BoundNodeTable[i].handle).second) << path;
    EXPECT_FALSE(path.empty() || path.back() == '/' || path.front() == '/') << path;
  }
  // Handles are named after their paths.
  EXPECT_EQ(&SystemManufacturerNode, BoundNodeTable[0].handle);
  EXPECT_EQ(&MeasureParmsSearchModeNode, BoundNodeTable[87].handle);
  EXPECT_EQ(&UnitsParmsPpmRefNode, BoundNodeTable[kBoundNodeCount - 1].handle);
}

TEST(Binder, BindsEveryHandleOfACompleteTree) {
  ScopedVocabularyTree tree;
  EXPECT_EQ(0, BindParameterNodes());
  ExpectBoundPrefix(tree, kBoundNodeCount);
  EXPECT_EQ(tree.Node("measure_parms/search/mode"), MeasureParmsSearchModeNode);
  EXPECT_EQ(Branch, CommParmsNode->GetType());
}

TEST(Binder, BindingTwiceKeepsTheSameNodes) {
  ScopedVocabularyTree tree;
  ASSERT_EQ(0, BindParameterNodes());
  std::vector<CParameterNode*> first;
  for (const sBoundNode& row : BoundNodeTable) first.push_back(*row.handle);
  EXPECT_EQ(0, BindParameterNodes());
  for (size_t i = 0; i < kBoundNodeCount; ++i) {
    EXPECT_EQ(first[i], *BoundNodeTable[i].handle) << BoundNodeTable[i].path;
  }
}

TEST(Binder, NoTreeGives5) {
  nvtest::ResetBoundHandles();
  EXPECT_EQ(5, BindParameterNodes());
}

// A missing path stops the binding there: the rows before it stay bound.
struct sMissingCase {
  const char* path;
  size_t index;  // row of the path in the table
};

void PrintTo(const sMissingCase& c, std::ostream* os) { *os << c.path; }
class BinderMissing : public ::testing::TestWithParam<sMissingCase> {};

TEST_P(BinderMissing, StopsAtTheFirstMissingPathWith5) {
  ASSERT_STREQ(GetParam().path, BoundNodeTable[GetParam().index].path);
  ScopedVocabularyTree tree(sVocabularyTreeOptions{GetParam().path, "", Branch});
  EXPECT_EQ(5, BindParameterNodes());
  ExpectBoundPrefix(tree, GetParam().index);
}

INSTANTIATE_TEST_SUITE_P(Paths, BinderMissing,
                         ::testing::Values(sMissingCase{"system/manufacturer", 0},
                                           sMissingCase{"unit_conversion/nominal_p_gyro_ratio", 44},
                                           sMissingCase{"units_parms/ppm_ref", 136}),
                         nvtest::ByPrintout{});

// A node of another type than the table's is refused with 7: its handle and
// the later ones stay unbound, and the node is not marked.
struct sRetypeCase {
  const char* path;
  size_t index;
  eNodeType as;
};

void PrintTo(const sRetypeCase& c, std::ostream* os) { *os << c.path << " as type " << c.as; }
class BinderRetyped : public ::testing::TestWithParam<sRetypeCase> {};

TEST_P(BinderRetyped, RefusesATypeMismatchWith7) {
  ASSERT_STREQ(GetParam().path, BoundNodeTable[GetParam().index].path);
  ScopedVocabularyTree tree(sVocabularyTreeOptions{"", GetParam().path, GetParam().as});
  EXPECT_EQ(7, BindParameterNodes());
  ExpectBoundPrefix(tree, GetParam().index);
  EXPECT_FALSE(tree.Node(GetParam().path)->IsBound());
}

INSTANTIATE_TEST_SUITE_P(Types, BinderRetyped,
                         ::testing::Values(sRetypeCase{"system/manufacturer", 0, Int32},
                                           sRetypeCase{"current_probe/object", 41, Int32},
                                           sRetypeCase{"measure_parms/search/low", 88, Int32},
                                           sRetypeCase{"units_parms/ppm_ref", 136, String},
                                           sRetypeCase{"comm_parms/ethernet/enabled", 70, Branch}),
                         nvtest::ByPrintout{});

TEST(Binder, ABranchWhereALeafIsExpectedIsRefusedEvenWithChildren) {
  ScopedVocabularyTree tree;
  // "units_parms" given as an Int32 leaf would break every group load.
  CParameterNode* units = tree.Node("units_parms");
  ASSERT_NE(nullptr, units);
  auto* impostor = new CParameterNode("units_parms", Int32);
  delete units;
  ASSERT_EQ(0, tree.Root()->AddChild(impostor));
  EXPECT_EQ(7, BindParameterNodes());
  ExpectBoundPrefix(tree, 134);
}

}  // namespace
