// CFunctionCallInterface.h - the engine's interface object: checks arguments
// and forwards each operation to the device of its handle.
//
// An interface object normally lives from C4882Device::Enable to
// C4882Device::Disable. Two situations keep it alive longer than its engine
// device, so that the public device never holds a dangling pointer:
//   * engine shutdown with the public device still enabled: the device is
//     destroyed and the object is "orphaned" (every operation then reports
//     kMxNoDevice and IsInterfaceAvailable false) until the public device
//     releases it;
//   * release from the object's own dispatching thread (a callback that
//     disables its device): the object is "retired" and deleted later by
//     another thread, once its observer has ended.
//
// Context: the public device's application threads and its observer thread.
// Depends on: CMxDeviceInterface, CEventObserver, the handle functions
// (MxDevice.h), MxDeviceStatus.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/core/CMxDeviceInterface.h"
#include "engine/core/MxDevicePlugin.h"
#include "platform/kernel.h"

class CEventObserver;

class CFunctionCallInterface : public CMxDeviceInterface {
 public:
  CFunctionCallInterface(const SMxPluginDescriptor* descriptor, uint32_t interfaceNumber);
  ~CFunctionCallInterface() override;
  CFunctionCallInterface(const CFunctionCallInterface&) = delete;
  CFunctionCallInterface& operator=(const CFunctionCallInterface&) = delete;

  bool IsOpen(uint32_t* status) override;
  void Open(const void* settings, uint32_t* status) override;
  void Close(uint32_t* status) override;
  void EnableAsynchronousEventDispatching(uint32_t* status) override;
  void RegisterEventCallback(uint32_t category, MxDeviceEventCallback callback, void* context,
                             uint32_t* status) override;
  void UnregisterEventCallback(uint32_t category, uint32_t* status) override;
  void WaitForEvent(bool wait, SMxDeviceEvent* record, uint32_t* status) override;
  void AbortWaitForEvent(uint32_t* status) override;
  void DispatchEvent(SMxDeviceEvent* record, uint32_t* status) override;
  void SetInputBuffer(void* data, uint32_t size, uint32_t* status) override;
  void ReleaseInputBuffer(uint32_t* status) override;
  void QueueResponse(const void* data, uint32_t length, bool end, uint32_t* status) override;
  void ReleaseResponse(uint32_t* status) override;
  void QueryDetected(uint32_t* status) override;
  void AcknowledgeOperation(uint32_t* status) override;
  void ContinueMessage(uint32_t* status) override;
  void SignalDeadlock(uint32_t* status) override;
  void AbortResponse(uint32_t* status) override;
  void SetStatusByte(uint8_t statusByte, uint32_t* status) override;
  void RequestService(uint32_t* status) override;
  void ClearServiceRequest(uint32_t* status) override;
  void RequestLocalControl(uint32_t* status) override;
  void EnableRelaxedMode(uint32_t* status) override;
  void DisableRelaxedMode(uint32_t* status) override;
  bool IsInterfaceAvailable(uint32_t* status) override;

  int32_t GetHandle() const { return m_handle.load(); }
  bool HasObserver() const { return m_observer.load() != nullptr; }

  // ---- engine bookkeeping (MxDeviceEngine) ----
  // Stops the observer and destroys the engine device; the object stays usable
  // and answers kMxNoDevice from now on.
  void Orphan();
  bool IsOrphaned() const { return m_orphaned.load(); }
  // The calling thread runs this object's callbacks now (its observer, or a
  // thread inside DispatchEvent): the object must not be deleted by it.
  bool IsDispatchingThread() const;
  // Tells the observer to end without joining (called from its own thread).
  void Retire();
  // A retired object whose observer ended and that no thread dispatches any more.
  bool CanBeDeleted() const;

 private:
  // Stops the observer: joins it unless called from its own thread.
  void StopObserver();

  std::atomic<int32_t> m_handle{-1};
  std::atomic<CEventObserver*> m_observer{nullptr};
  uint8_t m_opened = 0;
  uint32_t m_constructionStatus;
  std::atomic<bool> m_orphaned{false};
  std::atomic<bool> m_retired{false};
  std::atomic<plat::thread_handle> m_dispatchingThread{0};
};
