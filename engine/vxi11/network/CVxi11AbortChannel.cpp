// CVxi11AbortChannel.cpp - device_abort on the abort channel (VXI-11 B.6.3).
//
// Context: see the header. Depends on: see the header.
#include "engine/vxi11/network/CVxi11AbortChannel.h"

#include <cstring>
#include <new>

#include "engine/MxDeviceOptions.h"
#include "engine/core/MxDeviceStatus.h"
#include "engine/os/COSClock.h"
#include "engine/os/OSStatus.h"
#include "engine/vxi11/device/CVxi11LinkManager.h"
#include "engine/vxi11/network/CXdrDecoder.h"
#include "engine/vxi11/network/OncRpc.h"
#include "engine/vxi11/network/Vxi11Wire.h"
#include "platform/net.h"

namespace {

// Bytes taken from a ready connection at a time (abort calls are small; a
// peer that sends more gets the rest taken in later rounds, after the
// others).
constexpr size_t kAbortChunkBytes = 512;
// How long a reply may wait for room in the peer's socket: none. A peer
// that reads its replies always has room for the few bytes of one; one
// that does not must not hold the thread that serves the others.
constexpr uint32_t kAbortReplySendMs = 0;
// How long the listener is left alone when the process has no descriptor
// for a new connection and the channel none of its own to give up.
constexpr uint64_t kAbortNoDescriptorPauseUs = 100 * 1000;
constexpr bool kAbortRecordTimed = kMxOptVxi11RecordTimeMs != kOSWaitForever;
constexpr uint64_t kAbortRecordTimeUs = static_cast<uint64_t>(kMxOptVxi11RecordTimeMs) * 1000;

static_assert(CVxi11AbortChannel::kMaxConnections + 1 <= plat::net::kMaxPollEntries,
              "the listener and every connection are polled at once");

// Milliseconds from `now` to `deadline` (µs), rounded up so that the poll
// does not wake just before it.
int64_t AbortWaitMs(uint64_t deadline, uint64_t now) {
  return deadline > now ? static_cast<int64_t>((deadline - now + 999) / 1000) : 0;
}

}  // namespace

CVxi11AbortChannel::CVxi11AbortChannel(CVxi11Connection* owner) : m_owner(owner) {
  m_records.reset(new (std::nothrow) uint8_t[kMaxConnections * kReceiveBytes]);
  if (!m_records) return;
  uint32_t status = 0;
  m_listener.Create(&status);
  if (status == 0) m_listener.Listen(0, &status);
  if (status == 0) Start(kPriority, &status);
  m_initFailed = status != 0;
}

CVxi11AbortChannel::~CVxi11AbortChannel() {
  // The shut-down listener wakes the poll; the thread sees m_stopping, closes
  // its connections and ends. No other call of the thread waits.
  m_stopping.store(true);
  SetState(3);
  m_listener.Shutdown();
  COSThread::Stop();
  for (size_t i = 0; i < kMaxConnections; ++i) CloseConnection(i);
  m_listener.Close();
}

void CVxi11AbortChannel::Body() {
  SetState(1);
  SignalStarted();
  Serve();
}

void CVxi11AbortChannel::Serve() {
  bool acceptPaused = false;
  uint64_t pauseEndUs = 0;
  while (!m_stopping.load()) {
    // The listener first, then every open connection; the wait ends at the
    // earliest deadline of a begun record or of a pause of the listener.
    plat::net::PollEntry entries[kMaxConnections + 1];
    size_t indexOf[kMaxConnections + 1] = {};
    size_t count = 0;
    uint64_t now = COSClock::Microseconds();
    if (acceptPaused && now >= pauseEndUs) acceptPaused = false;
    int64_t waitMs = acceptPaused ? AbortWaitMs(pauseEndUs, now) : plat::net::kWaitForever;
    // While paused the listener is watched for its shutdown only (a stop).
    entries[count].handle = m_listener.GetDescriptor();
    entries[count++].wanted = acceptPaused ? plat::net::kPollHangUp : plat::net::kPollRead;
    for (size_t i = 0; i < kMaxConnections; ++i) {
      const SConnection& connection = m_connections[i];
      if (!connection.open) continue;
      if (kAbortRecordTimed && connection.begun) {
        const int64_t leftMs = AbortWaitMs(connection.recordStartUs + kAbortRecordTimeUs, now);
        if (waitMs == plat::net::kWaitForever || leftMs < waitMs) waitMs = leftMs;
      }
      indexOf[count] = i;
      entries[count].handle = connection.socket.GetDescriptor();
      entries[count++].wanted = plat::net::kPollRead;
    }
    if (plat::net::poll(entries, count, waitMs) < 0 || m_stopping.load()) break;
    for (size_t e = 1; e < count; ++e) {
      if (entries[e].ready != 0) ReadConnection(indexOf[e]);
    }
    // A record that did not end in its time closes its connection.
    now = COSClock::Microseconds();
    for (size_t i = 0; i < kMaxConnections; ++i) {
      const SConnection& connection = m_connections[i];
      if (kAbortRecordTimed && connection.open && connection.begun &&
          now - connection.recordStartUs >= kAbortRecordTimeUs) {
        CloseConnection(i);
      }
    }
    if (acceptPaused || (entries[0].ready & plat::net::kPollRead) == 0) continue;
    const eAccept accepted = AcceptConnection();
    if (accepted == eAccept::kFailed) break;
    if (accepted == eAccept::kNoDescriptor) {
      acceptPaused = true;
      pauseEndUs = COSClock::Microseconds() + kAbortNoDescriptorPauseUs;
    }
  }
  for (size_t i = 0; i < kMaxConnections; ++i) CloseConnection(i);
}

CVxi11AbortChannel::eAccept CVxi11AbortChannel::AcceptConnection() {
  if (m_stopping.load()) return eAccept::kFailed;
  uint32_t status = 0;
  COSTcpSocket accepted = COSTcpSocket::Accept(m_listener, 0, &status);
  if (status == kOSStatusTimeout) return eAccept::kDone;  // it went before its accept
  size_t place = kMaxConnections;
  size_t stalest = kMaxConnections;
  for (size_t i = 0; i < kMaxConnections; ++i) {
    if (!m_connections[i].open) {
      if (place == kMaxConnections) place = i;
    } else if (stalest == kMaxConnections ||
               m_connections[i].lastUse < m_connections[stalest].lastUse) {
      stalest = i;
    }
  }
  if (status == kOSStatusNoResources) {
    // No descriptor for it. With every place taken it would replace the
    // stalest anyway: that one goes now and gives its descriptor (the new
    // connection is taken in the next round). Otherwise the shortage is not
    // the channel's, and its connections stay: the listener is left alone a
    // moment.
    if (place != kMaxConnections || stalest == kMaxConnections) return eAccept::kNoDescriptor;
    CloseConnection(stalest);
    return eAccept::kDone;
  }
  if (status != 0) return eAccept::kFailed;
  if (place == kMaxConnections) {
    CloseConnection(stalest);
    place = stalest;
  }
  SConnection& connection = m_connections[place];
  connection = SConnection{};
  connection.socket = accepted;
  connection.open = true;
  connection.lastUse = ++m_uses;
  return eAccept::kDone;
}

void CVxi11AbortChannel::ReadConnection(size_t index) {
  uint8_t bytes[kAbortChunkBytes];
  uint32_t status = 0;
  const size_t received = m_connections[index].socket.Receive(bytes, sizeof bytes, 0, &status);
  if (status == kOSStatusTimeout) return;
  if (status != 0) {
    CloseConnection(index);  // the peer ended, or the connection failed
    return;
  }
  JoinRecordBytes(index, bytes, received);
}

void CVxi11AbortChannel::JoinRecordBytes(size_t index, const uint8_t* bytes, size_t count) {
  SConnection& connection = m_connections[index];
  uint8_t* const record = RecordOf(index);
  size_t at = 0;
  while (at < count) {
    if (!connection.begun) {
      connection.begun = true;
      connection.recordStartUs = COSClock::Microseconds();
    }
    if (connection.markBytes < kRpcRecordMarkBytes) {
      connection.mark[connection.markBytes++] = bytes[at++];
      if (connection.markBytes < kRpcRecordMarkBytes) continue;
      const uint32_t word = XdrReadWord(connection.mark);
      connection.lastFragment = (word & kRpcLastFragment) != 0;
      connection.remaining = word & kRpcFragmentLengthMask;
      if (connection.remaining > kReceiveBytes - connection.stored) connection.overLong = true;
    } else {
      // The fragment's bytes: stored while the buffer has room, dropped after.
      size_t piece = count - at;
      if (piece > connection.remaining) piece = connection.remaining;
      const size_t room = kReceiveBytes - connection.stored;
      const size_t kept = piece < room ? piece : room;
      if (kept != 0) std::memcpy(record + connection.stored, bytes + at, kept);
      connection.stored += kept;
      at += piece;
      connection.remaining -= piece;
    }
    if (connection.remaining != 0) continue;
    connection.markBytes = 0;  // the fragment is whole: a mark comes next
    if (!connection.lastFragment) continue;
    uint8_t reply[kMaxReplyBytes];
    const size_t replyLength =
        AnswerCall(m_owner, record, connection.stored, connection.overLong, reply);
    uint32_t status = 0;
    connection.socket.Send(reply, replyLength, kAbortReplySendMs, &status);
    if (status != 0) {
      CloseConnection(index);
      return;
    }
    connection.begun = false;
    connection.lastFragment = false;
    connection.stored = 0;
    connection.overLong = false;
    connection.lastUse = ++m_uses;
  }
}

void CVxi11AbortChannel::CloseConnection(size_t index) {
  SConnection& connection = m_connections[index];
  if (!connection.open) return;
  connection.socket.Close();
  connection = SConnection{};
}

size_t CVxi11AbortChannel::AnswerCall(CVxi11Connection* owner, const uint8_t* record, size_t length,
                                      bool overLong, uint8_t* out) {
  SRpcCall call;
  RpcReadCall(record, length, &call);
  eRpcRefusal refusal = RpcCheckCall(call, kVxi11AsyncProgram, kVxi11Version);
  // The channel serves device_abort alone (not even NULL). Once program and
  // versions match, a call for another procedure is refused as such before
  // its message type and credentials are looked at.
  const bool versionsMatch = refusal != eRpcRefusal::kProgUnavail &&
                             refusal != eRpcRefusal::kRpcMismatch &&
                             refusal != eRpcRefusal::kProgMismatch;
  if (versionsMatch && call.procedure != kVxi11ProcDeviceAbort) {
    refusal = eRpcRefusal::kProcUnavail;
  }
  if (refusal == eRpcRefusal::kNone && overLong) refusal = eRpcRefusal::kGarbageArgs;
  uint32_t lid = 0;
  CXdrDecoder arguments(call.arguments, call.argumentBytes);
  if (refusal == eRpcRefusal::kNone && call.procedure == kVxi11ProcDeviceAbort &&
      !Vxi11DecodeLink(arguments, &lid)) {
    refusal = eRpcRefusal::kGarbageArgs;
  }
  if (refusal != eRpcRefusal::kNone) {
    return RpcBuildRefusal(refusal, call.xid, kVxi11Version, out);
  }
  size_t total = RpcWriteSuccessHeader(call.xid, out);
  if (call.procedure == kVxi11ProcDeviceAbort) {
    uint32_t status = 0;
    CVxi11LinkManager* links = CVxi11LinkManager::Instance();
    if (links != nullptr) {
      links->DeviceAbort(owner, lid, &status);
    } else {
      status = kMxDriverFault;
    }
    XdrWriteWord(out + total, Vxi11ErrorOfStatus(status));
    total += 4;
  }
  RpcFinishRecord(out, total);
  return total;
}
