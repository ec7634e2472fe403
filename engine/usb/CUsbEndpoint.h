// CUsbEndpoint.h - an endpoint of the USB device stack as the layers above
// the controller see it, the observer that receives its SETUP packets and
// transfer completions, and the SETUP record (USB 2.0 §9.3).
//
// Transfers work on chains of message chunks: a reception fills the chain's
// windows, a transmission sends them; completions come back through the
// observer with a result (1 ended normally, 2 ended by a short packet, 3
// aborted or endpoint disabled, 4 a control read cut short by a new SETUP).
//
// Context: the "USB Interrupt Handler" thread, or an engine thread that has
// stopped the USB event dispatching. Depends on: CMessageChunk.
#pragma once

#include <cstdint>

class CMessageChunk;

// The 8-byte USB device request (USB 2.0 §9.3), fields as host integers.
struct SUsbSetupPacket {
  uint8_t bmRequestType = 0;
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;
};

// Endpoint kinds.
enum eUsbEndpointKind : uint32_t {
  kUsbControl = 0,
  kUsbBulkIn = 1,
  kUsbBulkOut = 2,
  kUsbInterruptIn = 3,
};

// Transfer results reported to the observer.
enum eUsbTransferResult : uint32_t {
  kUsbTransferNone = 0,
  kUsbTransferCompleted = 1,
  kUsbTransferShortPacket = 2,
  kUsbTransferAborted = 3,
  kUsbTransferSetupCut = 4,
};

class CUsbEndpointEventObserver {
 public:
  virtual void OnSetup(const SUsbSetupPacket& setup, uint32_t* status) = 0;
  virtual void OnReceiveComplete(uint32_t kind, uint32_t result, uint32_t count,
                                 uint32_t* status) = 0;
  virtual void OnTransmitComplete(uint32_t kind, uint32_t result, uint32_t count,
                                  uint32_t* status) = 0;
  virtual ~CUsbEndpointEventObserver() = default;
};

class CUsbEndpoint {
 public:
  CUsbEndpoint(uint8_t configuration, uint8_t interfaceNumber, uint8_t alternate, uint8_t address,
               uint32_t kind, CUsbEndpointEventObserver* observer, uint32_t* status);

  virtual uint16_t GetMaxPacketSize(uint32_t speed) = 0;
  virtual void SetMaxPacketSize(uint16_t size, uint32_t speed, uint32_t* status);
  virtual uint8_t GetInterval(uint32_t speed) = 0;
  virtual void SetInterval(uint8_t interval, uint32_t speed, uint32_t* status);
  virtual void RegisterReceiveBuffer(CMessageChunk* chain, uint32_t* status);
  virtual void StartReceive(CMessageChunk* chain, uint32_t* status);
  virtual void RegisterTransmitBuffer(CMessageChunk* chain, uint32_t* status);
  virtual void StartTransmit(CMessageChunk* chain, uint32_t* status);
  virtual void AbortTransfer(uint32_t* count, uint32_t* status) = 0;
  virtual bool IsFifoEmpty() = 0;
  virtual void FlushFifo(uint32_t* status) = 0;
  virtual void CompleteStatusStage(uint32_t* status);
  virtual void Halt(uint32_t* status) = 0;
  virtual void ClearHalt(uint32_t* status) = 0;
  virtual ~CUsbEndpoint() = default;
  CUsbEndpoint(const CUsbEndpoint&) = delete;
  CUsbEndpoint& operator=(const CUsbEndpoint&) = delete;

  uint8_t GetConfigurationValue() const { return m_configuration; }
  uint8_t GetInterfaceNumber() const { return m_interface; }
  uint8_t GetAlternateSetting() const { return m_alternate; }
  uint8_t GetAddress() const { return m_address; }
  uint32_t GetKind() const { return m_kind; }
  CUsbEndpointEventObserver* GetObserver() const { return m_observer; }
  uint32_t GetState() const { return m_state; }
  void SetState(uint32_t state) { m_state = state; }

 private:
  uint8_t m_configuration;
  uint8_t m_interface;
  uint8_t m_alternate;
  uint8_t m_address;
  uint32_t m_kind;
  CUsbEndpointEventObserver* m_observer;
  uint32_t m_state = 0;
};
