// UsbTestSupport.h - shared pieces of the USB stack's tests: a recording
// endpoint observer, chunk chains, and a host that drives the simulated
// controller's bus side with its own data toggles.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "BoardFixture.h"
#include "engine/usb/stack/CUsbEndpoint.h"
#include "engine/usb/stack/UsbSetupPacket.h"
#include "sim/UsbDeviceController.h"
#include "usb/UsbHostModel.h"

namespace usbtest {

struct SEvent {
  enum Kind { kSetup, kReceive, kTransmit } what;
  uint32_t kind = 0;
  uint32_t result = 0;
  uint32_t count = 0;
  SUsbSetupPacket setup{};
};

// Records what an endpoint reports; a SETUP may be answered by a handler,
// and a completed reception may be followed by one (set both before the
// endpoint's first event).
class CRecordingObserver : public CUsbEndpointEventObserver {
 public:
  std::function<void(const SUsbSetupPacket&, uint32_t*)> onSetup;
  std::function<void(uint32_t*)> onReceive;

  void OnSetup(const SUsbSetupPacket& setup, uint32_t* status) override {
    if (*status != 0) return;
    Push({SEvent::kSetup, 0, 0, 0, setup});
    if (onSetup) onSetup(setup, status);
  }
  void OnReceiveComplete(uint32_t kind, uint32_t result, uint32_t count,
                         uint32_t* status) override {
    if (*status != 0) return;
    Push({SEvent::kReceive, kind, result, count, {}});
    if (onReceive) onReceive(status);
  }
  void OnTransmitComplete(uint32_t kind, uint32_t result, uint32_t count,
                          uint32_t* status) override {
    if (*status != 0) return;
    Push({SEvent::kTransmit, kind, result, count, {}});
  }
  std::vector<SEvent> Take() {
    std::lock_guard<std::mutex> lock(m_lock);
    return std::exchange(m_events, {});
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_events.size();
  }

 private:
  void Push(const SEvent& e) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_events.push_back(e);
  }
  std::mutex m_lock;
  std::vector<SEvent> m_events;
};

// A chunk holding `bytes` (window = all of it) or `size` bytes of room.
inline std::unique_ptr<CMessageChunk> Chunk(const std::vector<uint8_t>& bytes) {
  auto chunk = std::make_unique<CMessageChunk>(static_cast<uint32_t>(bytes.size()));
  for (size_t i = 0; i < bytes.size(); ++i) chunk->GetData()[i] = bytes[i];
  chunk->SetWindow(0, static_cast<uint32_t>(bytes.size()));
  return chunk;
}
inline std::unique_ptr<CMessageChunk> Room(uint32_t size) {
  return std::make_unique<CMessageChunk>(size);
}
inline std::vector<uint8_t> Pattern(size_t n, uint8_t start = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + i);
  return v;
}
inline std::vector<uint8_t> Bytes(const CMessageChunk& c, uint32_t n) {
  return std::vector<uint8_t>(c.GetData(), c.GetData() + n);
}

inline std::array<uint8_t, 8> Request(uint8_t type, uint8_t req, uint16_t value, uint16_t index,
                                      uint16_t length) {
  return usbhost::SetupPacket{type, req, value, index, length}.bytes();
}

// The host side: one transaction per call, with the OUT data toggles the
// host keeps (USB 2.0 §8.6).
class CHost {
 public:
  explicit CHost(sim::UsbDeviceController& usb) : m_usb(usb) {}
  uint8_t address = 0;

  sim::UsbHandshake Setup(const std::array<uint8_t, 8>& request) {
    m_outToggle[0] = true;
    return m_usb.setup(address, std::span<const uint8_t, 8>(request));
  }
  sim::UsbHandshake Out(uint8_t ep, const std::vector<uint8_t>& data) {
    const sim::UsbHandshake h = m_usb.out(address, ep, m_outToggle[ep], data);
    if (h == sim::UsbHandshake::kAck) m_outToggle[ep] = !m_outToggle[ep];
    return h;
  }
  sim::UsbInResult In(uint8_t ep) { return m_usb.in(address, ep); }
  void ResetToggle(uint8_t ep) { m_outToggle[ep] = false; }

 private:
  sim::UsbDeviceController& m_usb;
  bool m_outToggle[5] = {false, false, false, false, false};
};

// Waits (bounded) until `done` holds.
template <typename Pred>
bool WaitFor(Pred done, int seconds = 10) {
  const plat::tick_t deadline = simtest::within_seconds(static_cast<uint64_t>(seconds));
  while (!done()) {
    if (plat::now_ticks() > deadline) return false;
    plat::delay(1);
  }
  return true;
}

}  // namespace usbtest
