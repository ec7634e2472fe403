// VocabularyTree.cpp - test support: parameter trees built from the bound-node vocabulary.
//
// Context: test threads only. Depends on CParameterNode, BoundParameterNodes.
#include "VocabularyTree.h"

#include <gtest/gtest.h>

#include "parameters/BoundParameterNodes.h"

namespace nvtest {

// The table is built on the first call and shared afterwards. The macro drops the handle column,
// so the rows come straight from the .def and not from BoundNodeTable.
const std::vector<sVocabularyRow>& VocabularyRows() {
  static const std::vector<sVocabularyRow> rows = {
#define NV_BOUND_NODE(handle, path, type) {path, type},
#include "parameters/BoundParameterNodes.def"
  };
  return rows;
}

// Walks one component at a time: "A/B/C" finds or creates A and B as Branch, then C with `type`. A
// node that already exists keeps its type, so `type` counts only when the last component is new.
CParameterNode* AddPath(CParameterNode* root, const std::string& path, eNodeType type) {
  CParameterNode* current = root;
  size_t begin = 0;
  for (;;) {
    const size_t slash = path.find('/', begin);
    const bool last = slash == std::string::npos;
    const std::string name = path.substr(begin, last ? std::string::npos : slash - begin);
    CParameterNode* found = nullptr;
    if (current->FindNode(name, &found) != 0) {
      found = new CParameterNode(name, last ? type : Branch);
      EXPECT_EQ(0, current->AddChild(found));
    }
    if (last) return found;
    current = found;
    begin = slash + 1;
  }
}

std::unique_ptr<CParameterNode> BuildVocabularyTree(const sVocabularyTreeOptions& options) {
  auto root = std::make_unique<CParameterNode>("root", Branch);
  for (const sVocabularyRow& row : VocabularyRows()) {
    if (row.path == options.omitPath) continue;
    // Retyping takes effect only if no earlier row has already created this node as an
    // intermediate Branch.
    AddPath(root.get(), row.path, row.path == options.retypePath ? options.retypeAs : row.type);
  }
  return root;
}

void ResetBoundHandles() {
  for (const sBoundNode& row : BoundNodeTable) *row.handle = nullptr;
  ParameterTreeRoot = nullptr;
}

ScopedVocabularyTree::ScopedVocabularyTree(const sVocabularyTreeOptions& options)
    : m_root(BuildVocabularyTree(options)) {
  // Drops handles left from an earlier tree. Nothing is bound here; the new tree is only made the
  // root.
  ResetBoundHandles();
  ParameterTreeRoot = m_root.get();
}

ScopedVocabularyTree::~ScopedVocabularyTree() {
  // Clearing comes before the tree is freed, so no handle or root is left pointing at deleted
  // nodes.
  ResetBoundHandles();
  m_root.reset();
}

CParameterNode* ScopedVocabularyTree::Node(const std::string& path) const {
  CParameterNode* node = nullptr;
  EXPECT_EQ(0, m_root->FindNode(path, &node)) << path;
  return node;
}

}  // namespace nvtest
