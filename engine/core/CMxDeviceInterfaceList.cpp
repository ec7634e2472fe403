// CMxDeviceInterfaceList.cpp - list of live interface objects.
//
// Context: see the header. Depends on: COSMutex.
#include "engine/core/CMxDeviceInterfaceList.h"

#include <new>

CMxDeviceInterfaceList::CMxDeviceInterfaceList() {
  m_mutex.Initialize();
  if (!m_mutex.InitializationFailed()) m_initFailed = 0;
}

CMxDeviceInterfaceList::~CMxDeviceInterfaceList() { m_mutex.Destroy(); }

bool CMxDeviceInterfaceList::Add(CFunctionCallInterface* object, uint32_t applicationVersion) {
  COSMutexGuard guard(m_mutex);
  if (!guard.Locked()) return false;
  try {
    m_nodes.insert(m_nodes.begin(), SNode{object, applicationVersion});
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool CMxDeviceInterfaceList::Remove(const void* object) {
  COSMutexGuard guard(m_mutex);
  for (auto it = m_nodes.begin(); it != m_nodes.end(); ++it) {
    if (it->object == object) {
      m_nodes.erase(it);
      return true;
    }
  }
  return false;
}

std::vector<CFunctionCallInterface*> CMxDeviceInterfaceList::TakeAll() {
  std::vector<CFunctionCallInterface*> all;
  COSMutexGuard guard(m_mutex);
  for (const SNode& node : m_nodes) all.push_back(node.object);
  m_nodes.clear();
  return all;
}

uint32_t CMxDeviceInterfaceList::GetCount() const {
  COSMutexGuard guard(m_mutex);
  return static_cast<uint32_t>(m_nodes.size());
}
