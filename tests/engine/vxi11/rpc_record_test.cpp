// rpc_record_test.cpp - ONC RPC records (RFC 5531 §11), call headers
// (RFC 5531 §9), refusal records, and the XDR decoders of the VXI-11
// arguments (VXI-11 B.6), without sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "RpcTestSupport.h"
#include "engine/os/OSStatus.h"
#include "engine/vxi11/network/CRpcRecordReader.h"
#include "engine/vxi11/network/CXdrDecoder.h"
#include "engine/vxi11/network/OncRpc.h"
#include "engine/vxi11/network/PortMapper.h"
#include "engine/vxi11/network/Vxi11Wire.h"
#include "platform/kernel.h"

using namespace rpctest;

namespace {

// A stream that hands out its bytes in pieces of the given sizes (cycled),
// then ends with status 7.
class CScriptedStream : public CRpcByteSource {
 public:
  CScriptedStream(Bytes bytes, std::vector<size_t> pieces)
      : m_bytes(std::move(bytes)), m_pieces(std::move(pieces)) {}
  size_t Receive(uint8_t* buffer, size_t length, uint32_t, uint32_t* status) override {
    if (m_offset == m_bytes.size()) {
      *status = 7;
      return 0;
    }
    size_t piece = m_pieces.empty() ? length : m_pieces[m_next++ % m_pieces.size()];
    if (piece == 0) piece = 1;
    if (piece > length) piece = length;
    if (piece > m_bytes.size() - m_offset) piece = m_bytes.size() - m_offset;
    std::memcpy(buffer, m_bytes.data() + m_offset, piece);
    m_offset += piece;
    ++receives;
    return piece;
  }
  size_t receives = 0;

 private:
  Bytes m_bytes;
  std::vector<size_t> m_pieces;
  size_t m_offset = 0;
  size_t m_next = 0;
};

// A device_write call with `dataLength` bytes of data.
Bytes WriteCall(uint32_t xid, size_t dataLength, const SCall& base = SCall{}) {
  SCall call = base;
  call.xid = xid;
  call.program = kVxi11CoreProgram;
  call.procedure = kVxi11ProcDeviceWrite;
  Bytes data(dataLength);
  for (size_t i = 0; i < dataLength; ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
  Bytes arguments = Words({7, 1000, 2000, kVxi11FlagEnd});
  PutOpaque(arguments, data);
  return Call(call, arguments);
}

Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

// ------------------------------------------------------- record marking ---

struct SFramingCase {
  const char* name;
  std::vector<size_t> fragments;  // lengths of the fragments before the last
  std::vector<size_t> pieces;     // sizes in which the stream delivers its bytes
};

class RecordFraming : public ::testing::TestWithParam<SFramingCase> {};

// Fragments of any length are joined byte for byte, whatever pieces the
// stream delivers them in, and the next record follows intact.
TEST_P(RecordFraming, JoinsFragmentsAndKeepsTheNextRecord) {
  const Bytes first = WriteCall(1, 301);
  const Bytes second = WriteCall(2, 5);
  CScriptedStream stream(Concat(Frame(first, GetParam().fragments), Frame(second)),
                         GetParam().pieces);
  CRpcRecordReader reader(stream);
  std::vector<uint8_t> buffer(4956);
  size_t length = 0;
  uint32_t status = 0;
  ASSERT_EQ(CRpcRecordReader::eResult::kRecord,
            reader.Read(buffer.data(), buffer.size(), &length, &status));
  EXPECT_EQ(first, Bytes(buffer.begin(), buffer.begin() + static_cast<long>(length)));
  ASSERT_EQ(CRpcRecordReader::eResult::kRecord,
            reader.Read(buffer.data(), buffer.size(), &length, &status));
  EXPECT_EQ(second, Bytes(buffer.begin(), buffer.begin() + static_cast<long>(length)));
  EXPECT_EQ(CRpcRecordReader::eResult::kEnded,
            reader.Read(buffer.data(), buffer.size(), &length, &status));
  EXPECT_EQ(7u, status);
}

INSTANTIATE_TEST_SUITE_P(
    Fragments, RecordFraming,
    ::testing::Values(SFramingCase{"OneFragmentWhole", {}, {}},
                      SFramingCase{"OneFragmentByteByByte", {}, {1}},
                      SFramingCase{"OddFragmentsOddPieces", {3, 5, 7, 101}, {3, 7, 5, 11}},
                      SFramingCase{"MarkSplitAcrossPieces", {2, 9}, {2, 3, 1}},
                      // RFC 5531 §11: an empty fragment that is not the last is joined like any.
                      SFramingCase{"EmptyFragmentInTheMiddle", {10, 0, 0, 30}, {17}},
                      SFramingCase{"EmptyFirstFragment", {0}, {5}}),
    [](const ::testing::TestParamInfo<SFramingCase>& info) { return info.param.name; });

// A record longer than the buffer is read to its end: the stream keeps its
// framing, the buffer keeps the call header, and the next record is intact.
TEST(RecordReader, OverLongRecordIsDrainedAndKeepsItsHeader) {
  const Bytes huge = WriteCall(0xCAFE0001, 9000);
  const Bytes next = WriteCall(0xCAFE0002, 3);
  for (const std::vector<size_t>& fragments :
       {std::vector<size_t>{}, std::vector<size_t>{100, 0, 3000}, std::vector<size_t>{5000}}) {
    CScriptedStream stream(Concat(Frame(huge, fragments), Frame(next)), {1000, 7});
    CRpcRecordReader reader(stream);
    std::vector<uint8_t> buffer(4956);
    size_t length = 0;
    uint32_t status = 0;
    ASSERT_EQ(CRpcRecordReader::eResult::kOverLong,
              reader.Read(buffer.data(), buffer.size(), &length, &status));
    EXPECT_EQ(buffer.size(), length);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), huge.begin()));
    ASSERT_EQ(CRpcRecordReader::eResult::kRecord,
              reader.Read(buffer.data(), buffer.size(), &length, &status));
    EXPECT_EQ(next, Bytes(buffer.begin(), buffer.begin() + static_cast<long>(length)));
  }
}

TEST(RecordReader, StreamEndingInsideARecordIsBroken) {
  const Bytes framed = Frame(WriteCall(3, 40), {10});
  for (size_t cut : {size_t{2}, size_t{4}, size_t{14}, framed.size() - 1}) {
    CScriptedStream stream(Bytes(framed.begin(), framed.begin() + static_cast<long>(cut)), {3});
    CRpcRecordReader reader(stream);
    std::vector<uint8_t> buffer(4956);
    size_t length = 0;
    uint32_t status = 0;
    EXPECT_EQ(CRpcRecordReader::eResult::kBroken,
              reader.Read(buffer.data(), buffer.size(), &length, &status))
        << "cut after " << cut << " bytes";
    EXPECT_EQ(7u, status);
  }
}

// A peer that sends part of a call and then trickles or stops must not hold
// its connection for ever: a record has a bounded time from its first byte.
// The source here hands out one byte per receive, each after `pace`, and
// records the time limit of every receive. Time is the kernel's manual
// ticks, which the source steps itself: by `pace` before each byte after the
// first, and by a stalled receive's whole limit (as a peer that sends
// nothing more).
class CTricklingStream : public CRpcByteSource {
 public:
  CTricklingStream(Bytes bytes, std::chrono::milliseconds pace)
      : m_bytes(std::move(bytes)), m_pace(pace) {}
  size_t Receive(uint8_t* buffer, size_t, uint32_t timeoutMs, uint32_t* status) override {
    limits.push_back(timeoutMs);
    if (m_offset == m_bytes.size()) {
      // Stalled: the peer sends nothing more; the receive waits out its limit.
      if (timeoutMs == kOSWaitForever) {
        *status = 7;  // would block for ever: end the test's stream instead
        return 0;
      }
      EXPECT_TRUE(plat::test_clock::step(plat::ms_to_ticks(timeoutMs)));
      *status = kOSStatusTimeout;
      return 0;
    }
    if (m_offset != 0) {
      EXPECT_TRUE(plat::test_clock::step(plat::ms_to_ticks(static_cast<uint64_t>(m_pace.count()))));
    }
    buffer[0] = m_bytes[m_offset++];
    return 1;
  }
  std::vector<uint32_t> limits;

 private:
  Bytes m_bytes;
  std::chrono::milliseconds m_pace;
  size_t m_offset = 0;
};

TEST(RecordReader, ARecordThatDoesNotCompleteInItsTimeBreaksTheStream) {
  using namespace std::chrono_literals;
  plat::test_clock::ManualTicks ticks;
  const Bytes framed = Frame(WriteCall(5, 40));
  struct SCase {
    const char* name;
    size_t sent;                     // bytes the peer sends before it stops
    std::chrono::milliseconds pace;  // between single bytes (whole ticks)
  } cases[] = {
      {"stops after the record mark", 4, 0ms},
      {"stops inside the header", 20, 0ms},
      {"trickles the whole record too slowly", framed.size(), 20ms},
  };
  for (const SCase& c : cases) {
    CTricklingStream stream(Bytes(framed.begin(), framed.begin() + static_cast<long>(c.sent)),
                            c.pace);
    CRpcRecordReader reader(stream, CRpcRecordReader::kDefaultStagingBytes, 60);
    std::vector<uint8_t> buffer(4956);
    size_t length = 0;
    uint32_t status = 0;
    const uint64_t start = plat::monotonic_us();
    EXPECT_EQ(CRpcRecordReader::eResult::kBroken,
              reader.Read(buffer.data(), buffer.size(), &length, &status))
        << c.name;
    EXPECT_EQ(kOSStatusTimeout, status) << c.name;
    // Broken when the record's time (60 ms from its first byte, which comes
    // at once) has run out, neither before nor after: the paces add up to
    // it exactly.
    EXPECT_EQ(60000u, plat::monotonic_us() - start) << c.name;
    // Waiting for a record to begin has no limit of the reader's; once it
    // has begun every receive is bounded by what is left of its time.
    ASSERT_FALSE(stream.limits.empty());
    EXPECT_EQ(kOSWaitForever, stream.limits.front()) << c.name;
    for (size_t i = 1; i < stream.limits.size(); ++i) EXPECT_LE(stream.limits[i], 60u) << c.name;
  }
  // The same trickle within the time is an ordinary record.
  CTricklingStream stream(framed, 0ms);
  CRpcRecordReader reader(stream, CRpcRecordReader::kDefaultStagingBytes, 60000);
  std::vector<uint8_t> buffer(4956);
  size_t length = 0;
  uint32_t status = 0;
  EXPECT_EQ(CRpcRecordReader::eResult::kRecord,
            reader.Read(buffer.data(), buffer.size(), &length, &status));
}

// The staging buffer takes a whole call in one receive.
TEST(RecordReader, AWholeCallCostsOneReceive) {
  CScriptedStream stream(Frame(WriteCall(4, 4096)), {});
  CRpcRecordReader reader(stream);
  std::vector<uint8_t> buffer(4956);
  size_t length = 0;
  uint32_t status = 0;
  ASSERT_EQ(CRpcRecordReader::eResult::kRecord,
            reader.Read(buffer.data(), buffer.size(), &length, &status));
  EXPECT_EQ(4156u, length);
  EXPECT_EQ(1u, stream.receives);
}

// ---------------------------------------------------------- call header ---

struct SHeaderCase {
  const char* name;
  SCall call;
  size_t keep;  // bytes of the record kept (0: all)
  eRpcRefusal refusal;
};

SCall CoreCall(uint32_t procedure) {
  SCall call;
  call.program = kVxi11CoreProgram;
  call.procedure = procedure;
  return call;
}

SCall With(SCall call, void (*change)(SCall&)) {
  change(call);
  return call;
}

class CallHeader : public ::testing::TestWithParam<SHeaderCase> {};

TEST_P(CallHeader, IsCheckedInOrderAndKeepsTheXid) {
  const SHeaderCase& c = GetParam();
  Bytes record = Call(c.call, Words({0xA1A2A3A4}));
  if (c.keep != 0) record.resize(c.keep);
  SRpcCall call;
  RpcReadCall(record.data(), record.size(), &call);
  EXPECT_EQ(c.refusal, RpcCheckCall(call, kVxi11CoreProgram, kVxi11Version));
  if (record.size() >= 4) {
    EXPECT_EQ(0, std::memcmp(call.xid, record.data(), 4));
  }
  if (c.refusal == eRpcRefusal::kNone) {
    // The arguments are found behind credential and verifier of any length.
    ASSERT_EQ(4u, call.argumentBytes);
    EXPECT_EQ(0xA1A2A3A4u, XdrReadWord(call.arguments));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Checks, CallHeader,
    ::testing::Values(
        SHeaderCase{"Accepted", CoreCall(11), 0, eRpcRefusal::kNone},
        SHeaderCase{"OtherProgram", With(CoreCall(11), [](SCall& c) { c.program = 100000; }), 0,
                    eRpcRefusal::kProgUnavail},
        SHeaderCase{"RpcVersion3", With(CoreCall(11), [](SCall& c) { c.rpcVersion = 3; }), 0,
                    eRpcRefusal::kRpcMismatch},
        SHeaderCase{"ProgramVersion2", With(CoreCall(11), [](SCall& c) { c.version = 2; }), 0,
                    eRpcRefusal::kProgMismatch},
        SHeaderCase{"ProgramBeforeVersions",
                    With(CoreCall(11),
                         [](SCall& c) {
                           c.program = 1;
                           c.rpcVersion = 3;
                         }),
                    0, eRpcRefusal::kProgUnavail},
        SHeaderCase{"ReplyMessage", With(CoreCall(11), [](SCall& c) { c.messageType = 1; }), 0,
                    eRpcRefusal::kGarbageArgs},
        SHeaderCase{"AuthSysCredential",
                    With(CoreCall(11),
                         [](SCall& c) {
                           c.credentialFlavour = 1;
                           c.credential = Bytes(57, 9);
                         }),
                    0, eRpcRefusal::kNone},
        SHeaderCase{"CredentialAndVerifierOf400",
                    With(CoreCall(11),
                         [](SCall& c) {
                           c.credentialFlavour = 6;
                           c.credential = Bytes(400, 1);
                           c.verifierFlavour = 6;
                           c.verifier = Bytes(400, 2);
                         }),
                    0, eRpcRefusal::kNone},
        SHeaderCase{"CredentialOver400",
                    With(CoreCall(11),
                         [](SCall& c) {
                           c.credentialFlavour = 1;
                           c.credential = Bytes(401, 1);
                         }),
                    0, eRpcRefusal::kBadCredential},
        SHeaderCase{"VerifierOver400",
                    With(CoreCall(11), [](SCall& c) { c.verifier = Bytes(404, 1); }), 0,
                    eRpcRefusal::kBadVerifier},
        // The credential's declared length runs past the record.
        SHeaderCase{"CredentialBeyondRecord",
                    With(CoreCall(11), [](SCall& c) { c.credential = Bytes(200, 1); }), 100,
                    eRpcRefusal::kBadCredential},
        SHeaderCase{"TruncatedBeforeProgram", CoreCall(11), 10, eRpcRefusal::kProgUnavail}),
    [](const ::testing::TestParamInfo<SHeaderCase>& info) { return info.param.name; });

// ------------------------------------------------------ refusal records ---

struct SRefusalCase {
  const char* name;
  eRpcRefusal refusal;
  Bytes expected;  // the whole record, mark included
};

class RefusalRecord : public ::testing::TestWithParam<SRefusalCase> {};

TEST_P(RefusalRecord, MatchesRfc5531) {
  const uint8_t xid[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  uint8_t out[kRpcMaxRefusalBytes] = {};
  const size_t length = RpcBuildRefusal(GetParam().refusal, xid, 1, out);
  EXPECT_EQ(GetParam().expected, Bytes(out, out + length));
}

INSTANTIATE_TEST_SUITE_P(
    Codes, RefusalRecord,
    ::testing::Values(SRefusalCase{"RpcMismatch", eRpcRefusal::kRpcMismatch,
                                   Concat(Words({0x80000018, 0xDEADBEEF}),
                                          Words({1 /*REPLY*/, 1 /*MSG_DENIED*/, 0 /*RPC_MISMATCH*/,
                                                 2 /*low*/, 2 /*high*/}))},
                      SRefusalCase{"ProgUnavail", eRpcRefusal::kProgUnavail,
                                   Words({0x80000018, 0xDEADBEEF, 1, 0 /*MSG_ACCEPTED*/, 0,
                                          0 /*AUTH_NONE*/, 1 /*PROG_UNAVAIL*/})},
                      SRefusalCase{
                          "ProgMismatch", eRpcRefusal::kProgMismatch,
                          Words({0x80000020, 0xDEADBEEF, 1, 0, 0, 0, 2 /*PROG_MISMATCH*/, 1, 1})},
                      SRefusalCase{"ProcUnavail", eRpcRefusal::kProcUnavail,
                                   Words({0x80000018, 0xDEADBEEF, 1, 0, 0, 0, 3})},
                      SRefusalCase{"GarbageArgs", eRpcRefusal::kGarbageArgs,
                                   Words({0x80000018, 0xDEADBEEF, 1, 0, 0, 0, 4})},
                      SRefusalCase{"BadCredential", eRpcRefusal::kBadCredential,
                                   Words({0x80000014, 0xDEADBEEF, 1, 1 /*MSG_DENIED*/,
                                          1 /*AUTH_ERROR*/, 1 /*AUTH_BADCRED*/})}),
    [](const ::testing::TestParamInfo<SRefusalCase>& info) { return info.param.name; });

// --------------------------------------------------------- XDR decoders ---

// Every decoder refuses arguments cut anywhere before their end, and an
// opaque whose declared length runs past the record.
TEST(Vxi11Decoders, RefuseArgumentsCutShort) {
  struct SDecoder {
    const char* name;
    Bytes arguments;
    size_t needed;  // through the last opaque's bytes (its padding may be missing)
    bool (*decode)(CXdrDecoder&);
  };
  Bytes createLink = Words({1, 1, 500});
  PutOpaque(createLink, Text("inst0"));
  Bytes write = Words({3, 100, 200, 8});
  PutOpaque(write, Text("*IDN?\n"));
  Bytes enableSrq = Words({3, 1});
  PutOpaque(enableSrq, Text("abcde"));
  const std::vector<SDecoder> decoders = {
      {"create_link", createLink, 21,
       [](CXdrDecoder& d) {
         SVxi11CreateLinkParms p;
         return Vxi11DecodeCreateLinkParms(d, &p);
       }},
      {"device_write", write, 26,
       [](CXdrDecoder& d) {
         SVxi11WriteParms p;
         return Vxi11DecodeWriteParms(d, &p);
       }},
      {"device_read", Words({3, 100, 1000, 2000, 0x80, 10}), 24,
       [](CXdrDecoder& d) {
         SVxi11ReadParms p;
         return Vxi11DecodeReadParms(d, &p);
       }},
      {"generic", Words({3, 1, 1000, 2000}), 16,
       [](CXdrDecoder& d) {
         SVxi11GenericParms p;
         return Vxi11DecodeGenericParms(d, &p);
       }},
      {"device_lock", Words({3, 1, 1000}), 12,
       [](CXdrDecoder& d) {
         SVxi11LockParms p;
         return Vxi11DecodeLockParms(d, &p);
       }},
      {"device_link", Words({3}), 4,
       [](CXdrDecoder& d) {
         uint32_t lid = 0;
         return Vxi11DecodeLink(d, &lid);
       }},
      {"device_enable_srq", enableSrq, 17,
       [](CXdrDecoder& d) {
         SVxi11EnableSrqParms p;
         return Vxi11DecodeEnableSrqParms(d, &p);
       }},
      {"create_intr_chan", Words({0x7F000001, 5000, 0x0607B1, 1, 0}), 20,
       [](CXdrDecoder& d) {
         SVxi11RemoteFunc p;
         return Vxi11DecodeRemoteFunc(d, &p);
       }},
      {"pmap mapping", Words({0x0607AF, 1, 6, 0}), 16,
       [](CXdrDecoder& d) {
         SPmapMapping m;
         return PmapDecodeMapping(d, &m);
       }},
  };
  for (const SDecoder& decoder : decoders) {
    for (size_t cut = 0; cut <= decoder.arguments.size(); ++cut) {
      CXdrDecoder d(decoder.arguments.data(), cut);
      const bool decoded = decoder.decode(d);
      EXPECT_EQ(cut >= decoder.needed, decoded) << decoder.name << " cut at " << cut;
    }
  }
}

TEST(Vxi11Decoders, FieldsOfCreateLinkWriteReadAndIntrChan) {
  Bytes createLink = Words({0xFFFFFFFF, 7, 500});
  PutOpaque(createLink, Text("inst0"));
  CXdrDecoder d1(createLink.data(), createLink.size());
  SVxi11CreateLinkParms link;
  ASSERT_TRUE(Vxi11DecodeCreateLinkParms(d1, &link));
  EXPECT_EQ(-1, link.clientId);
  EXPECT_TRUE(link.lockDevice) << "any non-zero Boolean word is true";
  EXPECT_EQ(500u, link.lockTimeout);
  EXPECT_EQ("inst0", std::string(reinterpret_cast<const char*>(link.device), link.deviceLength));

  // A write longer than the largest is decoded without its bytes (the
  // handler answers error 5); a declared length beyond the record is not.
  const Bytes tooLong = Words({3, 100, 200, 8, 4097});
  CXdrDecoder d2(tooLong.data(), tooLong.size());
  SVxi11WriteParms write;
  ASSERT_TRUE(Vxi11DecodeWriteParms(d2, &write));
  EXPECT_EQ(4097u, write.dataLength);
  EXPECT_EQ(nullptr, write.data);
  const Bytes beyond = Words({3, 100, 200, 8, 4096, 0x41414141});
  CXdrDecoder d3(beyond.data(), beyond.size());
  EXPECT_FALSE(Vxi11DecodeWriteParms(d3, &write));

  const Bytes read = Words({3, 100, 1000, 2000, 0x81, 0x10A});
  CXdrDecoder d4(read.data(), read.size());
  SVxi11ReadParms readParms;
  ASSERT_TRUE(Vxi11DecodeReadParms(d4, &readParms));
  EXPECT_EQ(0x0Au, readParms.termChar) << "the low 8 bits of termChar";

  const Bytes remote = Words({0x7F000001, 0x12345678, 0x0607B1, 1, 1});
  CXdrDecoder d5(remote.data(), remote.size());
  SVxi11RemoteFunc intr;
  ASSERT_TRUE(Vxi11DecodeRemoteFunc(d5, &intr));
  EXPECT_EQ(0x5678, intr.hostPort) << "the low 16 bits of hostPort";
}

TEST(Vxi11Errors, EngineStatusesMapToVxi11Errors) {
  const std::pair<uint32_t, uint32_t> map[] = {
      {0, 0},        {0x54310, 21}, {0x54315, 11}, {0x54316, 12}, {0x54324, 15},
      {0x5434F, 5},  {0x54390, 4},  {0x54391, 6},  {0x54392, 29}, {0x54395, 8},
      {0x54396, 23}, {0x543F0, 9},  {0x543FF, 3},  {0x54311, 3},  {1, 3}};
  for (const auto& [status, error] : map) {
    EXPECT_EQ(error, Vxi11ErrorOfStatus(status)) << std::hex << status;
  }
}
