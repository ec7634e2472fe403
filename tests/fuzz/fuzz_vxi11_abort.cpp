// fuzz_vxi11_abort.cpp - libFuzzer target over the VXI-11 abort channel as a
// whole: the record reader over a stream in pieces the input chooses, the
// call header and its checks, and the procedures (NULL, device_abort) acting
// on a real link table with an echo device on inst0.
//
// Two connections own links: A two, B one; a fourth lid was destroyed. In a
// call's first argument word the values 0 to 3 stand for those lids, so
// that the input reaches links of the caller, of the other connection and
// gone ones. Input: byte 0 picks the caller (bit 0), the record buffer's
// size (bit 1: small, so over-long records are drained often) and the
// stream's piece sizes (bits 2-7); the rest is the stream.
//
// Besides the sanitizers' checks it traps when a reply is not one whole
// record with the call's xid, when device_abort of another connection's or
// a destroyed link is not refused with error 4, or when an abort takes a
// link away.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "CEchoDevice.h"
#include "FuzzInputStream.h"
#include "engine/core/MxDevice.h"
#include "engine/core/MxDevicePlugin.h"
#include "engine/os/OSStatus.h"
#include "engine/vxi11/device/CVxi11Connection.h"
#include "engine/vxi11/device/CVxi11LinkManager.h"
#include "engine/vxi11/device/CVxi11PhysicalInterfaceManager.h"
#include "engine/vxi11/network/CRpcRecordReader.h"
#include "engine/vxi11/network/CVxi11AbortChannel.h"
#include "engine/vxi11/network/OncRpc.h"
#include "engine/vxi11/network/Vxi11Wire.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// The link table and the interface manager as plug-in 1, without the
// network server (the abort channel's calls are made here directly).
class CLinkTablePlugin : public CMxDevicePlugin {
 public:
  ~CLinkTablePlugin() override { Destroy(); }
  void Create(uint32_t* status) override {
    uint32_t createStatus = 0;
    m_links = new (std::nothrow) CVxi11LinkManager(&createStatus);
    m_interfaces = new (std::nothrow) CVxi11PhysicalInterfaceManager(&createStatus);
    if (m_links == nullptr || m_interfaces == nullptr || createStatus != 0) {
      *status = kOSStatusNoResources;
      return;
    }
    MxDeviceRegisterPlugin(kMxPluginVxi11, kMxInternalVersion, m_interfaces, &createStatus);
    *status = createStatus == 0 ? kOSStatusSuccess : kOSStatusFailed;
  }
  void Destroy() override {}
  void BroadcastEvent(uint32_t code) override {
    if (m_interfaces != nullptr) m_interfaces->PostEventToAll(code);
  }

 private:
  CVxi11LinkManager* m_links = nullptr;
  CVxi11PhysicalInterfaceManager* m_interfaces = nullptr;
};

// A core-channel connection that owns links and sends nothing.
class CSilentConnection : public CVxi11Connection {
 public:
  void SendServiceRequest(uint32_t, const uint8_t*, uint32_t*) override {}
  void SendReadStbReply(const uint8_t*, uint8_t, uint32_t, uint32_t*) override {}
};

struct SWorld {
  CEchoDevice* device = nullptr;
  CSilentConnection a;
  CSilentConnection b;
  uint32_t lids[4] = {};  // A's two, B's one, a destroyed one
};

SWorld* World() {
  static SWorld* world = [] {
    MxDeviceSetPluginMaker(kMxPluginVxi11, [] {
      return static_cast<CMxDevicePlugin*>(new (std::nothrow) CLinkTablePlugin);
    });
    Check(MxDeviceInitializeEngine() == 0);
    Check(MxDeviceCreateVxi11Plugin() == 0);
    auto* w = new SWorld;
    w->device = new CEchoDevice(4096);
    Check(w->device->Start(0, true) == 0);
    CVxi11LinkManager* links = CVxi11LinkManager::Instance();
    Check(links != nullptr);
    uint32_t status = 0;
    w->lids[0] = links->CreateLink(&w->a, false, 0, "inst0", &status);
    w->lids[1] = links->CreateLink(&w->a, false, 0, "inst0", &status);
    w->lids[2] = links->CreateLink(&w->b, false, 0, "inst0", &status);
    w->lids[3] = links->CreateLink(&w->b, false, 0, "inst0", &status);
    Check(status == 0);
    links->DestroyLink(&w->b, w->lids[3], &status);
    Check(status == 0);
    return w;
  }();
  return world;
}

// Whether `lid` is a live link of `owner` (an abort of it is accepted).
bool LinkOf(CVxi11Connection* owner, uint32_t lid) {
  uint32_t status = 0;
  CVxi11LinkManager::Instance()->DeviceAbort(owner, lid, &status);
  return status == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  SWorld* world = World();
  CVxi11Connection* caller = (data[0] & 1) != 0 ? &world->b : &world->a;
  const size_t capacity = (data[0] & 2) != 0 ? 48 : CVxi11AbortChannel::kReceiveBytes;
  CFuzzInputStream stream(data + 1, size - 1, static_cast<uint8_t>(data[0] >> 2));
  CRpcRecordReader reader(stream, 64);
  std::vector<uint8_t> buffer(capacity);
  for (int records = 0; records < 64; ++records) {
    size_t length = 0;
    uint32_t status = 0;
    const CRpcRecordReader::eResult result =
        reader.Read(buffer.data(), buffer.size(), &length, &status);
    if (result != CRpcRecordReader::eResult::kRecord &&
        result != CRpcRecordReader::eResult::kOverLong) {
      break;
    }
    Check(length <= capacity);
    std::vector<uint8_t> record(buffer.begin(), buffer.begin() + static_cast<long>(length));
    SRpcCall call;
    RpcReadCall(record.data(), record.size(), &call);
    int named = -1;
    if (call.arguments != nullptr && call.argumentBytes >= 4) {
      const size_t offset = static_cast<size_t>(call.arguments - record.data());
      const uint32_t word = XdrReadWord(record.data() + offset);
      if (word < 4) {
        named = static_cast<int>(word);
        XdrWriteWord(record.data() + offset, world->lids[word]);
      }
    }
    uint8_t reply[CVxi11AbortChannel::kMaxReplyBytes + 8];
    std::memset(reply, 0xA5, sizeof reply);
    const size_t replyLength =
        CVxi11AbortChannel::AnswerCall(caller, record.data(), record.size(),
                                       result == CRpcRecordReader::eResult::kOverLong, reply);
    Check(replyLength >= 24 && replyLength <= CVxi11AbortChannel::kMaxReplyBytes);
    Check(reply[replyLength] == 0xA5);
    Check(XdrReadWord(reply) == (kRpcLastFragment | (replyLength - kRpcRecordMarkBytes)));
    Check(std::memcmp(reply + 4, call.xid, 4) == 0);
    Check(XdrReadWord(reply + 8) == kRpcReply);
    const bool answeredAbort = replyLength == kRpcSuccessHeaderBytes + 4 &&
                               XdrReadWord(reply + 12) == kRpcMsgAccepted &&
                               XdrReadWord(reply + 24) == kRpcSuccess;
    if (answeredAbort) {
      Check(call.procedure == kVxi11ProcDeviceAbort);
      const uint32_t error = XdrReadWord(reply + 28);
      const bool foreign = named == 3 || (named >= 0 && (caller == &world->a) != (named < 2));
      if (foreign) Check(error == 4);
      if (named >= 0 && !foreign) Check(error == 0);
    }
  }
  // No abort takes a link away.
  Check(LinkOf(&world->a, world->lids[0]) && LinkOf(&world->a, world->lids[1]) &&
        LinkOf(&world->b, world->lids[2]) && !LinkOf(&world->b, world->lids[3]));
  return 0;
}
