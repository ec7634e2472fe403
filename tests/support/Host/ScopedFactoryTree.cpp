// ScopedFactoryTree.cpp - test support: the factory settings as the tree.
//
// Context: test thread. Depends on SettingsXml, BoundParameterNodes,
// platform/files.h, Instance.h.
#include "ScopedFactoryTree.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "nvtools/Instance.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/SettingsXml.h"
#include "platform/files.h"

namespace NV3318::test {

// Builds a throwaway instance in a temporary directory and turns its factory file into the global
// parameter tree. Each step needs the one before it, and a failure reports to the test and returns
// early with m_loaded false. The destructor still runs then, so it copes with a half-built state.
ScopedFactoryTree::ScopedFactoryTree() {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
  char pattern[] = "/tmp/nv-scpi-tree-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    ADD_FAILURE() << "no temporary directory";
    return;
  }
  m_dir = pattern;
  std::string error;
  if (!nvtools::MakeInstance(m_dir, NV_ROMFS_SOURCE_DIR, &error) ||
      !plat::fs::set_instance(m_dir) || plat::fs::mount("", "/romfs", "romfs") != 0) {
    ADD_FAILURE() << "instance not made: " << error;
    return;
  }
  const int loaded = LoadParameterFile("/romfs/factory.xml", &m_root, nullptr);
  if (loaded != 0 || m_root == nullptr) {
    ADD_FAILURE() << "factory.xml did not load: " << loaded;
    return;
  }
  ParameterTreeRoot = m_root;
  const int bound = BindParameterNodes();
  if (bound != 0) {
    ADD_FAILURE() << "binding failed: " << bound;
    return;
  }
  m_loaded = true;
}

ScopedFactoryTree::~ScopedFactoryTree() {
  ParameterTreeRoot = nullptr;
  // The handles point into the tree, so they are cleared before it is deleted.
  for (const sBoundNode& row : BoundNodeTable) *row.handle = nullptr;
  delete m_root;
  if (plat::fs::is_mounted("/romfs")) plat::fs::umount("/romfs");
  if (!m_dir.empty()) std::filesystem::remove_all(m_dir);
}

CParameterNode* ScopedFactoryTree::Node(const std::string& path) const {
  CParameterNode* node = nullptr;
  if (m_root == nullptr || m_root->FindNode(path, &node) != 0) {
    ADD_FAILURE() << "no node " << path;
    return nullptr;
  }
  return node;
}

}  // namespace NV3318::test
