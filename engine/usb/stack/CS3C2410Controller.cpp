// CS3C2410Controller.cpp - the S3C2410 port of the generic USB controller.
//
// Context: see the header. Depends on: CS3C2410Registers, the endpoint
// classes, COSUsbDevice, UsbLog.
#include "engine/usb/stack/CS3C2410Controller.h"

#include <cstdio>
#include <new>

#include "engine/os/OSStatus.h"
#include "engine/usb/stack/CS3C2410BulkInEndpoint.h"
#include "engine/usb/stack/CS3C2410BulkOutEndpoint.h"
#include "engine/usb/stack/CS3C2410ControlEndpoint.h"
#include "engine/usb/stack/CS3C2410InterruptInEndpoint.h"
#include "engine/usb/stack/UsbLog.h"

CS3C2410Controller::CS3C2410Controller(COSUsbDevice* osDevice,
                                       CUsbExceptionEventObserver* exceptionObserver,
                                       uint32_t* status)
    : CUsbController(osDevice, exceptionObserver, kEndpointCapacity, status) {
  if (*status != 0) return;
  m_registers.reset(new (std::nothrow) CS3C2410Registers(status));
  if (!m_registers) {
    *status = kMxNoMemory;
    return;
  }
  if (*status != 0) {
    m_registers.reset();
    return;
  }
  if (osDevice != nullptr) {
    static const uint32_t kVectors[] = {s3c2410usb::kUsbDeviceVector, 0};
    uint32_t result = kOSStatusSuccess;
    osDevice->AttachInterrupts(kVectors, &result);
    if (result == kOSStatusNoResources) *status = kMxNoMemory;
  }
}

// The interrupt binding goes first: no service pass may run on a register
// object that is gone.
CS3C2410Controller::~CS3C2410Controller() { DestroyInterruptResolvers(); }

void CS3C2410Controller::SetAddress(uint16_t address) { m_registers->SetAddress(address); }

void CS3C2410Controller::ResetHardware(uint32_t* status) {
  if (*status != 0) return;
  m_registers->ClearAllInterrupts();
  m_registers->DisableAllInterrupts();
}

void CS3C2410Controller::Connect(uint32_t* status) {
  if (*status != 0) return;
  m_registers->Connect();
}

void CS3C2410Controller::Disconnect(uint32_t*) { m_registers->Disconnect(); }

// A pending flag is work no interrupt will announce (a reception armed on
// data already in the FIFO), so every re-arming that finds one wakes the
// handler thread: at the end of a pass, and when another thread switches
// dispatching on again (a wake taken by a pass that found dispatching off
// did nothing). The wakes are not limited per hardware interrupt: a pass
// that serves one flag often raises the next one itself (the class arms its
// payload reception when the header is in, and the next message's header
// reception when an answer is sent, with those bytes already waiting), and
// a wake refused there left the message in the FIFO until some unrelated
// interrupt came. They cannot run on without end either: the pass an
// endpoint's flag asks for clears it, whether or not a reception is still
// armed, and a flag ends with its reception (abort, disable), so a flag is
// raised again only by a new reception that finds new data waiting.
void CS3C2410Controller::EnableInterrupts(uint32_t* status) {
  if (*status != 0) return;
  m_registers->EnableBusInterrupts();
  if (m_registers->AnyPending() && GetOsDevice() != nullptr) GetOsDevice()->Wake();
}

void CS3C2410Controller::DisableInterrupts() { m_registers->DisableBusInterrupts(); }

bool CS3C2410Controller::CheckSuspend() { return m_registers->CheckSuspend(); }

bool CS3C2410Controller::CheckReset() { return m_registers->CheckReset(); }

template <typename T>
T* CS3C2410Controller::Create(T*& slot, T* endpoint, uint32_t* status) {
  if (endpoint == nullptr) {
    *status = kMxNoMemory;
    return nullptr;
  }
  if (*status != 0) {
    delete endpoint;
    return nullptr;
  }
  slot = endpoint;
  return endpoint;
}

CUsbControllerEndpoint* CS3C2410Controller::NewControlEndpoint(CUsbEndpointEventObserver* observer,
                                                               uint32_t* status) {
  if (*status != 0) return nullptr;
  return Create(m_control,
                new (std::nothrow) CS3C2410ControlEndpoint(observer, m_registers.get(), status),
                status);
}

CUsbControllerEndpoint* CS3C2410Controller::NewBulkInEndpoint(uint8_t configuration,
                                                              uint8_t interfaceNumber,
                                                              uint8_t alternate,
                                                              CUsbEndpointEventObserver* observer,
                                                              uint32_t* status) {
  if (*status != 0) return nullptr;
  return Create(m_bulkIn,
                new (std::nothrow) CS3C2410BulkInEndpoint(configuration, interfaceNumber, alternate,
                                                          observer, m_registers.get(), status),
                status);
}

CUsbControllerEndpoint* CS3C2410Controller::NewBulkOutEndpoint(uint8_t configuration,
                                                               uint8_t interfaceNumber,
                                                               uint8_t alternate,
                                                               CUsbEndpointEventObserver* observer,
                                                               uint32_t* status) {
  if (*status != 0) return nullptr;
  return Create(m_bulkOut,
                new (std::nothrow) CS3C2410BulkOutEndpoint(
                    configuration, interfaceNumber, alternate, observer, m_registers.get(), status),
                status);
}

CUsbControllerEndpoint* CS3C2410Controller::NewInterruptInEndpoint(
    uint8_t configuration, uint8_t interfaceNumber, uint8_t alternate,
    CUsbEndpointEventObserver* observer, uint32_t* status) {
  if (*status != 0) return nullptr;
  return Create(m_interruptIn,
                new (std::nothrow) CS3C2410InterruptInEndpoint(
                    configuration, interfaceNumber, alternate, observer, m_registers.get(), status),
                status);
}

void CS3C2410Controller::DeleteEndpoint(CUsbControllerEndpoint* endpoint) {
  if (endpoint == nullptr) return;
  if (endpoint == m_control) m_control = nullptr;
  if (endpoint == m_bulkIn) m_bulkIn = nullptr;
  if (endpoint == m_bulkOut) m_bulkOut = nullptr;
  if (endpoint == m_interruptIn) m_interruptIn = nullptr;
  delete endpoint;
}

void CS3C2410Controller::DumpRegisters(const uint32_t* frame) {
  uint32_t words[kFrameWords] = {};
  if (frame != nullptr) {
    for (uint32_t i = 0; i < kFrameWords; ++i) words[i] = frame[i];
  }
  UsbLog("      \n");
  UsbLog(" >`)  \n");
  UsbLog(" ( \\  \n");
  UsbLog("  ^   \n");
  UsbLog("      \n");
  // The saved frame, 128 bytes from its start (17 words and what follows
  // them are not kept here: the rest reads as zeros).
  for (uint32_t offset = 0; offset < 128; offset += 16) {
    char line[80];
    int n = 0;
    for (uint32_t b = 0; b < 16; ++b) {
      const uint32_t index = (offset + b) / 4;
      const uint32_t word = index < kFrameWords ? words[index] : 0;
      const uint32_t byte = (word >> (8 * ((offset + b) % 4))) & 0xFF;
      n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "%02X ", byte);
    }
    UsbLog("%04X: %s\n", offset, line);
  }
  UsbLog("Registers:\n");
  for (uint32_t n = 0; n <= 10; ++n) {
    if (n == 0 || n == 6) UsbLog("R%u: ", n);
    UsbLog("%08X ", words[n]);
    if (n == 5 || n == 10) UsbLog("\n");
  }
  UsbLog("FP: %08X, SP: %08X, LR: %08X, PC: %08X, PSR: %08X\n", words[11], words[13], words[14],
         words[15], words[16]);
}
