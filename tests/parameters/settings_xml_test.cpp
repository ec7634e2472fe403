// settings_xml_test.cpp - tests of the settings file writer, loader and check.
//
// Each test runs in a fresh temporary instance directory with "/yaffs"
// mounted. The loader tests merge files into a small target tree whose every
// node has a recording subscriber, so that a refused file can be shown to
// change nothing at all: same nodes, same values, same keep flags, no
// subscriber called, the caller's handle untouched. Files with parts that
// this firmware does not understand (another version's attributes and
// elements, values that do not read) are shown to load with 0, the rest of
// the file applied.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ParamNames.h"
#include "parameters/CParameterNode.h"
#include "parameters/CRecursiveMutex.h"
#include "parameters/FileReplacement.h"
#include "parameters/SettingsXml.h"
#include "platform/files.h"

namespace {

const char kPath[] = "/yaffs/settings/test.xml";
int g_marker = 0;  // what the Pointer nodes point at

// ----------------------------------------------------------------- helpers --

CParameterNode* Add(CParameterNode* parent, const std::string& name, eNodeType type) {
  // The helper keeps no ownership: callers hold the root in a unique_ptr and count on the tree to
  // free what was attached. The returned pointer is valid for as long as the node stays in the
  // tree.
  auto* node = new CParameterNode(name, type);
  parent->AddChild(node);
  return node;
}

// Returns null when the path leads nowhere, because the result starts as null and FindNode's own
// status is ignored. The tests for absent nodes depend on this.
CParameterNode* Find(CParameterNode* from, const std::string& path) {
  CParameterNode* node = nullptr;
  from->FindNode(path, &node);
  return node;
}

// A tree with every node type, a nested and an empty Branch, texts that need
// escaping and '%' (tests/fixtures/parameters/golden_tree.xml is its file).
std::unique_ptr<CParameterNode> BuildGoldenTree() {
  // The order of the children and every value set here end up in the saved bytes, so a change in
  // this function also needs a new golden file.
  auto root = std::make_unique<CParameterNode>("golden", Branch);
  CParameterNode* flag = Add(root.get(), "flag", Boolean);
  flag->SetAttribute(Value, true);
  Add(root.get(), "object", Pointer)->SetAttribute(Value, static_cast<void*>(&g_marker));
  CParameterNode* text = Add(root.get(), "text", String);
  // Holds the characters that XML markup reserves, plus tab, newline and carriage return, which a
  // parser would turn into spaces in an attribute value if they were written raw.
  text->SetAttribute(Value, std::string("it's a&b<c>d\"e\tf\ng\rh"));
  text->SetAttribute(Default, std::string("100%"));
  text->SetAttribute(Choices, std::string("A|B|%d%s%n"));
  // The conversion characters stand in a name here and in a text above: if either reached a
  // printf-style function as its format, the output would be wrong or the call would crash.
  CParameterNode* count = Add(root.get(), "count%n%s", Int32);
  count->SetAttribute(Value, int32_t{-5});
  count->SetAttribute(Minimum, std::numeric_limits<int32_t>::min());
  count->SetAttribute(Maximum, std::numeric_limits<int32_t>::max());
  CParameterNode* tenth = Add(root.get(), "tenth", Float64);
  tenth->SetAttribute(Value, 0.1);
  tenth->SetAttribute(Minimum, 1e-10);
  // One third has no finite decimal form. It shows how many digits the file keeps: the round trip
  // test expects 0.333333333333333 back.
  tenth->SetAttribute(Maximum, 1.0 / 3.0);
  tenth->SetAttribute(Digits, 6.0);
  CParameterNode* limits = Add(root.get(), "limits", Float64);
  // NaN and both infinities need a spelling in the file that the loader can read again.
  limits->SetAttribute(Value, std::numeric_limits<double>::quiet_NaN());
  limits->SetAttribute(Minimum, -std::numeric_limits<double>::infinity());
  limits->SetAttribute(Maximum, std::numeric_limits<double>::infinity());
  limits->SetAttribute(Default, -1.5e300);
  limits->SetAttribute(Digits, 15.0);
  CParameterNode* nested = Add(root.get(), "nested", Branch);
  // Left at its new-node values, so the writer also meets an empty text inside a nested branch.
  Add(nested, "empty_text", String);
  Add(nested, "empty", Branch);
  return root;
}

// A text picture of a subtree, independent of the writer: structure, types,
// keep and bound flags and every present attribute (pointers by address).
void Dump(CParameterNode* node, int depth, std::ostringstream& out) {
  // The keep flag is cast to int so that a small integer type is printed as a number, not as a
  // character.
  out << std::string(depth * 2, ' ') << node->GetType() << ' ' << node->GetName()
      << " keep=" << int(node->GetKeepFlag()) << " bound=" << node->IsBound();
  for (int index = 0; index < kNodeAttributeCount; ++index) {
    // Skips the attributes that the node's type does not have, so the getters below are called
    // just for those that the table marks as present.
    if (AttributePresenceTable[node->GetType()][index] == 0) continue;
    out << " [" << index << "]=";
    switch (node->GetType()) {
      case Boolean: {
        bool v = false;
        node->GetAttribute(index, v);
        out << v;
        break;
      }
      case Pointer: {
        void* v = nullptr;
        node->GetAttribute(index, v);
        out << v;
        break;
      }
      case String: {
        std::string v;
        node->GetAttribute(index, v);
        out << '"' << v << '"';
        break;
      }
      case Int32: {
        int32_t v = 0;
        node->GetAttribute(index, v);
        out << v;
        break;
      }
      // Serves the Float64 nodes. The variable must have the type that matches the node, because
      // the overload of GetAttribute is chosen by it.
      default: {
        double v = 0;
        node->GetAttribute(index, v);
        out << v;
        break;
      }
    }
  }
  out << '\n';
  for (CParameterNode* c = node->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
    Dump(c, depth + 1, out);
  }
}

// Returns the whole picture as one string, so two states of a tree can be compared with a single
// equality check.
std::string Dump(CParameterNode* node) {
  std::ostringstream out;
  Dump(node, 0, out);
  return out.str();
}

// Lists the direct children in sibling order, so a comparison also proves where a node was
// attached.
std::vector<std::string> ChildNames(CParameterNode* branch) {
  std::vector<std::string> names;
  for (CParameterNode* c = branch->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
    names.push_back(c->GetName());
  }
  return names;
}

// Records every notification: node name, event, and whether the notifying
// thread held the tree lock at the time.
struct sEvent {
  std::string node;
  int32_t event;
  bool underLock;
  // The lock flag is left out of the equality, so expected lists can carry false throughout. A
  // test that cares about the lock checks the flag separately.
  bool operator==(const sEvent& o) const { return node == o.node && event == o.event; }
};

std::ostream& operator<<(std::ostream& os, const sEvent& e) {
  return os << '{' << e.node << ',' << e.event << '}';
}

class CEventLog {
 public:
  // Static so that it can be passed as a plain callback. The log object itself travels through the
  // context pointer.
  static void Record(CParameterNode* node, int32_t event, void* context) {
    static_cast<CEventLog*>(context)->events.push_back(
        {node->GetName(), event, ParameterTreeLock.IsHeldByCurrentThread()});
  }
  void SubscribeAll(CParameterNode* node) {
    // Subscribes just the nodes that exist at the time of the call. A node that a load creates
    // later has no subscriber, so its own attributes do not appear in the log, while its
    // attachment shows up at the parent.
    node->Subscribe(Record, this);
    for (CParameterNode* c = node->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
      SubscribeAll(c);
    }
  }
  std::vector<sEvent> events;
};

// Prints where two byte strings first differ.
void ExpectSameBytes(const std::string& expected, const std::string& actual) {
  // Walks to the first byte that differs. If one string is the start of the other, the offset is
  // the length of the shorter one.
  size_t i = 0;
  while (i < expected.size() && i < actual.size() && expected[i] == actual[i]) ++i;
  EXPECT_EQ(expected, actual) << "first difference at offset " << i;
}

// --------------------------------------------------------------- fixtures --

// A temporary instance with "/yaffs/settings", removed afterwards.
class SettingsXmlFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // cannot be a pointer to a literal.
    char pattern[] = "/tmp/nv_settings_xml_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    m_dir = pattern;
    // The instance directory is chosen before the mount, because the mounted partition is to
    // appear beneath it. A failed assertion in SetUp makes gtest skip the test body.
    ASSERT_TRUE(plat::fs::set_instance(m_dir));
    ASSERT_EQ(0, plat::fs::mount("onboard/0", "/yaffs", "yaffs"));
    ASSERT_EQ(0, plat::fs::mkdir("/yaffs/settings"));
  }

  void TearDown() override {
    // Faults are cleared first, so that a test which stopped halfway cannot disturb the unmount or
    // the tests that follow.
    plat::fs::clear_faults();
    plat::fs::umount("/yaffs");
    // The overload with an error code does not throw, so a cleanup that fails does not turn into a
    // test failure.
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
  }

  // Maps a path of the mounted file system to the host's: "/yaffs/settings/test.xml" lies under
  // the temporary directory with the same tail.
  std::string HostPath(const std::string& path) const { return m_dir + path; }

  // Writes through the host's file system and not through the code under test, so a test can place
  // any bytes at all. The assertion leaves just this helper: the calling test goes on after a
  // failure.
  void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(HostPath(path), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good());
  }

  // A file that is missing reads as an empty string, so tests that depend on its presence check
  // Exists or the save's status as well.
  std::string ReadFile(const std::string& path) const {
    std::ifstream in(HostPath(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  bool Exists(const std::string& path) const { return std::filesystem::exists(HostPath(path)); }

  std::string m_dir;
};

// The target of the loads: root { system { serial_no (bound) }, cfg { count,
// level, mode, object, sub { on, bound_leaf (bound) }, spare } }, every node
// subscribed to the event log.
class SettingsXmlLoad : public SettingsXmlFiles {
 protected:
  void SetUp() override {
    SettingsXmlFiles::SetUp();
    m_root = std::make_unique<CParameterNode>("root", Branch);
    CParameterNode* system = Add(m_root.get(), "system", Branch);
    CParameterNode* serial = Add(system, "serial_no", Int32);
    serial->SetAttribute(Value, int32_t{1234});
    // A bound node stands for one that the firmware holds by pointer. A load whose file leaves it
    // out has to be refused, and the node must keep its address in a load that succeeds.
    serial->SetBound(true);
    m_cfg = Add(m_root.get(), "cfg", Branch);
    CParameterNode* count = Add(m_cfg, "count", Int32);
    count->SetAttribute(Value, int32_t{5});
    // Minimum is not set and stays at its new-node value of 0. The notification cases rely on that
    // when a file says minimum="0" and no event may follow.
    count->SetAttribute(Maximum, int32_t{100});
    count->SetAttribute(Default, int32_t{5});
    Add(m_cfg, "level", Float64)->SetAttribute(Value, 1.5);
    CParameterNode* mode = Add(m_cfg, "mode", String);
    mode->SetAttribute(Value, std::string("AUTO"));
    mode->SetAttribute(Default, std::string("AUTO"));
    mode->SetAttribute(Choices, std::string("AUTO|MANual"));
    Add(m_cfg, "object", Pointer)->SetAttribute(Value, static_cast<void*>(&g_marker));
    CParameterNode* sub = Add(m_cfg, "sub", Branch);
    Add(sub, "on", Boolean);
    CParameterNode* bound = Add(sub, "bound_leaf", Int32);
    bound->SetAttribute(Value, int32_t{7});
    bound->SetBound(true);
    Add(m_cfg, "spare", Boolean)->SetAttribute(Value, true);
    // Subscribing comes last, so building the tree leaves nothing in the log and an empty log
    // means that the load wrote nothing.
    m_log.SubscribeAll(m_root.get());
  }

  // Stores the text as the test file and merges it into cfg. System lies outside the target and
  // must stay as it is whatever the file says.
  int Load(const std::string& text, CParameterNode** handle) {
    WriteFile(kPath, text);
    return LoadParameterFile(kPath, handle, m_cfg);
  }

  CEventLog m_log;  // declared first: outlives the tree, whose destruction notifies
  std::unique_ptr<CParameterNode> m_root;
  // Borrowed from the tree that m_root owns.
  CParameterNode* m_cfg = nullptr;
};

// A file for cfg that changes several values, creates "added", drops
// "spare" and keeps both bound nodes; `extra` goes before the closing line.
std::string CfgFile(const std::string& extra = "") {
  // Compared with the fixture's tree, count's value goes from 5 to 99 while its limits and default
  // are merely restated. Level, mode and on change as well, and bound_leaf is listed with its
  // present value because leaving it out would have the file refused.
  return "<Branch name=\"cfg\">\n"
         "<Int32 name=\"count\" value=\"99\" minimum=\"0\" maximum=\"100\" default=\"5\"/>\n"
         "<Float64 name=\"level\" value=\"2.5\"/>\n"
         "<String name=\"mode\" value=\"MANual\"/>\n"
         "<Pointer name=\"object\" value=\"00000000\"/>\n"
         "<Branch name=\"sub\">\n"
         "<Boolean name=\"on\" value=\"1\"/>\n"
         "<Int32 name=\"bound_leaf\" value=\"7\"/>\n"
         "</Branch>\n"
         "<Int32 name=\"added\" value=\"3\"/>\n" +
         extra + "</Branch>\n";
}

// A file for cfg that restates the tree as it is, with the element of node
// `name` ("count", "level", "mode", "object", "on", "bound_leaf", "spare";
// "sub" its opening line, "sub*" the whole branch) replaced by `line`, and
// `extra` before the closing line.
std::string RestatedCfg(const std::string& name = "", const std::string& line = "",
                        const std::string& extra = "") {
  // Attributes that the fixture set but that are not listed here, such as count's maximum of 100,
  // are left alone by a load, so the unmodified text changes nothing. The key "/sub" marks the
  // closing line of the branch.
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"count", "<Int32 name=\"count\" value=\"5\"/>"},
      {"level", "<Float64 name=\"level\" value=\"1.5\"/>"},
      {"mode", "<String name=\"mode\" value=\"AUTO\"/>"},
      {"object", "<Pointer name=\"object\" value=\"00000000\"/>"},
      {"sub", "<Branch name=\"sub\">"},
      {"on", "<Boolean name=\"on\" value=\"0\"/>"},
      {"bound_leaf", "<Int32 name=\"bound_leaf\" value=\"7\"/>"},
      {"/sub", "</Branch>"},
      {"spare", "<Boolean name=\"spare\" value=\"1\"/>"},
  };
  std::string text = "<Branch name=\"cfg\">\n";
  // For "sub*" the replacement stands for the whole branch. The lines of its two children and its
  // closing tag must then go, or the text would be left with a stray end tag.
  const bool wholeSub = name == "sub*";
  for (const auto& [key, restated] : lines) {
    if (wholeSub && (key == "on" || key == "bound_leaf" || key == "/sub")) continue;
    // An empty name matches no key, so the default arguments give the plain restated file.
    const bool replaced = key == name || (wholeSub && key == "sub");
    text += (replaced ? line : restated) + "\n";
  }
  return text + extra + "</Branch>\n";
}

// A file for cfg that restates the tree as it is, with count's attributes
// replaced by `countAttributes`.
std::string UnchangedCfgFile(const std::string& countAttributes) {
  return RestatedCfg("count", "<Int32 name=\"count\" " + countAttributes + "/>");
}

// A depth of 2 gives n1 with n2 inside it. Placed inside a cfg file, the same text is one level
// deeper, because cfg itself counts.
std::string NestedBranches(int depth) {
  std::string text;
  for (int i = 1; i <= depth; ++i) text += "<Branch name=\"n" + std::to_string(i) + "\">\n";
  for (int i = 1; i <= depth; ++i) text += "</Branch>\n";
  return text;
}

// The bytes of an ASCII text as UTF-16, with or without a byte-order mark.
std::string Utf16(const std::string& ascii, bool littleEndian, bool mark) {
  std::string out;
  // The mark is a byte pair whose order tells the reader the byte order: ff fe for little endian,
  // fe ff for big endian.
  if (mark) out += littleEndian ? "\xff\xfe" : "\xfe\xff";
  for (const char c : ascii) {
    // The braces build a string of exactly these two characters. With parentheses the first
    // argument would be taken as a count. The character '<' becomes 3c 00 in little endian order.
    out += littleEndian ? std::string{c, '\0'} : std::string{'\0', c};
  }
  return out;
}

// RestatedCfg(name, line) grown to exactly `size` bytes by a long String
// value.
std::string PaddedCfgFile(size_t size, const std::string& name = "", const std::string& line = "") {
  const std::string head = "<String name=\"pad\" value=\"";
  const std::string tail = "\"/>\n";
  // Measures the file with an empty pad value and fills up the difference. Each 'x' takes one byte
  // in the file, so the result has exactly the wanted size. The size must not be smaller than the
  // fixed part, or the unsigned subtraction would wrap around.
  const size_t fixed = RestatedCfg(name, line, head + tail).size();
  return RestatedCfg(name, line, head + std::string(size - fixed, 'x') + tail);
}

// ----------------------------------------------------------------- writer --

TEST_F(SettingsXmlFiles, SaveWritesTheGoldenBytes) {
  auto tree = BuildGoldenTree();
  ASSERT_EQ(kXmlOk, SaveParameterFile(kPath, tree.get()));
  // Read by its host path because the fixture directory lies outside the mounted instance.
  std::ifstream golden(std::string(NV_FIXTURES_DIR) + "/parameters/golden_tree.xml",
                       std::ios::binary);
  ASSERT_TRUE(golden.good());
  const std::string expected((std::istreambuf_iterator<char>(golden)),
                             std::istreambuf_iterator<char>());
  ExpectSameBytes(expected, ReadFile(kPath));
  // A finished save has renamed its temporary onto the target, so nothing may be left in the
  // staging directory.
  EXPECT_FALSE(Exists(FileReplacementTemporary(kPath)));
}

TEST_F(SettingsXmlFiles, SingleLineWritersEscapeAndRefuseWithoutWriting) {
  char* buffer = nullptr;
  size_t size = 0;
  // The stream writes into memory that it allocates itself. The buffer and size variables are
  // dependable only after a flush or a close, and the caller has to free the buffer.
  FILE* memory = open_memstream(&buffer, &size);
  ASSERT_NE(nullptr, memory);
  CParameterNode pointer("p", Pointer);
  pointer.SetAttribute(Value, static_cast<void*>(&g_marker));
  CParameterNode text("t", String);
  text.SetAttribute(Value, std::string("<\"&\">"));
  CParameterNode bad("b", String);
  // The bad byte sits in an attribute that follows the name and the value. A writer that escaped
  // while it was writing would already have put out half a line when it found it.
  bad.SetAttribute(Default, std::string("ok\x01"));
  EXPECT_EQ(kXmlOk, WritePointerNode(&pointer, memory));
  EXPECT_EQ(kXmlOk, WriteStringNode(&text, memory));
  EXPECT_EQ(kXmlWriteFailed, WriteStringNode(&bad, memory));
  std::fclose(memory);
  // The refused node leaves no trace between or after the two good lines. The pointer is written
  // as zeros, although the node holds a real address.
  EXPECT_EQ(std::string("<Pointer name=\"p\" value=\"00000000\"/>\n"
                        "<String name=\"t\" value=\"&lt;&quot;&amp;&quot;&gt;\" default=\"\" "
                        "choices=\"\"/>\n"),
            std::string(buffer, size));
  free(buffer);
}

TEST_F(SettingsXmlFiles, SaveRefusesWhatIsNotABranchOrWhereNoFileCanBeMade) {
  CParameterNode leaf("leaf", Int32);
  // A leaf and a null node get the same status, and both are refused before any file appears at
  // the target.
  EXPECT_EQ(kXmlNodeRefused, SaveParameterFile(kPath, &leaf));
  EXPECT_EQ(kXmlNodeRefused, SaveParameterFile(kPath, nullptr));
  EXPECT_FALSE(Exists(kPath));
  auto tree = BuildGoldenTree();
  EXPECT_EQ(kXmlCannotOpen, SaveParameterFile("/yaffs/no_such_dir/x.xml", tree.get()));
}

// A text that cannot be written must fail the save before it replaces the
// previous good file (and leave no temporary behind).
struct sSpoilCase {
  const char* label;
  // Damages an otherwise good tree after its first save. The rest of the tree stays writable, so
  // the failure comes from this one change.
  std::function<void(CParameterNode*)> spoil;
};

// A std::function has nothing readable to print, so the label alone identifies the case in gtest's
// messages.
std::ostream& operator<<(std::ostream& os, const sSpoilCase& c) { return os << c.label; }

class SettingsXmlWriterRefusal : public SettingsXmlFiles,
                                 public ::testing::WithParamInterface<sSpoilCase> {};

TEST_P(SettingsXmlWriterRefusal, KeepsThePreviousFile) {
  auto tree = BuildGoldenTree();
  ASSERT_EQ(kXmlOk, SaveParameterFile(kPath, tree.get()));
  const std::string good = ReadFile(kPath);
  // The good file is saved and read before the damage is done, so the comparison below has
  // something that a wrong replacement would destroy.
  GetParam().spoil(tree.get());
  EXPECT_EQ(kXmlWriteFailed, SaveParameterFile(kPath, tree.get()));
  ExpectSameBytes(good, ReadFile(kPath));
  EXPECT_FALSE(Exists(FileReplacementTemporary(kPath)));
}

void SetText(CParameterNode* root, int index, const std::string& value) {
  Find(root, "text")->SetAttribute(index, value);
}

// The texts cover control bytes, a lone Latin-1 byte, and byte sequences that have the shape of
// UTF-8 but are forbidden in it: an encoded surrogate and an overlong form. The value in
// BeyondTheFileBound is as long as the limit by itself, so with any markup around it the file is
// too large. Names are held to stricter rules than values: a tab is refused in a name but is
// escaped in a value.
INSTANTIATE_TEST_SUITE_P(
    Texts, SettingsXmlWriterRefusal,
    ::testing::Values(
        sSpoilCase{"ControlByteInValue", [](CParameterNode* r) { SetText(r, Value, "a\x01z"); }},
        sSpoilCase{"EscapeInDefault", [](CParameterNode* r) { SetText(r, Default, "\x1b[2J"); }},
        sSpoilCase{"DelInChoices", [](CParameterNode* r) { SetText(r, Choices, "A|\x7f"); }},
        sSpoilCase{"NotUtf8", [](CParameterNode* r) { SetText(r, Value, "caf\xe9"); }},
        sSpoilCase{"Utf8Surrogate", [](CParameterNode* r) { SetText(r, Value, "\xed\xa0\x80"); }},
        sSpoilCase{"Utf8Overlong", [](CParameterNode* r) { SetText(r, Value, "\xc0\xaf"); }},
        // The loader would refuse the file: it must not replace a good one.
        sSpoilCase{
            "BeyondTheFileBound",
            [](CParameterNode* r) { SetText(r, Value, std::string(kXmlMaxFileBytes, 'x')); }},
        sSpoilCase{"ControlByteInName", [](CParameterNode* r) { Add(r, "bad\x02", Int32); }},
        sSpoilCase{"TabInName", [](CParameterNode* r) { Add(r, "a\tb", Int32); }},
        sSpoilCase{"SlashInName",
                   [](CParameterNode* r) { Add(Find(r, "nested"), "a/b", Boolean); }},
        sSpoilCase{"DotDotName", [](CParameterNode* r) { Add(r, "..", Branch); }},
        sSpoilCase{"EmptyName", [](CParameterNode* r) { Add(r, "", String); }},
        sSpoilCase{"DeeperThanTheLoaderAccepts",
                   [](CParameterNode* r) {
                     CParameterNode* b = r;  // r is level 1
                     // The last branch added has level kXmlMaxDepth + 1, exactly one deeper than
                     // the bound, so an off-by-one in the writer's depth check would show.
                     for (int level = 2; level <= kXmlMaxDepth + 1; ++level) {
                       std::string name = std::to_string(level);
                       name.insert(name.begin(), 'd');
                       b = Add(b, name, Branch);
                     }
                   }}),
    [](const auto& info) { return std::string(info.param.label); });

// Whether a value could still be saved is answered before the value is set,
// and the answer is the writer's: the check with a value and a save with
// that value set agree, at the size limit too (counted after escaping).
struct sSavableCase {
  const char* label;
  // The value, given the size of the saved file with an empty value.
  std::function<std::string(size_t emptyFileBytes)> value;
  bool savable;
};

std::ostream& operator<<(std::ostream& os, const sSavableCase& c) { return os << c.label; }

class SettingsXmlSavableValue : public SettingsXmlFiles,
                                public ::testing::WithParamInterface<sSavableCase> {};

TEST_P(SettingsXmlSavableValue, IsJudgedAsTheWriterWouldJudgeIt) {
  auto tree = BuildGoldenTree();
  CParameterNode* text = Find(tree.get(), "text");
  // With an empty value the saved size is the cost of everything else in the file, and what
  // remains up to the limit is room for the value.
  text->SetAttribute(Value, std::string());
  ASSERT_EQ(kXmlOk, SaveParameterFile(kPath, tree.get()));
  const size_t emptyFileBytes = ReadFile(kPath).size();
  // A value other than the empty one shows two things: the check must count the proposed text in
  // place of the present one, and it must leave the present one standing.
  text->SetAttribute(Value, std::string("before"));

  const std::string value = GetParam().value(emptyFileBytes);
  const int judged = CheckStringValueSavable(tree.get(), text, value);
  EXPECT_EQ(GetParam().savable ? kXmlOk : kXmlWriteFailed, judged);
  EXPECT_EQ("before", text->GetStringAttribute(Value)) << "the check changed the node";
  text->SetAttribute(Value, value);
  // The real save has to return the status that the check predicted, so the two cannot drift apart
  // unnoticed.
  EXPECT_EQ(judged, SaveParameterFile(kPath, tree.get())) << "the writer judges otherwise";
}

// FillsTheFileExactly and OneByteBeyond sit on either side of the limit. For
// BeyondOnlyOnceEscaped, suppose 12 bytes are free: 12 / 5 + 1 gives 3 ampersands, which would fit
// as 3 raw bytes but need 15 once escaped.
INSTANTIATE_TEST_SUITE_P(
    Values, SettingsXmlSavableValue,
    ::testing::Values(
        sSavableCase{"Plain", [](size_t) { return std::string("Labor"); }, true},
        sSavableCase{"Utf8",
                     [](size_t) {
                       // The literal is split because a hex escape takes in all hex digits that
                       // follow it, and the letter d is one of them.
                       return std::string(
                           "Labor S\xc3\xbc"
                           "d");
                     },
                     true},
        sSavableCase{"WhiteControls", [](size_t) { return std::string("a\tb\nc\r"); }, true},
        sSavableCase{"Latin1Byte",
                     [](size_t) {
                       // Split for the same reason: joined, the d would become part of the escape.
                       return std::string(
                           "Labor S\xfc"
                           "d");
                     },
                     false},
        sSavableCase{"Del", [](size_t) { return std::string("lab\x7f"); }, false},
        sSavableCase{"ControlByte", [](size_t) { return std::string("a\x01"); }, false},
        sSavableCase{"FillsTheFileExactly",
                     [](size_t empty) { return std::string(kXmlMaxFileBytes - empty, 'x'); }, true},
        sSavableCase{"OneByteBeyond",
                     [](size_t empty) { return std::string(kXmlMaxFileBytes - empty + 1, 'x'); },
                     false},
        // Each '&' takes five bytes in the file.
        sSavableCase{
            "BeyondOnlyOnceEscaped",
            [](size_t empty) { return std::string((kXmlMaxFileBytes - empty) / 5 + 1, '&'); },
            false}),
    [](const auto& info) { return std::string(info.param.label); });

class SettingsXmlWriteFault : public SettingsXmlFiles,
                              public ::testing::WithParamInterface<plat::fs::Fault> {};

TEST_P(SettingsXmlWriteFault, ReturnsWriteFailedAndKeepsThePreviousFile) {
  auto tree = BuildGoldenTree();
  ASSERT_EQ(kXmlOk, SaveParameterFile(kPath, tree.get()));
  const std::string good = ReadFile(kPath);
  // Makes the new text differ from the old one. Without this change a file that was wrongly
  // replaced would look the same as one that was kept.
  Find(tree.get(), "flag")->SetAttribute(Value, false);
  plat::fs::inject_fault(GetParam());
  EXPECT_EQ(kXmlWriteFailed, SaveParameterFile(kPath, tree.get()));
  // The fault is taken away before the files are examined, so the checks that follow are not
  // affected by it.
  plat::fs::clear_faults();
  ExpectSameBytes(good, ReadFile(kPath));
  EXPECT_FALSE(Exists(FileReplacementTemporary(kPath)));
}

// Test names may hold just letters, digits and underscores, so the enum values are spelled out
// here.
INSTANTIATE_TEST_SUITE_P(Faults, SettingsXmlWriteFault,
                         ::testing::Values(plat::fs::Fault::kWriteError,
                                           plat::fs::Fault::kPartitionFull),
                         [](const auto& info) {
                           return std::string(info.param == plat::fs::Fault::kWriteError
                                                  ? "WriteError"
                                                  : "PartitionFull");
                         });

// The temporary lives in the staging directory: a file that a host stored
// under the name "<file>.tmp" beside the target is not a temporary.
TEST_F(SettingsXmlFiles, SaveLeavesAFileNamedLikeATemporaryAlone) {
  // A save that built its temporary by adding ".tmp" to the target's name would overwrite this
  // file and then rename it away.
  const std::string neighbour = std::string(kPath) + ".tmp";
  WriteFile(neighbour, "a host's own file");
  auto tree = BuildGoldenTree();
  ASSERT_EQ(kXmlOk, SaveParameterFile(kPath, tree.get()));
  EXPECT_EQ("a host's own file", ReadFile(neighbour));
}

// The check runs on the staged file, before the rename: a staged text that
// does not parse back is dropped and the previous file stays.
TEST_F(SettingsXmlFiles, CommitChecksTheStagedFileBeforeItReplacesTheOld) {
  auto tree = BuildGoldenTree();
  ASSERT_EQ(kXmlOk, SaveParameterFile(kPath, tree.get()));
  const std::string good = ReadFile(kPath);
  Find(tree.get(), "flag")->SetAttribute(Value, false);
  std::string staged;
  // Staging and committing are called separately here, which gives the test a chance to damage the
  // staged file between the two steps.
  ASSERT_EQ(kXmlOk, StageParameterFile(kPath, tree.get(), &staged));
  EXPECT_EQ(FileReplacementTemporary(kPath), staged);
  ExpectSameBytes(good, ReadFile(kPath));                       // staging leaves the target alone
  WriteFile(staged, "<Branch name=\"root\">\n<Boolean name=");  // cut short
  // The commit has to read the file back from storage to notice the damage, since the tree in
  // memory is still good.
  EXPECT_EQ(kXmlWriteFailed, CommitParameterFile(staged, kPath));
  ExpectSameBytes(good, ReadFile(kPath));
  EXPECT_FALSE(Exists(staged));
}

// A power loss leaves a partial temporary; the next save of the same file
// writes over it.
TEST_F(SettingsXmlFiles, ASaveReplacesAStaleTemporary) {
  // No save has run in this instance yet, so the test creates the staging directory itself. The
  // save must accept one that already exists.
  ASSERT_EQ(0, plat::fs::mkdir("/yaffs/.staging"));
  // Much longer than the new text. If the save opened the file without cutting it to zero length,
  // the old tail would follow the new content and the check below would fail.
  WriteFile(FileReplacementTemporary(kPath), std::string(100000, 'x'));
  auto tree = BuildGoldenTree();
  ASSERT_EQ(kXmlOk, SaveParameterFile(kPath, tree.get()));
  EXPECT_EQ(0, CheckSettingsFile(kPath));
  EXPECT_FALSE(Exists(FileReplacementTemporary(kPath)));
}

// An empty temporary means that the path is refused: no staging name can be formed for it.
struct sTemporaryCase {
  const char* path;
  const char* temporary;
};

// gtest finds this function by argument lookup and uses it to print a case, so a path shows up
// readably with its expected outcome.
void PrintTo(const sTemporaryCase& c, std::ostream* os) {
  *os << c.path << (*c.temporary ? " staged" : " refused");
}

class FileReplacementNames : public ::testing::TestWithParam<sTemporaryCase> {};

TEST_P(FileReplacementNames, TemporaryIsInTheStagingDirectoryOfTheSameFileSystem) {
  EXPECT_EQ(GetParam().temporary, FileReplacementTemporary(GetParam().path));
}

// The first path component is taken as the file system, and the staging directory lies directly
// under it, which keeps the later rename within one file system. Slashes in the rest become '%',
// so settings/comm_parms/x turns into settings%comm_parms%x and the directory is still part of the
// name. A mount point without a file, or a relative path, gives the empty string.
INSTANTIATE_TEST_SUITE_P(
    Paths, FileReplacementNames,
    ::testing::Values(sTemporaryCase{"/yaffs/settings/LastPowerOff.xml",
                                     "/yaffs/.staging/settings%LastPowerOff.xml"},
                      sTemporaryCase{"/yaffs/settings/comm_parms/x",
                                     "/yaffs/.staging/settings%comm_parms%x"},
                      sTemporaryCase{"/yaffs/x", "/yaffs/.staging/x"}, sTemporaryCase{"/yaffs", ""},
                      sTemporaryCase{"yaffs/x", ""}),
    nvtest::ByPrintout{});

// ------------------------------------------------------------- round trip --

TEST_F(SettingsXmlFiles, RoundTripKeepsBytesAndValues) {
  auto tree = BuildGoldenTree();
  // The text has characters of two, three and four bytes in UTF-8, next to plain ASCII.
  Add(tree.get(), "unicode", String)
      ->SetAttribute(Value, std::string("\xc2\xb5T \xe2\x82\xac \xf0\x9f\x98\x80"));
  ASSERT_EQ(kXmlOk, SaveParameterFile(kPath, tree.get()));

  CParameterNode* loaded = nullptr;
  // With a null target there is nothing to merge into: the loader builds a new tree and hands it
  // over through the handle.
  ASSERT_EQ(kXmlOk, LoadParameterFile(kPath, &loaded, nullptr));
  ASSERT_NE(nullptr, loaded);
  // The caller owns a tree that was loaded this way, and the unique_ptr frees it even if a later
  // assertion ends the test.
  std::unique_ptr<CParameterNode> owner(loaded);
  EXPECT_EQ(nullptr, loaded->GetParent());
  EXPECT_EQ("golden", loaded->GetName());
  ASSERT_EQ(kXmlOk, SaveParameterFile("/yaffs/settings/again.xml", loaded));
  // The second file equals the first although one third lost digits on the way: a number already
  // cut to 15 digits is written with the same digits again.
  ExpectSameBytes(ReadFile(kPath), ReadFile("/yaffs/settings/again.xml"));

  EXPECT_EQ(ChildNames(tree.get()), ChildNames(loaded));
  EXPECT_EQ(std::string("it's a&b<c>d\"e\tf\ng\rh"),
            Find(loaded, "text")->GetStringAttribute(Value));
  EXPECT_EQ(std::string("A|B|%d%s%n"), Find(loaded, "text")->GetStringAttribute(Choices));
  EXPECT_EQ(std::string("\xc2\xb5T \xe2\x82\xac \xf0\x9f\x98\x80"),
            Find(loaded, "unicode")->GetStringAttribute(Value));
  bool flag = false;
  EXPECT_EQ(0, Find(loaded, "flag")->GetAttribute(Value, flag));
  EXPECT_TRUE(flag);
  // Starts as non-null, so the null found afterwards must have come from the node. The address
  // itself is not carried through a file.
  void* object = &g_marker;
  EXPECT_EQ(0, Find(loaded, "object")->GetAttribute(Value, object));
  EXPECT_EQ(nullptr, object);
  int32_t minimum = 0;
  EXPECT_EQ(0, Find(loaded, "count%n%s")->GetAttribute(Minimum, minimum));
  EXPECT_EQ(std::numeric_limits<int32_t>::min(), minimum);
  CParameterNode* tenth = Find(loaded, "tenth");
  EXPECT_EQ(0.1, tenth->GetFloat64Attribute(Value));
  EXPECT_EQ(1e-10, tenth->GetFloat64Attribute(Minimum));
  EXPECT_EQ(0.333333333333333, tenth->GetFloat64Attribute(Maximum));  // 15 digits kept
  CParameterNode* limits = Find(loaded, "limits");
  EXPECT_TRUE(std::isnan(limits->GetFloat64Attribute(Value)));
  EXPECT_EQ(-std::numeric_limits<double>::infinity(), limits->GetFloat64Attribute(Minimum));
  CParameterNode* empty = Find(loaded, "nested/empty");
  ASSERT_NE(nullptr, empty);
  EXPECT_EQ(Branch, empty->GetType());
  EXPECT_EQ(nullptr, empty->GetFirstChild());
}

// ------------------------------------------------------------ load merges --

TEST_F(SettingsXmlLoad, MergesSetsCreatesAndSweepsInOrder) {
  CParameterNode* handle = nullptr;
  // The address is taken before the load. The same node object has to be there afterwards, because
  // a bound node replaced by an equal copy would leave the firmware's handle dangling.
  CParameterNode* bound = Find(m_cfg, "sub/bound_leaf");
  ASSERT_EQ(kXmlOk, Load(CfgFile(), &handle));
  EXPECT_EQ(m_cfg, handle);
  EXPECT_EQ(bound, Find(m_cfg, "sub/bound_leaf"));
  // "added" comes last because new nodes are appended, and "spare" is gone because the file did
  // not list it.
  EXPECT_EQ((std::vector<std::string>{"count", "level", "mode", "object", "sub", "added"}),
            ChildNames(m_cfg));
  int32_t count = 0;
  Find(m_cfg, "count")->GetAttribute(Value, count);
  EXPECT_EQ(99, count);
  EXPECT_EQ(2.5, Find(m_cfg, "level")->GetFloat64Attribute(Value));
  EXPECT_EQ("MANual", Find(m_cfg, "mode")->GetStringAttribute(Value));
  // Attributes in file order, the new node attached whole (cfg, 6), then the
  // sweep: spare's own subscribers (7) and its parent's (spare, 6).
  const std::vector<sEvent> expected = {
      {"count", 0, false}, {"level", 0, false}, {"mode", 0, false}, {"on", 0, false},
      {"cfg", 6, false},   {"spare", 7, false}, {"spare", 6, false}};
  // The restated limits of count, the Pointer element and bound_leaf cause no event, and "added"
  // has no subscriber of its own.
  EXPECT_EQ(expected, m_log.events);
  for (const sEvent& e : m_log.events) {
    // Event numbers below kNodeEventChildren are attribute writes. These must be notified without
    // the tree lock, and as the equality of sEvent ignores the flag, it is tested here.
    if (e.event < kNodeEventChildren) {
      EXPECT_FALSE(e.underLock) << e;
    }
  }
  // Every surviving node is marked kept again.
  EXPECT_EQ(1, Find(m_cfg, "sub/on")->GetKeepFlag());
  // A flag left cleared on a surviving node could make a later load treat it as dropped, so the
  // new node is checked as well as an old one.
  EXPECT_EQ(1, Find(m_cfg, "added")->GetKeepFlag());
}

TEST_F(SettingsXmlLoad, PointerElementCreatesNullNodeAndLeavesExistingValue) {
  CParameterNode* handle = nullptr;
  // The file gives zeros for the existing object and a number for the new node. Neither may be
  // stored, since an address read from a file means nothing in the running process.
  ASSERT_EQ(kXmlOk, Load(CfgFile("<Pointer name=\"fresh\" value=\"12345678\"/>\n"), &handle));
  void* value = nullptr;
  EXPECT_EQ(0, Find(m_cfg, "object")->GetAttribute(Value, value));
  EXPECT_EQ(&g_marker, value);
  CParameterNode* fresh = Find(m_cfg, "fresh");
  ASSERT_NE(nullptr, fresh);
  EXPECT_EQ(Pointer, fresh->GetType());
  // Set to a real address first, so that the null must come from the node and not from the
  // previous read.
  value = &g_marker;
  EXPECT_EQ(0, fresh->GetAttribute(Value, value));
  EXPECT_EQ(nullptr, value);
}

TEST_F(SettingsXmlLoad, RepeatedElementMergesIntoTheFirstNode) {
  CParameterNode* handle = nullptr;
  // CfgFile already contains "added" with the value 3 and a "sub" branch, so both elements here
  // are second occurrences. The later value 4 wins, no second node appears, and "late" joins the
  // children that "sub" already had.
  ASSERT_EQ(kXmlOk, Load(CfgFile("<Int32 name=\"added\" value=\"4\"/>\n"
                                 "<Branch name=\"sub\">\n<Boolean name=\"late\" value=\"1\"/>\n"
                                 "</Branch>\n"),
                         &handle));
  EXPECT_EQ((std::vector<std::string>{"count", "level", "mode", "object", "sub", "added"}),
            ChildNames(m_cfg));
  int32_t added = 0;
  Find(m_cfg, "added")->GetAttribute(Value, added);
  EXPECT_EQ(4, added);
  EXPECT_EQ((std::vector<std::string>{"on", "bound_leaf", "late"}), ChildNames(Find(m_cfg, "sub")));
}

// Only a value that differs is stored and notified, attribute by attribute
// in document order.
struct sNotifyCase {
  const char* label;
  const char* countAttributes;
  // The attribute indexes expected at count, in order. The test turns them into events on that
  // node, so an event from any other node fails the comparison.
  std::vector<int32_t> events;
};

class SettingsXmlNotify : public SettingsXmlLoad,
                          public ::testing::WithParamInterface<sNotifyCase> {};

TEST_P(SettingsXmlNotify, NotifiesOnlyChanges) {
  CParameterNode* handle = nullptr;
  ASSERT_EQ(kXmlOk, Load(UnchangedCfgFile(GetParam().countAttributes), &handle));
  std::vector<sEvent> expected;
  for (int32_t e : GetParam().events) expected.push_back({"count", e, false});
  EXPECT_EQ(expected, m_log.events);
}

// In MinimumThenValue the file lists minimum first, so event 1 comes before event 0: the document
// decides the order, not the index. In DefaultSameMaximumChanged the default equals the stored 5,
// which leaves event 2 for the maximum that goes from 100 to 50.
INSTANTIATE_TEST_SUITE_P(
    Int32Values, SettingsXmlNotify,
    ::testing::Values(
        sNotifyCase{"SameValue", "value=\"5\"", {}},
        sNotifyCase{"SameValueWithSpaces", "value=\" 5 \"", {}},
        sNotifyCase{
            "SameEverything", "value=\"5\" minimum=\"0\" maximum=\"100\" default=\"5\"", {}},
        sNotifyCase{"OtherValue", "value=\"6\"", {0}},
        sNotifyCase{"MinimumThenValue", "minimum=\"1\" value=\"6\"", {1, 0}},
        sNotifyCase{"DefaultSameMaximumChanged", "default=\"5\" maximum=\"50\"", {2}}),
    [](const auto& info) { return std::string(info.param.label); });

// Blocks of 1024 bytes: a file whose size is a multiple of the block ends
// with an empty final block.
class SettingsXmlFileSize : public SettingsXmlFiles,
                            public ::testing::WithParamInterface<size_t> {};

TEST_P(SettingsXmlFileSize, LoadsAcrossBlockBoundaries) {
  const std::string head = "<Branch name=\"blk\">\n<String name=\"pad\" value=\"";
  const std::string tail = "\"/>\n</Branch>\n";
  // What is left of the wanted size after the fixed text. The sizes used are all far larger than
  // head and tail together, so the unsigned subtraction does not wrap.
  const size_t pad = GetParam() - head.size() - tail.size();
  const std::string text = head + std::string(pad, 'x') + tail;
  ASSERT_EQ(GetParam(), text.size());
  WriteFile(kPath, text);
  EXPECT_EQ(kXmlOk, CheckSettingsFile(kPath));
  CParameterNode* loaded = nullptr;
  ASSERT_EQ(kXmlOk, LoadParameterFile(kPath, &loaded, nullptr));
  std::unique_ptr<CParameterNode> owner(loaded);
  // The length of the value shows that no byte was lost or doubled where one block ends and the
  // next begins.
  EXPECT_EQ(pad, Find(loaded, "pad")->GetStringAttribute(Value).size());
}

INSTANTIATE_TEST_SUITE_P(Sizes, SettingsXmlFileSize,
                         ::testing::Values(size_t{1023}, size_t{1024}, size_t{1025}, size_t{2048},
                                           size_t{3073}),
                         nvtest::ByPrintout{});

TEST_F(SettingsXmlFiles, NestingBoundIsExact) {
  WriteFile(kPath, NestedBranches(kXmlMaxDepth));
  CParameterNode* loaded = nullptr;
  ASSERT_EQ(kXmlOk, LoadParameterFile(kPath, &loaded, nullptr));
  std::unique_ptr<CParameterNode> owner(loaded);
  // The writer has to accept the same depth as the loader, or a tree that had been loaded could
  // not be saved again.
  EXPECT_EQ(kXmlOk, SaveParameterFile("/yaffs/settings/deep.xml", loaded));

  // One level more is refused, and the handle must still be null because a failed load leaves it
  // untouched.
  WriteFile(kPath, NestedBranches(kXmlMaxDepth + 1));
  CParameterNode* handle = nullptr;
  EXPECT_EQ(kXmlBadFile, LoadParameterFile(kPath, &handle, nullptr));
  EXPECT_EQ(nullptr, handle);
}

// --------------------------------------------------------------- leniency --

// A file from another firmware version loads: what this firmware does not
// understand in an element ends that element's attributes (or, for an
// unknown element, skips it), and the load goes on with 0. A number that
// does not read whole and in range is never applied, not even in part.
struct sExpectedAttribute {
  // Relative to cfg, so "sub/on" is the Boolean inside the nested branch.
  const char* path;
  int index;
  const char* text;  // as AttributeText prints it
};

struct sLenientCase {
  std::string label;
  std::string text;
  std::vector<sExpectedAttribute> expected;
  std::vector<std::string> absent;  // paths that must not exist
};

std::ostream& operator<<(std::ostream& os, const sLenientCase& c) { return os << c.label; }

// Turns an attribute of any value type into text, so one table can hold expectations for all of
// them. A Boolean gives 0 or 1, and numbers use the stream's default format, as in "2.5".
std::string AttributeText(CParameterNode* node, int index) {
  std::ostringstream out;
  switch (node->GetType()) {
    case Boolean: {
      bool v = false;
      node->GetAttribute(index, v);
      out << (v ? 1 : 0);
      break;
    }
    case Int32: {
      int32_t v = 0;
      node->GetAttribute(index, v);
      out << v;
      break;
    }
    case Float64:
      out << node->GetFloat64Attribute(index);
      break;
    case String:
      out << node->GetStringAttribute(index);
      break;
    default:
      out << "?";
      break;
  }
  return out.str();
}

// Where a value is refused, the expectation is what the fixture had set. In
// ExtraAttributeOfALaterFirmware, value="9" is applied, the unknown unit ends the list, and
// maximum="50" after it is not read, so the maximum stays 100. The integer overflow cases lie one
// beyond either end of the 32-bit range, and NewNodeKeepsItsNewNodeValues shows that a bad value
// leaves a node that exists but holds zeros.
std::vector<sLenientCase> LenientCases() {
  const std::string padded = PaddedCfgFile(kXmlMaxFileBytes);
  return {
      // Attributes: the first that does not apply ends the element's list.
      {"ExtraAttributeOfALaterFirmware",
       RestatedCfg("count", "<Int32 name=\"count\" value=\"9\" unit=\"Hz\" maximum=\"50\"/>"),
       {{"count", Value, "9"}, {"count", Maximum, "100"}},
       {}},
      {"AttributesBeforeTheUnknownOneStay",
       RestatedCfg("count", "<Int32 name=\"count\" minimum=\"1\" colour=\"red\" value=\"9\"/>"),
       {{"count", Minimum, "1"}, {"count", Value, "5"}},
       {}},
      {"AttributeTheStringTypeLacks",
       RestatedCfg("mode", "<String name=\"mode\" value=\"MANual\" minimum=\"1\" default=\"X\"/>"),
       {{"mode", Value, "MANual"}, {"mode", Default, "AUTO"}},
       {}},
      {"AttributeTheBooleanTypeLacks",
       RestatedCfg("on", "<Boolean name=\"on\" maximum=\"1\" value=\"1\"/>"),
       {{"sub/on", Value, "0"}},
       {}},
      {"AttributesOnABranchAreIgnored",
       RestatedCfg("sub", "<Branch name=\"sub\" value=\"1\" colour=\"red\">"),
       {{"sub/on", Value, "0"}, {"sub/bound_leaf", Value, "7"}},
       {}},
      // Values.
      {"BooleanWord",
       RestatedCfg("on", "<Boolean name=\"on\" value=\"yes\" default=\"1\"/>"),
       {{"sub/on", Value, "0"}, {"sub/on", Default, "0"}},
       {}},
      {"BooleanSevenIsTrue",
       RestatedCfg("on", "<Boolean name=\"on\" value=\"7\"/>"),
       {{"sub/on", Value, "1"}},
       {}},
      {"TrailingText",
       RestatedCfg("count", "<Int32 name=\"count\" value=\"12abc\" maximum=\"50\"/>"),
       {{"count", Value, "5"}, {"count", Maximum, "100"}},
       {}},
      {"TrailingTextDouble",
       RestatedCfg("level",
                   "<Float64 name=\"level\" value=\"2.5\" digits=\"1.5x\" minimum=\"-1\"/>"),
       {{"level", Value, "2.5"}, {"level", Digits, "0"}, {"level", Minimum, "0"}},
       {}},
      {"Int32Overflow",
       RestatedCfg("count", "<Int32 name=\"count\" value=\"2147483648\"/>"),
       {{"count", Value, "5"}},
       {}},
      {"Int32Underflow",
       RestatedCfg("count", "<Int32 name=\"count\" value=\"-2147483649\"/>"),
       {{"count", Value, "5"}},
       {}},
      {"HugeInteger",
       RestatedCfg("count", "<Int32 name=\"count\" value=\"99999999999999999999999\"/>"),
       {{"count", Value, "5"}},
       {}},
      {"HexInteger",
       RestatedCfg("count", "<Int32 name=\"count\" value=\"0x10\"/>"),
       {{"count", Value, "5"}},
       {}},
      {"EmptyNumber",
       RestatedCfg("count", "<Int32 name=\"count\" value=\"\" maximum=\"50\"/>"),
       {{"count", Value, "5"}, {"count", Maximum, "100"}},
       {}},
      {"DoubleOverflow",
       RestatedCfg("level", "<Float64 name=\"level\" value=\"1e999\"/>"),
       {{"level", Value, "1.5"}},
       {}},
      {"NegativeDoubleOverflow",
       RestatedCfg("level", "<Float64 name=\"level\" maximum=\"-1e999\" value=\"3\"/>"),
       {{"level", Maximum, "0"}, {"level", Value, "1.5"}},
       {}},
      {"DelInString",
       RestatedCfg("mode", "<String name=\"mode\" value=\"a\x7f\" default=\"B\"/>"),
       {{"mode", Value, "AUTO"}, {"mode", Default, "AUTO"}},
       {}},
      {"NewNodeKeepsItsNewNodeValues",
       RestatedCfg("", "", "<Int32 name=\"added\" value=\"3x\" maximum=\"9\"/>\n"),
       {{"added", Value, "0"}, {"added", Maximum, "0"}},
       {}},
      {"RepeatedElementsEachApplyOnTheirOwn",
       RestatedCfg("", "",
                   "<Int32 name=\"added\" bogus=\"1\" value=\"4\"/>\n"
                   "<Int32 name=\"added\" maximum=\"9\"/>\n"),
       {{"added", Value, "0"}, {"added", Maximum, "9"}},
       {}},
      // Elements of unknown types.
      {"UnknownElementCreatesNothing",
       RestatedCfg("", "", "<Int64 name=\"wide\" value=\"1\"/>\n"),
       {{"count", Value, "5"}},
       {"wide"}},
      {"UnknownElementIsSkippedWithItsContent",
       RestatedCfg("", "",
                   "<Group name=\"g\">\n<Int32 name=\"x\" value=\"1\"/>\n"
                   "<Group name=\"h\">\n</Group>\n</Group>\n"),
       {{"count", Value, "5"}},
       {"g", "x", "h"}},
      {"UnknownElementKeepsTheLeafItNames",
       RestatedCfg("spare", "<Flag name=\"spare\" value=\"0\"/>"),
       {{"spare", Value, "1"}},
       {}},
      // sub holds a bound leaf: a sweep of sub's children would be refused.
      {"UnknownElementKeepsTheBranchItNamesWhole",
       RestatedCfg("sub*", "<Group name=\"sub\"/>"),
       {{"sub/on", Value, "0"}, {"sub/bound_leaf", Value, "7"}},
       {}},
      // UTF-8, said or not.
      {"Utf8Declared",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + RestatedCfg("", "", ""),
       {{"count", Value, "5"}},
       {}},
      {"Utf8DeclaredInLowerCase",
       "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" + RestatedCfg("", "", ""),
       {{"count", Value, "5"}},
       {}},
      {"DeclarationWithoutEncoding",
       "<?xml version=\"1.0\"?>\n" + RestatedCfg("", "", ""),
       {{"count", Value, "5"}},
       {}},
      {"Utf8ByteOrderMark", "\xef\xbb\xbf" + RestatedCfg("", "", ""), {{"count", Value, "5"}}, {}},
      {"AtTheSizeBound", padded, {{"count", Value, "5"}}, {}},
  };
}

class SettingsXmlLenient : public SettingsXmlLoad,
                           public ::testing::WithParamInterface<sLenientCase> {};

TEST_P(SettingsXmlLenient, LoadsWithZeroAndTheExpectedValues) {
  // Leniency must not cost a bound node its identity: the pointer is compared after the load, also
  // where an unknown element takes the place of the branch around it.
  CParameterNode* bound = Find(m_cfg, "sub/bound_leaf");
  CParameterNode* handle = nullptr;
  ASSERT_EQ(kXmlOk, Load(GetParam().text, &handle));
  EXPECT_EQ(m_cfg, handle);
  EXPECT_EQ(bound, Find(m_cfg, "sub/bound_leaf"));
  for (const sExpectedAttribute& e : GetParam().expected) {
    CParameterNode* node = Find(m_cfg, e.path);
    ASSERT_NE(nullptr, node) << e.path;
    EXPECT_EQ(e.text, AttributeText(node, e.index)) << e.path << " [" << e.index << "]";
  }
  for (const std::string& path : GetParam().absent) {
    EXPECT_EQ(nullptr, Find(m_cfg, path)) << path;
  }
  // The loaded tree is a settings file again, and that file loads whole
  // (a file at the size bound saves to more: every attribute is written).
  if (GetParam().text.size() > kXmlMaxFileBytes / 2) return;
  // Saves the merged tree and loads the result into a new one. This second load has no target, so
  // everything in it comes from the file.
  ASSERT_EQ(kXmlOk, SaveParameterFile("/yaffs/settings/again.xml", m_cfg));
  CParameterNode* again = nullptr;
  ASSERT_EQ(kXmlOk, LoadParameterFile("/yaffs/settings/again.xml", &again, nullptr));
  std::unique_ptr<CParameterNode> owner(again);
  EXPECT_EQ(ChildNames(m_cfg), ChildNames(again));
}

INSTANTIATE_TEST_SUITE_P(Files, SettingsXmlLenient, ::testing::ValuesIn(LenientCases()),
                         [](const auto& info) { return info.param.label; });

// The apply routines report why an element's attributes ended, and keep
// what they applied before.
TEST(SettingsXmlApply, ReportsTheAttributeThatEndedTheList) {
  // These nodes stand alone, without a tree or a file, because the routines need just a node and a
  // list of name and value pairs.
  CParameterNode number("n", Int32);
  EXPECT_EQ(kXmlOk, ApplyInt32Attributes(&number, {{"value", " 4 "}, {"maximum", "+9"}}));
  // The minimum is applied before the unknown name ends the list, and it reads back as 1 below in
  // spite of the error status.
  EXPECT_EQ(kXmlBadAttribute, ApplyInt32Attributes(&number, {{"minimum", "1"}, {"unit", "2"}}));
  EXPECT_EQ(kXmlBadAttribute, ApplyInt32Attributes(&number, {{"digits", "2"}}));
  // "5 6" starts with a number but does not read whole, so the value keeps the 4 from the first
  // call, while the default listed before it is stored as 3.
  EXPECT_EQ(kXmlBadValue, ApplyInt32Attributes(&number, {{"default", "3"}, {"value", "5 6"}}));
  int32_t value = 0;
  number.GetAttribute(Value, value);
  EXPECT_EQ(4, value);
  number.GetAttribute(Minimum, value);
  EXPECT_EQ(1, value);
  number.GetAttribute(Default, value);
  EXPECT_EQ(3, value);

  CParameterNode flag("f", Boolean);
  EXPECT_EQ(kXmlBadValue, ApplyBooleanAttributes(&flag, {{"value", "yes"}}));
  // Any integer other than zero counts as true, negative ones included, while a word is a bad
  // value.
  EXPECT_EQ(kXmlOk, ApplyBooleanAttributes(&flag, {{"value", "-7"}}));
  bool on = false;
  flag.GetAttribute(Value, on);
  EXPECT_TRUE(on);

  CParameterNode real("r", Float64);
  // 1e400 is beyond the range of a double. It is reported as a bad value and not stored as
  // infinity, and the digits listed before it remain.
  EXPECT_EQ(kXmlBadValue, ApplyFloat64Attributes(&real, {{"digits", "6"}, {"value", "1e400"}}));
  EXPECT_EQ(6.0, real.GetFloat64Attribute(Digits));
  CParameterNode text("t", String);
  EXPECT_EQ(kXmlBadValue, ApplyStringAttributes(&text, {{"choices", "A|B"}, {"value", "\x7f"}}));
  EXPECT_EQ("A|B", text.GetStringAttribute(Choices));
  // A routine used on a node of another type applies nothing.
  EXPECT_EQ(kXmlBadAttribute, ApplyStringAttributes(&real, {{"value", "x"}}));
}

// ------------------------------------------------------------ refusals ----

struct sRefusalCase {
  std::string label;
  std::string text;
  // The expected status as a plain number, which pins the numeric code as well as the outcome.
  int status;
};

std::ostream& operator<<(std::ostream& os, const sRefusalCase& c) { return os << c.label; }

// Each entity consists of ten references to the one before it, so l1 stands for 10 copies of "lol"
// and l9 for 10^9 copies, about three billion bytes. The text itself stays small, so the refusal
// cannot come from the size bound.
std::string Laughs() {
  std::string text = "<!DOCTYPE Branch [\n<!ENTITY l0 \"lol\">\n";
  for (int i = 1; i <= 9; ++i) {
    text += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) text += "&l" + std::to_string(i - 1) + ";";
    text += "\">\n";
  }
  return text + "]>\n" + CfgFile("<String name=\"laugh\" value=\"&l9;\"/>\n");
}

std::string ManyElements() {
  std::string extra;
  // These elements alone reach the bound, and those of CfgFile take the file over it. They share
  // one name and would merge into a single node, so it is the elements that have to be counted and
  // not the nodes.
  for (int i = 0; i < kXmlMaxElements; ++i) extra += "<Boolean name=\"b\" value=\"1\"/>\n";
  return CfgFile(extra);
}

// Status 10 covers files refused for their content, and 47 a well-formed file whose sweep would
// remove a bound leaf. Many bad elements stand near the end of CfgFile, after changes to count,
// level and mode that are fine by themselves, so a loader that applied things as it read would be
// caught. In TypeMismatchInFile the conflict is with "added", which the same file made an Int32
// earlier.
std::vector<sRefusalCase> RefusalCases() {
  // TruncatedFile cuts this text four characters into the name "bound_leaf", in the middle of an
  // attribute value.
  const std::string cfg = CfgFile();
  return {
      // Names reach only a child of the branch being read.
      {"EscapingPathName", CfgFile("<Int32 name=\"../../system/serial_no\" value=\"1\"/>\n"), 10},
      {"SlashInName", CfgFile("<Int32 name=\"sub/on\" value=\"1\"/>\n"), 10},
      {"DotDotName", CfgFile("<Branch name=\"..\">\n</Branch>\n"), 10},
      {"DotName", CfgFile("<Int32 name=\".\" value=\"1\"/>\n"), 10},
      {"EmptyName", CfgFile("<Int32 name=\"\" value=\"1\"/>\n"), 10},
      {"NoAttributes", CfgFile("<Int32/>\n"), 10},
      {"DelInName", CfgFile("<Int32 name=\"a\x7f\" value=\"1\"/>\n"), 10},
      {"TabReferenceInName", CfgFile("<Int32 name=\"a&#9;b\" value=\"1\"/>\n"), 10},
      {"RawControlByteInName", CfgFile("<Int32 name=\"a\x01\" value=\"1\"/>\n"), 10},
      // Size and structure.
      {"DeepNesting", CfgFile(NestedBranches(kXmlMaxDepth)), 10},
      {"TooManyElements", ManyElements(), 10},
      {"UnknownElementAtTheTop", "<Group name=\"cfg\">\n</Group>\n", 10},
      {"UnknownElementWithAnEscapingName", CfgFile("<Group name=\"../system\">\n</Group>\n"), 10},
      {"LeafAtTopLevel", "<Int32 name=\"cfg\" value=\"1\"/>\n", 10},
      {"ElementInsideALeaf",
       CfgFile("<Int32 name=\"added\" value=\"1\">\n<Int32 name=\"x\" value=\"2\"/>\n</Int32>\n"),
       10},
      {"TopNameDiffers",
       "<Branch name=\"other\">\n<Int32 name=\"count\" value=\"1\"/>\n</Branch>\n", 10},
      {"TruncatedFile", cfg.substr(0, cfg.find("bound_leaf") + 4), 10},
      {"EmptyFile", "", 10},
      {"SecondTopElement", cfg + "<Branch name=\"cfg\">\n</Branch>\n", 10},
      {"NotUtf8", CfgFile("<String name=\"u\" value=\"caf\xe9\"/>\n"), 10},
      // No DOCTYPE, hence no entities.
      {"BillionLaughs", Laughs(), 10},
      {"ExternalEntity",
       "<!DOCTYPE Branch [\n<!ENTITY x SYSTEM \"file:///etc/hostname\">\n]>\n"
       "<Branch name=\"cfg\">\n&x;\n</Branch>\n",
       10},
      {"ExternalParameterEntity",
       "<!DOCTYPE Branch [\n<!ENTITY % p SYSTEM \"http://example.invalid/p.dtd\">\n%p;\n]>\n" + cfg,
       10},
      {"ExternalDtd", "<!DOCTYPE Branch SYSTEM \"settings.dtd\">\n" + cfg, 10},
      {"UndefinedEntity", CfgFile("<String name=\"u\" value=\"&nope;\"/>\n"), 10},
      // Not UTF-8, or beyond the size bound.
      {"DeclaredLatin1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n" + CfgFile(), 10},
      {"DeclaredLatin1WithAccent",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n" +
           CfgFile("<String name=\"u\" value=\"caf\xe9\"/>\n"),
       10},
      {"Utf16LittleEndianWithMark", Utf16(CfgFile(), true, true), 10},
      {"Utf16BigEndianWithMark", Utf16(CfgFile(), false, true), 10},
      {"Utf16WithoutMark", Utf16(CfgFile(), true, false), 10},
      {"BeyondTheSizeBound", PaddedCfgFile(kXmlMaxFileBytes + 1), 10},
      // Refused before parsing: the type mismatch on its second line is
      // never seen.
      {"BeyondTheSizeBoundIsNotParsed",
       PaddedCfgFile(kXmlMaxFileBytes + 1, "count", "<Float64 name=\"count\" value=\"1\"/>"), 10},
      // The name is the attribute called "name", and it comes first.
      {"FirstAttributeNotName", CfgFile("<Int32 foo=\"x\" value=\"7\"/>\n"), 10},
      {"NameNotFirst", CfgFile("<Int32 value=\"7\" name=\"x\"/>\n"), 10},
      {"BranchWithoutName", CfgFile("<Branch id=\"sub\">\n</Branch>\n"), 10},
      // Types.
      {"TypeMismatchWithNode", CfgFile("<Float64 name=\"spare\" value=\"1\"/>\n"), 10},
      {"BranchOverLeaf", CfgFile("<Branch name=\"level\">\n</Branch>\n"), 10},
      {"TypeMismatchInFile", CfgFile("<String name=\"added\" value=\"x\"/>\n"), 10},
      // The sweep must not destroy a node the firmware holds.
      {"BoundLeafDropped",
       "<Branch name=\"cfg\">\n<Int32 name=\"count\" value=\"99\"/>\n"
       "<Branch name=\"sub\">\n<Boolean name=\"on\" value=\"1\"/>\n</Branch>\n</Branch>\n",
       47},
      {"BranchWithBoundLeafDropped",
       "<Branch name=\"cfg\">\n<Int32 name=\"count\" value=\"99\"/>\n</Branch>\n", 47},
  };
}

class SettingsXmlRefusal : public SettingsXmlLoad,
                           public ::testing::WithParamInterface<sRefusalCase> {};

TEST_P(SettingsXmlRefusal, ChangesNothing) {
  const std::string before = Dump(m_root.get());
  // The handle starts at a node that no load would return, so even a handle that was set and then
  // reset to null or to cfg would be noticed.
  CParameterNode* sentinel = Find(m_root.get(), "system");
  CParameterNode* handle = sentinel;
  EXPECT_EQ(GetParam().status, Load(GetParam().text, &handle));
  EXPECT_EQ(sentinel, handle);
  // The picture covers the whole tree from the root, with keep flags and pointer addresses, so a
  // mark left over from an abandoned sweep shows as well.
  EXPECT_EQ(before, Dump(m_root.get()));
  // The log must be empty too: a value that was changed and put back would leave the same picture
  // but would have notified its subscriber.
  EXPECT_EQ(std::vector<sEvent>{}, m_log.events);
}

INSTANTIATE_TEST_SUITE_P(Files, SettingsXmlRefusal, ::testing::ValuesIn(RefusalCases()),
                         [](const auto& info) { return info.param.label; });

TEST_F(SettingsXmlLoad, MissingFileChangesNothing) {
  const std::string before = Dump(m_root.get());
  CParameterNode* handle = m_cfg;
  // Goes straight to the loader, because the Load helper would create the file first.
  EXPECT_EQ(kXmlCannotOpen, LoadParameterFile("/yaffs/settings/absent.xml", &handle, m_cfg));
  EXPECT_EQ(m_cfg, handle);
  EXPECT_EQ(before, Dump(m_root.get()));
}

// ------------------------------------------------------------------ check --

class SettingsXmlCheck : public SettingsXmlFiles,
                         public ::testing::WithParamInterface<sRefusalCase> {};

// The check takes just a path and has no tree to compare with, so it can judge the text but not
// whether its nodes fit the settings in memory.
TEST_P(SettingsXmlCheck, ReportsWellFormedness) {
  WriteFile(kPath, GetParam().text);
  EXPECT_EQ(GetParam().status, CheckSettingsFile(kPath));
}

// The two size cases differ by a single byte around the limit, and the two cut files end inside an
// element and between elements, where every tag so far is complete but the branch is still open.
INSTANTIATE_TEST_SUITE_P(
    Files, SettingsXmlCheck,
    ::testing::Values(
        sRefusalCase{"WellFormed", CfgFile(), 0},
        sRefusalCase{"CutInsideAnElement", "<Branch name=\"cfg\">\n<Int32 name=\"co", 10},
        sRefusalCase{"CutAfterAnElement", "<Branch name=\"cfg\">\n<Int32 name=\"n\"/>\n", 10},
        sRefusalCase{"Doctype", "<!DOCTYPE Branch>\n<Branch name=\"x\">\n</Branch>\n", 10},
        sRefusalCase{"DeclaredLatin1",
                     "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<Branch name=\"x\">\n"
                     "</Branch>\n",
                     10},
        sRefusalCase{"Utf16", Utf16("<Branch name=\"x\">\n</Branch>\n", true, true), 10},
        sRefusalCase{"AtTheSizeBound", PaddedCfgFile(kXmlMaxFileBytes), 0},
        sRefusalCase{"BeyondTheSizeBound", PaddedCfgFile(kXmlMaxFileBytes + 1), 10},
        sRefusalCase{"Empty", "", 10}),
    [](const auto& info) { return info.param.label; });

TEST_F(SettingsXmlFiles, CheckOfAMissingFileReportsCannotOpen) {
  // A missing file has a status of its own, different from the one for an empty file, which exists
  // but does not parse.
  EXPECT_EQ(kXmlCannotOpen, CheckSettingsFile("/yaffs/settings/absent.xml"));
}

// ------------------------------------------------------------ concurrency --

// A save reads the tree while another thread changes values and attaches and
// destroys nodes; every saved file must be whole and well-formed.
TEST_F(SettingsXmlFiles, ConcurrentSaveWhileTheTreeChanges) {
  auto tree = BuildGoldenTree();
  // Looked up before the thread starts. The node stays in the tree for the whole test, so the
  // pointer remains valid in the mutator.
  CParameterNode* count = Find(tree.get(), "count%n%s");
  std::atomic<bool> stop{false};
  // Captures by reference, so the tree, the count pointer and the stop flag have to outlive the
  // thread. The join at the end of the test guarantees that.
  std::thread mutator([&] {
    for (int32_t i = 0; !stop.load(); ++i) {
      auto* node = new CParameterNode("temporary", Int32);
      tree->AddChild(node);
      count->SetAttribute(Value, i);
      // The node is deleted while it is still attached, so its destructor has to take it out of
      // the tree. A save that walked the children at this moment without protection would follow a
      // freed pointer.
      delete node;
    }
  });
  for (int i = 0; i < 40; ++i) {
    // EXPECT and not ASSERT: an early return would destroy a thread that has not been joined,
    // which ends the whole program.
    EXPECT_EQ(kXmlOk, SaveParameterFile(kPath, tree.get()));
    EXPECT_EQ(kXmlOk, CheckSettingsFile(kPath));
  }
  // The flag must be set before the join, because the mutator's loop has no other way to end.
  stop = true;
  mutator.join();
}

}  // namespace
