// CEchoDevice.cpp - echo device for engine tests.
//
// Context: observer thread or the pumping test thread. Depends on: CTcpIpDevice.
#include "CEchoDevice.h"

#include <chrono>
#include <cstring>

#include "engine/core/CMxDeviceInterface.h"
#include "engine/core/MxDeviceStatus.h"

CEchoDevice::CEchoDevice(uint32_t inputSize)
    : m_input(std::make_unique<C4882DeviceBuffer>(inputSize, nullptr)) {}

// Disabling here, in the derived destructor, comes while the mutex, the lists and the buffers that
// the callbacks use still exist.
CEchoDevice::~CEchoDevice() { Disable(); }

uint32_t CEchoDevice::Start(uint32_t interfaceNumber, bool asynchronous) {
  uint32_t status = CTcpIpDevice::Enable(interfaceNumber, nullptr, asynchronous);
  if (status != 0) return status;
  // The record is installed only once enabling has succeeded; a failed Enable returns its own
  // status and leaves the device without input.
  return SetInputBuffer(m_input.get());
}

uint32_t CEchoDevice::PumpEvents() {
  CMxDeviceInterface* object = GetInterfaceObject();
  uint32_t ran = 0;
  while (object != nullptr) {
    SMxDeviceEvent record;
    uint32_t status = 0;
    // The false argument goes with polling: the first nonzero status ends the loop, and that
    // attempt is not counted.
    object->WaitForEvent(false, &record, &status);
    if (status != 0) break;
    object->DispatchEvent(&record, &status);
    ++ran;
    // Fetched again after each dispatch, because a callback may have changed the interface object;
    // null ends the loop.
    object = GetInterfaceObject();
  }
  return ran;
}

bool CEchoDevice::WaitForEvents(size_t count, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // `count` is a total since construction, as events are never removed. With three already
  // recorded, waiting for the next one means passing 4.
  return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return m_events.size() >= count; });
}

std::vector<CEchoDevice::SEvent> CEchoDevice::Events() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_events;
}

std::vector<std::string> CEchoDevice::Messages() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_messages;
}

void CEchoDevice::SetPollAnswer(uint8_t statusByte) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_pollAnswer = statusByte;
}

void CEchoDevice::SetAutoReinstall(bool enabled) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_autoReinstall = enabled;
}

void CEchoDevice::SetCallsAbortResponse(bool enabled) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_callsAbortResponse = enabled;
}

uint32_t CEchoDevice::ReinstallInput() { return SetInputBuffer(m_input.get()); }

void CEchoDevice::Record(const std::string& what, int32_t kind, const std::string& data) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_events.push_back({what, kind, data});
  m_changed.notify_all();
}

void CEchoDevice::InputEvent(int32_t kind, C4882DeviceBuffer* record) {
  std::string data;
  if (record != nullptr) {
    data.assign(reinterpret_cast<const char*>(record->GetData()), record->GetLength());
  }
  bool reinstall = false;
  bool callsAbort = false;
  std::string message;
  bool complete = false;
  {
    // The settings are copied under the lock and the engine is called after its release. The mutex
    // is not recursive, so a callback entered from such a call would otherwise block on it.
    std::lock_guard<std::mutex> lock(m_mutex);
    reinstall = m_autoReinstall;
    callsAbort = m_callsAbortResponse;
    // Kind 1 adds a piece, kind 0 ends the message and kind 2 discards the pieces. "AB" with kind
    // 1, then "C?" with kind 0, gives the message "ABC?".
    if (kind == 1) {
      m_partial += data;
    } else if (kind == 0) {
      message = m_partial + data;
      m_partial.clear();
      complete = true;
      m_messages.push_back(message);
    } else if (kind == 2) {
      m_partial.clear();
    }
  }
  const bool slow =
      complete && message.find('?') != std::string::npos && message.find('~') != std::string::npos;
  if (complete && message.find('?') != std::string::npos) {
    if (QueryDetected() == 0 && message.find('!') == std::string::npos) {
      // Rounds up to a multiple of four with at least one spare byte: 5 bytes give 8, and 8 give
      // 12. The record's length is still set to the message's own size.
      const uint32_t padded = static_cast<uint32_t>((message.size() + 4) & ~size_t{3});
      auto response = std::make_unique<C4882DeviceBuffer>(padded, nullptr);
      std::memcpy(response->GetData(), message.data(), message.size());
      response->SetLength(static_cast<uint32_t>(message.size()));
      std::lock_guard<std::mutex> lock(m_mutex);
      // QueueResponse is handed a raw pointer, so replaced buffers are kept until the device is
      // destroyed instead of being freed while possibly in use.
      if (m_response) m_oldResponses.push_back(std::move(m_response));
      m_response = std::move(response);
    }
    C4882DeviceBuffer* queued = nullptr;
    if (message.find('!') == std::string::npos) {
      std::lock_guard<std::mutex> lock(m_mutex);
      queued = m_response.get();
      if (slow) {
        m_slowQuery = true;
        queued = nullptr;
      }
    }
    if (queued != nullptr) QueueResponse(queued, true);
  }
  // Comes after QueueResponse, so the answer is queued before the message is acknowledged. Pieces
  // of kind 1 are not acknowledged.
  if ((complete && !slow) || kind == 3) AcknowledgeOperation();
  if (kind == 2 && callsAbort) AbortResponse();
  // The event holds only this record's bytes, while Messages() has the joined text. Recording
  // after the engine calls means that a test woken by it finds them already made.
  Record("input", kind, data);
  // Comes last because the record may be filled again once installed; its bytes were copied at the
  // top. With reinstalling off, the test calls ReinstallInput itself.
  if (reinstall && record != nullptr) SetInputBuffer(record);
}

bool CEchoDevice::FinishSlowQuery() {
  C4882DeviceBuffer* queued = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The flag is tested and cleared under one lock, so a slow query is finished once and a second
    // call returns false.
    if (!m_slowQuery) return false;
    m_slowQuery = false;
    queued = m_response.get();
  }
  if (queued != nullptr) QueueResponse(queued, true);
  AcknowledgeOperation();
  return true;
}

void CEchoDevice::OutputEvent(int32_t kind, C4882DeviceBuffer* record) {
  std::string data;
  if (record != nullptr) {
    data.assign(reinterpret_cast<const char*>(record->GetData()), record->GetLength());
  }
  Record("output", kind, data);
}

void CEchoDevice::StatusByteRequest(uint32_t) {
  uint8_t answer = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    answer = m_pollAnswer;
  }
  // The answer is set before the poll is recorded, so a test that waits for the event knows it has
  // been given.
  SetStatusByte(answer);
  Record("poll", 0, "");
}

void CEchoDevice::DeviceClear(uint32_t) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only the unfinished message is dropped: "AB", a clear, then "C?" gives "C?". Recorded
    // events, whole messages and response buffers stay.
    m_partial.clear();
  }
  Record("clear", 0, "");
}

void CEchoDevice::DeviceTrigger(uint32_t) {
  AcknowledgeOperation();
  Record("trigger", 0, "");
}

void CEchoDevice::RemoteLocalChanged(int32_t kind) { Record("remote-local", kind, ""); }

void CEchoDevice::BusEvent(int32_t kind) { Record("bus", kind, ""); }

void CEchoDevice::ControllerEnded(uint32_t origin) { Record("ended", 0, std::to_string(origin)); }

void CEchoDevice::ControllerTimedOut(uint32_t origin) {
  Record("ended", 1, std::to_string(origin));
}
