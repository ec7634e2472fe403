// nv_settings.cpp - the settings tool: loads a settings file of an instance
// into a parameter tree the way start-up does and reports what it holds.
//
//   nv-settings --instance DIR [--romfs-source DIR] [FILE]
//
// FILE is a firmware path (default "/romfs/factory.xml"). The tool mounts the
// instance's file systems, loads the file into a new tree, binds the node
// handles and prints a summary: node counts by type, the top-level branches
// and the binding result. Exit status 0 when the file loads and every handle
// binds.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "Instance.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/CParameterNode.h"
#include "parameters/SettingsXml.h"
#include "platform/files.h"

namespace {

const char* const kTypeNames[kNodeTypeCount] = {"Branch", "Boolean", "Pointer",
                                                "String", "Int32",   "Float64"};

void CountNodes(const CParameterNode* node, std::map<int, int>* counts) {
  ++(*counts)[node->GetType()];
  for (const CParameterNode* child = node->GetFirstChild(); child != nullptr;
       child = child->GetNextSibling()) {
    CountNodes(child, counts);
  }
}

int Usage() {
  std::fprintf(stderr, "usage: nv-settings --instance DIR [--romfs-source DIR] [FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string instance;
  std::string romfsSource;
  std::string file = "/romfs/factory.xml";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--instance") == 0 && i + 1 < argc) {
      instance = argv[++i];
    } else if (std::strcmp(argv[i], "--romfs-source") == 0 && i + 1 < argc) {
      romfsSource = argv[++i];
    } else if (argv[i][0] != '-') {
      file = argv[i];
    } else {
      return Usage();
    }
  }
  if (instance.empty()) return Usage();

  if (!romfsSource.empty()) {
    std::string error;
    if (!nvtools::MakeInstance(instance, romfsSource, &error)) {
      std::fprintf(stderr, "nv-settings: %s\n", error.c_str());
      return 1;
    }
  }
  if (!plat::fs::set_instance(instance) || plat::fs::mount("", "/romfs", "romfs") != 0 ||
      plat::fs::mount("onboard/0", "/yaffs", "yaffs") != 0) {
    std::fprintf(stderr, "nv-settings: cannot use instance %s: %s\n", instance.c_str(),
                 std::strerror(errno));
    return 1;
  }

  CParameterNode* root = nullptr;
  const int loaded = LoadParameterFile(file, &root, nullptr);
  if (loaded != 0) {
    std::fprintf(stderr, "nv-settings: loading %s failed with status %d\n", file.c_str(), loaded);
    return 1;
  }
  ParameterTreeRoot = root;

  std::map<int, int> counts;
  CountNodes(root, &counts);
  int total = 0;
  std::printf("settings file %s (instance %s)\n", file.c_str(), instance.c_str());
  for (const auto& [type, count] : counts) {
    std::printf("  %-8s %4d\n", kTypeNames[type], count);
    total += count;
  }
  std::printf("  %-8s %4d\n", "nodes", total);
  std::printf("top-level branches:");
  for (const CParameterNode* child = root->GetFirstChild(); child != nullptr;
       child = child->GetNextSibling()) {
    std::printf(" %s", child->GetName().c_str());
  }
  std::printf("\n");

  const int bound = BindParameterNodes();
  size_t boundCount = 0;
  for (const sBoundNode& row : BoundNodeTable) {
    if (*row.handle != nullptr) ++boundCount;
  }
  if (bound != 0) {
    std::printf("binding failed with status %d after %zu of %zu handles\n", bound, boundCount,
                kBoundNodeCount);
    return 1;
  }
  std::printf("%zu handles bound\n", boundCount);
  std::printf("parameter file version %s\n",
              SystemVersionsParmFileNode->GetStringAttribute(Value).c_str());
  return 0;
}
