// CRegistrableObject.h - a device file that the acquisition's event register
// can watch with select: the base of the mailboxes (CMailBox) and of the DSP
// interrupt object (CDspIntr).
//
// The constructor opens the device for reading and writing; the descriptor
// is -1 and IsOpen false when the open failed (the acquisition thread checks
// the flags before its first flow). The destructor closes the descriptor.
//
// Context: built once, then used by the acquisition thread (and the parser
// thread's own DSP exchanges); the descriptor never changes after
// construction.
// Depends on: platform/devices.h.
#pragma once

namespace NV3318 {

class CRegistrableObject {
 public:
  explicit CRegistrableObject(const char* devicePath);
  virtual ~CRegistrableObject();
  CRegistrableObject(const CRegistrableObject&) = delete;
  CRegistrableObject& operator=(const CRegistrableObject&) = delete;

  int GetDescriptor() const { return m_fd; }
  bool IsOpen() const { return m_openSucceeded; }

 protected:
  int m_fd;
  bool m_openSucceeded;
};

}  // namespace NV3318
