// fuzz_vxi11_core.cpp - libFuzzer target over the VXI-11 core channel as a
// whole: the bytes of one TCP connection to the running VXI-11 server (the
// plug-in brought up once with its real link table, interface and
// instrument servers, and an echo device on inst0), through the record
// reader, the call-header checks, the procedure dispatch and every handler
// down to the device and back, replies included.
//
// Input: a stream of RPC records (record marks and fragments as the input
// has them). Each complete record is joined into one fragment, and the
// time-outs of DEVICE_CORE calls are cut to a few milliseconds (a fuzzed
// io_timeout of days would only make the run wait); create_intr_chan is
// pointed at a closed port on the loopback. A trailing partial record goes
// as it is. The connection is then half-closed and its replies read to the
// end. Links, locks and exchanges left behind go with the connection.
// Link ids come from a counter that starts afresh with each input, so the
// first link of an input is 0x2000B (what the seed corpus uses).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "CEchoDevice.h"
#include "engine/core/MxDevice.h"
#include "engine/vxi11/device/CVxi11LinkManager.h"
#include "engine/vxi11/network/CInstrumentServerManager.h"
#include "engine/vxi11/network/CVxi11Plugin.h"
#include "engine/vxi11/network/Vxi11Wire.h"

namespace {

constexpr uint32_t kLastFragment = 0x80000000u;
constexpr uint32_t kMaxTimeoutMs = 5;

uint32_t Word(const std::vector<uint8_t>& bytes, size_t offset) {
  return (uint32_t{bytes[offset]} << 24) | (uint32_t{bytes[offset + 1]} << 16) |
         (uint32_t{bytes[offset + 2]} << 8) | uint32_t{bytes[offset + 3]};
}

void PutWord(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  bytes[offset] = static_cast<uint8_t>(value >> 24);
  bytes[offset + 1] = static_cast<uint8_t>(value >> 16);
  bytes[offset + 2] = static_cast<uint8_t>(value >> 8);
  bytes[offset + 3] = static_cast<uint8_t>(value);
}

void Clamp(std::vector<uint8_t>& record, size_t offset) {
  if (offset + 4 <= record.size() && Word(record, offset) > kMaxTimeoutMs) {
    PutWord(record, offset, kMaxTimeoutMs);
  }
}

// The argument offset of a call record (after credential and verifier), or 0.
size_t ArgumentOffset(const std::vector<uint8_t>& record) {
  size_t at = 24;  // xid, type, rpcvers, prog, vers, proc
  for (int part = 0; part < 2; ++part) {
    if (at + 8 > record.size()) return 0;
    const uint32_t length = Word(record, at + 4);
    if (length > 400) return 0;
    at += 8 + ((length + 3) & ~3u);
  }
  return at <= record.size() ? at : 0;
}

// Cuts the time-outs of a DEVICE_CORE call (offsets in the XDR arguments).
void Tame(std::vector<uint8_t>& record) {
  if (record.size() < 24 || Word(record, 12) != kVxi11CoreProgram) return;
  const size_t args = ArgumentOffset(record);
  if (args == 0) return;
  switch (Word(record, 20)) {
    case kVxi11ProcCreateLink:  // clientId, lockDevice, lock_timeout
      Clamp(record, args + 8);
      break;
    case kVxi11ProcDeviceWrite:  // lid, io_timeout, lock_timeout
      Clamp(record, args + 4);
      Clamp(record, args + 8);
      break;
    case kVxi11ProcDeviceRead:   // lid, requestSize, io_timeout, lock_timeout
    case kVxi11ProcDeviceDocmd:  // lid, flags, io_timeout, lock_timeout
      Clamp(record, args + 8);
      Clamp(record, args + 12);
      break;
    case kVxi11ProcDeviceReadStb:  // lid, flags, lock_timeout, io_timeout
    case kVxi11ProcDeviceTrigger:
    case kVxi11ProcDeviceClear:
    case kVxi11ProcDeviceRemote:
    case kVxi11ProcDeviceLocal:
      Clamp(record, args + 8);
      Clamp(record, args + 12);
      break;
    case kVxi11ProcDeviceLock:  // lid, flags, lock_timeout
      Clamp(record, args + 8);
      break;
    case kVxi11ProcCreateIntrChan:  // hostAddr, hostPort, ...: a closed loopback port
      if (args + 8 <= record.size()) {
        PutWord(record, args, 0x7F000001u);
        PutWord(record, args + 4, 1);
      }
      break;
    default:
      break;
  }
}

// The input's records, each complete one in one fragment and tamed.
std::vector<uint8_t> Stream(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out;
  size_t at = 0;
  std::vector<uint8_t> record;
  while (at + 4 <= size) {
    const uint32_t mark = (uint32_t{data[at]} << 24) | (uint32_t{data[at + 1]} << 16) |
                          (uint32_t{data[at + 2]} << 8) | uint32_t{data[at + 3]};
    const size_t length = mark & ~kLastFragment;
    if (length > size - at - 4) break;
    record.insert(record.end(), data + at + 4, data + at + 4 + length);
    at += 4 + length;
    if ((mark & kLastFragment) == 0) continue;
    Tame(record);
    const size_t base = out.size();
    out.resize(base + 4);
    PutWord(out, base, kLastFragment | static_cast<uint32_t>(record.size()));
    out.insert(out.end(), record.begin(), record.end());
    record.clear();
  }
  out.insert(out.end(), data + at, data + size);  // a partial record as it is
  return out;
}

std::atomic<int> g_nextRandom{0};
int CountingRandom() { return ++g_nextRandom; }

struct SServer {
  uint16_t port = 0;
  std::unique_ptr<CEchoDevice> echo;
};

SServer& Server() {
  static SServer* server = [] {
    auto* s = new SServer;
    MxDeviceInstallVxi11Plugin(0);
    if (MxDeviceInitializeEngine() != 0 || MxDeviceCreateVxi11Plugin() != 0) __builtin_trap();
    CVxi11LinkManager::SetRandomSource(&CountingRandom);
    s->port = CInstrumentServerManager::Instance()->GetPort();
    s->echo = std::make_unique<CEchoDevice>(16384);
    if (s->echo->Start(0, true) != 0) __builtin_trap();
    return s;
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SServer& server = Server();
  g_nextRandom.store(0);
  const std::vector<uint8_t> stream = Stream(data, size);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return 0;
  }
  // Send while reading the replies (a reply the server cannot send would
  // stop it reading), then half-close and read to the end, bounded.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  size_t sent = 0;
  bool halfClosed = false;
  uint8_t sink[8192];
  while (std::chrono::steady_clock::now() < deadline) {
    if (sent == stream.size() && !halfClosed) {
      shutdown(fd, SHUT_WR);
      halfClosed = true;
    }
    pollfd watch{fd, static_cast<short>(POLLIN | (halfClosed ? 0 : POLLOUT)), 0};
    if (poll(&watch, 1, 100) < 0) break;
    if ((watch.revents & POLLOUT) != 0 && !halfClosed) {
      const ssize_t n = send(fd, stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL);
      if (n < 0) break;
      sent += static_cast<size_t>(n);
    }
    if ((watch.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = recv(fd, sink, sizeof sink, 0);
      if (n <= 0) break;  // the server closed its end: done
    }
  }
  close(fd);
  return 0;
}
