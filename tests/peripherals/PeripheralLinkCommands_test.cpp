// tests/peripherals/PeripheralLinkCommands_test.cpp - the requests to the
// peripheral controller: the golden bytes of every request, the decoding of
// every reply and the replies too short for their layout, the result codes
// each request accepts, and the topology read over root records and
// multiplexer port tables.

#include "peripherals/PeripheralLinkCommands.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "ChannelPath.h"
#include "PeripheralLinkTestFixture.h"

namespace {

using namespace NV3318;
using periph_test::PeripheralLinkTest;
using periph_test::reply_frame;
using periph_test::ScriptedPeripheralController;

using Controller = ScriptedPeripheralController;
using Bytes = std::vector<uint8_t>;

using nvtest::Path;

// ---------------------------------------------------------- golden bytes --

struct sGoldenCase {
  const char* name;
  // Returns the result of the request, which has to be 0 before the frame is compared.
  std::function<int()> request;
  Bytes frame;  // the one frame written
};
// Each row runs in a fresh fixture, so the frames written by one request cannot be mixed up with
// those of another.
class GoldenRequest : public PeripheralLinkTest, public ::testing::WithParamInterface<sGoldenCase> {
 protected:
  void SetUp() override {
    PeripheralLinkTest::SetUp();
    // Requests that read an answer would fail without one. The read byte is the write byte plus
    // one: 0x22 is answered at 0x23, 0x28 at 0x29 and 0x2C at 0x2D.
    set_reply(0x23, {0x00});
    // The shortest valid answer: path length 0, two identifier bytes and three serial bytes.
    set_reply(0x29, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    // Six bytes in front of the data and no data behind them, which a query accepts.
    set_reply(0x2D, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  }
};

TEST_P(GoldenRequest, WritesExactlyTheseBytes) {
  ASSERT_EQ(GetParam().request(), 0);
  const auto frames = written();
  // Asserted before frames[0] is touched. It also shows that fetching the status and the reply
  // does not count as a further written frame.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], GetParam().frame);
}

// A frame is the write byte, a 16-bit length that counts the whole frame, the payload and the XOR
// of the bytes before it. For the topology status that is 0x22 ^ 0x00 ^ 0x04 = 0x26. Opening the
// whole path sends path length 0 with identifier and serial 0, so its checksum is 0x26 ^ 0x0A =
// 0x2C.
INSTANTIATE_TEST_SUITE_P(
    Requests, GoldenRequest,
    ::testing::Values(sGoldenCase{"TopologyStatus",
                                  [] {
                                    uint32_t v = 0;
                                    return PeripheralLinkReadTopologyStatus(v);
                                  },
                                  {0x22, 0x00, 0x04, 0x26}},
                      sGoldenCase{"TopologyScan",
                                  [] { return PeripheralLinkStartTopologyScan(nullptr); },
                                  {0x24, 0x00, 0x04, 0x20}},
                      sGoldenCase{"SelectPath",
                                  [] {
                                    // The bytes of identifier and serial differ from each other,
                                    // so a wrong byte order would change the frame. The length is
                                    // 3 + 3 + 2 + 3 + 1 = 12.
                                    return PeripheralLinkSelectPath(Path({2, 3}), 0x1B86, 0x123456);
                                  },
                                  {0x26, 0x00, 0x0C,  // write byte, length 12
                                   0x02, 0x02, 0x03,  // path length 2: ports 2, 3
                                   0x1B, 0x86,        // identifier
                                   0x12, 0x34, 0x56,  // serial number
                                   0xC4}},            // checksum
                      sGoldenCase{"SelectOpenAll",
                                  [] { return PeripheralLinkSelectPath(Path({}), 0, 0); },
                                  {0x26, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2C}},
                      sGoldenCase{"CurrentPath",
                                  [] {
                                    CNV3318Channel p;
                                    uint16_t id = 0;
                                    uint32_t serial = 0;
                                    return PeripheralLinkGetCurrentPath(p, id, serial);
                                  },
                                  {0x28, 0x00, 0x04, 0x2C}},
                      sGoldenCase{"DeviceCommand",
                                  [] {
                                    sPeripheralCommandBlock block;
                                    block.command = 0x41;
                                    // The data go behind the command byte without a count of their
                                    // own; the receiver has to derive their number from the frame
                                    // length.
                                    block.data = {0xAA, 0xBB};
                                    uint32_t code = 0;
                                    return PeripheralLinkSendDeviceCommand(Path({1}), 0x0102,
                                                                           0x030405, block, code);
                                  },
                                  {0x2A, 0x00, 0x0E,  // write byte, length 14
                                   0x01, 0x01,        // path length 1: port 1
                                   0x01, 0x02,        // identifier
                                   0x03, 0x04, 0x05,  // serial number
                                   0x41, 0xAA, 0xBB,  // command and data
                                   0x75}},            // checksum
                      sGoldenCase{
                          "DeviceQuery",
                          [] {
                            // A block without data still sends its command byte: 3 + 1 + 2 + 3 + 1
                            // + 1 = 11 bytes.
                            sPeripheralCommandBlock block;
                            block.command = 0x03;
                            uint32_t code = 0;
                            return PeripheralLinkQueryDevice(Path({}), 0x0ABC, 0x000007, block,
                                                             code);
                          },
                          {0x2C, 0x00, 0x0B, 0x00, 0x0A, 0xBC, 0x00, 0x00, 0x07, 0x03, 0x95}},
                      sGoldenCase{"FCARemoteStatus",
                                  [] { return PeripheralLinkSetFCARemoteStatus(0x5A); },
                                  {0x30, 0x00, 0x05, 0x5A, 0x6F}},
                      sGoldenCase{"LowLevelFrameUnchanged",
                                  [] {
                                    // The caller supplies length and checksum itself here, and the
                                    // frame has to go out with nothing added.
                                    return PeripheralLinkMapResult({0x2C, 0x00, 0x05, 0x99, 0xB0});
                                  },
                                  {0x2C, 0x00, 0x05, 0x99, 0xB0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PeripheralLinkTest, ResetRequestIsTheConstantFrame) {
  PeripheralLinkReset(false);
  // Stops the test if no frame was written, as the next line reads the first one.
  ASSERT_EQ(written().size(), 1u);
  EXPECT_EQ(written()[0], (Bytes{0x20, 0x00, 0x04, 0x24}));
}

// ---------------------------------------------------------------- replies --

TEST_F(PeripheralLinkTest, CurrentPathReplyIsDecoded) {
  set_reply(0x29, {0x03, 0x02, 0x01, 0x04,  // path length 3: 2/1/4
                   0x1B, 0x86,              // identifier
                   0x00, 0x30, 0x39});      // serial 12345
  // Starts as another path, so the check below shows that the ports are replaced and not appended.
  CNV3318Channel path = Path({9});
  uint16_t id = 0;
  uint32_t serial = 0;
  ASSERT_EQ(PeripheralLinkGetCurrentPath(path, id, serial), 0);
  EXPECT_EQ(path.GetText(), "2/1/4");
  EXPECT_EQ(id, 0x1B86);
  EXPECT_EQ(serial, 12345u);
}

// Payloads of a current-path reply that do not hold what their first byte, the port count,
// promises.
struct sBadPathCase {
  const char* name;
  Bytes payload;
};
class MalformedCurrentPath : public PeripheralLinkTest,
                             public ::testing::WithParamInterface<sBadPathCase> {};

TEST_P(MalformedCurrentPath, IsAFailedReadWithAnEmptyPath) {
  set_reply(0x29, GetParam().payload);
  // Starts with two ports, so a path left over from before the failed read would be noticed.
  CNV3318Channel path = Path({9, 9});
  uint16_t id = 0;
  uint32_t serial = 0;
  // 12 is the failed read, the same result as when no reply comes at all.
  EXPECT_EQ(PeripheralLinkGetCurrentPath(path, id, serial), 12);
  EXPECT_EQ(path.GetLength(), 0);
}

// A reply needs 1 + count + 2 + 3 payload bytes. With count 5 that is 11, but the second row has
// 6; with count 0 it is 6, but the last row has 3.
INSTANTIATE_TEST_SUITE_P(Replies, MalformedCurrentPath,
                         ::testing::Values(
                             // A count of 6 would overrun the path; the frame (16 bytes) does not
                             // even fit the reply buffer.
                             sBadPathCase{"CountSix", {0x06, 1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0}},
                             // A count of 5 with a frame that stops after the path bytes.
                             sBadPathCase{"CountBeyondFrame", {0x05, 1, 2, 3, 4, 5}},
                             // Identity cut short.
                             sBadPathCase{"NoSerial", {0x00, 0x1B, 0x86}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PeripheralLinkTest, QueryReplyDataFollowByteNineUpToTheChecksum) {
  // In the frame the read byte and the length take bytes 0 to 2 and the six leading payload bytes
  // 3 to 8, so 0xA0 is byte 9.
  set_reply(0x2D, {1, 2, 3, 4, 5, 6, 0xA0, 0xA1, 0xA2});
  sPeripheralCommandBlock block;
  block.command = 0x0B;
  // Starts at a value other than 0, so the check shows that the call wrote the code.
  uint32_t code = 9;
  ASSERT_EQ(PeripheralLinkQueryDevice(Path({1}), 1, 1, block, code), 0);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(block.data, (Bytes{0xA0, 0xA1, 0xA2}));

  // A 10-byte reply carries no data.
  set_reply(0x2D, {1, 2, 3, 4, 5, 6});
  // The same block is used again, so this also shows that the three bytes of the first reply are
  // discarded: 10 - 9 - 1 leaves no data.
  ASSERT_EQ(PeripheralLinkQueryDevice(Path({1}), 1, 1, block, code), 0);
  EXPECT_TRUE(block.data.empty());

  // A 9-byte reply is shorter than the layout: refused, not read before its start.
  set_reply(0x2D, {1, 2, 3, 4, 5});
  // Filled by hand, so that the empty result below can be put down to the refused reply.
  block.data = {7};
  // Nine bytes minus the nine in front and the checksum would give a data length of -1, hence the
  // refusal before anything is copied.
  EXPECT_EQ(PeripheralLinkQueryDevice(Path({1}), 1, 1, block, code), 12);
  EXPECT_TRUE(block.data.empty());
}

TEST_F(PeripheralLinkTest, FixedRepliesAreDecodedAndShortOnesRefused) {
  // A one-byte payload, the counterpart of the request with write byte 0x30.
  set_reply(0x31, {0x42});
  uint8_t remote = 0;
  ASSERT_EQ(PeripheralLinkGetFCARemoteStatus(remote), 0);
  EXPECT_EQ(remote, 0x42);

  set_reply(0x2F, {0x12});  // 5 bytes where 7 are laid out
  uint16_t value = 0;
  uint8_t port = 0;
  // A short reply gives the same 12 as a missing one, so a caller cannot tell the two apart by the
  // result.
  EXPECT_EQ(PeripheralLinkReadPortInfo(value, port), 12);

  // Three payload bytes, while a whole record has twelve, as built by Entry below.
  set_reply(0x25, {0x00, 0x01, 0x02});  // a root record cut after the type
  sTopologyRecord root;
  EXPECT_EQ(PeripheralLinkReadRootRecord(root), 12);

  set_reply(0x23, {0x11});
  uint32_t status = 0;
  ASSERT_EQ(PeripheralLinkReadTopologyStatus(status), 0);
  EXPECT_EQ(status, 0x11u);
}

// The raw read does no decoding: the copy includes the read byte, the length and the checksum.
TEST_F(PeripheralLinkTest, RawReplyIsCopiedWhole) {
  const Bytes frame = reply_frame(0x2D, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0xFF});
  controller([&](Controller& k) { k.replies[0x2D] = frame; });
  Bytes copy;
  ASSERT_EQ(PeripheralLinkReadRawReply(0x2D, copy), 0);
  EXPECT_EQ(copy, frame);
  EXPECT_EQ(PeripheralLinkReadRawReply(0x2B, copy), 12) << "nobody answers at 0x2B";
}

// A raw frame goes out as its length field says: bytes behind it are not
// sent; a frame the channel cannot send (shorter than its header or than
// its length field) is a failed write, and nothing reaches the controller.
TEST_F(PeripheralLinkTest, LowLevelFrameGoesOutAsItsLengthFieldSays) {
  // The length field says 4 and five bytes are passed, so the last one stays behind and the call
  // still succeeds.
  EXPECT_EQ(PeripheralLinkMapResult({0x22, 0x00, 0x04, 0x26, 0x00}), 0);
  ASSERT_EQ(written().size(), 1u);
  EXPECT_EQ(written()[0], (Bytes{0x22, 0x00, 0x04, 0x26}));
  // The length field reads 0x0040, which is 64, with four bytes there to send.
  EXPECT_EQ(PeripheralLinkMapResult({0x22, 0x00, 0x40, 0x26}), 11) << "length beyond the bytes";
  // Two bytes do not even hold a whole length field.
  EXPECT_EQ(PeripheralLinkMapResult({0x22, 0x00}), 11);
  EXPECT_EQ(PeripheralLinkMapResult({}), 11);
  EXPECT_EQ(written().size(), 1u) << "only the first frame reached the controller";
}

// ----------------------------------------------------------- result codes --

struct sCodeCase {
  const char* name;
  uint8_t status;  // every status read answers this
  // The four columns are the results expected from the same status byte, one for each kind of
  // request.
  int select;      // SelectPath to a device
  int openAll;     // SelectPath with the empty path, identifier and serial 0
  int command;     // SendDeviceCommand
  int topology;    // ReadTopologyStatus
};
class ResultCodes : public PeripheralLinkTest, public ::testing::WithParamInterface<sCodeCase> {
 protected:
  void SetUp() override {
    PeripheralLinkTest::SetUp();
    // Reading the topology status needs a payload besides a good status, or the rows with result 0
    // would fail for lack of a reply.
    set_reply(0x23, {0x00});
  }
};

// The status byte alone does not decide the result: the request does too, so a change to one
// request's accepted codes should alter one column of the table.
TEST_P(ResultCodes, EachRequestAcceptsItsOwnCodes) {
  const sCodeCase& c = GetParam();
  controller([&](Controller& k) { k.default_status = c.status; });
  EXPECT_EQ(PeripheralLinkSelectPath(Path({1}), 5, 6), c.select);
  // Opening the whole path is the same call as the line above, told apart by the empty path with
  // identifier and serial 0.
  EXPECT_EQ(PeripheralLinkSelectPath(Path({}), 0, 0), c.openAll);
  sPeripheralCommandBlock block;
  uint32_t code = 0;
  EXPECT_EQ(PeripheralLinkSendDeviceCommand(Path({1}), 5, 6, block, code), c.command);
  uint32_t value = 0;
  EXPECT_EQ(PeripheralLinkReadTopologyStatus(value), c.topology);
}

// Status 0x03 shows the difference best: 30 when selecting a device, 0 when opening the whole
// path, 11 for a device command and 0 for the topology read. 0x81 has the same results as 0x01, so
// the top bit does not turn success into failure. A refused write is 11, a refused read 12.
INSTANTIATE_TEST_SUITE_P(StatusBytes, ResultCodes,
                         ::testing::Values(sCodeCase{"Done", 0x01, 0, 0, 0, 0},
                                           sCodeCase{"DoneWithErrorFlags", 0x81, 0, 0, 0, 0},
                                           sCodeCase{"Notice", 0x03, 30, 0, 11, 0},
                                           sCodeCase{"Refused", 0x05, 11, 11, 11, 12},
                                           sCodeCase{"OtherFailure", 0x07, 30, 30, 11, 12},
                                           sCodeCase{"HighestCode", 0x0F, 30, 30, 11, 12}),
                         [](const auto& info) { return std::string(info.param.name); });

// --------------------------------------------------------------- topology --

// A device entry of the port table or root record.
Bytes Entry(uint16_t presence, uint8_t type, uint16_t id, uint32_t serial, uint32_t word = 0) {
  // Twelve bytes, high byte first: presence 2, type 1, identifier 2, serial 3, data word 4. The
  // serial loses its top byte, so it has to fit in 24 bits.
  return {static_cast<uint8_t>(presence >> 8),
          static_cast<uint8_t>(presence),
          type,
          static_cast<uint8_t>(id >> 8),
          static_cast<uint8_t>(id),
          static_cast<uint8_t>(serial >> 16),
          static_cast<uint8_t>(serial >> 8),
          static_cast<uint8_t>(serial),
          static_cast<uint8_t>(word >> 24),
          static_cast<uint8_t>(word >> 16),
          static_cast<uint8_t>(word >> 8),
          static_cast<uint8_t>(word)};
}

// Port tables of different multiplexers are all read at 0x2D, so a fixed reply would not do. The
// fixture looks at the path in the last query and answers with the table stored for it.
class Topology : public PeripheralLinkTest {
 protected:
  // Port tables by multiplexer path text ("" for the root); the query reply
  // answers the path of the last query written.
  void SetUp() override {
    PeripheralLinkTest::SetUp();
    controller([this](Controller& k) {
      k.query_reply = [this](const Bytes& query) {
        std::string key;
        // Byte 3 of a query is the path length and the ports follow from byte 4, so a query with
        // 02 03 01 there gives the key "3/1". A query too short for the length byte counts as the
        // root.
        const uint8_t n = query.size() > 3 ? query[3] : 0;
        // The second condition keeps the loop inside the frame if the path length claims more
        // ports than there are bytes.
        for (uint8_t i = 0; i < n && 4u + i < query.size(); ++i) {
          key += (i ? "/" : "") + std::to_string(query[4 + i]);
        }
        const auto it = m_tables.find(key);
        Bytes payload = {0, 0, 0, 0, 0, 0};  // bytes 3 to 8, not examined
        // A path without a table gets a reply with no data, not a missing reply.
        if (it != m_tables.end())
          payload.insert(payload.end(), it->second.begin(), it->second.end());
        return reply_frame(0x2D, payload);
      };
    });
  }
  void root(const Bytes& entry) { set_reply(0x25, entry); }
  // A port table: byte 0 unused, byte 1 the port count, then the entries.
  void table(const std::string& path, uint8_t ports, std::vector<Bytes> entries) {
    // The port count is given apart from the entries, so a test can announce more ports than the
    // table holds.
    Bytes data = {0xEE, ports};
    for (const Bytes& e : entries) data.insert(data.end(), e.begin(), e.end());
    // Stored through controller() because the reply function reads the map while it answers a
    // query.
    controller([&](Controller&) { m_tables[path] = data; });
  }
  // Turns a list into one line for comparison, so a failure shows order, types and port counts
  // together. The root has an empty path and prints as "[ t3 p3]".
  static std::string Describe(const std::vector<sTopologyRecord>& list) {
    std::string text;
    for (const sTopologyRecord& r : list) {
      text += "[" + r.path.GetText() + " t" + std::to_string(r.deviceType) + " p" +
              std::to_string(r.portCount) + "]";
    }
    return text;
  }

  std::map<std::string, Bytes> m_tables;  // under the board's lock
};

TEST_F(Topology, AbsentRootGivesNoDataAndAnEmptyList) {
  // Presence 0 with a valid type: presence decides whether there is a device.
  root(Entry(0, 2, 1, 1));
  // Starts with three records, so the test shows that the call empties the list on failure too.
  std::vector<sTopologyRecord> list(3);
  EXPECT_EQ(PeripheralLinkReadTopology(list), 48);
  EXPECT_TRUE(list.empty());
}

TEST_F(Topology, SingleDeviceOnTheInputIsTheWholeList) {
  // These types have no ports to walk: the root record alone makes the list, with the empty path
  // and port count 0.
  for (uint8_t type : {1, 2, 6}) {
    root(Entry(1, type, 0x0102, 0x0A0B0C, 0x11223344));
    std::vector<sTopologyRecord> list;
    ASSERT_EQ(PeripheralLinkReadTopology(list), 0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].path.GetLength(), 0);
    EXPECT_EQ(list[0].deviceType, type);
    EXPECT_EQ(list[0].deviceId, 0x0102u);
    EXPECT_EQ(list[0].serialNumber, 0x0A0B0Cu);
    EXPECT_EQ(list[0].dataWord, 0x11223344u);
    EXPECT_EQ(list[0].portCount, 0);
  }
  // An unknown type that is present gives success with an empty list, unlike the absent root,
  // which gives 48.
  root(Entry(1, 9, 1, 1));
  std::vector<sTopologyRecord> list;
  EXPECT_EQ(PeripheralLinkReadTopology(list), 0);
  EXPECT_TRUE(list.empty()) << "unknown types are not listed";
}

TEST_F(Topology, MultiplexersAreWalkedDepthFirstInPortOrder) {
  root(Entry(1, 3, 0x1B86, 100));
  // Port 2 has presence 0. It is left out of the list but still counts in the root's three ports.
  table("", 3, {Entry(1, 2, 0x0200, 201), Entry(0, 2, 0x0200, 202), Entry(1, 3, 0x0300, 203)});
  // Answers the query for the multiplexer on port 3, whose device then has the path 3/1.
  table("3", 1, {Entry(1, 2, 0x0200, 301)});
  std::vector<sTopologyRecord> list;
  ASSERT_EQ(PeripheralLinkReadTopology(list), 0);
  EXPECT_EQ(Describe(list), "[ t3 p3][1 t2 p0][3 t3 p1][3/1 t2 p0]");
  EXPECT_EQ(list[0].deviceId, 0x1B86u);
  EXPECT_EQ(list[3].serialNumber, 301u);
  // The scan was started before the root's port table was asked for.
  const auto frames = written();
  ASSERT_GE(frames.size(), 2u);
  // 0x24 is the scan request and 0x2C the first query, so the order of these two frames is part of
  // what is tested.
  EXPECT_EQ(frames[0], (Bytes{0x24, 0x00, 0x04, 0x20}));
  EXPECT_EQ(frames[1][0], 0x2C);
}

TEST_F(Topology, PortTableShorterThanAnnouncedEndsAfterTheEntriesItHolds) {
  root(Entry(1, 3, 1, 1));
  // Four ports are announced and three entries follow.
  table("", 4, {Entry(1, 2, 2, 1), Entry(1, 6, 2, 2), Entry(1, 2, 2, 3)});
  std::vector<sTopologyRecord> list;
  // The shortfall is reported as 48, but the entries read so far stay in the list, so a caller may
  // find records beside a failing result. The root keeps the announced count, p4.
  EXPECT_EQ(PeripheralLinkReadTopology(list), 48);
  EXPECT_EQ(Describe(list), "[ t3 p4][1 t2 p0][2 t6 p0][3 t2 p0]");
}

TEST_F(Topology, PortsDeeperThanAPathHoldsAreNotListed) {
  // Multiplexers chained on port 1, four deep: the fourth sits at link path
  // 1/1/1/1 (five bytes with the input's), its ports would need a sixth.
  root(Entry(1, 3, 1, 0));
  table("", 2, {Entry(1, 3, 1, 1), Entry(1, 2, 2, 9)});
  table("1", 1, {Entry(1, 3, 1, 2)});
  table("1/1", 1, {Entry(1, 3, 1, 3)});
  table("1/1/1", 1, {Entry(1, 3, 1, 4)});
  // This device must not appear in the result, though the table that holds it is available.
  table("1/1/1/1", 1, {Entry(1, 2, 2, 5)});
  std::vector<sTopologyRecord> list;
  ASSERT_EQ(PeripheralLinkReadTopology(list), 0);
  // The device on port 2 comes before the multiplexer on port 1: a table's plain devices are
  // listed first, and then its multiplexers, each followed by what is behind it. The depth limit
  // is not an error, so the result is 0, and the deepest multiplexer still shows its port count.
  EXPECT_EQ(Describe(list), "[ t3 p2][2 t2 p0][1 t3 p1][1/1 t3 p1][1/1/1 t3 p1][1/1/1/1 t3 p1]");
}

TEST_F(Topology, FailureOfOneSubMultiplexerDoesNotStopTheOthers) {
  root(Entry(1, 3, 1, 0));
  table("", 2, {Entry(1, 3, 1, 1), Entry(1, 3, 1, 2)});
  table("1", 5, {});  // announces five ports, holds none
  table("2", 1, {Entry(1, 2, 2, 7)});
  std::vector<sTopologyRecord> list;
  // The failure behind port 1 is kept as the overall result, although the walk behind port 2
  // succeeds afterwards.
  EXPECT_EQ(PeripheralLinkReadTopology(list), 48);
  // The failed multiplexer is itself listed, with the five ports it announced.
  EXPECT_EQ(Describe(list), "[ t3 p2][1 t3 p5][2 t3 p1][2/1 t2 p0]");
}

TEST_F(Topology, MultiplexerRecordOfTypeZeroIsRefused) {
  // A default-constructed record, used here as the multiplexer to read.
  sTopologyRecord none;
  std::vector<sTopologyRecord> list;
  EXPECT_EQ(PeripheralLinkReadTopologyBlock(none, list), 48);
  // The refusal comes before any traffic: no frame reached the controller.
  EXPECT_TRUE(written().empty());
}

}  // namespace
