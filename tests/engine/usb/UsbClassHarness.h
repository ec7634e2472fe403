// UsbClassHarness.h - the USBTMC-USB488 class between thin endpoint fakes
// and a real engine device, for tests that act as the USB host.
//
// The fakes keep what the host sent in a FIFO and fill an armed reception
// only when the test pumps (as the handler thread would); a transmission is
// kept until the test takes it as the host. The physical interface forwards
// to the class as the USB transport does and counts the engine's holds.
//
// Context: the test thread only (single-threaded; the holds are counted,
// not waited for).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/CMessageChunk.h"
#include "engine/core/CMxDevice.h"
#include "engine/core/CPhysicalInterface.h"
#include "engine/core/CUsbDevice.h"
#include "engine/usb/class/CUsb488Class.h"
#include "engine/usb/class/CUsbInterfaceClassIoManager.h"
#include "engine/usb/class/UsbtmcWire.h"
#include "engine/usb/stack/CUsbEndpoint.h"
#include "platform/byte_order.h"

class CFakeUsbEndpoint : public CUsbEndpoint {
 public:
  CFakeUsbEndpoint(uint32_t kind, CUsbEndpointEventObserver* observer)
      : CUsbEndpoint(1, 0, 0, static_cast<uint8_t>(kind), kind, observer, &m_ctorStatus) {}

  uint16_t GetMaxPacketSize(uint32_t) const override { return 64; }
  uint8_t GetInterval(uint32_t) const override { return 0; }
  void StartReceive(CMessageChunk* chain, uint32_t* status) override {
    if (*status != 0) return;
    m_receive = chain;
    m_received = 0;
    for (CMessageChunk* c = chain; c != nullptr; c = c->GetNext())
      c->SetCursor(c->GetWindowStart());
    ++receivesStarted;
  }
  void StartTransmit(CMessageChunk* chain, uint32_t* status) override {
    if (*status != 0) return;
    pending.clear();
    for (CMessageChunk* c = chain; c != nullptr; c = c->GetNext()) {
      pending.append(reinterpret_cast<const char*>(c->GetWindowData()), c->GetWindowLength());
    }
    transmitting = true;
    zeroLengthArmed = false;
  }
  // Bulk-IN acts only when halted or handed a set status (the controller's
  // rule); it then flushes and arms a zero-length packet. Others drop the transfer.
  void AbortTransfer(uint32_t* count, uint32_t* status) override {
    if (GetKind() == kUsbEndpointBulkIn) {
      if (!halted && *status == 0) return;
      if (!transmitting) return;
      *count = static_cast<uint32_t>(std::min<size_t>(pending.size(), 64));
      transmitting = false;
      pending.clear();
      zeroLengthArmed = true;
      return;
    }
    if (m_receive != nullptr) {
      *count = m_received;
      m_receive = nullptr;
      m_received = 0;
    }
    if (transmitting) {
      *count = 0;
      transmitting = false;
    }
  }
  bool IsFifoEmpty() override { return fifo.empty(); }
  void FlushFifo(uint32_t*) override { fifo.clear(); }
  void CompleteStatusStage(uint32_t*) override { ++statusStages; }
  void Halt(uint32_t*) override {
    halted = true;
    stalled = true;
    ++halts;
  }
  void ClearHalt(uint32_t*) override { halted = false; }

  // Moves FIFO bytes into an armed reception; completes it when the chain is full.
  bool Pump() {
    if (m_receive == nullptr || fifo.empty()) return false;
    size_t used = 0;
    for (CMessageChunk* c = m_receive; c != nullptr && used < fifo.size(); c = c->GetNext()) {
      while (c->GetCursor() < c->GetWindowEnd() && used < fifo.size()) {
        c->GetData()[c->GetCursor()] = static_cast<unsigned char>(fifo[used++]);
        c->SetCursor(c->GetCursor() + 1);
        ++m_received;
      }
    }
    fifo.erase(0, used);
    bool full = true;
    for (CMessageChunk* c = m_receive; c != nullptr; c = c->GetNext()) {
      if (c->GetCursor() < c->GetWindowEnd()) full = false;
    }
    if (!full) return used != 0;
    const uint32_t count = m_received;
    m_receive = nullptr;
    m_received = 0;
    uint32_t status = 0;
    GetObserver()->OnReceiveComplete(GetKind(), kUsbResultCompleted, count, &status);
    return true;
  }
  // The host takes the transmission.
  std::string Take() {
    if (!transmitting) return std::string();
    transmitting = false;
    std::string bytes = pending;
    pending.clear();
    uint32_t status = 0;
    GetObserver()->OnTransmitComplete(GetKind(), kUsbResultCompleted,
                                      static_cast<uint32_t>(bytes.size()), &status);
    return bytes;
  }
  bool IsReceiving() const { return m_receive != nullptr; }

  std::string fifo;
  std::string pending;
  bool transmitting = false;
  bool zeroLengthArmed = false;
  bool halted = false;
  bool stalled = false;
  int halts = 0;
  int statusStages = 0;
  int receivesStarted = 0;

 private:
  uint32_t m_ctorStatus = 0;
  CMessageChunk* m_receive = nullptr;
  uint32_t m_received = 0;
};

// The class's physical interface as the USB transport has it, without the
// device stack: opening attaches the class to the test's I/O manager.
class CTestUsbInterface : public CPhysicalInterface {
 public:
  CTestUsbInterface(CUsb488Class* usbClass, CUsbInterfaceClassIoManager* io, uint32_t* status)
      : CPhysicalInterface(nullptr, 0, 2, status), m_class(usbClass), m_io(io) {
    usbClass->SetPhysicalInterface(this);
  }
  bool IsOpen() override { return m_open; }
  void Open(const void*, uint32_t* status) override {
    m_class->Attach(m_io, status);
    if (*status == 0) {
      m_open = true;
      holds = 1;
    }
  }
  void Close(uint32_t* status) override {
    m_class->Detach();
    m_open = false;
    holds = 0;
    (void)status;
  }
  void EnableEventDispatching(uint32_t* status) override {
    if (*status != 0) return;
    if (holds == 1) m_class->RunDeferredWork();
    if (holds > 0) --holds;
  }
  void DisableEventDispatching(uint32_t* status) override {
    if (*status == 0) ++holds;
  }
  void EnableTrigger(uint32_t* s) override { m_class->EnableTrigger(s); }
  void DisableTrigger(uint32_t*) override { m_class->DisableTrigger(); }
  void EnableRemoteLocal(uint32_t* s) override { m_class->EnableRemoteLocal(s); }
  void DisableRemoteLocal(uint32_t*) override { m_class->DisableRemoteLocal(); }
  void RequestNewMessage(uint32_t*) override { m_class->RequestNewMessage(); }
  void ReadyForInput(uint32_t*) override { m_class->ReadyForInput(); }
  void RequestLocalControl(uint32_t* s) override { m_class->RequestLocalControl(s); }
  uint32_t GetInputChunkSize() override { return 4096; }
  void SetInputChunk(CMessageChunk* c, uint32_t* s) override { m_class->RegisterInputChunk(c, s); }
  void ReceiveInput(CMessageChunk* c, uint32_t* s) override { m_class->ReceiveInput(c, s); }
  void CancelInput(uint32_t* n, bool* e, uint32_t* s) override { m_class->CancelInput(n, e, s); }
  uint32_t GetOutputChunkSize() override { return 4096; }
  void SetOutputChunk(CMessageChunk* c, uint32_t* s) override {
    m_class->RegisterOutputChunk(c, s);
  }
  void SendOutput(CMessageChunk* c, bool t, bool e, uint32_t* s) override {
    m_class->SendOutput(c, t ? 1 : 0, e ? 1 : 0, s);
  }
  void CancelOutput(uint32_t* n, uint32_t* s) override { m_class->CancelOutput(n, s); }
  bool IsWriteActive() override { return m_class->IsWriteActive(); }
  bool IsReadActive() override { return m_class->IsReadActive(); }
  void LimitTransfer(CMessageChunk* c) override { m_class->LimitTransfer(c); }
  bool IsTermCharEnabled() override { return m_class->IsTermCharEnabled(); }
  uint8_t GetTermChar() override { return m_class->GetTermChar(); }
  uint32_t GetSecondaryFlag() override { return 0; }
  void AssertServiceRequest(uint32_t* s) override { m_class->AssertServiceRequest(s); }
  void ClearServiceRequest(uint32_t* s) override { m_class->ClearServiceRequest(s); }
  void SetStatusByteResponse(uint8_t b, uint32_t* s) override {
    m_class->SetStatusByteResponse(b, s);
  }

  int holds = 0;

 private:
  CUsb488Class* m_class;
  CUsbInterfaceClassIoManager* m_io;
  bool m_open = false;
};

// The class, its endpoints, an engine device on it, opened and configured.
class CUsbClassHarness {
 public:
  CUsbClassHarness()
      : usbClass(0xFFFFFFFFu, &m_status),
        io(nullptr, 1, 0, 0, &m_status),
        control(kUsbEndpointControl, &io),
        bulkIn(kUsbEndpointBulkIn, &io),
        bulkOut(kUsbEndpointBulkOut, &io),
        interruptIn(kUsbEndpointInterruptIn, &io),
        pi(&usbClass, &io, &m_status) {
    io.AddEndpoint(&control, &m_status);
    io.AddEndpoint(&bulkIn, &m_status);
    io.AddEndpoint(&bulkOut, &m_status);
    io.AddEndpoint(&interruptIn, &m_status);
    device = CMxDevice::Create(&pi, &m_status);
    CUsbDevice::SDeviceSettings settings;
    if (device) device->Open(&settings, &m_status);
    // Input, output, response requests, device clears, bus events; the
    // categories that switch the transport (trigger, remote/local, status
    // byte) are the tests' own choice (Listen).
    for (uint32_t category : {0u, 1u, 2u, 4u, 6u}) {
      if (device)
        device->RegisterEventCallback(category, &CUsbClassHarness::Callback, this, &m_status);
    }
    if (device) device->SetInputBuffer(m_input, sizeof m_input, &m_status);
    io.Activate(&m_status);
  }
  ~CUsbClassHarness() {
    uint32_t status = 0;
    if (device) device->Close(&status);
    uint32_t pluginId = 0;
    if (device) device->ForgetInterface(&pluginId);
  }

  uint32_t Status() const { return m_status; }

  void Pump() {
    while (bulkOut.Pump()) {
    }
  }
  void BulkOut(const std::string& bytes) {
    bulkOut.fifo += bytes;
    Pump();
  }
  std::string TakeBulkIn() {
    std::string bytes = bulkIn.Take();
    Pump();
    return bytes;
  }
  // A class request; "STALL" when endpoint 0 stalled, else the data stage.
  std::string Control(uint8_t type, uint8_t request, uint16_t value, uint16_t length,
                      uint16_t index = 0) {
    control.stalled = false;
    SUsbSetupPacket setup;
    setup.bmRequestType = type;
    setup.bRequest = request;
    setup.wValue = value;
    setup.wIndex = index;
    setup.wLength = length;
    uint32_t status = 0;
    io.OnSetup(setup, &status);
    if (control.stalled) return "STALL";
    std::string bytes = control.Take();
    Pump();
    return bytes;
  }
  // The next engine event, or code 127 when none is queued.
  SMxDeviceEvent NextEvent() {
    SMxDeviceEvent record;
    uint32_t status = 0;
    device->WaitForEvent(false, &record, &status);
    if (status != 0) record.code = 127;
    return record;
  }
  std::string InputText(uint32_t count) const {
    return std::string(reinterpret_cast<const char*>(m_input), count);
  }
  void Respond(const std::string& text) {
    uint32_t status = 0;
    device->QueryDetected(&status);
    status = 0;
    m_response = text;
    device->QueueResponse(m_response.data(), static_cast<uint32_t>(m_response.size()), true,
                          &status);
  }
  // The application takes events of one more category (3 trigger, 5
  // remote/local, 7 status byte), which switches the transport's side on.
  uint32_t Listen(uint32_t category) {
    uint32_t status = 0;
    device->RegisterEventCallback(category, &CUsbClassHarness::Callback, this, &status);
    return status;
  }
  void ReinstallInput() {
    uint32_t status = 0;
    device->ReleaseInputBuffer(&status);
    status = 0;
    device->SetInputBuffer(m_input, sizeof m_input, &status);
  }

  // First: the parts below report into it as they are built.
  uint32_t m_status = 0;
  CUsb488Class usbClass;
  CUsbInterfaceClassIoManager io;
  CFakeUsbEndpoint control;
  CFakeUsbEndpoint bulkIn;
  CFakeUsbEndpoint bulkOut;
  CFakeUsbEndpoint interruptIn;
  CTestUsbInterface pi;
  std::shared_ptr<CMxDevice> device;

 private:
  static uint32_t Callback(uint32_t, uint32_t, void*, void*) { return 0; }

  unsigned char m_input[4096] = {};
  std::string m_response;
};

// Builds a Bulk-OUT transfer: header, payload, padding (USBTMC 1.0 §3.2.1).
inline std::string BulkOutMessage(uint8_t msgId, uint8_t bTag, const std::string& payload,
                                  uint8_t attributes = 1, uint32_t sizeOverride = 0,
                                  uint8_t termChar = 0) {
  std::string bytes(12, '\0');
  bytes[0] = static_cast<char>(msgId);
  bytes[1] = static_cast<char>(bTag);
  bytes[2] = static_cast<char>(~bTag);
  const uint32_t size = sizeOverride != 0 ? sizeOverride : static_cast<uint32_t>(payload.size());
  plat::store_le32(reinterpret_cast<unsigned char*>(&bytes[4]), size);
  bytes[8] = static_cast<char>(attributes);
  bytes[9] = static_cast<char>(termChar);
  bytes += payload;
  bytes.append(usbtmc::PaddingAfter(static_cast<uint32_t>(payload.size())), '\0');
  return bytes;
}
