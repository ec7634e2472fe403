// BoundParameterNodes.cpp - the node handles that start-up binds once by path.
//
// Context: the start-up thread. Depends on CParameterNode and
// BoundParameterNodes.def. The binder takes no lock of its own: each path
// resolution and each bound mark takes ParameterTreeLock itself.
#include "parameters/BoundParameterNodes.h"

#define NV_BOUND_NODE(handle, path, type) CParameterNode* handle = nullptr;
#include "parameters/BoundParameterNodes.def"

const sBoundNode BoundNodeTable[kBoundNodeCount] = {
#define NV_BOUND_NODE(handle, path, type) {path, type, &handle},
#include "parameters/BoundParameterNodes.def"
};

namespace {

// Counts the rows of the .def so that the table size above cannot silently
// differ from it (a missing row would leave a zero row in the table).
constexpr size_t kDefRowCount = 0
#define NV_BOUND_NODE(handle, path, type) +1
#include "parameters/BoundParameterNodes.def"
    ;
static_assert(kDefRowCount == kBoundNodeCount, "BoundParameterNodes.def must have 137 rows");

}  // namespace

// Resolve, type-check, store and mark every handle in table order.
int BindParameterNodes() {
  CParameterNode* root = ParameterTreeRoot;
  if (root == nullptr) return 5;
  for (const sBoundNode& row : BoundNodeTable) {
    CParameterNode* node = nullptr;
    const int status = root->FindNode(row.path, &node);
    if (status != 0) return status;
    // Users read and write the node with the accessors of the table's type;
    // a node of another type would answer them with 7.
    if (node->GetType() != row.type) return 7;
    *row.handle = node;
    node->SetBound(true);
  }
  return 0;
}

bool BoundBool(const CParameterNode* node) {
  bool value = false;
  return node != nullptr && node->GetAttribute(Value, value) == 0 && value;
}

int32_t BoundInt(const CParameterNode* node) {
  int32_t value = 0;
  return node != nullptr && node->GetAttribute(Value, value) == 0 ? value : 0;
}

std::string BoundString(const CParameterNode* node) {
  return node != nullptr ? node->GetStringAttribute(Value) : std::string();
}
