// ScopedFactoryTree.h - test support: the instrument's factory settings
// ("/romfs/factory.xml" of the build's ROMFS content) loaded as the
// parameter tree, with every node handle bound, for one test.
//
// Makes a fresh instance directory, mounts its ROMFS, loads the factory file
// with the settings loader, installs it as ParameterTreeRoot and binds the
// handles; the destructor clears the handles and the root, deletes the tree
// and removes the instance.
//
// Context: test thread. Depends on the settings loader, BindParameterNodes,
// the platform file layer, nvtools::MakeInstance; NV_ROMFS_SOURCE_DIR.
#pragma once

#include <string>

#include "parameters/CParameterNode.h"

namespace NV3318::test {

class ScopedFactoryTree {
 public:
  ScopedFactoryTree();
  ~ScopedFactoryTree();
  ScopedFactoryTree(const ScopedFactoryTree&) = delete;
  ScopedFactoryTree& operator=(const ScopedFactoryTree&) = delete;

  // True when the tree was loaded and every handle bound.
  bool Loaded() const { return m_loaded; }
  // The node at a path (fails the test when there is none).
  CParameterNode* Node(const std::string& path) const;

 private:
  std::string m_dir;
  CParameterNode* m_root = nullptr;
  bool m_loaded = false;
};

}  // namespace NV3318::test
