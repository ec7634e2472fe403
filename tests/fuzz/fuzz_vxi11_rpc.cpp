// fuzz_vxi11_rpc.cpp - libFuzzer target over the VXI-11 server's handling of
// outside bytes: the record reader (record marks, fragments, draining of
// over-long records) over a stream that delivers the input in pieces the
// input chooses, the call-header reader and checks, every XDR decoder of the
// core and abort channels' arguments and of the portmapper's mapping, the
// built-in portmapper's answer, its joining of a TCP call and its datagram
// rule, and the reply reader of the portmapper client.
//
// Input: byte 0 picks the record buffer's size, byte 1 the piece sizes of
// the stream; the rest is the stream. Besides the sanitizers' checks it
// traps when a reader reports bytes beyond its record or a reply longer
// than its bound.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzInputStream.h"
#include "engine/vxi11/network/CMiniPortMapper.h"
#include "engine/vxi11/network/CRpcRecordReader.h"
#include "engine/vxi11/network/CXdrDecoder.h"
#include "engine/vxi11/network/OncRpc.h"
#include "engine/vxi11/network/PortMapper.h"
#include "engine/vxi11/network/Vxi11Wire.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

bool Within(const uint8_t* pointer, size_t length, const uint8_t* record, size_t recordLength) {
  return pointer >= record && length <= recordLength &&
         static_cast<size_t>(pointer - record) <= recordLength - length;
}

// Every decoder over the same arguments; what they hand out lies in the record.
void DecodeAll(const uint8_t* arguments, size_t length, const uint8_t* record,
               size_t recordLength) {
  {
    CXdrDecoder d(arguments, length);
    SVxi11CreateLinkParms p;
    if (Vxi11DecodeCreateLinkParms(d, &p)) {
      Check(Within(p.device, p.deviceLength, record, recordLength));
    }
  }
  {
    CXdrDecoder d(arguments, length);
    SVxi11WriteParms p;
    if (Vxi11DecodeWriteParms(d, &p)) {
      if (p.dataLength > kVxi11MaxRecvSize) {
        Check(p.data == nullptr);
      } else {
        Check(Within(p.data, p.dataLength, record, recordLength));
      }
    }
  }
  {
    CXdrDecoder d(arguments, length);
    SVxi11ReadParms p;
    Vxi11DecodeReadParms(d, &p);
  }
  {
    CXdrDecoder d(arguments, length);
    SVxi11GenericParms p;
    Vxi11DecodeGenericParms(d, &p);
  }
  {
    CXdrDecoder d(arguments, length);
    SVxi11LockParms p;
    Vxi11DecodeLockParms(d, &p);
  }
  {
    CXdrDecoder d(arguments, length);
    uint32_t lid = 0;
    Vxi11DecodeLink(d, &lid);
  }
  {
    CXdrDecoder d(arguments, length);
    SVxi11EnableSrqParms p;
    if (Vxi11DecodeEnableSrqParms(d, &p)) {
      Check(Within(p.handle, p.handleLength, record, recordLength));
    }
  }
  {
    CXdrDecoder d(arguments, length);
    SVxi11RemoteFunc p;
    Vxi11DecodeRemoteFunc(d, &p);
  }
  {
    CXdrDecoder d(arguments, length);
    SPmapMapping m;
    PmapDecodeMapping(d, &m);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // A small buffer now and then, so that over-long records are drained often.
  const size_t capacity = data[0] < 32 ? 24 + data[0] * 4 : 4956;
  // The stream's first record as the portmapper joins it from what arrived,
  // and the datagram rule over the whole input.
  {
    std::vector<uint8_t> joined(size - 2 + 1);
    size_t joinedLength = 0;
    size_t consumed = 0;
    if (RpcJoinRecord(data + 2, size - 2, joined.data(), &joinedLength, &consumed)) {
      Check(consumed <= size - 2 && joinedLength + 4 <= consumed);
    }
    Check(joinedLength <= size - 2);
    PmapAnswersDatagram(data + 2, size - 2);
  }
  CFuzzInputStream stream(data + 2, size - 2, data[1]);
  CRpcRecordReader reader(stream, data[1] & 1 ? 16 : CRpcRecordReader::kDefaultStagingBytes);
  std::vector<uint8_t> record(capacity);
  for (int records = 0; records < 64; ++records) {
    size_t length = 0;
    uint32_t status = 0;
    const CRpcRecordReader::eResult result =
        reader.Read(record.data(), record.size(), &length, &status);
    if (result != CRpcRecordReader::eResult::kRecord &&
        result != CRpcRecordReader::eResult::kOverLong) {
      break;
    }
    Check(length <= capacity);
    // Exactly the record's bytes: a copy the sanitizer bounds.
    std::vector<uint8_t> exact(record.begin(), record.begin() + static_cast<long>(length));
    SRpcCall call;
    RpcReadCall(exact.data(), exact.size(), &call);
    if (call.arguments != nullptr) {
      Check(Within(call.arguments, call.argumentBytes, exact.data(), exact.size()));
    }
    RpcCheckCall(call, kVxi11CoreProgram, kVxi11Version);
    DecodeAll(call.arguments, call.argumentBytes, exact.data(), exact.size());
    uint8_t answer[kPmapMaxAnswerBytes];
    const size_t answerLength = CMiniPortMapper::AnswerCall(
        exact.data(), exact.size(), result == CRpcRecordReader::eResult::kOverLong, 1234, 111,
        answer);
    Check(answerLength >= 24 && answerLength <= sizeof answer);
    SRpcReply reply;
    RpcReadReply(exact.data(), exact.size(), &reply);
    if (reply.results != nullptr) {
      Check(Within(reply.results, reply.resultBytes, exact.data(), exact.size()));
    }
  }
  return 0;
}
