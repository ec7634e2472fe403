// fuzz_settings_xml.cpp - libFuzzer target for the settings file loader.
//
// Each input is written as a settings file into a temporary instance (made
// once per process) and loaded twice: merged into a small fixed tree "cfg"
// that holds bound nodes, and into no tree (a new Branch). Whatever loads
// must save, and what was saved must load again and save to the same bytes
// (parts of elements that the loader skips never reach the tree, so they
// cannot spoil the saved file). A load that succeeds must also pass the
// well-formedness check, a refused load must leave the handle alone, and the
// bound nodes must survive every load (ASan reports a use after free if
// not). An input near the file-size bound may save to more than the bound
// (the writer writes every attribute), so the round trip is checked only
// for inputs well below it.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "parameters/CParameterNode.h"
#include "parameters/SettingsXml.h"
#include "platform/files.h"

namespace {

const char kInput[] = "/yaffs/fuzz/input.xml";
const char kSaved[] = "/yaffs/fuzz/saved.xml";
const char kResaved[] = "/yaffs/fuzz/resaved.xml";

bool MakeInstance() {
  // Under TMPDIR when set: the test script removes that directory afterwards.
  const char* tmp = getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/nv_fuzz_settings_xml_XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return false;
  return plat::fs::set_instance(pattern) && plat::fs::mount("onboard/0", "/yaffs", "yaffs") == 0 &&
         plat::fs::mkdir("/yaffs/fuzz") == 0;
}

CParameterNode* Add(CParameterNode* parent, const char* name, eNodeType type) {
  auto* node = new CParameterNode(name, type);
  parent->AddChild(node);
  return node;
}

// cfg { count, level, mode, object, sub { on, bound_leaf (bound) }, spare (bound) }
std::unique_ptr<CParameterNode> BuildTarget(CParameterNode** boundLeaf, CParameterNode** spare) {
  auto cfg = std::make_unique<CParameterNode>("cfg", Branch);
  Add(cfg.get(), "count", Int32)->SetAttribute(Value, int32_t{5});
  Add(cfg.get(), "level", Float64)->SetAttribute(Value, 1.5);
  Add(cfg.get(), "mode", String)->SetAttribute(Value, std::string("AUTO"));
  Add(cfg.get(), "object", Pointer);
  CParameterNode* sub = Add(cfg.get(), "sub", Branch);
  Add(sub, "on", Boolean);
  *boundLeaf = Add(sub, "bound_leaf", Int32);
  (*boundLeaf)->SetBound(true);
  *spare = Add(cfg.get(), "spare", Boolean);
  (*spare)->SetBound(true);
  return cfg;
}

std::string ReadAll(const char* path) {
  std::string text;
  FILE* file = plat::fs::fopen(path, "r");
  if (file == nullptr) abort();
  char block[4096];
  size_t got;
  while ((got = std::fread(block, 1, sizeof block, file)) > 0) text.append(block, got);
  std::fclose(file);
  return text;
}

// Save a loaded Branch, load the file into no tree, save that again: both
// saves must succeed with the same bytes.
void CheckRoundTrip(CParameterNode* loaded) {
  if (SaveParameterFile(kSaved, loaded) != kXmlOk) abort();
  CParameterNode* again = nullptr;
  if (LoadParameterFile(kSaved, &again, nullptr) != kXmlOk || again == nullptr) abort();
  std::unique_ptr<CParameterNode> owner(again);
  if (SaveParameterFile(kResaved, again) != kXmlOk) abort();
  if (ReadAll(kSaved) != ReadAll(kResaved)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = MakeInstance();
  if (!ready) abort();

  FILE* file = plat::fs::fopen(kInput, "w");
  if (file == nullptr) abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) abort();
  if (std::fclose(file) != 0) abort();

  const int check = CheckSettingsFile(kInput);

  CParameterNode* boundLeaf = nullptr;
  CParameterNode* spare = nullptr;
  std::unique_ptr<CParameterNode> cfg = BuildTarget(&boundLeaf, &spare);
  CParameterNode* handle = nullptr;
  const int merged = LoadParameterFile(kInput, &handle, cfg.get());
  int32_t value = 0;
  bool flag = false;
  boundLeaf->GetAttribute(Value, value);  // still alive
  spare->GetAttribute(Value, flag);
  const bool roundTrip = size <= kXmlMaxFileBytes / 16;
  if (merged == kXmlOk || merged == kXmlKeptNodesLost) {
    if (handle != cfg.get() || check != kXmlOk) abort();
    if (roundTrip) CheckRoundTrip(cfg.get());
  } else if (handle != nullptr) {
    abort();  // a refused load leaves the handle alone
  }

  CParameterNode* fresh = nullptr;
  const int built = LoadParameterFile(kInput, &fresh, nullptr);
  std::unique_ptr<CParameterNode> owner(fresh);
  if (built == kXmlOk) {
    if (fresh == nullptr || check != kXmlOk) abort();
    if (roundTrip) CheckRoundTrip(fresh);
  } else if (fresh != nullptr) {
    abort();
  }
  return 0;
}
