// CUsbController.h - the generic USB device controller: the registry of its
// endpoint objects, the active endpoints, configuration and alternate-setting
// switching (USB 2.0 §9.4.7, §9.4.10), stalls by endpoint address, the
// two-level interrupt handling and the dispatch of bus events to the device
// observer. A hardware port (CS3C2410Controller) fills in the pure
// operations.
//
// Interrupts: the OS device's interrupt service calls the primary resolver,
// which runs HandleInterruptRequest (the port masks its interrupt); the
// "USB Interrupt Handler" thread then calls the secondary resolver, which
// runs HandleBusEvent: one service pass over the bus events (suspend,
// reset, disconnect) and then the active endpoints (bulk-OUT, bulk-IN,
// interrupt-IN, control), ending with the port's interrupts re-armed while
// event dispatching is on. The bus events come first because the controller
// clears every FIFO at a reset: what the endpoints hold in the same pass
// arrived after it.
//
// Threads: a service pass runs only in the handler thread and only while
// event dispatching is on. The engine's threads touch endpoints and the
// configuration only after DisableEventDispatching, which (called from any
// other thread) returns only once no pass runs; IsHandlerThread tells
// callers whether they are inside the handler thread (the thread's identity,
// not the busy flag, which another thread may see set while a pass runs).
//
// A bus reset returns the device to the Default state (USB 2.0 §9.1.1.3):
// the configuration is left (every non-control endpoint disabled) and the
// control endpoint restarted before the observer hears of the reset; the
// address register is cleared by the controller itself.
//
// Context: see above. Depends on: COSUsbDevice, CUsbEndpoint,
// CUsbEndpointList, CPriorityArray, CUsbEventObservers, platform/kernel.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/os/COSInterruptHandler.h"
#include "engine/os/COSUsbDevice.h"
#include "engine/usb/stack/CPriorityArray.h"
#include "engine/usb/stack/CUsbEndpoint.h"
#include "engine/usb/stack/CUsbEndpointList.h"
#include "engine/usb/stack/CUsbEventObservers.h"
#include "platform/kernel.h"

// USB_DEVICE power sources of SetPowerSource.
inline constexpr uint32_t kUsbSelfPowered = 1;
inline constexpr uint32_t kUsbBusPowered = 2;

class CUsbController {
 public:
  // Fields cleared; registry and an active list of `capacity` entries.
  CUsbController(COSUsbDevice* osDevice, CUsbExceptionEventObserver* exceptionObserver,
                 uint32_t capacity, uint32_t* status);
  // Tears the interrupt binding down (OS interrupts disabled first).
  virtual ~CUsbController();
  CUsbController(const CUsbController&) = delete;
  CUsbController& operator=(const CUsbController&) = delete;

  // ---- what a port provides ----
  virtual void SetPowerSource(uint32_t source, uint32_t* status);
  virtual bool IsIndicatorPulseSupported();
  virtual void PulseIndicator(uint16_t milliseconds, uint32_t* status);
  virtual uint32_t GetMaxTransferSize();
  virtual uint32_t GetSpeed() = 0;
  virtual void SetAddress(uint16_t address);
  virtual void ResetHardware(uint32_t* status) = 0;
  virtual void Connect(uint32_t* status) = 0;
  virtual void Disconnect(uint32_t* status) = 0;
  virtual void EnableInterrupts(uint32_t* status) = 0;
  virtual void DisableInterrupts() = 0;
  virtual bool IsInterruptPending() = 0;
  virtual bool CheckSuspend() = 0;
  virtual bool CheckReset() = 0;
  virtual bool CheckDisconnect() = 0;
  virtual void ApplyConfiguration(uint32_t* status) = 0;
  virtual void ConfigurationApplied(uint32_t* status) = 0;
  virtual void ConfigurationCleared(uint32_t* status) = 0;
  virtual CUsbControllerEndpoint* NewControlEndpoint(CUsbEndpointEventObserver* observer,
                                                     uint32_t* status) = 0;
  virtual CUsbControllerEndpoint* NewBulkInEndpoint(uint8_t configuration, uint8_t interfaceNumber,
                                                    uint8_t alternate,
                                                    CUsbEndpointEventObserver* observer,
                                                    uint32_t* status) = 0;
  virtual CUsbControllerEndpoint* NewBulkOutEndpoint(uint8_t configuration, uint8_t interfaceNumber,
                                                     uint8_t alternate,
                                                     CUsbEndpointEventObserver* observer,
                                                     uint32_t* status) = 0;
  virtual CUsbControllerEndpoint* NewInterruptInEndpoint(uint8_t configuration,
                                                         uint8_t interfaceNumber, uint8_t alternate,
                                                         CUsbEndpointEventObserver* observer,
                                                         uint32_t* status) = 0;
  virtual void DeleteEndpoint(CUsbControllerEndpoint* endpoint) = 0;

  // ---- the generic layer ----
  COSUsbDevice* GetOsDevice() const { return m_osDevice; }
  // Creates and registers the control endpoint (null on failure).
  CUsbControllerEndpoint* CreateControlEndpoint(CUsbEndpointEventObserver* observer,
                                                uint32_t* status);
  // Creates and registers an endpoint of kind 1, 2 or 3 (else kMxDriverFault).
  CUsbControllerEndpoint* CreateEndpoint(uint8_t configuration, uint8_t interfaceNumber,
                                         uint8_t alternate, uint32_t kind,
                                         CUsbEndpointEventObserver* observer, uint32_t* status);
  void DestroyEndpoint(CUsbControllerEndpoint* endpoint);

  uint8_t GetConfiguration() const { return m_configuration.load(); }
  bool IsConfigurationValid(uint8_t configuration);
  bool IsInterfaceValid(uint8_t configuration, uint8_t interfaceNumber, uint8_t alternate);
  // Alternate setting of the interface's first active endpoint; 0xFF when none.
  uint8_t GetAlternateSetting(uint8_t interfaceNumber);
  bool IsInterfaceActive(uint8_t interfaceNumber);
  // By endpoint address among the active endpoints; none: kMxUsbEndpointNotFound.
  bool IsEndpointStalled(uint8_t address, uint32_t* status);
  void StallEndpoint(uint8_t address, uint32_t* status);
  void ClearEndpointStall(uint8_t address, uint32_t* status);

  // Resets the hardware, activates the control endpoint, binds the
  // interrupts and connects to the bus; dispatching stays off.
  void Enable(CUsbDeviceEventObserver* deviceObserver, uint32_t* status);
  // Disconnects and disables every active endpoint; runs whatever the
  // status holds and reports its first failure in a clear status.
  void Disable(uint32_t* status);
  // Leaves the configuration: every active endpoint but the control one is
  // disabled.
  void Deconfigure(uint32_t* status);
  void SetConfiguration(uint8_t configuration, uint32_t* status);
  void SetInterface(uint8_t configuration, uint8_t interfaceNumber, uint8_t alternate,
                    uint32_t* status);

  void EnableEventDispatching(uint32_t* status);
  // From a thread other than the handler thread, returns once no service
  // pass runs.
  void DisableEventDispatching(uint32_t* status);
  bool IsEventDispatchingEnabled() const { return m_dispatching.load(); }
  bool IsHandlerThread() const;

  // Interrupt level: masks the port's interrupt; true when the thread-level
  // pass must run.
  bool HandleInterruptRequest();
  // Thread level: one service pass.
  void HandleBusEvent();

  void CreateInterruptResolvers(COSUsbDevice* osDevice, CUsbController* controller,
                                uint32_t* status);
  void DestroyInterruptResolvers();

  // The active endpoints (tests and diagnostics).
  uint32_t GetActiveCount() { return m_active.GetCount(); }
  CUsbControllerEndpoint* GetActive(uint32_t i) { return m_active.At(i)->element; }

  // Priority of an endpoint kind in the active list (lower first).
  static uint32_t KindPriority(uint32_t kind);

 private:
  class CPrimaryInterruptResolver;
  class CSecondaryInterruptResolver;
  struct SInterruptBinding;

  CUsbControllerEndpoint* FindActive(uint8_t address);
  CUsbControllerEndpoint* Register(CUsbControllerEndpoint* endpoint, uint32_t* status);
  // A bus reset: leave the configuration, restart the control endpoint.
  void ResetToDefault(uint32_t* status);

  COSUsbDevice* m_osDevice;
  std::unique_ptr<SInterruptBinding> m_binding;
  std::atomic<bool> m_dispatching{false};
  std::atomic<bool> m_busy{false};
  CUsbEndpointList m_registry;
  CPriorityArray<CUsbControllerEndpoint> m_active;
  CUsbExceptionEventObserver* m_exceptionObserver;
  std::atomic<CUsbDeviceEventObserver*> m_deviceObserver{nullptr};
  std::atomic<uint8_t> m_configuration{0};
  // Held by a service pass; DisableEventDispatching waits on it.
  plat::Mutex m_passLock;
};
