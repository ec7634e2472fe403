// COSUsbDevice.cpp - interrupt path of the USB device controller over the
// kernel stand-in's interrupt vectors.
//
// Context: owner thread; Isr (interrupt context), Dsr (deferred service),
// InterruptThread ("USB Interrupt Handler"). Depends on: platform/kernel.h.
#include "engine/os/COSUsbDevice.h"

#include <new>

#include "engine/os/OSStatus.h"
#include "platform/lock_hold.h"

// Creates the wake semaphore and starts the interrupt thread.
COSUsbDevice::COSUsbDevice(uint32_t controllerId) : m_controllerId(controllerId) {
  m_wake.reset(new (std::nothrow) plat::Semaphore(0));
  m_exited.reset(new (std::nothrow) plat::Semaphore(0));
  if (!m_wake || !m_exited) return;
  m_thread =
      plat::thread_create(kThreadPriority, &COSUsbDevice::InterruptThread,
                          reinterpret_cast<uintptr_t>(this), "USB Interrupt Handler", kStackBytes);
  if (m_thread == 0) return;
  plat::thread_resume(m_thread);
  m_initFailed = 0;
}

// Removes the interrupts, stops the thread and waits until it has left.
COSUsbDevice::~COSUsbDevice() {
  DeleteInterrupts();
  m_interruptHandler.store(nullptr);
  m_threadHandler.store(nullptr);
  if (m_thread != 0) {
    m_stopping.store(true);
    m_wake->post();
    m_exited->wait();
    plat::thread_delete(m_thread);
  }
}

// Pops, detaches and deletes every interrupt of the list.
void COSUsbDevice::DeleteInterrupts() {
  uint32_t vector = 0;
  plat::interrupt_handle handle = 0;
  while (m_interrupts.Pop(&vector, &handle)) {
    plat::interrupt_mask(vector);
    plat::interrupt_detach(handle);
    plat::interrupt_delete(handle);
  }
}

// Creates the kernel interrupts of the vector list, unattached.
void COSUsbDevice::AttachInterrupts(const uint32_t* vectors, uint32_t* status) {
  for (const uint32_t* v = vectors; v != nullptr && *v != 0; ++v) {
    const plat::interrupt_handle handle =
        plat::interrupt_create(*v, kInterruptPriority, reinterpret_cast<uintptr_t>(this),
                               &COSUsbDevice::Isr, &COSUsbDevice::Dsr);
    if (handle == 0 || !m_interrupts.Push(*v, handle)) {
      if (handle != 0) plat::interrupt_delete(handle);
      DeleteInterrupts();
      *status = kOSStatusNoResources;
      return;
    }
  }
  *status = kOSStatusSuccess;
}

// Stores the handlers, then attaches and unmasks every listed interrupt.
void COSUsbDevice::EnableInterrupts(uint32_t, COSInterruptHandler* interruptHandler,
                                    COSInterruptHandler* threadHandler, uint32_t* status) {
  m_interruptHandler.store(interruptHandler);
  m_threadHandler.store(threadHandler);
  for (const COSInterruptList::SItem* item = m_interrupts.Next(nullptr); item != nullptr;
       item = m_interrupts.Next(item)) {
    plat::interrupt_attach(item->handle);
    plat::interrupt_unmask(item->vector);
  }
  *status = kOSStatusSuccess;
}

// Masks and detaches every listed interrupt first, then forgets the handlers:
// after the detach no ISR or DSR of this device runs, so none sees a cleared handler.
void COSUsbDevice::DisableInterrupts(uint32_t* status) {
  for (const COSInterruptList::SItem* item = m_interrupts.Next(nullptr); item != nullptr;
       item = m_interrupts.Next(item)) {
    plat::interrupt_mask(item->vector);
    plat::interrupt_detach(item->handle);
  }
  m_interruptHandler.store(nullptr);
  m_threadHandler.store(nullptr);
  // A thread-level handler already running finishes before its owner may
  // delete it (the thread itself does not wait for itself).
  if (m_thread != 0 && plat::thread_self() != m_thread) {
    plat::ScopedHold<plat::Mutex> hold(m_handlerRun);
  }
  *status = kOSStatusSuccess;
}

// Interrupt service: stores the vector and asks the interrupt-level handler.
uint32_t COSUsbDevice::Isr(uint32_t vector, uintptr_t data) {
  COSUsbDevice* self = reinterpret_cast<COSUsbDevice*>(data);
  self->m_lastVector.store(vector);
  COSInterruptHandler* handler = self->m_interruptHandler.load();
  const uint32_t answer = handler != nullptr ? handler->Handle(self) : 0;
  plat::interrupt_acknowledge(vector);
  return answer == 1 ? (plat::kIsrHandled | plat::kIsrCallDsr) : plat::kIsrHandled;
}

// Deferred service: wakes the interrupt thread.
void COSUsbDevice::Dsr(uint32_t, uint32_t, uintptr_t data) {
  reinterpret_cast<COSUsbDevice*>(data)->m_wake->post();
}

// Body of "USB Interrupt Handler": runs the thread-level handler per wake.
void COSUsbDevice::InterruptThread(uintptr_t data) {
  COSUsbDevice* self = reinterpret_cast<COSUsbDevice*>(data);
  for (;;) {
    const bool woken = self->m_wake->wait();
    if (!woken || self->m_stopping.load()) break;
    plat::ScopedHold<plat::Mutex> hold(self->m_handlerRun);
    COSInterruptHandler* handler = self->m_threadHandler.load();
    if (handler != nullptr) handler->Handle(self);
  }
  self->m_exited->post();
}

// Register reads are not supported by this device.
uint32_t COSUsbDevice::ReadRegister(uint32_t, uint32_t* status) {
  (void)GetControllerId();
  *status = kOSStatusFailed;
  return 0;
}

// Register writes are not supported by this device.
void COSUsbDevice::WriteRegister(uint32_t, uint32_t) {}

// Memory mapping is not supported by this device.
void* COSUsbDevice::MapMemory(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t* status) {
  *status = kOSStatusFailed;
  return nullptr;
}

// Memory mapping is not supported by this device.
void COSUsbDevice::UnmapMemory(void*) {}
