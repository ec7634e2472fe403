// VocabularyTree.h - test support: parameter trees built from the bound-node vocabulary.
//
// Builds a tree that holds every path of BoundParameterNodes.def with the
// row's type (intermediate components become Branch nodes), optionally
// without one path or with one path given another type, and installs it as
// ParameterTreeRoot for the binder, unit and search-limit tests.
//
// Context: test threads only. Depends on CParameterNode and the .def table
// (read here independently of BoundParameterNodes.cpp).
// Limits: an omitted path that is a Branch with rows below it is created
// anyway by those rows; omit leaves.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "parameters/CParameterNode.h"

namespace nvtest {

struct sVocabularyRow {
  std::string path;
  eNodeType type;
};

// The rows of BoundParameterNodes.def in binding order.
const std::vector<sVocabularyRow>& VocabularyRows();

struct sVocabularyTreeOptions {
  std::string omitPath;    // a path left out of the tree ("" = none)
  std::string retypePath;  // a path created with `retypeAs` instead ("" = none)
  eNodeType retypeAs = Branch;
};

// A detached root Branch "root" holding the vocabulary.
std::unique_ptr<CParameterNode> BuildVocabularyTree(const sVocabularyTreeOptions& options = {});

// Find or create `path` below `root`; missing intermediate components become
// Branch nodes and the last one gets `type`.
CParameterNode* AddPath(CParameterNode* root, const std::string& path, eNodeType type);

// Clear every bound handle and ParameterTreeRoot.
void ResetBoundHandles();

// Installs a vocabulary tree as ParameterTreeRoot for the fixture's life and
// clears the handles and the root again afterwards.
class ScopedVocabularyTree {
 public:
  explicit ScopedVocabularyTree(const sVocabularyTreeOptions& options = {});
  ~ScopedVocabularyTree();
  ScopedVocabularyTree(const ScopedVocabularyTree&) = delete;
  ScopedVocabularyTree& operator=(const ScopedVocabularyTree&) = delete;

  CParameterNode* Root() const { return m_root.get(); }
  // The node at `path` (fails the test when it does not exist).
  CParameterNode* Node(const std::string& path) const;

 private:
  std::unique_ptr<CParameterNode> m_root;
};

}  // namespace nvtest
