// tests/sim/InterruptServedDevice.h - the scripted USB device firmware
// (ScriptedUsbDevice) served from the controller's interrupt, as firmware
// is: vector 25's ISR masks and acknowledges, its DSR wakes a thread that
// services the controller and unmasks.
//
// Context: built and destroyed on a test's thread while the board exists.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "ScriptedUsbDevice.h"
#include "platform/kernel.h"
#include "sim/BoardMap.h"

namespace simtest {

class InterruptServedDevice {
 public:
  explicit InterruptServedDevice(ScriptedUsbDevice& device) : m_device(device) {
    m_irq = plat::interrupt_create(sim::map::kIntUsbDevice, 1, reinterpret_cast<uintptr_t>(this),
                                   &isr, &dsr);
    plat::interrupt_attach(m_irq);
    m_thread = std::thread([this] { run(); });
    plat::interrupt_unmask(sim::map::kIntUsbDevice);
  }
  ~InterruptServedDevice() {
    m_stop.store(true);
    m_wake.post();
    m_thread.join();
    plat::interrupt_delete(m_irq);
  }
  int interrupts() const { return m_count.load(); }

 private:
  static uint32_t isr(uint32_t vector, uintptr_t data) {
    reinterpret_cast<InterruptServedDevice*>(data)->m_count.fetch_add(1);
    plat::interrupt_mask(vector);
    plat::interrupt_acknowledge(vector);
    return plat::kIsrHandled | plat::kIsrCallDsr;
  }
  static void dsr(uint32_t, uint32_t, uintptr_t data) {
    reinterpret_cast<InterruptServedDevice*>(data)->m_wake.post();
  }
  void run() {
    while (!m_stop.load()) {
      m_wake.wait();
      if (m_stop.load()) break;
      m_device.service();
      plat::interrupt_unmask(sim::map::kIntUsbDevice);
    }
  }

  ScriptedUsbDevice& m_device;
  plat::interrupt_handle m_irq = 0;
  plat::Semaphore m_wake;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_count{0};
  std::thread m_thread;
};

}  // namespace simtest
