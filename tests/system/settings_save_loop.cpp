// settings_save_loop.cpp - the process that the power-loss test kills: it
// saves the whole tree as the last-power-off file and the measurement group
// as "/yaffs/settings/measure_parms/loop", alternating between two contents,
// until it is killed.
//
//   settings_save_loop INSTANCE_DIR
//
// Before the loop it writes the exact bytes of both contents as reference
// files ("/yaffs/reference/{whole,group}_{a,b}") and saves content A once,
// then writes "ready" to descriptor 3 (a pipe from the test). The two
// contents differ in the address and in a 100 KB text below
// "measure_parms", so that a save takes long enough to be interrupted in the
// middle.
//
// Context: a test helper process (single thread besides the platform's).
// Depends on: the settings store, the parameter tree, the platform file
// layer, POSIX write (the ready pipe).
#include <unistd.h>

#include <cstdio>
#include <string>

#include "parameters/BoundParameterNodes.h"
#include "parameters/SettingsXml.h"
#include "platform/files.h"
#include "system/system_settings.h"

namespace {

constexpr size_t kPaddingBytes = 100 * 1024;
constexpr const char* kGroupFile = "loop";

CParameterNode* g_padding = nullptr;

void SetContent(char which) {
  CommParmsEthernetIpAddressNode->SetAttribute(Value,
                                               std::string(which == 'a' ? "10.0.0.1" : "10.0.0.2"));
  g_padding->SetAttribute(Value, std::string(kPaddingBytes, which));
}

int Fail(const char* what) {
  std::fprintf(stderr, "settings_save_loop: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return Fail("usage: settings_save_loop INSTANCE_DIR");
  if (!plat::fs::set_instance(argv[1])) return Fail("instance");
  if (plat::fs::mount("", "/romfs", "romfs") != 0 ||
      plat::fs::mount("onboard/0", "/yaffs", "yaffs") != 0) {
    return Fail("mount");
  }
  if (LoadParameterFile(kFactorySettingsPath, &ParameterTreeRoot, nullptr) != 0 ||
      BindParameterNodes() != 0) {
    return Fail("factory file");
  }
  g_padding = new CParameterNode("padding", String);
  if (MeasureParmsNode->AddChild(g_padding) != 0) return Fail("padding node");

  // The saves clear the peripherals first; once that is done the tree holds
  // what every later save writes.
  SetContent('a');
  if (NV3318SaveSettings(kLastPowerOffSettingsPath) != 0) return Fail("first save");
  plat::fs::mkdir("/yaffs/reference");
  for (const char which : {'a', 'b'}) {
    SetContent(which);
    const std::string suffix(1, which);
    if (SaveParameterFile("/yaffs/reference/whole_" + suffix, ParameterTreeRoot) != 0 ||
        SaveParameterFile("/yaffs/reference/group_" + suffix, MeasureParmsNode) != 0) {
      return Fail("reference files");
    }
  }
  SetContent('a');
  if (NV3318SaveSettings(kLastPowerOffSettingsPath) != 0 || SaveSettingsGroup(kGroupFile, 2) != 0) {
    return Fail("saves of content A");
  }
  static const char kReady[] = "ready\n";
  if (::write(3, kReady, sizeof kReady - 1) != static_cast<ssize_t>(sizeof kReady - 1)) {
    return Fail("ready pipe");
  }
  ::close(3);

  for (unsigned round = 1;; ++round) {
    SetContent(round % 2 == 1 ? 'b' : 'a');
    if (NV3318SaveSettings(kLastPowerOffSettingsPath) != 0) return Fail("save of the whole tree");
    if (SaveSettingsGroup(kGroupFile, 2) != 0) return Fail("save of the group");
  }
}
