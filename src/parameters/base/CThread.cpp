// CThread.cpp - base class of every long-lived thread object of the instrument.
//
// Context: constructor, Start and destructor in the owner's thread;
// ThreadEntry in the new kernel thread. Depends on platform/kernel.h.
#include "parameters/CThread.h"

// Create the kernel thread suspended, with this object as its entry data.
CThread::CThread(int priority, const char* name, size_t stackSize) {
  m_handle = plat::thread_create(priority, &CThread::ThreadEntry, reinterpret_cast<uintptr_t>(this),
                                 name, stackSize);
}

// Delete the kernel thread (it must have left ThreadMain by now).
CThread::~CThread() {
  if (m_handle != 0) plat::thread_delete(m_handle);
}

// Resume the thread and wait for its started signal. The started signal is
// posted once, so only the first call may wait for it.
bool CThread::Start() {
  if (m_handle == 0) return false;
  if (m_startCalled.exchange(true)) return false;
  plat::thread_resume(m_handle);
  return m_started.wait();
}

// Post the started signal, then run the derived class's body; returning
// from here ends the kernel thread.
void CThread::ThreadEntry(uintptr_t data) {
  CThread* self = reinterpret_cast<CThread*>(data);
  self->m_started.post();
  self->ThreadMain();
}
