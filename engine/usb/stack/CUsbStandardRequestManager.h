// CUsbStandardRequestManager.h - the standard device requests of USB 2.0
// §9.4 on endpoint 0: each SETUP packet is checked field by field, the
// supported requests are carried out, descriptor and status data are sent
// from one response chunk, and everything else is refused with a STALL
// handshake (a request error, §9.2.7).
//
// Supported: GET_STATUS (device, interface, endpoint), CLEAR_FEATURE and
// SET_FEATURE (ENDPOINT_HALT of an endpoint other than 0), SET_ADDRESS,
// GET_DESCRIPTOR (device, configuration, string), GET_CONFIGURATION,
// SET_CONFIGURATION, GET_INTERFACE, SET_INTERFACE. Refused: SET_DESCRIPTOR,
// SYNCH_FRAME, the device's and interfaces' features, the device qualifier
// and other-speed configuration (a full-speed-only device, §9.6.2), and any
// request whose fields are not as §9.4 gives them. The dispatch is a table
// of handlers indexed by bRequest.
//
// Failures that are not the request's own (the controller, an endpoint, an
// allocation) stay in the status word and are not turned into a STALL.
//
// Context: HandleRequest and the completions run in the "USB Interrupt
// Handler" thread; Initialize, SetPowerSource and Release in the engine's
// threads while the controller is not serving the bus. Depends on:
// CUsbController, CUsbEndpoint, CUsbDescriptorSet, CMessageChunk.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/core/CMessageChunk.h"
#include "engine/usb/stack/CUsbController.h"
#include "engine/usb/stack/CUsbDescriptorSet.h"
#include "engine/usb/stack/UsbSetupPacket.h"

// bRequest codes (USB 2.0 Table 9-4).
inline constexpr uint8_t kUsbGetStatus = 0;
inline constexpr uint8_t kUsbClearFeature = 1;
inline constexpr uint8_t kUsbSetFeature = 3;
inline constexpr uint8_t kUsbSetAddress = 5;
inline constexpr uint8_t kUsbGetDescriptor = 6;
inline constexpr uint8_t kUsbSetDescriptor = 7;
inline constexpr uint8_t kUsbGetConfiguration = 8;
inline constexpr uint8_t kUsbSetConfiguration = 9;
inline constexpr uint8_t kUsbGetInterface = 10;
inline constexpr uint8_t kUsbSetInterface = 11;
inline constexpr uint8_t kUsbSynchFrame = 12;

class CUsbStandardRequestManager {
 public:
  CUsbStandardRequestManager(CUsbController* controller, CUsbControllerEndpoint* controlEndpoint,
                             uint32_t* status);
  virtual ~CUsbStandardRequestManager();
  CUsbStandardRequestManager(const CUsbStandardRequestManager&) = delete;
  CUsbStandardRequestManager& operator=(const CUsbStandardRequestManager&) = delete;

  // Binds the descriptor set and creates the response chunk, as long as the
  // longest descriptor block (failure: kMxNoMemory).
  void Initialize(CUsbDescriptorSet* descriptors, uint32_t* status);
  void Release();
  void SetPowerSource(uint32_t source, uint32_t* status);
  void HandleRequest(const SUsbSetupPacket& setup, uint32_t* status);
  // The data stage ended; a normal end completes the status stage.
  void OnTransmitComplete(uint32_t result, uint32_t count, uint32_t* status);
  // No standard request has an OUT data stage: kMxDriverFault.
  void OnReceiveComplete(uint32_t result, uint32_t count, uint32_t* status);
  // A data stage of this manager is under way (endpoint-0 completions are
  // then its own).
  bool IsRequestInProgress() const { return m_inProgress.load(); }

 private:
  using Handler = void (CUsbStandardRequestManager::*)(const SUsbSetupPacket&, uint32_t*);
  static const Handler kHandlers[kUsbSynchFrame];

  void GetStatus(const SUsbSetupPacket& setup, uint32_t* status);
  void ClearFeature(const SUsbSetupPacket& setup, uint32_t* status);
  void SetFeature(const SUsbSetupPacket& setup, uint32_t* status);
  void SetAddress(const SUsbSetupPacket& setup, uint32_t* status);
  void GetDescriptor(const SUsbSetupPacket& setup, uint32_t* status);
  void GetConfiguration(const SUsbSetupPacket& setup, uint32_t* status);
  void SetConfiguration(const SUsbSetupPacket& setup, uint32_t* status);
  void GetInterface(const SUsbSetupPacket& setup, uint32_t* status);
  void SetInterface(const SUsbSetupPacket& setup, uint32_t* status);

  // ENDPOINT_HALT checks shared by CLEAR_FEATURE and SET_FEATURE.
  bool IsEndpointHaltRequest(const SUsbSetupPacket& setup) const;
  // Sends `length` bytes already in the chunk from offset 0.
  void SendData(uint32_t length, uint32_t* status);
  void Refuse();

  CUsbController* m_controller;
  CUsbDescriptorSet* m_descriptors = nullptr;
  std::unique_ptr<CMessageChunk> m_response;
  CUsbControllerEndpoint* m_control;
  std::atomic<bool> m_inProgress{false};
};
