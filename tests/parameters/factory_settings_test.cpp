// factory_settings_test.cpp - the authored factory settings file
// ("/romfs/factory.xml") against what the firmware relies on.
//
// The file is ours, not generated: these tests keep it loadable by the
// settings loader, complete for the binder (every handle with its type),
// in the writer's own canonical form, and within the limits that the
// conversions and memory sizes depend on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "nvtools/Instance.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/CParameterNode.h"
#include "parameters/SettingsXml.h"
#include "platform/files.h"

namespace {

std::string ReadHostFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> SplitChoices(const std::string& text) {
  std::vector<std::string> out;
  std::string item;
  for (char c : text) {
    if (c == '|' || c == ',') {
      out.push_back(item);
      item.clear();
    } else {
      item += c;
    }
  }
  out.push_back(item);
  return out;
}

class FactorySettings : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/nv-factory-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    m_dir = pattern;
    std::string error;
    ASSERT_TRUE(nvtools::MakeInstance(m_dir, NV_ROMFS_SOURCE_DIR, &error)) << error;
    ASSERT_TRUE(plat::fs::set_instance(m_dir));
    ASSERT_EQ(0, plat::fs::mount("", "/romfs", "romfs"));
    ASSERT_EQ(0, plat::fs::mount("onboard/0", "/yaffs", "yaffs"));
    ASSERT_EQ(0, LoadParameterFile("/romfs/factory.xml", &m_root, nullptr));
    ASSERT_NE(nullptr, m_root);
    ParameterTreeRoot = m_root;
  }

  void TearDown() override {
    ParameterTreeRoot = nullptr;
    for (const sBoundNode& row : BoundNodeTable) *row.handle = nullptr;
    delete m_root;
    plat::fs::umount("/yaffs");
    plat::fs::umount("/romfs");
    std::filesystem::remove_all(m_dir);
  }

  CParameterNode* Node(const std::string& path) {
    CParameterNode* node = nullptr;
    EXPECT_EQ(0, m_root->FindNode(path, &node)) << path;
    return node;
  }

  std::string m_dir;
  CParameterNode* m_root = nullptr;
};

TEST_F(FactorySettings, BindsEveryHandleWithItsType) {
  ASSERT_EQ(0, BindParameterNodes());
  for (const sBoundNode& row : BoundNodeTable) {
    ASSERT_NE(nullptr, *row.handle) << row.path;
    EXPECT_EQ(row.type, (*row.handle)->GetType()) << row.path;
  }
}

// The file is in the writer's canonical form: saving the loaded tree gives
// the same bytes, so a factory reset and a saved copy never differ in form.
TEST_F(FactorySettings, IsInTheWritersCanonicalForm) {
  ASSERT_EQ(0, SaveParameterFile("/yaffs/factory-copy.xml", m_root));
  EXPECT_EQ(ReadHostFile(std::filesystem::path(NV_ROMFS_SOURCE_DIR) / "factory.xml"),
            ReadHostFile(std::filesystem::path(m_dir) / "yaffs" / "factory-copy.xml"));
}

// The loader's file-size bound must stay far above what the whole tree saves
// to, so that a last-power-off file with long host-set texts still loads.
TEST_F(FactorySettings, SavesToASmallPartOfTheFileSizeBound) {
  ASSERT_EQ(0, SaveParameterFile("/yaffs/factory-copy.xml", m_root));
  const auto saved =
      std::filesystem::file_size(std::filesystem::path(m_dir) / "yaffs" / "factory-copy.xml");
  EXPECT_LE(saved * 16, kXmlMaxFileBytes) << saved << " bytes";
}

// Every number lies within its own limits and every keyword value is one of
// its choices, so a "DEFault" or a reset never produces an out-of-range
// setting.
TEST_F(FactorySettings, ValuesLieWithinTheirLimitsAndChoices) {
  std::vector<std::pair<CParameterNode*, std::string>> stack{{m_root, ""}};
  int checked = 0;
  while (!stack.empty()) {
    auto [node, path] = stack.back();
    stack.pop_back();
    for (CParameterNode* child = node->GetFirstChild(); child != nullptr;
         child = child->GetNextSibling()) {
      stack.emplace_back(child, path.empty() ? child->GetName() : path + "/" + child->GetName());
    }
    SCOPED_TRACE(path);
    if (node->GetType() == Int32) {
      int32_t v, lo, hi, def;
      ASSERT_EQ(0, node->GetAttribute(Value, v));
      ASSERT_EQ(0, node->GetAttribute(Minimum, lo));
      ASSERT_EQ(0, node->GetAttribute(Maximum, hi));
      ASSERT_EQ(0, node->GetAttribute(Default, def));
      EXPECT_LE(lo, hi);
      EXPECT_TRUE(lo <= v && v <= hi);
      EXPECT_TRUE(lo <= def && def <= hi);
      ++checked;
    } else if (node->GetType() == Float64) {
      const double v = node->GetFloat64Attribute(Value);
      const double lo = node->GetFloat64Attribute(Minimum);
      const double hi = node->GetFloat64Attribute(Maximum);
      const double def = node->GetFloat64Attribute(Default);
      EXPECT_LE(lo, hi);
      EXPECT_TRUE(lo <= v && v <= hi);
      EXPECT_TRUE(lo <= def && def <= hi);
      EXPECT_GE(node->GetFloat64Attribute(Digits), 0.0);
      ++checked;
    } else if (node->GetType() == String) {
      const std::string choices = node->GetStringAttribute(Choices);
      if (choices.empty()) continue;
      const std::vector<std::string> list = SplitChoices(choices);
      for (const std::string& word : list) EXPECT_FALSE(word.empty()) << choices;
      for (int attribute : {Value, Default}) {
        const std::string text = node->GetStringAttribute(attribute);
        EXPECT_NE(list.end(), std::find(list.begin(), list.end(), text))
            << "'" << text << "' not in " << choices;
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);  // the walk reached the leaves
}

// Constants the firmware divides by or sizes memory with.
TEST_F(FactorySettings, HoldsTheConstantsTheFirmwareDependsOn) {
  EXPECT_EQ("3.7", Node("system/versions/parm_file")->GetStringAttribute(Value));
  EXPECT_EQ(42.577478e6, Node("unit_conversion/nominal_p_gyro_ratio")->GetFloat64Attribute(Value));
  EXPECT_EQ("T,MT,UT,NT,GAUSs,KGAUss,MGAUss,UGAUss,PPM,HZP,KHZP,MAHZP,GHZP,HZ,KHZ,MAHZ,GHZ",
            Node("units_parms/selected")->GetStringAttribute(Choices));

  // The ppm reference field is a divisor: neither its value, its default nor
  // the smallest value a host can set may be 0.
  CParameterNode* ppmRef = Node("units_parms/ppm_ref");
  for (int attribute : {Value, Minimum, Default}) {
    EXPECT_GT(ppmRef->GetFloat64Attribute(attribute), 0.0) << attribute;
  }

  int32_t interval = 0;
  ASSERT_EQ(0, Node("system/temperature/update_interval")->GetAttribute(Minimum, interval));
  EXPECT_GE(interval, 1);

  // The shutdown limit must be a temperature the board sensor can report.
  CParameterNode* limit = Node("system/temperature/shutdown_limit");
  for (int attribute : {Value, Minimum, Maximum, Default}) {
    int32_t celsius = 0;
    ASSERT_EQ(0, limit->GetAttribute(attribute, celsius));
    EXPECT_TRUE(-55 <= celsius && celsius <= 125) << attribute;
  }

  // Result and intermediate-result sizes set buffer sizes: bounded, and each
  // length can never exceed its buffer.
  for (const char* array : {"nmr_signal", "fft_buffer", "peak_spectrum", "fit_coeffs"}) {
    const std::string base = std::string("intermediate_results/") + array;
    int32_t sizeMax = 0, lengthMax = 0;
    ASSERT_EQ(0, Node(base + "/size")->GetAttribute(Maximum, sizeMax));
    ASSERT_EQ(0, Node(base + "/length")->GetAttribute(Maximum, lengthMax));
    EXPECT_TRUE(0 < sizeMax && sizeMax <= 65536) << base;
    EXPECT_LE(lengthMax, sizeMax) << base;
  }
  int32_t resultsMax = 0;
  ASSERT_EQ(0, Node("results/size")->GetAttribute(Maximum, resultsMax));
  EXPECT_TRUE(0 < resultsMax && resultsMax <= 65535);
}

}  // namespace
