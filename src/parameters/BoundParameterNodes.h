// BoundParameterNodes.h - the node handles that start-up binds once by path.
//
// The firmware names its parameters through a fixed vocabulary of 137 paths
// (BoundParameterNodes.def). After the start-up settings file has been
// loaded into ParameterTreeRoot, BindParameterNodes() resolves every path in
// table order, checks that the node has the table's type, stores it in the
// path's global handle and marks it bound (a later settings load must not
// destroy a bound node). From then on every subsystem uses the handles.
//
// Status of BindParameterNodes: 0 all bound; 5 a path names no node (or no
// tree is loaded); 6 a path ends with '/'; 7 a node has another type than the
// table gives. Binding stops at the first failing path: earlier handles stay
// bound, the failing and later ones keep their previous values (null at the
// first start).
//
// Context: BindParameterNodes runs in the start-up thread, before any module
// that uses a handle starts; the handles are written only by it and read by
// every thread afterwards.
// Depends on: CParameterNode (FindNode, SetBound), BoundParameterNodes.def.
// Limits: binding creates nothing; the loaded file supplies every node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "parameters/CParameterNode.h"

// Each handle, and its path as a constant of the same name with "Path"
// appended (for messages that name the node).
#define NV_BOUND_NODE(handle, path, type) \
  extern CParameterNode* handle;          \
  inline constexpr const char handle##Path[] = path;
#include "parameters/BoundParameterNodes.def"

// One row of the vocabulary, for code that iterates over it.
struct sBoundNode {
  const char* path;         // resolved from ParameterTreeRoot
  eNodeType type;           // the type every settings file must give the node
  CParameterNode** handle;  // the global that holds the node
};

constexpr size_t kBoundNodeCount = 137;
extern const sBoundNode BoundNodeTable[kBoundNodeCount];

// Bind every handle of the vocabulary from ParameterTreeRoot.
int BindParameterNodes();

// A handle's value: false, 0 or "" when the handle is not bound (null) or its
// node holds no value of that type. The node's read takes ParameterTreeLock.
bool BoundBool(const CParameterNode* node);
int32_t BoundInt(const CParameterNode* node);
std::string BoundString(const CParameterNode* node);
