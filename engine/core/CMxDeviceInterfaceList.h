// CMxDeviceInterfaceList.h - the engine's list of live interface objects with
// the application version each was created for.
//
// When the engine takes the list down it closes it: a thread that created an
// object with the list in hand cannot add it any more (it would be lost in a
// list nobody reads).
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
  // Adds an object at the head: 0, kMxNoMemory when memory is short, kMxDriverFault
  // when the list is closed.
  uint32_t Add(CFunctionCallInterface* object, uint32_t applicationVersion);
  // Unlinks an object; false when it is not in the list.
  bool Remove(const void* object);
  // Unlinks every object and returns them (shutdown).
  std::vector<CFunctionCallInterface*> TakeAll();
  // As TakeAll, and refuses every later Add.
  std::vector<CFunctionCallInterface*> Close();
  uint32_t GetCount() const;

 private:
  struct SNode {
    CFunctionCallInterface* object;
    uint32_t applicationVersion;
  };
  // Unlinks every object (one step with the closing).
  std::vector<CFunctionCallInterface*> Take(bool close);
  mutable COSMutex m_mutex;
  std::vector<SNode> m_nodes;  // newest first
  bool m_closed = false;
  uint8_t m_initFailed = 1;
};
