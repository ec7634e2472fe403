// Tests of the binder: every handle bound on a complete tree, the stop at
// the first missing path, the type check, and binding twice.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "VocabularyTree.h"
#include "parameters/BoundParameterNodes.h"

namespace {

using nvtest::ScopedVocabularyTree;
using nvtest::sVocabularyTreeOptions;
using nvtest::VocabularyRows;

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

TEST(BoundTable, HoldsTheVocabularyWithDistinctPathsAndHandles) {
  ASSERT_EQ(kBoundNodeCount, VocabularyRows().size());
  std::set<std::string> paths;
  std::set<CParameterNode**> handles;
  for (size_t i = 0; i < kBoundNodeCount; ++i) {
    EXPECT_EQ(VocabularyRows()[i].path, BoundNodeTable[i].path);
    EXPECT_EQ(VocabularyRows()[i].type, BoundNodeTable[i].type);
    const std::string path = BoundNodeTable[i].path;
    EXPECT_TRUE(paths.insert(path).second) << path;
    EXPECT_TRUE(handles.insert(BoundNodeTable[i].handle).second) << path;
    EXPECT_FALSE(path.empty() || path.back() == '/' || path.front() == '/') << path;
  }
  EXPECT_STREQ("system/manufacturer", BoundNodeTable[0].path);
  EXPECT_STREQ("units_parms/ppm_ref", BoundNodeTable[kBoundNodeCount - 1].path);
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
                                           sMissingCase{"units_parms/ppm_ref", 136}));

// A node of another type than the table's is refused with 7: its handle and
// the later ones stay unbound, and the node is not marked.
struct sRetypeCase {
  const char* path;
  size_t index;
  eNodeType as;
};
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
                                           sRetypeCase{"comm_parms/ethernet/enabled", 70, Branch}));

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
