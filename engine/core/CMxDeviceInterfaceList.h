// CMxDeviceInterfaceList.h - the engine's list of live interface objects with
// the application version each was created for.
//
// Context: application threads (create, release) and start-up (shutdown);
// the list mutex guards the nodes. Depends on: COSMutex.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/os/COSMutex.h"

class CFunctionCallInterface;

class CMxDeviceInterfaceList {
 public:
  CMxDeviceInterfaceList();
  ~CMxDeviceInterfaceList();
  CMxDeviceInterfaceList(const CMxDeviceInterfaceList&) = delete;
  CMxDeviceInterfaceList& operator=(const CMxDeviceInterfaceList&) = delete;

  bool InitializationFailed() const { return m_initFailed != 0; }
  // Adds an object at the head; false when memory is short.
  bool Add(CFunctionCallInterface* object, uint32_t applicationVersion);
  // Unlinks an object; false when it is not in the list.
  bool Remove(const void* object);
  // Unlinks every object and returns them (shutdown).
  std::vector<CFunctionCallInterface*> TakeAll();
  uint32_t GetCount() const;

 private:
  struct SNode {
    CFunctionCallInterface* object;
    uint32_t applicationVersion;
  };
  mutable COSMutex m_mutex;
  std::vector<SNode> m_nodes;  // newest first
  uint8_t m_initFailed = 1;
};
