// CUsbDeviceManager.h - the device side of the USB stack: it owns the
// descriptor set, the standard request manager and the control endpoint,
// receives every bus event and every endpoint-0 event from the controller,
// routes SETUP packets to the standard requests (USB 2.0 §9.4) or to the
// interface class that owns a class request (recipient interface or
// endpoint, §9.3.1), and activates and deactivates the interface classes as
// the host changes configurations and alternate settings.
//
// For every interface class it keeps a CUsbInterfaceClassIoManager (the
// class's endpoints by kind and its events) and a CUsbSharedDefaultEndpoint
// through which the class uses endpoint 0 in turn with the standard
// requests.
//
// Event dispatching: the engine's threads hold the "USB Interrupt Handler"
// thread off while they work on the class (counted holds). The first hold
// stops the controller's dispatching, the last release starts it again. A
// hold asked for outside the handler thread returns only once no service
// pass runs, also when dispatching was already off (a pass that took a hold
// from inside itself may still be finishing). A hold asked for inside the
// handler thread takes effect at once. Adding an interface class counts as
// one hold, which the caller's release after its open ends.
//
// Reopening: removing an interface class also takes its interface and
// endpoint descriptors out (the set is rebuilt from the classes that stay,
// string indices from 1 again), so an interface closed and opened again
// presents the same descriptors and the device can be enabled again.
//
// Context: bus and endpoint-0 events in the "USB Interrupt Handler" thread;
// the other operations in the engine's threads. Depends on: CUsbController,
// CUsbDescriptorSet, CUsbStandardRequestManager, CUsbInterfaceClassIoManager,
// CUsbInterfaceAttributes, CUsbDevice (the settings record), COSMutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/core/CUsbDevice.h"
#include "engine/os/COSMutex.h"
#include "engine/usb/class/CUsbInterfaceAttributes.h"
#include "engine/usb/class/CUsbInterfaceClassIoManager.h"
#include "engine/usb/stack/CPointerList.h"
#include "engine/usb/stack/CUsbController.h"
#include "engine/usb/stack/CUsbDescriptorSet.h"
#include "engine/usb/stack/CUsbEndpoint.h"
#include "engine/usb/stack/CUsbStandardRequestManager.h"
#include "platform/kernel.h"

class CUsbDeviceManager;

// One interface class's use of endpoint 0: its transfers run on the control
// endpoint in turn with the standard requests' (the device manager records
// the owner while a transfer runs).
class CUsbSharedDefaultEndpoint : public CUsbEndpoint {
 public:
  CUsbSharedDefaultEndpoint(CUsbDeviceManager* deviceManager, CUsbEndpointEventObserver* observer,
                            uint32_t* status);

  uint16_t GetMaxPacketSize(uint32_t) const override { return 0; }
  uint8_t GetInterval(uint32_t) const override { return 0; }
  void RegisterReceiveBuffer(CMessageChunk* chain, uint32_t* status) override;
  void StartReceive(CMessageChunk* chain, uint32_t* status) override;
  void RegisterTransmitBuffer(CMessageChunk* chain, uint32_t* status) override;
  void StartTransmit(CMessageChunk* chain, uint32_t* status) override;
  // Only while this endpoint owns endpoint 0.
  void AbortTransfer(uint32_t* count, uint32_t* status) override;
  bool IsFifoEmpty() override { return false; }
  void FlushFifo(uint32_t*) override {}
  void CompleteStatusStage(uint32_t* status) override;
  void Halt(uint32_t* status) override;
  void ClearHalt(uint32_t* status) override;

  // Endpoint 0's completion of this endpoint's transfer.
  void OnReceiveComplete(uint32_t result, uint32_t count, uint32_t* status);
  void OnTransmitComplete(uint32_t result, uint32_t count, uint32_t* status);
  // The transfer in progress ends as aborted (result 3) for the observer.
  void Abandon(uint32_t* status);

 private:
  // Runs one operation of the control endpoint with endpoint 0 acquired.
  template <typename Op>
  void WithControl(uint32_t* status, Op op);

  CUsbDeviceManager* m_deviceManager;
  std::atomic<CUsbControllerEndpoint*> m_control{nullptr};
};

class CUsbDeviceManager : public CUsbDeviceEventObserver,
                          public CUsbEndpointEventObserver,
                          public CUsbIndicatorControl {
 public:
  using SSettings = CUsbDevice::SDeviceSettings;

  // Lock, descriptor set, control endpoint, standard request manager;
  // kMxNoMemory when one cannot be made.
  CUsbDeviceManager(CUsbController* controller, uint32_t* status);
  ~CUsbDeviceManager() override;
  CUsbDeviceManager(const CUsbDeviceManager&) = delete;
  CUsbDeviceManager& operator=(const CUsbDeviceManager&) = delete;

  // Creates the class's I/O manager and endpoints and builds its
  // descriptors; counts one dispatching hold. kMxDeviceAlreadyAttached while the device is
  // enabled; null on failure with nothing left behind.
  CUsbInterfaceClassIoManager* AddInterfaceClass(const SSettings& settings,
                                                 CUsbInterfaceAttributes* attributes,
                                                 uint32_t* status);
  // Destroys the I/O manager and its endpoints and takes the class's
  // descriptors out of the set.
  void RemoveInterfaceClass(CUsbInterfaceClassIoManager* io, uint32_t* status);
  // Builds the device descriptors, validates the set and enables the
  // controller (pull-up on). kMxDeviceAlreadyAttached when already enabled.
  void EnableDevice(const SSettings& settings, uint32_t* status);
  // Controller disabled (pull-up off), classes deactivated.
  void DisableDevice(uint32_t* status);
  bool IsDeviceEnabled() const { return m_enabled.load(); }

  void DisableAsynchronousEventDispatching(uint32_t* status);
  void EnableAsynchronousEventDispatching(uint32_t* status);
  // The holds outstanding (the caller's last release is the one that sees 1).
  uint32_t GetDispatchHoldCount();

  bool IsIndicatorPulseSupported() override;
  void PulseIndicator(uint16_t milliseconds, uint32_t* status) override;
  uint32_t GetMaxTransferSize() { return m_controller->GetMaxTransferSize(); }
  CUsbController* GetController() const { return m_controller; }
  CUsbDescriptorSet* GetDescriptorSet() const { return m_descriptors.get(); }

  // Endpoint 0 for a shared default endpoint's transfer (the last acquirer
  // replaces an earlier owner).
  CUsbControllerEndpoint* AcquireDefaultEndpoint(CUsbSharedDefaultEndpoint* owner,
                                                 uint32_t* status);
  void ReleaseDefaultEndpoint() { m_owner.store(nullptr); }
  CUsbSharedDefaultEndpoint* GetDefaultEndpointOwner() const { return m_owner.load(); }

  // ---- CUsbDeviceEventObserver (the handler thread) ----
  void OnConfigurationChanged(uint8_t configuration, uint32_t* status) override;
  void OnInterfaceChanged(uint8_t configuration, uint8_t interfaceNumber, uint8_t alternate,
                          uint32_t* status) override;
  void OnDisconnect(uint32_t* status) override;
  void OnBusReset(uint32_t* status) override;
  void OnSuspend(uint32_t* status) override;

  // ---- CUsbEndpointEventObserver: endpoint 0 (the handler thread) ----
  void OnSetup(const SUsbSetupPacket& setup, uint32_t* status) override;
  void OnReceiveComplete(uint32_t kind, uint32_t result, uint32_t count, uint32_t* status) override;
  void OnTransmitComplete(uint32_t kind, uint32_t result, uint32_t count,
                          uint32_t* status) override;

  // Consistency checks that failed (diagnostics, tests).
  uint32_t GetConsistencyFailures() const { return m_consistencyFailures.load(); }

 private:
  // What an added class needs to have its descriptors built again.
  struct SClassRecord {
    CUsbInterfaceClassIoManager* io = nullptr;
    SSettings settings;
    CUsbInterfaceAttributes* attributes = nullptr;
  };

  void CreateInterfaceClassEndpoints(CUsbInterfaceClassIoManager* io,
                                     CUsbInterfaceAttributes* attributes, uint32_t* status);
  void DestroyInterfaceClassEndpoints(CUsbInterfaceClassIoManager* io);
  void BuildInterfaceClassDescriptors(const SSettings& settings, CUsbInterfaceClassIoManager* io,
                                      CUsbInterfaceAttributes* attributes, uint32_t* status);
  void AddConfigurationDescriptors(const SSettings& settings, uint32_t* status);
  void AddInterfaceDescriptors(const SSettings& settings, CUsbInterfaceClassIoManager* io,
                               CUsbInterfaceAttributes* attributes, uint32_t* status);
  void AddEndpointDescriptors(CUsbEndpoint* endpoint, uint32_t* status);
  void BuildDeviceDescriptors(const SSettings& settings, uint32_t* status);
  // A new descriptor set from the classes still added.
  void RebuildDescriptors(uint32_t* status);

  void AbandonDefaultEndpoint(uint32_t* status);
  void DeactivateAll(uint32_t* status);
  void DeactivateInterface(uint8_t interfaceNumber, uint32_t* status);
  CUsbInterfaceClassIoManager* FindActiveByInterface(uint8_t interfaceNumber);
  CUsbInterfaceClassIoManager* FindActiveByEndpoint(uint8_t address);

  // Stops dispatching and waits for a running pass (no count change).
  void PauseDispatching();
  // Starts dispatching again when no hold is outstanding.
  void ResumeDispatching(uint32_t* status);
  // A failed consistency check: reported with its line, the register dump
  // the first time; the operation is refused.
  void ConsistencyFailed(int line, uint32_t* status);

  CUsbController* m_controller;
  CUsbControllerEndpoint* m_control = nullptr;
  std::atomic<CUsbSharedDefaultEndpoint*> m_owner{nullptr};
  COSMutex m_lock;
  std::unique_ptr<CUsbDescriptorSet> m_descriptors;
  std::unique_ptr<CUsbStandardRequestManager> m_requests;
  CPointerList<CUsbInterfaceClassIoManager> m_classes;
  CPointerList<SClassRecord> m_records;
  std::atomic<bool> m_enabled{false};
  // The dispatching holds; switched under m_countLock, waited for outside it.
  plat::Mutex m_countLock;
  uint32_t m_holds = 0;
  std::atomic<uint32_t> m_consistencyFailures{0};
};
