// CRegistrableObject.cpp - see CRegistrableObject.h.
#include "Host/acquisition/CRegistrableObject.h"

#include "platform/devices.h"

namespace NV3318 {

// Holds one device descriptor for the object's lifetime; m_fd is declared before m_openSucceeded,
// so the flag tests an initialised value.
CRegistrableObject::CRegistrableObject(const char* devicePath)
    : m_fd(plat::dev_open(devicePath, plat::kDevRead | plat::kDevWrite)),
      m_openSucceeded(m_fd >= 0) {
  // Folds every negative open result, say -5, into -1.
  if (!m_openSucceeded) m_fd = -1;
}

CRegistrableObject::~CRegistrableObject() {
  // Descriptor 0 is valid and gets closed too.
  if (m_fd >= 0) plat::dev_close(m_fd);
}

}  // namespace NV3318
