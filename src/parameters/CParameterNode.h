// CParameterNode.h - one node of the instrument's parameter tree.
//
// The parameter tree is the one store of configuration, status and results.
// A node has a name, a type (eNodeType), up to six attributes of its type's
// value type (value, minimum, maximum, default, choices, digits, as
// AttributePresenceTable allows) and a list of subscribers called when an
// attribute changes (event = attribute index), when its children change (6)
// and when it is deleted (7).
//
// Threads: any. ParameterTreeLock (a recursive mutex) guards every node: its
// links, attributes, keep and bound flags and subscriber list. Every
// operation takes it for its own work. Subscribers are called from a snapshot
// of the subscriber list after the operation's own hold is released, in the
// writing thread; a writer that holds the lock from further out keeps it
// while its subscribers run.
//
// Typed access: each accessor handles one value type. An accessor whose value
// type is not the node's returns 7 (or the empty value for the out-of-line
// getters) and never reinterprets storage: a node stores only six values of
// its own value type (none for a Branch).
//
// Status values: 0 success; 2 the node to attach is null, still linked, or
// would become its own ancestor; 4 kept nodes were destroyed with an unkept
// ancestor; 5 a path component names no node; 6 the path ends with '/';
// 7 no such attribute for the node's type, index out of range, or wrong
// value type.
//
// Depends on: CRecursiveMutex (ParameterTreeLock).
// Limits: nodes are not reference-counted: a node pointer held outside the
// tree is valid only until the node is destroyed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "parameters/CRecursiveMutex.h"

enum eNodeType : int32_t {
  Branch = 0,
  Boolean = 1,
  Pointer = 2,
  String = 3,
  Int32 = 4,
  Float64 = 5,
};
constexpr int kNodeTypeCount = 6;

enum eNodeAttribute : int32_t {
  Value = 0,
  Minimum = 1,
  Maximum = 2,
  Default = 3,
  Choices = 4,
  Digits = 5,
};
constexpr int kNodeAttributeCount = 6;

// Event codes passed to subscribers: 0..5 the attribute that changed.
enum eNodeEvent : int32_t {
  kNodeEventChildren = 6,
  kNodeEventDeleted = 7,
};

extern const uint8_t AttributePresenceTable[kNodeTypeCount][kNodeAttributeCount];

class CParameterNode;

struct sNodeSubscriber {
  void (*callback)(CParameterNode* node, int32_t event, void* context);
  void* context;
};

// The one global lock of the tree.
extern CRecursiveMutex ParameterTreeLock;

class CParameterNode {
 public:
  CParameterNode(const std::string& name, eNodeType type);
  ~CParameterNode();
  CParameterNode(const CParameterNode&) = delete;
  CParameterNode& operator=(const CParameterNode&) = delete;

  eNodeType GetType() const { return m_type; }
  const std::string& GetName() const { return m_name; }

  // Links (read them under ParameterTreeLock).
  CParameterNode* GetParent() const { return m_parent; }
  CParameterNode* GetFirstChild() const { return m_firstChild; }
  CParameterNode* GetNextSibling() const { return m_nextSibling; }
  CParameterNode* GetPreviousSibling() const { return m_previousSibling; }

  // Resolve a '/'-separated relative path: 0, 5 (no such node, ".." at a
  // root, empty component) or 6 (trailing '/'); `out` untouched on failure.
  int FindNode(const std::string& path, CParameterNode** out);

  // Append a detached node as the last child; 2 when null, still linked, or
  // this node itself or one of its ancestors.
  int AddChild(CParameterNode* child);

  int SetKeepFlag(uint8_t flag);
  uint8_t GetKeepFlag() const;
  // Destroy every node of this subtree (this one included) whose keep flag
  // is 0; 4 when kept nodes were destroyed with an unkept ancestor. A caller
  // that prunes the node itself must not touch it afterwards when it was not
  // kept.
  int Prune();

  int Subscribe(void (*callback)(CParameterNode*, int32_t, void*), void* context);

  // Bound nodes (handles held by the firmware) must not be destroyed by a
  // settings load; the binder marks them.
  void SetBound(bool bound);
  bool IsBound() const;

  // General typed forms: 0, or 7 when the index is 6 or more, the type lacks
  // the attribute, or the value type is not the node's.
  int GetAttribute(int index, bool& out) const;
  int GetAttribute(int index, void*& out) const;
  int GetAttribute(int index, std::string& out) const;
  int GetAttribute(int index, int32_t& out) const;
  int GetAttribute(int index, double& out) const;

  int SetAttribute(int index, bool v);
  int SetAttribute(int index, void* v);
  int SetAttribute(int index, std::nullptr_t) {
    return SetAttribute(index, static_cast<void*>(nullptr));
  }
  int SetAttribute(int index, const std::string& v);
  int SetAttribute(int index, const char* v) {
    return SetAttribute(index, v != nullptr ? std::string(v) : std::string());
  }
  int SetAttribute(int index, int32_t v);
  int SetAttribute(int index, double v);

  // Out-of-line forms used across subsystems.
  std::string GetStringAttribute(int index) const;  // "" when absent
  void SetStringAttribute(int index, const std::string& v);
  double GetFloat64Attribute(int index) const;  // 0.0 when absent
  void SetFloat64Attribute(int index, double v);

 private:
  template <typename T>
  using Slots = std::array<T, kNodeAttributeCount>;
  // Only the node's own value type exists: std::monostate for a Branch.
  using AttributeStorage = std::variant<std::monostate, Slots<bool>, Slots<void*>,
                                        Slots<std::string>, Slots<int32_t>, Slots<double>>;

  static AttributeStorage MakeStorage(eNodeType type);
  bool HasAttribute(int index) const;
  template <typename T>
  int GetTyped(int index, T& out) const;
  template <typename T>
  int SetTyped(int index, const T& v);
  void Notify(const std::vector<sNodeSubscriber>& snapshot, int32_t event);
  void Unlink();

  eNodeType m_type;
  std::string m_name;
  CParameterNode* m_parent = nullptr;
  CParameterNode* m_firstChild = nullptr;
  CParameterNode* m_nextSibling = nullptr;
  CParameterNode* m_previousSibling = nullptr;
  std::vector<sNodeSubscriber> m_subscribers;
  uint8_t m_keep = 1;
  bool m_bound = false;
  AttributeStorage m_attributes;
};

// Root of the instrument's tree (set by the start-up settings load).
extern CParameterNode* ParameterTreeRoot;
