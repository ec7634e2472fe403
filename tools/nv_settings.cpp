// nv_settings.cpp - the settings tool: loads a settings file of an instance
// into a parameter tree the way start-up does and reports what it holds.
//
//   nv-settings --instance DIR [--romfs-source DIR] [FILE]
//   nv-settings --help
//
// FILE is a firmware path (default "/romfs/factory.xml"). The tool mounts the
// instance's file systems, loads the file into a new tree, binds the node
// handles and prints a summary: node counts by type, the top-level branches
// and the binding result. Exit status 0 when the file loads and every handle
// binds; 1 when the instance does not exist (only --romfs-source makes one)
// or the file does not load; 2 for a usage error.
#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "nvtools/CommandLine.h"
#include "nvtools/Instance.h"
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

constexpr const char* kProgram = "nv-settings";

void PrintHelp() {
  std::printf(
      "usage: nv-settings --instance DIR [--romfs-source DIR] [FILE]\n"
      "Loads the settings file FILE (a firmware path, default /romfs/factory.xml) of\n"
      "an instance as start-up does and prints the tree's summary: node counts by\n"
      "type, the top-level branches and the binding of the node handles.\n"
      "\n"
      "  --instance DIR       the instance directory\n"
      "  --romfs-source DIR   make the instance (or refresh its ROMFS content) from DIR\n"
      "  -h, --help           print this help and exit\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string instance;
  std::string romfsSource;
  std::string file = "/romfs/factory.xml";
  enum : int { kInstance = 256, kRomfs };
  static const option kOptions[] = {{"help", no_argument, nullptr, 'h'},
                                    {"instance", required_argument, nullptr, kInstance},
                                    {"romfs-source", required_argument, nullptr, kRomfs},
                                    {nullptr, 0, nullptr, 0}};
  opterr = 0;
  for (;;) {
    const int code = getopt_long(argc, argv, ":h", kOptions, nullptr);
    if (code == -1) break;
    switch (code) {
      case 'h':
        PrintHelp();
        return 0;
      case kInstance:
        instance = optarg;
        break;
      case kRomfs:
        romfsSource = optarg;
        break;
      default:
        return nvtools::OptionError(kProgram, code, argv);
    }
  }
  if (argc - optind > 1) return nvtools::UsageError(kProgram, "at most one FILE");
  if (optind < argc) file = argv[optind];
  if (instance.empty()) return nvtools::UsageError(kProgram, "--instance DIR is required");

  if (romfsSource.empty()) {
    // Only --romfs-source makes an instance: a mistyped directory is named,
    // and nothing is left behind.
    std::error_code ec;
    if (!std::filesystem::is_directory(instance, ec)) {
      std::fprintf(stderr,
                   "nv-settings: no instance %s (start nv3318 --instance %s once, or give "
                   "--romfs-source DIR to make it)\n",
                   instance.c_str(), instance.c_str());
      return 1;
    }
    if (!std::filesystem::is_directory(std::filesystem::path(instance) / "romfs", ec)) {
      std::fprintf(stderr,
                   "nv-settings: %s is not an instance: it has no romfs directory (give "
                   "--romfs-source DIR to make it one)\n",
                   instance.c_str());
      return 1;
    }
  } else {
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
