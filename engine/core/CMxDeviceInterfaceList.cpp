// CMxDeviceInterfaceList.cpp - list of live interface objects.
//
// Context: see the header. Depends on: COSMutex.
#include "engine/core/CMxDeviceInterfaceList.h"

#include <new>

#include "engine/core/MxDeviceStatus.h"

// Keeps a mutex-guarded vector of raw object pointers, newest first. Add and Remove edit single
// nodes, while TakeAll and Close both go through Take, which hands the pointers to the caller and
// empties the list. Objects are never deleted here, so whoever takes them decides their fate.
CMxDeviceInterfaceList::CMxDeviceInterfaceList() {
  m_mutex.Initialize();
  if (!m_mutex.InitializationFailed()) m_initFailed = 0;
}

CMxDeviceInterfaceList::~CMxDeviceInterfaceList() { m_mutex.Destroy(); }

uint32_t CMxDeviceInterfaceList::Add(CFunctionCallInterface* object, uint32_t applicationVersion) {
  COSMutexHold hold(m_mutex);
  if (m_closed) return kMxDriverFault;
  try {
    m_nodes.insert(m_nodes.begin(), SNode{object, applicationVersion});
  } catch (const std::bad_alloc&) {
    return kMxNoMemory;
  }
  return 0;
}

bool CMxDeviceInterfaceList::Remove(const void* object) {
  COSMutexHold hold(m_mutex);
  for (auto it = m_nodes.begin(); it != m_nodes.end(); ++it) {
    if (it->object == object) {
      // The erase invalidates the iterator, so the loop must end here.
      m_nodes.erase(it);
      return true;
    }
  }
  return false;
}

std::vector<CFunctionCallInterface*> CMxDeviceInterfaceList::Take(bool close) {
  std::vector<CFunctionCallInterface*> all;
  COSMutexHold hold(m_mutex);
  for (const SNode& node : m_nodes) all.push_back(node.object);
  m_nodes.clear();
  // Set under the same hold that empties the list: a concurrent Add is either in the returned
  // vector or refused.
  if (close) m_closed = true;
  return all;
}

std::vector<CFunctionCallInterface*> CMxDeviceInterfaceList::TakeAll() { return Take(false); }

std::vector<CFunctionCallInterface*> CMxDeviceInterfaceList::Close() { return Take(true); }

uint32_t CMxDeviceInterfaceList::GetCount() const {
  COSMutexHold hold(m_mutex);
  return static_cast<uint32_t>(m_nodes.size());
}
