// CUsbPhysicalInterfaceManager.h - the USB plug-in's factory of physical
// interfaces (plug-in 2). The first interface brings the device stack up
// (OS USB device, S3C2410 controller, device manager); every interface gets
// a USBTMC-USB488 class of its own; releasing the last interface takes the
// stack down, so the next one builds a new stack from nothing (switching
// the USB module off and on rebuilds it). The stack's exceptions become
// engine bus events for the interfaces (49 for a lost connection, 53 for
// any other failure).
//
// Locks: the plug-in lock serialises creation, release and removal (it may
// be held while the handler thread's pass is waited for); the queue of
// interfaces has a lock of its own, held only for a push, a removal or the
// exception walk, so the handler thread can walk the queue while an engine
// thread releases an interface and waits for the pass. A wait for either
// lock broken by the platform's thread release gives kMxDriverFault.
//
// Context: CreateInterface, ReleaseInterface, OnDeviceRemoved and the
// destructor in the engine's threads; OnUsbException in the "USB Interrupt
// Handler" thread. Depends on: CPhysicalInterfaceFactory, COSUsbDeviceManager,
// CS3C2410Controller, CUsbDeviceManager, CUsb488Class, CUsbPhysicalInterface.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/core/CPhysicalInterfaceFactory.h"
#include "engine/core/MxDevicePlugin.h"
#include "engine/os/COSMutex.h"
#include "engine/os/COSUsbDeviceManager.h"
#include "engine/usb/stack/CPointerQueue.h"
#include "engine/usb/stack/CUsbEventObservers.h"
#include "platform/kernel.h"

class CUsbController;
class CUsbDeviceManager;
class CUsbPhysicalInterface;

class CUsbPhysicalInterfaceManager : public CPhysicalInterfaceFactory,
                                     public CUsbExceptionEventObserver,
                                     public COSUsbDeviceManager {
 public:
  explicit CUsbPhysicalInterfaceManager(uint32_t* status);
  // Interfaces still queued receive bus event 52 and are deleted with their
  // classes; the stack goes down.
  ~CUsbPhysicalInterfaceManager() override;
  CUsbPhysicalInterfaceManager(const CUsbPhysicalInterfaceManager&) = delete;
  CUsbPhysicalInterfaceManager& operator=(const CUsbPhysicalInterfaceManager&) = delete;

  CPhysicalInterface* CreateInterface(const SMxPluginDescriptor* descriptor,
                                      uint32_t interfaceNumber, uint32_t* status) override;
  void ReleaseInterface(CPhysicalInterface* physicalInterface, uint32_t* status) override;
  void OnUsbException(COSUsbDevice* device, uint32_t* status) override;
  // The OS device has gone: every interface is closed, receives bus event
  // 48 and is deleted; the stack goes down.
  void OnDeviceRemoved(COSUsbDevice* device);

  // The stack's device manager (null while the stack is down; tests).
  CUsbDeviceManager* GetDeviceManager() const { return m_deviceManager.load(); }
  uint32_t GetInterfaceCount() const;

 private:
  void CreateDeviceStack(uint32_t interfaceNumber, uint32_t* status);
  CUsbController* CreateOsDevice(uint32_t interfaceNumber, uint32_t* status);
  CUsbPhysicalInterface* CreateUsb488Interface(uint32_t interfaceNumber,
                                               CUsbDeviceManager* deviceManager,
                                               const SMxPluginDescriptor* descriptor,
                                               uint32_t* status);
  void TearDownStack();
  // Deletes an interface and then its class.
  static void DeleteInterface(CUsbPhysicalInterface* physicalInterface);
  // Pops the first queued interface (null when none).
  CUsbPhysicalInterface* PopInterface();

  // Read by the handler thread's exception walk.
  std::atomic<CUsbDeviceManager*> m_deviceManager{nullptr};
  CPointerQueue<CUsbPhysicalInterface> m_interfaces;
  mutable plat::Mutex m_queueLock;
  COSMutex m_lock;
};
