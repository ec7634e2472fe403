// Tests of the parameter tree: path lookup, attaching, attribute presence
// and typed access, the change test, notifications (order, nesting,
// snapshots), destruction order, keep marking and pruning.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ParamNames.h"
#include "parameters/CParameterNode.h"

namespace {

// A record of every notification: which subscriber saw which node and event.
// Nodes are identified by address value, so that destroyed nodes can be
// named in the expected records.
uintptr_t Id(const CParameterNode* node) { return reinterpret_cast<uintptr_t>(node); }

// One call received by Record. The event field holds either an attribute index such as Value or
// one of the kNodeEvent constants, and comparing whole vectors of records checks count, content
// and order in one step.
struct sEvent {
  std::string subscriber;
  uintptr_t node;
  int32_t event;
  bool operator==(const sEvent& other) const {
    return subscriber == other.subscriber && node == other.node && event == other.event;
  }
};
// GoogleTest finds this operator when it prints a failed comparison. The address is written in
// hex, and the stream is set back to decimal so that the event number stays readable.
std::ostream& operator<<(std::ostream& os, const sEvent& e) {
  return os << "{" << e.subscriber << ", " << std::hex << e.node << std::dec << ", " << e.event
            << "}";
}

// The context handed to Subscribe together with Record. It owns neither the log nor the node, and
// it has to outlive the watched node because destroying a node notifies its subscribers as well.
struct sRecorder {
  std::string name;
  std::vector<sEvent>* log;
};

// The context must be an sRecorder, since the cast is unchecked. The node is used for its address
// alone, so the function also works for notifications sent while a node is being destroyed.
void Record(CParameterNode* node, int32_t event, void* context) {
  auto* recorder = static_cast<sRecorder*>(context);
  recorder->log->push_back(sEvent{recorder->name, Id(node), event});
}

// Fixture that collects the notifications of all watched nodes. The recorders and the log are
// members, so they are still there when nodes local to a test body are destroyed at its end and
// notify once more.
class Tree : public ::testing::Test {
 protected:
  // The returned pointer stays valid until the fixture ends: a growing vector moves the
  // unique_ptrs, not the recorders they point to.
  sRecorder* Recorder(const std::string& name) {
    m_recorders.push_back(std::make_unique<sRecorder>(sRecorder{name, &log}));
    return m_recorders.back().get();
  }
  void Watch(CParameterNode* node, const std::string& name) {
    // ASSERT_EQ needs a function that returns void, which this helper is; Add returns the node and
    // therefore uses EXPECT_EQ.
    ASSERT_EQ(0, node->Subscribe(&Record, Recorder(name)));
  }
  // The new node belongs to the tree once it is attached: destroying the parent destroys its
  // children, so tests delete a child themselves just where its destruction is what they examine.
  CParameterNode* Add(CParameterNode* parent, const std::string& name, eNodeType type) {
    auto* node = new CParameterNode(name, type);
    EXPECT_EQ(0, parent->AddChild(node));
    return node;
  }

  // All recorders append to this one list, so the order of calls across different nodes is checked
  // too, not just the order within one node.
  std::vector<sEvent> log;

 private:
  std::vector<std::unique_ptr<sRecorder>> m_recorders;
};

// ------------------------------------------------------------ FindNode ----

class FindNodeTree : public ::testing::Test {
 protected:
  // root { a { b }, a { c }, x, y { z } }
  void SetUp() override {
    a1 = Add(&root, "a");
    b = Add(a1, "b");
    // A second child of the same name is accepted, with status 0. It lies after a1 in child order,
    // which is what the duplicate-name cases depend on.
    a2 = Add(&root, "a");
    c = Add(a2, "c");
    x = Add(&root, "x");
    y = Add(&root, "y");
    z = Add(y, "z");
  }
  // Every node here is a Branch, so any of them can take children, and none has subscribers
  // because these tests look at lookup results alone.
  static CParameterNode* Add(CParameterNode* parent, const char* name) {
    auto* node = new CParameterNode(name, Branch);
    EXPECT_EQ(0, parent->AddChild(node));
    return node;
  }
  // As a member, root lives as long as the fixture and takes the attached nodes with it; the
  // pointers below are plain references into the tree, set by SetUp.
  CParameterNode root{"root", Branch};
  CParameterNode *a1, *b, *a2, *c, *x, *y, *z;
};

// One lookup with its expected result. The nodes do not exist yet when the cases are listed, so
// they are given by name and turned into pointers by ByName while the test runs.
struct sPathCase {
  const char* from;  // start node name (root, a1, y)
  const char* path;
  // 0 means found, 5 that some part of the path matches no node, and 6 that all parts were
  // resolved but the path ends in a slash.
  int status;
  const char* found;  // expected node (same names as the fixture), "" on failure
};

// GoogleTest uses this to describe a failing case instead of dumping the bytes of the struct. The
// quotes make an empty path and the trailing blank in "a " visible.
void PrintTo(const sPathCase& c, std::ostream* os) {
  *os << "from " << c.from << " path \"" << c.path << "\"";
}

class FindNodePaths : public FindNodeTree, public ::testing::WithParamInterface<sPathCase> {
 protected:
  CParameterNode* ByName(const std::string& name) {
    const std::map<std::string, CParameterNode*> nodes = {
        {"root", &root}, {"a1", a1}, {"b", b}, {"a2", a2}, {"c", c}, {"x", x}, {"y", y}, {"z", z}};
    // An unknown name makes at() throw, so a typing error in a case fails its test instead of
    // passing on a null pointer.
    return nodes.at(name);
  }
};

TEST_P(FindNodePaths, ResolvesOrLeavesTheOutputUntouched) {
  const sPathCase& p = GetParam();
  // The output starts at a node outside the tree, so a failing lookup that stored null or the last
  // node it reached would be noticed.
  CParameterNode sentinel("sentinel", Branch);
  CParameterNode* out = &sentinel;
  EXPECT_EQ(p.status, ByName(p.from)->FindNode(p.path, &out)) << p.path;
  if (p.status == 0) {
    EXPECT_EQ(ByName(p.found), out) << p.path;
  } else {
    EXPECT_EQ(&sentinel, out) << p.path;
  }
  EXPECT_FALSE(ParameterTreeLock.IsHeldByCurrentThread());  // released on every path
}

// Each slash ends one part, and the parts are taken one by one. From y, "../a/b/../.." goes to
// root, a1, b, a1 and root. "x/y" gives 5 because y is a sibling of x, not its child. "q/" gives 5
// and not 6, as the lookup already fails at q before the trailing slash matters. From y, "./z/./"
// reaches z, stays there for the dot and then gives 6 for the slash at the end.
INSTANTIATE_TEST_SUITE_P(
    Paths, FindNodePaths,
    ::testing::Values(sPathCase{"root", ".", 0, "root"}, sPathCase{"root", "..", 5, ""},
                      sPathCase{"a1", "..", 0, "root"}, sPathCase{"root", "a", 0, "a1"},
                      sPathCase{"root", "./a", 0, "a1"}, sPathCase{"root", "a/../a", 0, "a1"},
                      sPathCase{"root", "a/b", 0, "b"},
                      // duplicate names: the first in child order wins, so c is unreachable
                      sPathCase{"root", "a/c", 5, ""}, sPathCase{"root", "a/", 6, ""},
                      sPathCase{"root", "a/b/", 6, ""}, sPathCase{"root", "q/", 5, ""},
                      sPathCase{"root", "a//b", 5, ""}, sPathCase{"root", "", 5, ""},
                      sPathCase{"root", "/", 5, ""}, sPathCase{"root", "/a", 5, ""},
                      sPathCase{"root", "x/y", 5, ""}, sPathCase{"root", "y/z", 0, "z"},
                      sPathCase{"y", "../a/b/../..", 0, "root"}, sPathCase{"root", "../a", 5, ""},
                      sPathCase{"root", "A", 5, ""}, sPathCase{"root", "a ", 5, ""},
                      sPathCase{"root", "...", 5, ""}, sPathCase{"y", "z/.", 0, "z"},
                      sPathCase{"y", "./z/./", 6, ""}),
    nvtest::ByIndexAndPrintout{});

// An empty part of a path is looked up like any other name. Under x, "" finds the child with the
// empty name, and "/d" splits into "" and "d"; from root the same kind of path gives 5 because no
// child there has an empty name.
TEST_F(FindNodeTree, EmptyNameIsFoundOnlyWhenAChildHasIt) {
  CParameterNode* empty = Add(x, "");
  CParameterNode* deeper = Add(empty, "d");
  CParameterNode* out = nullptr;
  EXPECT_EQ(0, x->FindNode("", &out));
  EXPECT_EQ(empty, out);
  EXPECT_EQ(0, x->FindNode("/d", &out));
  EXPECT_EQ(deeper, out);
}

TEST_F(FindNodeTree, NamesAreComparedByteForByteIncludingNul) {
  // The length is passed explicitly because a string built from the literal alone would stop at
  // the NUL and hold just "p". The name has three bytes, so the one-byte path "p" must not match
  // it.
  auto* binary = new CParameterNode(std::string("p\0q", 3), Branch);
  ASSERT_EQ(0, x->AddChild(binary));
  CParameterNode* out = nullptr;
  EXPECT_EQ(5, x->FindNode("p", &out));
  EXPECT_EQ(0, x->FindNode(std::string("p\0q", 3), &out));
  EXPECT_EQ(binary, out);
}

TEST_F(FindNodeTree, VeryLongPathIsResolvedWithoutDeepRecursion) {
  std::string path;
  // This makes 200000 parts that each stay on root. A lookup that called itself once per part
  // would need as many stack frames before it came to y.
  for (int i = 0; i < 200000; ++i) path += "./";
  path += "y/z";
  CParameterNode* out = nullptr;
  EXPECT_EQ(0, root.FindNode(path, &out));
  EXPECT_EQ(z, out);
}

// ------------------------------------------------------------ AddChild ----

TEST_F(Tree, AddChildAppendsInOrderAndNotifiesTheBranch) {
  CParameterNode branch("branch", Branch);
  // The branch is watched before the children are added, so each of the three AddChild calls
  // leaves a record.
  Watch(&branch, "branch");
  CParameterNode* first = Add(&branch, "first", Int32);
  CParameterNode* second = Add(&branch, "second", Int32);
  CParameterNode* third = Add(&branch, "third", Int32);
  EXPECT_EQ(first, branch.GetFirstChild());
  EXPECT_EQ(second, first->GetNextSibling());
  EXPECT_EQ(third, second->GetNextSibling());
  EXPECT_EQ(nullptr, third->GetNextSibling());
  EXPECT_EQ(second, third->GetPreviousSibling());
  EXPECT_EQ(nullptr, first->GetPreviousSibling());
  EXPECT_EQ(&branch, third->GetParent());
  // On attaching, the node passed to the subscriber is the branch that gained a child, not the
  // child, so the three records are identical.
  const std::vector<sEvent> expected(3, sEvent{"branch", Id(&branch), kNodeEventChildren});
  EXPECT_EQ(expected, log);
}

TEST_F(Tree, AddChildRefusesNullLinkedSelfAndAncestors) {
  CParameterNode root("root", Branch);
  CParameterNode* a = Add(&root, "a", Branch);
  CParameterNode* b = Add(&root, "b", Branch);
  CParameterNode* c = Add(&root, "c", Branch);
  CParameterNode* deep = Add(a, "deep", Branch);
  CParameterNode other("other", Branch);
  Watch(&other, "other");
  Watch(&root, "root");
  log.clear();

  struct sCase {
    const char* what;
    CParameterNode* parent;
    CParameterNode* child;
  };
  // The first three nodes of root cover the possible sibling links of an attached child. In the
  // last case root has neither parent nor siblings, so a check for existing links would accept it;
  // it must be refused because it is an ancestor of deep, and linking it there would close the
  // tree into a ring.
  const sCase cases[] = {
      {"null child", &other, nullptr},
      {"child with a parent (first child, next sibling only)", &other, a},
      {"child in the middle (both siblings)", &other, b},
      {"last child (previous sibling only)", &other, c},
      {"itself", &other, &other},
      {"its own detached root (a cycle)", deep, &root},
  };
  for (const sCase& test : cases) {
    EXPECT_EQ(2, test.parent->AddChild(test.child)) << test.what;
  }
  // A refused call leaves no trace: no notification is sent and the links on both sides stay as
  // they were.
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(nullptr, other.GetFirstChild());
  EXPECT_EQ(a, root.GetFirstChild());
  EXPECT_EQ(nullptr, root.GetParent());
  EXPECT_EQ(nullptr, deep->GetFirstChild());
}

// ----------------------------------------- presence and typed access ----

// The presence rules restated from the attribute descriptions: every typed
// node has a value; limits belong to the numbers; a default to everything
// but a Pointer; choices to strings; digits to doubles.
bool Present(eNodeType type, int index) {
  // An index that is no attribute, such as -1, falls to the default and counts as absent, so the
  // tests can ask about values outside the table. A new attribute also counts as absent until it
  // gets a case here.
  switch (index) {
    case Value:
      return type != Branch;
    case Minimum:
    case Maximum:
      return type == Int32 || type == Float64;
    case Default:
      return type == Boolean || type == String || type == Int32 || type == Float64;
    case Choices:
      return type == String;
    case Digits:
      return type == Float64;
    default:
      return false;
  }
}

TEST(AttributePresence, TableMatchesTheRules) {
  // Both loops run to the count constants, so a row or column added to the table is compared with
  // Present as well, and a mismatch shows up here.
  for (int type = 0; type < kNodeTypeCount; ++type) {
    for (int index = 0; index < kNodeAttributeCount; ++index) {
      EXPECT_EQ(Present(static_cast<eNodeType>(type), index) ? 1 : 0,
                AttributePresenceTable[type][index])
          << "type " << type << " attribute " << index;
    }
  }
}

// Reads and writes an attribute with the accessor of the node's own value
// type: a distinct new value, the status, and whether the stored value moved.
struct sProbe {
  int getStatus;
  int setStatus;
  bool changed;
};

// The node must be new: "changed" is found by reading back and comparing with the value just
// written, which differs from the zero value of a new node. When the attribute is absent, the read
// leaves the variable at its start value, so "changed" comes out false.
sProbe ProbeOwnType(CParameterNode& node, int index) {
  sProbe probe{};
  switch (node.GetType()) {
    case Boolean: {
      bool v = false;
      probe.getStatus = node.GetAttribute(index, v);
      probe.setStatus = node.SetAttribute(index, true);
      bool after = false;
      node.GetAttribute(index, after);
      probe.changed = after;
      break;
    }
    case Pointer: {
      // Static, because the node keeps the address after this function has returned.
      static int object;
      void* v = nullptr;
      probe.getStatus = node.GetAttribute(index, v);
      probe.setStatus = node.SetAttribute(index, static_cast<void*>(&object));
      void* after = nullptr;
      node.GetAttribute(index, after);
      probe.changed = after == &object;
      break;
    }
    case String: {
      std::string v;
      probe.getStatus = node.GetAttribute(index, v);
      // A literal converts to bool more readily than to std::string, so this call also shows that
      // a string accessor is chosen: a bool accessor would give 7 on a String node.
      probe.setStatus = node.SetAttribute(index, "new");
      probe.changed = node.GetStringAttribute(index) == "new";
      break;
    }
    case Int32: {
      int32_t v = 0;
      probe.getStatus = node.GetAttribute(index, v);
      // The braces give the argument the exact type int32_t, so the integer accessor is selected
      // without a conversion.
      probe.setStatus = node.SetAttribute(index, int32_t{42});
      int32_t after = 0;
      node.GetAttribute(index, after);
      probe.changed = after == 42;
      break;
    }
    case Float64: {
      double v = 0;
      probe.getStatus = node.GetAttribute(index, v);
      probe.setStatus = node.SetAttribute(index, 2.5);
      // 2.5 has an exact binary form, so comparing with == is reliable here.
      probe.changed = node.GetFloat64Attribute(index) == 2.5;
      break;
    }
    case Branch:
    default: {
      // A Branch has no value type: every accessor must refuse.
      bool v = false;
      // The bool accessor stands in for the rest here; ForeignValueTypeAccessorsGive7 tries all
      // five on a Branch.
      probe.getStatus = node.GetAttribute(index, v);
      probe.setStatus = node.SetAttribute(index, true);
      probe.changed = false;
      break;
    }
  }
  return probe;
}

// True when the node's value, read with its own type, is the new-node value.
bool HoldsNewNodeValue(const CParameterNode& node) {
  switch (node.GetType()) {
    case Boolean: {
      bool v = true;
      return node.GetAttribute(Value, v) == 0 && !v;
    }
    case Pointer: {
      // The variable's own address serves as a start value that is certain not to be null.
      void* v = &v;
      return node.GetAttribute(Value, v) == 0 && v == nullptr;
    }
    case String:
      return node.GetStringAttribute(Value).empty();
    case Int32: {
      int32_t v = 1;
      return node.GetAttribute(Value, v) == 0 && v == 0;
    }
    case Float64: {
      double v = 1.0;
      return node.GetAttribute(Value, v) == 0 && v == 0.0;
    }
    default:
      // A Branch has no value that could have changed, so there is nothing to compare.
      return true;
  }
}

class PresenceByType : public Tree, public ::testing::WithParamInterface<eNodeType> {};

TEST_P(PresenceByType, AbsentAttributesGive7AndChangeNothing) {
  const eNodeType type = GetParam();
  // The range goes one step beyond each end, so that an index outside the table is seen to be
  // refused just like an absent attribute.
  for (int index = -1; index <= kNodeAttributeCount; ++index) {
    // A new node for each index, because ProbeOwnType relies on the values being untouched.
    CParameterNode node("n", type);
    Watch(&node, "n");
    // The node of the previous round was still watched when it was destroyed, so its deletion
    // record is in the log by now and has to go.
    log.clear();
    const sProbe probe = ProbeOwnType(node, index);
    const bool present = Present(type, index);
    EXPECT_EQ(present ? 0 : 7, probe.getStatus) << "type " << type << " index " << index;
    EXPECT_EQ(present ? 0 : 7, probe.setStatus) << "type " << type << " index " << index;
    EXPECT_EQ(present, probe.changed) << "type " << type << " index " << index;
    // ProbeOwnType makes one write and at least one read, yet one record is expected: reads do not
    // notify, and the event number of a write is the attribute index.
    const std::vector<sEvent> expected =
        present ? std::vector<sEvent>{{"n", Id(&node), index}} : std::vector<sEvent>{};
    EXPECT_EQ(expected, log) << "type " << type << " index " << index;
  }
}

std::string TypeName(const ::testing::TestParamInfo<eNodeType>& info) {
  // Indexed by the enum value, so the names must stand in the order of eNodeType. GoogleTest puts
  // them into the test names, which must be unique.
  static const char* const kTypes[] = {"Branch", "Boolean", "Pointer",
                                       "String", "Int32",   "Float64"};
  return std::string(kTypes[info.param]);
}

// This applies to every TEST_P of PresenceByType, including the one defined further down, so each
// of the two runs once for each of the six types.
INSTANTIATE_TEST_SUITE_P(AllTypes, PresenceByType,
                         ::testing::Values(Branch, Boolean, Pointer, String, Int32, Float64),
                         TypeName);

// Every accessor of a value type other than the node's own gives 7, leaves
// the output untouched and neither stores nor notifies, even for the value
// attribute that every typed node has.
TEST_P(PresenceByType, ForeignValueTypeAccessorsGive7) {
  const eNodeType type = GetParam();
  CParameterNode node("n", type);
  Watch(&node, "n");
  log.clear();
  static int object;

  // None of the start values is the zero value of its type, so an accessor that cleared its output
  // while refusing would be caught.
  bool b = true;
  void* p = &object;
  std::string s = "untouched";
  int32_t i = -5;
  double d = -5.5;
  // The expected status doubles as a condition below: 7 is true and marks a foreign type, 0 is
  // false and skips the node's own type. For a Branch all five are 7.
  const int expectBool = type == Boolean ? 0 : 7;
  const int expectPointer = type == Pointer ? 0 : 7;
  const int expectString = type == String ? 0 : 7;
  const int expectInt = type == Int32 ? 0 : 7;
  const int expectDouble = type == Float64 ? 0 : 7;

  EXPECT_EQ(expectBool, node.GetAttribute(Value, b));
  EXPECT_EQ(expectPointer, node.GetAttribute(Value, p));
  EXPECT_EQ(expectString, node.GetAttribute(Value, s));
  EXPECT_EQ(expectInt, node.GetAttribute(Value, i));
  EXPECT_EQ(expectDouble, node.GetAttribute(Value, d));
  if (expectBool) {
    EXPECT_TRUE(b);
  }
  if (expectPointer) {
    EXPECT_EQ(&object, p);
  }
  if (expectString) {
    EXPECT_EQ("untouched", s);
  }
  if (expectInt) {
    EXPECT_EQ(-5, i);
  }
  if (expectDouble) {
    EXPECT_EQ(-5.5, d);
  }

  // Writes of a foreign type: 7 and nothing stored, nobody called.
  if (expectBool) {
    // The own type is left out of the writes, so that the node can still be checked for its
    // new-node value at the end.
    EXPECT_EQ(7, node.SetAttribute(Value, true));
  }
  if (expectPointer) {
    EXPECT_EQ(7, node.SetAttribute(Value, static_cast<void*>(&object)));
  }
  if (expectString) {
    EXPECT_EQ(7, node.SetAttribute(Value, "text"));
  }
  if (expectInt) {
    EXPECT_EQ(7, node.SetAttribute(Value, int32_t{9}));
  }
  if (expectDouble) {
    EXPECT_EQ(7, node.SetAttribute(Value, 9.5));
  }
  if (type != String) {
    node.SetStringAttribute(Value, "text");
    // The getter gives an empty string for a foreign type in any case, so the real proof that
    // nothing was stored is the empty log and the check with HoldsNewNodeValue below.
    EXPECT_EQ("", node.GetStringAttribute(Value));
  }
  if (type != Float64) {
    node.SetFloat64Attribute(Value, 9.5);
    EXPECT_EQ(0.0, node.GetFloat64Attribute(Value));
  }
  EXPECT_TRUE(log.empty());

  // The node's own value is still the new-node value.
  EXPECT_TRUE(HoldsNewNodeValue(node));
}

TEST(TypedAccess, NewNodesHoldZeroValues) {
  CParameterNode nb("b", Boolean), np("p", Pointer), ns("s", String), ni("i", Int32),
      nd("d", Float64);
  for (int index = 0; index < kNodeAttributeCount; ++index) {
    // These start at non-zero values so that a successful read has to overwrite them.
    bool b = true;
    void* p = &b;
    std::string s = "x";
    int32_t i = 1;
    double d = 1.0;
    if (Present(Boolean, index)) {
      EXPECT_EQ(0, nb.GetAttribute(index, b));
      EXPECT_FALSE(b);
    }
    if (Present(Pointer, index)) {
      EXPECT_EQ(0, np.GetAttribute(index, p));
      EXPECT_EQ(nullptr, p);
    }
    if (Present(String, index)) {
      EXPECT_EQ(0, ns.GetAttribute(index, s));
      EXPECT_EQ("", s);
    }
    if (Present(Int32, index)) {
      EXPECT_EQ(0, ni.GetAttribute(index, i));
      EXPECT_EQ(0, i);
    }
    if (Present(Float64, index)) {
      EXPECT_EQ(0, nd.GetAttribute(index, d));
      EXPECT_EQ(0.0, d);
      // 0.0 == -0.0 is true, so the sign has to be checked separately to tell that the value is
      // positive zero.
      EXPECT_FALSE(std::signbit(d));
    }
  }
}

TEST(TypedAccess, OutOfLineFormsForAbsentAttributes) {
  CParameterNode s("s", String);
  ASSERT_EQ(0, s.SetAttribute(Value, "v"));
  // Value holds "v" at this point, so a getter that ignored the index would give itself away. An
  // index such as 6 gives the same empty result as an attribute the type lacks.
  EXPECT_EQ("", s.GetStringAttribute(Minimum));
  EXPECT_EQ("", s.GetStringAttribute(6));
  EXPECT_EQ("v", s.GetStringAttribute(Value));
  CParameterNode d("d", Float64);
  d.SetFloat64Attribute(Digits, 6.0);
  EXPECT_EQ(6.0, d.GetFloat64Attribute(Digits));
  EXPECT_EQ(0.0, d.GetFloat64Attribute(Choices));
  EXPECT_EQ(0.0, d.GetFloat64Attribute(6));
}

// ---------------------------------------------------------- change test ----

struct sDoubleChange {
  // Used as the name of the test, so it may contain letters and digits but no blanks or signs.
  const char* name;
  double before;
  double after;
  bool notifies;
};
class DoubleChange : public Tree, public ::testing::WithParamInterface<sDoubleChange> {};

TEST_P(DoubleChange, NotEqualDecidesTheNotification) {
  CParameterNode node("d", Float64);
  // The first value is stored before anyone subscribes, so the log counts the second write alone.
  node.SetFloat64Attribute(Value, GetParam().before);
  Watch(&node, "d");
  // Writing an equal value is still a success; the status does not tell whether anything changed.
  EXPECT_EQ(0, node.SetAttribute(Value, GetParam().after));
  EXPECT_EQ(GetParam().notifies ? 1u : 0u, log.size());
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The expected results are those of the != operator. 1.5000000000000002 is the next double after
// 1.5, so there is no tolerance. The two zeros compare equal and give no notification, whichever
// is written first. NaN differs from everything including itself, so even writing NaN over NaN
// notifies.
INSTANTIATE_TEST_SUITE_P(
    Values, DoubleChange,
    ::testing::Values(sDoubleChange{"Same", 1.5, 1.5, false},
                      sDoubleChange{"Different", 1.5, 1.5000000000000002, true},
                      sDoubleChange{"ZeroToNegativeZero", 0.0, -0.0, false},
                      sDoubleChange{"NegativeZeroToZero", -0.0, 0.0, false},
                      sDoubleChange{"NaNToNaN", kNaN, kNaN, true},
                      sDoubleChange{"ValueToNaN", 1.0, kNaN, true},
                      sDoubleChange{"NaNToValue", kNaN, 1.0, true},
                      sDoubleChange{"InfToInf", kInf, kInf, false}),
    [](const ::testing::TestParamInfo<sDoubleChange>& info) { return info.param.name; });

TEST_F(Tree, SameValueTwiceNotifiesOnceForEveryValueType) {
  static int object;
  CParameterNode b("b", Boolean), p("p", Pointer), s("s", String), i("i", Int32), d("d", Float64);
  for (CParameterNode* node : {&b, &p, &s, &i, &d}) Watch(node, node->GetName());
  // The second round writes the same five values again and must add nothing. The string is a new
  // object each time, so this also shows that contents are compared, not addresses.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(0, b.SetAttribute(Value, true));
    EXPECT_EQ(0, p.SetAttribute(Value, static_cast<void*>(&object)));
    EXPECT_EQ(0, s.SetAttribute(Value, std::string("abc")));
    EXPECT_EQ(0, i.SetAttribute(Value, int32_t{-7}));
    EXPECT_EQ(0, d.SetAttribute(Value, 3.25));
  }
  const std::vector<sEvent> expected = {{"b", Id(&b), Value},
                                        {"p", Id(&p), Value},
                                        {"s", Id(&s), Value},
                                        {"i", Id(&i), Value},
                                        {"d", Id(&d), Value}};
  EXPECT_EQ(expected, log);
  // A string that differs only past an embedded NUL is a change.
  EXPECT_EQ(0, s.SetAttribute(Value, std::string("abc\0x", 5)));
  // From "abc" to the five bytes of "abc\0x": a comparison that stopped at the NUL would see no
  // change and leave the log at five records.
  EXPECT_EQ(6u, log.size());
  EXPECT_EQ(5u, s.GetStringAttribute(Value).size());
}

TEST_F(Tree, MinimumOfInt32CallsEverySubscriberInOrderWithEvent1) {
  CParameterNode node("i", Int32);
  Watch(&node, "first");
  Watch(&node, "second");
  // The same function with the same context is subscribed twice. The two entries are not merged,
  // so one change calls it twice, after the two subscribers that came earlier.
  sRecorder* twice = Recorder("twice");
  ASSERT_EQ(0, node.Subscribe(&Record, twice));
  ASSERT_EQ(0, node.Subscribe(&Record, twice));
  EXPECT_EQ(0, node.SetAttribute(Minimum, int32_t{-10}));
  const std::vector<sEvent> expected = {{"first", Id(&node), Minimum},
                                        {"second", Id(&node), Minimum},
                                        {"twice", Id(&node), Minimum},
                                        {"twice", Id(&node), Minimum}};
  EXPECT_EQ(expected, log);
}

// --------------------------------------------- nested notifications ----

struct sNested {
  std::vector<std::string>* order;
  CParameterNode* other;
  CParameterNode* self;
  // The recorder still to be subscribed. The callback sets it to null after using it, so that it
  // subscribes once and not on each change.
  sRecorder* late;
};

TEST_F(Tree, WriteInsideASubscriberNotifiesBeforeItReturns) {
  // The context outlives the nodes: their ends notify the subscribers too,
  // and those leave the other node alone then.
  std::vector<std::string> order;
  sNested context{&order, nullptr, nullptr, nullptr};
  CParameterNode a("a", Int32), b("b", Int32);
  context.other = &b;
  context.self = &a;
  a.Subscribe(
      [](CParameterNode*, int32_t event, void* ctx) {
        // Locals are destroyed in reverse order, so b is already gone when a sends its deletion
        // event; without this return the callback would write to a destroyed node.
        if (event == kNodeEventDeleted) return;
        auto* c = static_cast<sNested*>(ctx);
        c->order->push_back("a enter");
        c->other->SetAttribute(Value, int32_t{2});
        c->order->push_back("a leave");
      },
      &context);
  b.Subscribe([](CParameterNode*, int32_t,
                 void* ctx) { static_cast<sNested*>(ctx)->order->push_back("b"); },
              &context);
  EXPECT_EQ(0, a.SetAttribute(Value, int32_t{1}));
  // "b" stands between the two marks of a, which shows that a nested write calls its subscribers
  // at once and does not queue them until the outer notification is over.
  EXPECT_EQ((std::vector<std::string>{"a enter", "b", "a leave"}), order);
}

TEST_F(Tree, SubscriberWritingItsOwnNodeNestsAndEnds) {
  CParameterNode node("n", Int32);
  Watch(&node, "watch");
  // Writing 1 makes the callback write 2, and that nested call writes 3. With 3 stored the
  // condition fails and the calls return one after another, so the nesting ends by itself.
  node.Subscribe(
      [](CParameterNode* n, int32_t, void*) {
        int32_t v = 0;
        n->GetAttribute(Value, v);
        if (v < 3) n->SetAttribute(Value, v + 1);  // nested write, notifies again
      },
      nullptr);
  EXPECT_EQ(0, node.SetAttribute(Value, int32_t{1}));
  int32_t v = 0;
  node.GetAttribute(Value, v);
  EXPECT_EQ(3, v);
  EXPECT_EQ(3u, log.size());  // 1, 2, 3 each seen once
}

TEST_F(Tree, SubscriberAddedDuringANotificationWaitsForTheNextChange) {
  sNested context{nullptr, nullptr, nullptr, Recorder("late")};  // outlives the node
  CParameterNode node("n", Int32);
  context.self = &node;
  node.Subscribe(
      [](CParameterNode* n, int32_t, void* ctx) {
        auto* c = static_cast<sNested*>(ctx);
        if (c->late != nullptr) {
          n->Subscribe(&Record, c->late);
          c->late = nullptr;
        }
      },
      &context);
  node.SetAttribute(Value, int32_t{1});
  // The list of subscribers to call is fixed when a notification starts, so the one added during
  // the first change is not called for it and records just the second.
  EXPECT_TRUE(log.empty());
  node.SetAttribute(Value, int32_t{2});
  EXPECT_EQ((std::vector<sEvent>{{"late", Id(&node), Value}}), log);
}

TEST_F(Tree, ThrowingSubscriberLeavesTheValueStoredAndTheLockFree) {
  CParameterNode node("n", Int32);
  node.Subscribe(
      [](CParameterNode*, int32_t event, void*) {
        // Limited to the Value event because the callback also runs when the node is destroyed,
        // and an exception leaving a destructor would end the program.
        if (event == Value) throw std::runtime_error("subscriber");
      },
      nullptr);
  Watch(&node, "after");
  // The exception reaches the caller of SetAttribute, but the value was stored before the
  // subscribers were called and is not rolled back.
  EXPECT_THROW(node.SetAttribute(Value, int32_t{5}), std::runtime_error);
  int32_t v = 0;
  EXPECT_EQ(0, node.GetAttribute(Value, v));
  EXPECT_EQ(5, v);
  EXPECT_TRUE(log.empty());  // the remaining subscribers are not called
  EXPECT_FALSE(ParameterTreeLock.IsHeldByCurrentThread());
}

// ----------------------------------------------------------- destruction ----

TEST_F(Tree, DestroyingANodeWithTwoChildrenNotifiesInOrder) {
  CParameterNode parent("parent", Branch);
  auto* node = new CParameterNode("node", Branch);
  ASSERT_EQ(0, parent.AddChild(node));
  CParameterNode* first = Add(node, "first", Int32);
  CParameterNode* second = Add(node, "second", Int32);
  Watch(&parent, "parent");
  Watch(node, "node");
  Watch(first, "first");
  Watch(second, "second");
  log.clear();

  // Built before the delete, while the pointers still name living nodes. Children go first, in
  // child order, and each node reports its own end before its parent is told. In that
  // kNodeEventChildren record the node is the departing child, unlike on attaching, where it is
  // the branch itself.
  const std::vector<sEvent> expected = {
      {"first", Id(first), kNodeEventDeleted},   {"node", Id(first), kNodeEventChildren},
      {"second", Id(second), kNodeEventDeleted}, {"node", Id(second), kNodeEventChildren},
      {"node", Id(node), kNodeEventDeleted},     {"parent", Id(node), kNodeEventChildren},
  };
  delete node;
  EXPECT_EQ(expected, log);
  EXPECT_EQ(nullptr, parent.GetFirstChild());
}

TEST_F(Tree, DestroyingAMiddleChildRelinksItsSiblings) {
  CParameterNode parent("parent", Branch);
  CParameterNode* a = Add(&parent, "a", Int32);
  CParameterNode* b = Add(&parent, "b", Int32);
  CParameterNode* c = Add(&parent, "c", Int32);
  // First the middle child is removed, so a and c must be joined; then the first one, so the
  // parent's first-child link must move on to c. The parent remains the owner of c.
  delete b;
  EXPECT_EQ(c, a->GetNextSibling());
  EXPECT_EQ(a, c->GetPreviousSibling());
  delete a;
  EXPECT_EQ(c, parent.GetFirstChild());
  EXPECT_EQ(nullptr, c->GetPreviousSibling());
  CParameterNode* out = nullptr;
  EXPECT_EQ(5, parent.FindNode("b", &out));
  EXPECT_EQ(0, parent.FindNode("c", &out));
}

TEST_F(Tree, StandAloneNodeTellsOnlyItsOwnSubscribers) {
  auto* dummy = new CParameterNode("DummyNode", Boolean);
  Watch(dummy, "dummy");
  dummy->SetAttribute(Value, true);
  // Without a parent there is no kNodeEventChildren record, just the write and the node's own end.
  const std::vector<sEvent> expected = {{"dummy", Id(dummy), Value},
                                        {"dummy", Id(dummy), kNodeEventDeleted}};
  delete dummy;
  EXPECT_EQ(expected, log);
}

// -------------------------------------------------- keep and prune ----

TEST_F(Tree, SetKeepFlagMarksTheWholeSubtree) {
  CParameterNode root("root", Branch);
  CParameterNode* a = Add(&root, "a", Branch);
  CParameterNode* b = Add(a, "b", Int32);
  CParameterNode* c = Add(&root, "c", Int32);
  EXPECT_EQ(1, b->GetKeepFlag());  // new nodes are kept
  // The flag is passed down to b but not up to root or across to c, as the checks below show.
  EXPECT_EQ(0, a->SetKeepFlag(0));
  EXPECT_EQ(0, a->GetKeepFlag());
  EXPECT_EQ(0, b->GetKeepFlag());
  EXPECT_EQ(1, c->GetKeepFlag());
  EXPECT_EQ(1, root.GetKeepFlag());
}

TEST_F(Tree, PruneDestroysUnkeptNodesAndKeepsTheRest) {
  CParameterNode root("root", Branch);
  CParameterNode* a = Add(&root, "a", Branch);
  CParameterNode* a1 = Add(a, "a1", Int32);
  CParameterNode* a2 = Add(a, "a2", Int32);
  CParameterNode* b = Add(&root, "b", Int32);
  CParameterNode* c = Add(&root, "c", Int32);
  // This has to come before the two calls that clear flags: it marks the whole tree and would
  // overwrite the zeros.
  root.SetKeepFlag(1);
  a1->SetKeepFlag(0);
  b->SetKeepFlag(0);
  Watch(&root, "root");
  Watch(a, "a");
  Watch(a1, "a1");
  Watch(b, "b");
  log.clear();
  // Prepared before pruning, since a1 and b no longer exist afterwards. a is searched before b
  // because it comes first, so a1 goes first.
  const std::vector<sEvent> expected = {{"a1", Id(a1), kNodeEventDeleted},
                                        {"a", Id(a1), kNodeEventChildren},
                                        {"b", Id(b), kNodeEventDeleted},
                                        {"root", Id(b), kNodeEventChildren}};

  // 0 tells that no kept node was lost: a1 and b were both unkept and had no children.
  EXPECT_EQ(0, root.Prune());
  EXPECT_EQ(a, root.GetFirstChild());
  EXPECT_EQ(c, a->GetNextSibling());
  EXPECT_EQ(nullptr, c->GetNextSibling());
  EXPECT_EQ(a2, a->GetFirstChild());
  EXPECT_EQ(nullptr, a2->GetNextSibling());
  EXPECT_EQ(expected, log);
}

TEST_F(Tree, PruneOfAnUnkeptNodeWithAKeptChildDestroysBothAndGives4) {
  CParameterNode root("root", Branch);
  CParameterNode* unkept = Add(&root, "unkept", Branch);
  CParameterNode* kept = Add(unkept, "kept", Int32);
  CParameterNode* sibling = Add(&root, "sibling", Int32);
  unkept->SetKeepFlag(0);
  // Must follow the call on the parent, which has just cleared this flag along with its own.
  kept->SetKeepFlag(1);
  Watch(kept, "kept");
  Watch(unkept, "unkept");
  log.clear();
  // root is not watched, so the notice it gets about losing "unkept" does not appear here.
  const std::vector<sEvent> expected = {{"kept", Id(kept), kNodeEventDeleted},
                                        {"unkept", Id(kept), kNodeEventChildren},
                                        {"unkept", Id(unkept), kNodeEventDeleted}};

  // 4 reports that a kept node went down with its unkept parent. Pruning still completes, and the
  // kept sibling becomes the first child.
  EXPECT_EQ(4, root.Prune());
  EXPECT_EQ(sibling, root.GetFirstChild());
  EXPECT_EQ(nullptr, sibling->GetPreviousSibling());
  EXPECT_EQ(expected, log);
  EXPECT_FALSE(ParameterTreeLock.IsHeldByCurrentThread());
}

TEST_F(Tree, PruneOfAnUnkeptTopNodeDestroysItself) {
  // Allocated with new because Prune deletes the node it is called on; a local variable would be
  // destroyed a second time at the end of the test.
  auto* top = new CParameterNode("top", Branch);
  CParameterNode* leaf = Add(top, "leaf", Int32);
  top->SetKeepFlag(0);
  Watch(top, "top");
  // The leaf has no subscriber of its own, so the first record is what top hears about its end.
  // Both addresses are taken now, as neither pointer may be used after Prune.
  const std::vector<sEvent> expected = {{"top", Id(leaf), kNodeEventChildren},
                                        {"top", Id(top), kNodeEventDeleted}};
  EXPECT_EQ(0, top->Prune());  // the leaf was unkept too: nothing kept was lost
  EXPECT_EQ(expected, log);
}

TEST(Bound, FlagIsClearUntilSet) {
  CParameterNode node("n", Float64);
  EXPECT_FALSE(node.IsBound());
  node.SetBound(true);
  EXPECT_TRUE(node.IsBound());
  node.SetBound(false);
  EXPECT_FALSE(node.IsBound());
}

}  // namespace
