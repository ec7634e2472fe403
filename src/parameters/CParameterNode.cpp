// CParameterNode.cpp - one node of the instrument's parameter tree.
//
// Context: any thread. Every operation takes ParameterTreeLock for its own
// work (the lock is recursive, so callers may hold it around several
// operations); subscriber snapshots are called after this operation's hold
// is released, in the calling thread.
// Depends on: CRecursiveMutex.
// Limits: paths are resolved by a linear search of each child list; the
// tree does not reference-count nodes.
#include "parameters/CParameterNode.h"

#include <utility>

// Built right after the logger, before any static object that may hold a
// node.
__attribute__((init_priority(102))) CRecursiveMutex ParameterTreeLock;

CParameterNode* ParameterTreeRoot = nullptr;

// Row = eNodeType, column = eNodeAttribute: 1 when the type has the attribute.
const uint8_t AttributePresenceTable[kNodeTypeCount][kNodeAttributeCount] = {
    // value minimum maximum default choices digits
    {0, 0, 0, 0, 0, 0},  // Branch
    {1, 0, 0, 1, 0, 0},  // Boolean
    {1, 0, 0, 0, 0, 0},  // Pointer
    {1, 0, 0, 1, 1, 0},  // String
    {1, 1, 1, 1, 0, 0},  // Int32
    {1, 1, 1, 1, 0, 1},  // Float64
};

namespace {

// The value type that each eNodeType stores.
template <typename T>
constexpr eNodeType kNodeTypeOf = Branch;
template <>
constexpr eNodeType kNodeTypeOf<bool> = Boolean;
template <>
constexpr eNodeType kNodeTypeOf<void*> = Pointer;
template <>
constexpr eNodeType kNodeTypeOf<std::string> = String;
template <>
constexpr eNodeType kNodeTypeOf<int32_t> = Int32;
template <>
constexpr eNodeType kNodeTypeOf<double> = Float64;

}  // namespace

// The six attribute slots of a new node of the given type, at their
// new-node values (false, null, empty, 0, 0.0).
CParameterNode::AttributeStorage CParameterNode::MakeStorage(eNodeType type) {
  switch (type) {
    case Boolean:
      return Slots<bool>{};
    case Pointer:
      return Slots<void*>{};
    case String:
      return Slots<std::string>{};
    case Int32:
      return Slots<int32_t>{};
    case Float64:
      return Slots<double>{};
    case Branch:
    default:
      return std::monostate{};
  }
}

// A new detached node with no subscribers, kept, and new-node attributes.
CParameterNode::CParameterNode(const std::string& name, eNodeType type)
    : m_type(type), m_name(name), m_attributes(MakeStorage(type)) {}

// Unlink the node, destroy its subtree, then tell its own subscribers (7)
// and its parent's subscribers (this node, 6).
CParameterNode::~CParameterNode() {
  std::vector<sNodeSubscriber> own;
  std::vector<sNodeSubscriber> parents;
  {
    CRecursiveMutexGuard guard(ParameterTreeLock);
    Unlink();
    // Each child unlinks itself from this node, so the first child moves on.
    while (m_firstChild != nullptr) delete m_firstChild;
    own = m_subscribers;
    if (m_parent != nullptr) parents = m_parent->m_subscribers;
  }
  Notify(own, kNodeEventDeleted);
  Notify(parents, kNodeEventChildren);
}

// Take this node out of its parent's child list (caller holds the lock).
void CParameterNode::Unlink() {
  if (m_nextSibling != nullptr) m_nextSibling->m_previousSibling = m_previousSibling;
  if (m_previousSibling != nullptr) m_previousSibling->m_nextSibling = m_nextSibling;
  if (m_parent != nullptr && m_parent->m_firstChild == this) m_parent->m_firstChild = m_nextSibling;
}

// Call every subscriber of a snapshot in order with this node and the event.
void CParameterNode::Notify(const std::vector<sNodeSubscriber>& snapshot, int32_t event) {
  for (const sNodeSubscriber& subscriber : snapshot) {
    subscriber.callback(this, event, subscriber.context);
  }
}

// Resolve a relative '/'-separated path from this node.
int CParameterNode::FindNode(const std::string& path, CParameterNode** out) {
  CRecursiveMutexGuard guard(ParameterTreeLock);
  CParameterNode* current = this;
  size_t begin = 0;
  for (;;) {
    const size_t slash = path.find('/', begin);
    const size_t length = (slash == std::string::npos ? path.size() : slash) - begin;

    CParameterNode* selected = nullptr;
    if (path.compare(begin, length, ".") == 0) {
      selected = current;
    } else if (path.compare(begin, length, "..") == 0) {
      selected = current->m_parent;
    } else {
      for (CParameterNode* child = current->m_firstChild; child != nullptr;
           child = child->m_nextSibling) {
        if (path.compare(begin, length, child->m_name) == 0) {
          selected = child;
          break;
        }
      }
    }
    if (selected == nullptr) return 5;

    if (slash == std::string::npos) {
      if (out != nullptr) *out = selected;
      return 0;
    }
    if (slash + 1 == path.size()) return 6;
    current = selected;
    begin = slash + 1;
  }
}

// Append a detached node as the last child and tell this node's subscribers.
int CParameterNode::AddChild(CParameterNode* child) {
  if (child == nullptr) return 2;
  std::vector<sNodeSubscriber> snapshot;
  {
    CRecursiveMutexGuard guard(ParameterTreeLock);
    if (child->m_parent != nullptr || child->m_nextSibling != nullptr ||
        child->m_previousSibling != nullptr) {
      return 2;
    }
    // A detached node may still be the root of this node's own tree:
    // attaching it would close a cycle.
    for (const CParameterNode* node = this; node != nullptr; node = node->m_parent) {
      if (node == child) return 2;
    }
    if (m_firstChild == nullptr) {
      m_firstChild = child;
    } else {
      CParameterNode* last = m_firstChild;
      while (last->m_nextSibling != nullptr) last = last->m_nextSibling;
      child->m_previousSibling = last;
      last->m_nextSibling = child;
    }
    child->m_parent = this;
    snapshot = m_subscribers;
  }
  Notify(snapshot, kNodeEventChildren);
  return 0;
}

// Set the keep flag of this node and of every node below it.
int CParameterNode::SetKeepFlag(uint8_t flag) {
  CRecursiveMutexGuard guard(ParameterTreeLock);
  for (CParameterNode* child = m_firstChild; child != nullptr; child = child->m_nextSibling) {
    child->SetKeepFlag(flag);
  }
  m_keep = flag;
  return 0;
}

uint8_t CParameterNode::GetKeepFlag() const {
  CRecursiveMutexGuard guard(ParameterTreeLock);
  return m_keep;
}

// Destroy every unkept node of this subtree, this node included.
int CParameterNode::Prune() {
  CRecursiveMutexGuard guard(ParameterTreeLock);
  int status = 0;
  CParameterNode* child = m_firstChild;
  while (child != nullptr) {
    CParameterNode* next = child->m_nextSibling;  // the visit may destroy the child
    if (child->Prune() == 4) status = 4;
    child = next;
  }
  if (m_keep == 0) {
    if (m_firstChild != nullptr) status = 4;
    delete this;
  }
  return status;
}

// Add a subscriber; the same pair may be added more than once.
int CParameterNode::Subscribe(void (*callback)(CParameterNode*, int32_t, void*), void* context) {
  if (callback == nullptr) return 0;  // nothing to call
  CRecursiveMutexGuard guard(ParameterTreeLock);
  m_subscribers.push_back(sNodeSubscriber{callback, context});
  return 0;
}

void CParameterNode::SetBound(bool bound) {
  CRecursiveMutexGuard guard(ParameterTreeLock);
  m_bound = bound;
}

bool CParameterNode::IsBound() const {
  CRecursiveMutexGuard guard(ParameterTreeLock);
  return m_bound;
}

// True when the node's type has the attribute (index 0..5).
bool CParameterNode::HasAttribute(int index) const {
  if (index < 0 || index >= kNodeAttributeCount) return false;
  if (m_type < 0 || m_type >= kNodeTypeCount) return false;
  return AttributePresenceTable[m_type][index] != 0;
}

// Read one attribute of value type T: 7 unless the type has the attribute
// and T is the node's own value type.
template <typename T>
int CParameterNode::GetTyped(int index, T& out) const {
  CRecursiveMutexGuard guard(ParameterTreeLock);
  const Slots<T>* slots = std::get_if<Slots<T>>(&m_attributes);
  if (slots == nullptr || m_type != kNodeTypeOf<T> || !HasAttribute(index)) return 7;
  out = (*slots)[static_cast<size_t>(index)];
  return 0;
}

// Write one attribute of value type T; store and notify only on a change
// (the != test: a NaN always changes, 0.0 equals -0.0).
template <typename T>
int CParameterNode::SetTyped(int index, const T& v) {
  std::vector<sNodeSubscriber> snapshot;
  {
    CRecursiveMutexGuard guard(ParameterTreeLock);
    Slots<T>* slots = std::get_if<Slots<T>>(&m_attributes);
    if (slots == nullptr || m_type != kNodeTypeOf<T> || !HasAttribute(index)) return 7;
    T& stored = (*slots)[static_cast<size_t>(index)];
    if (!(stored != v)) return 0;
    stored = v;
    snapshot = m_subscribers;
  }
  Notify(snapshot, index);
  return 0;
}

int CParameterNode::GetAttribute(int index, bool& out) const { return GetTyped(index, out); }
int CParameterNode::GetAttribute(int index, void*& out) const { return GetTyped(index, out); }
int CParameterNode::GetAttribute(int index, std::string& out) const { return GetTyped(index, out); }
int CParameterNode::GetAttribute(int index, int32_t& out) const { return GetTyped(index, out); }
int CParameterNode::GetAttribute(int index, double& out) const { return GetTyped(index, out); }

int CParameterNode::SetAttribute(int index, bool v) { return SetTyped(index, v); }
int CParameterNode::SetAttribute(int index, void* v) { return SetTyped(index, v); }
int CParameterNode::SetAttribute(int index, const std::string& v) { return SetTyped(index, v); }
int CParameterNode::SetAttribute(int index, int32_t v) { return SetTyped(index, v); }
int CParameterNode::SetAttribute(int index, double v) { return SetTyped(index, v); }

// A copy of a String node's attribute; "" where the typed read gives 7.
std::string CParameterNode::GetStringAttribute(int index) const {
  std::string value;
  if (GetTyped(index, value) != 0) return std::string();
  return value;
}

// Write a String node's attribute (nothing happens where the write gives 7).
void CParameterNode::SetStringAttribute(int index, const std::string& v) { SetTyped(index, v); }

// A Float64 node's attribute; 0.0 where the typed read gives 7.
double CParameterNode::GetFloat64Attribute(int index) const {
  double value = 0.0;
  if (GetTyped(index, value) != 0) return 0.0;
  return value;
}

// Write a Float64 node's attribute (nothing happens where the write gives 7).
void CParameterNode::SetFloat64Attribute(int index, double v) { SetTyped(index, v); }
