// CTernarySearchTree.h - a ternary search tree that maps NUL-terminated names
// to values: the directory of VXI-11 device names ("inst0", a configured
// device name) of the interface manager.
//
// Each node holds one character and three children: lower, higher and
// equal; the node of the terminating NUL holds the value in place of the
// equal child. Characters compare as unsigned bytes, so names are exact and
// case-sensitive. Insertion appends a chain of new nodes for the rest of the
// name; when an allocation fails the new chain is freed and nothing changes.
// Removing a value removes every name that leads to it and prunes the nodes
// left without children.
//
// Context: the owner's mutex guards the tree. Depends on: nothing.
// Limits: a name is read up to its NUL and at most kMaxKeyBytes bytes; a
// longer name is never stored and never found. Recursion depth (removal,
// clearing) is bounded by the height of the tree, which is small for the few
// short names it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

template <typename TValue>
class CTernarySearchTree {
 public:
  static constexpr size_t kMaxKeyBytes = 255;

  CTernarySearchTree() = default;
  ~CTernarySearchTree() { Clear(); }
  CTernarySearchTree(const CTernarySearchTree&) = delete;
  CTernarySearchTree& operator=(const CTernarySearchTree&) = delete;

  // The value of the name, or null.
  TValue* Find(const char* key) const {
    if (key == nullptr || !KeyFits(key)) return nullptr;
    const SNode* node = m_root;
    const unsigned char* at = reinterpret_cast<const unsigned char*>(key);
    while (node != nullptr) {
      if (*at < node->character) {
        node = node->lower;
      } else if (*at > node->character) {
        node = node->higher;
      } else if (*at == 0) {
        return node->value;
      } else {
        ++at;
        node = node->equal;
      }
    }
    return nullptr;
  }

  // Stores the name with its value (a present name gets the new value);
  // false when a node could not be allocated (the tree is unchanged) or the
  // name is empty or too long.
  bool Insert(const char* key, TValue* value) {
    if (key == nullptr || key[0] == '\0' || !KeyFits(key)) return false;
    const unsigned char* at = reinterpret_cast<const unsigned char*>(key);
    SNode** link = &m_root;
    while (*link != nullptr) {
      SNode* node = *link;
      if (*at < node->character) {
        link = &node->lower;
      } else if (*at > node->character) {
        link = &node->higher;
      } else if (*at == 0) {
        node->value = value;
        return true;
      } else {
        ++at;
        link = &node->equal;
      }
    }
    // Build the rest of the name as one chain, then hang it in at once.
    SNode* chain = nullptr;
    SNode** tail = &chain;
    for (;; ++at) {
      SNode* node = new (std::nothrow) SNode;
      if (node == nullptr) {
        FreeChain(chain);
        return false;
      }
      node->character = *at;
      *tail = node;
      if (*at == 0) {
        node->value = value;
        break;
      }
      tail = &node->equal;
    }
    *link = chain;
    return true;
  }

  // Removes every name whose value is `value`; returns how many.
  uint32_t RemoveValue(const TValue* value) {
    uint32_t removed = 0;
    m_root = RemoveFrom(m_root, value, &removed);
    return removed;
  }

  // Appends every stored value (once per name) to `values`.
  void CollectValues(std::vector<TValue*>* values) const { Collect(m_root, values); }

  bool IsEmpty() const { return m_root == nullptr; }

  void Clear() {
    Free(m_root);
    m_root = nullptr;
  }

 private:
  struct SNode {
    unsigned char character = 0;
    SNode* lower = nullptr;
    SNode* higher = nullptr;
    SNode* equal = nullptr;   // unused by the NUL node
    TValue* value = nullptr;  // the NUL node's value
  };

  static bool KeyFits(const char* key) {
    for (size_t i = 0; i <= kMaxKeyBytes; ++i) {
      if (key[i] == '\0') return true;
    }
    return false;
  }

  static void FreeChain(SNode* chain) {
    while (chain != nullptr) {
      SNode* next = chain->equal;
      delete chain;
      chain = next;
    }
  }

  static void Free(SNode* node) {
    if (node == nullptr) return;
    Free(node->lower);
    Free(node->higher);
    if (node->character != 0) Free(node->equal);
    delete node;
  }

  static void Collect(const SNode* node, std::vector<TValue*>* values) {
    if (node == nullptr) return;
    Collect(node->lower, values);
    if (node->character == 0) {
      values->push_back(node->value);
    } else {
      Collect(node->equal, values);
    }
    Collect(node->higher, values);
  }

  // Removes the names of `value` below `node` and returns what replaces it.
  static SNode* RemoveFrom(SNode* node, const TValue* value, uint32_t* removed) {
    if (node == nullptr) return nullptr;
    node->lower = RemoveFrom(node->lower, value, removed);
    node->higher = RemoveFrom(node->higher, value, removed);
    bool middleGone = false;
    if (node->character == 0) {
      if (node->value == value) {
        ++*removed;
        middleGone = true;
      }
    } else {
      node->equal = RemoveFrom(node->equal, value, removed);
      middleGone = node->equal == nullptr;
    }
    if (!middleGone) return node;
    // The node ends no name any more: a side child takes its place.
    SNode* lower = node->lower;
    SNode* higher = node->higher;
    delete node;
    if (lower == nullptr) return higher;
    if (higher == nullptr) return lower;
    // Both sides stay: the higher subtree goes below the largest node of the
    // lower one (everything there is smaller than everything in higher).
    SNode* largest = lower;
    while (largest->higher != nullptr) largest = largest->higher;
    largest->higher = higher;
    return lower;
  }

  SNode* m_root = nullptr;
};
