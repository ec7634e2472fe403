// PeripheralLinkCommands.cpp - the requests to the peripheral controller
// (see PeripheralLinkCommands.h).
//
// Context: any thread; each operation under the link mutex.
// Depends on: PeripheralLink, the frame helpers, the logger.
#include "peripherals/PeripheralLinkCommands.h"

#include "parameters/CLogger.h"
#include "parameters/eError.h"
#include "peripherals/sPeripheralLinkFrame.h"
#include "platform/lock_hold.h"

namespace NV3318 {

namespace {

using MutexHold = plat::ScopedHold<plat::Mutex>;

constexpr size_t kRootRecordBytes = 16;
constexpr size_t kRootEntryOffset = 3;
// The largest reply is 3 header bytes, the count, 5 path bytes, the identifier (2), the serial (3)
// and the checksum: 15 bytes.
constexpr size_t kCurrentPathLongest = 15;
constexpr size_t kQueryDataOffset = 9;
// A query reply without data still has its checksum at byte 9, hence 10 bytes at the least.
constexpr size_t kQueryShortestReply = kQueryDataOffset + 1;
constexpr size_t kPortInfoBytes = 7;
constexpr size_t kPortTableCountOffset = 1;
constexpr size_t kPortTableFirstEntry = 2;

// The fixed requests without payload.
const std::vector<uint8_t> kTopologyStatusRequest = {0x22, 0x00, 0x04, 0x26};
// The final byte is the XOR of those before it (0x24 ^ 0x00 ^ 0x04 = 0x20) and 0x0004 is the
// length of the whole frame. These requests bypass LinkBuildFrame, so a changed byte needs its
// checksum changed by hand.
const std::vector<uint8_t> kTopologyScanRequest = {0x24, 0x00, 0x04, 0x20};
const std::vector<uint8_t> kCurrentPathRequest = {0x28, 0x00, 0x04, 0x2C};

// A status with error flags still ends an exchange and carries a result code, so it goes on to the
// caller's check of that code instead of being treated as a link failure.
bool Completed(ePeripheralErrorType result) {
  return result == kLinkResultOk || result == kLinkResultStatusError;
}

// The common body of the addressed requests: path, identifier, serial.
std::vector<uint8_t> AddressedBody(const CNV3318Channel& path, uint16_t deviceId,
                                   uint32_t serialNumber) {
  // Path {2}, identifier 0x1234 and serial 0x00ABCD give 01 02 12 34 00 AB CD. An empty path
  // leaves just the count 0 before the five identity bytes.
  std::vector<uint8_t> body;
  body.push_back(path.GetLength());
  for (uint8_t i = 0; i < path.GetLength(); ++i) body.push_back(path[i]);
  uint8_t identity[5];
  plat::store_be16(identity, deviceId);
  plat::store_be24(identity + 2, serialNumber);
  body.insert(body.end(), identity, identity + sizeof identity);
  return body;
}

// The exchange of a request, then the ready wait until the controller has
// finished it. 0 and the wait's result code, or the eError of the failure.
// The caller holds the link mutex.
int RequestAndWait(const std::vector<uint8_t>& frame, plat::tick_t pollTicks, uint32_t& code,
                   uint8_t* statusOut = nullptr) {
  // The result code of the send is dropped on purpose: the controller may still be working then,
  // and the code that counts is in the status that ends the wait below.
  uint32_t sendCode = 0;
  const ePeripheralErrorType sent = PeripheralLinkTransaction(frame.data(), frame.size(), sendCode);
  if (!Completed(sent)) return PeripheralLinkErrorOf(sent);
  uint8_t status = 0;
  const ePeripheralErrorType waited = PeripheralLinkReadyWait(pollTicks, status);
  // Stored before the wait is judged, so the caller gets the last status even after a timeout.
  // When the send itself failed, *statusOut is left as it was.
  if (statusOut != nullptr) *statusOut = status;
  if (!Completed(waited)) return PeripheralLinkErrorOf(waited);
  // Bit 0 is the ready bit and is not part of the code: status 0x05 gives code 4.
  code = status & kLinkStatusCodeMask;
  return kErrorNone;
}

// The path of port `port` behind `path`.
CNV3318Channel PortPath(const CNV3318Channel& path, uint8_t port) {
  // The path must be shorter than kMaxPathLength, or bytes[length] falls outside the array; the
  // topology walk checks this before it calls. Path {2} with port 3 becomes {2, 3}.
  uint8_t bytes[CNV3318Channel::kMaxPathLength] = {};
  const uint8_t length = path.GetLength();
  for (uint8_t i = 0; i < length; ++i) bytes[i] = path[i];
  bytes[length] = port;
  return CNV3318Channel(bytes, static_cast<uint8_t>(length + 1));
}

}  // namespace

// Failures of the send, the wait, the code check and the read all become kErrorShortRead, and
// `value` is written only on success.
int PeripheralLinkReadTopologyStatus(uint32_t& value) {
  MutexHold hold(PeripheralLinkMutex());
  uint32_t code = 0;
  if (RequestAndWait(kTopologyStatusRequest, kLinkPollTicks, code) != kErrorNone) {
    return kErrorShortRead;
  }
  if (code != kLinkCodeDone && code != kLinkCodeNotice) return kErrorShortRead;
  uint8_t reply[kLinkStatusFrameBytes] = {};
  uint16_t length = 0;
  if (!PeripheralLinkReadFrame(LinkReadByte(kLinkAddressTopologyStatus), reply, sizeof reply,
                               length)) {
    return kErrorShortRead;
  }
  value = reply[3];
  return kErrorNone;
}

// A return of 0 means that the request was sent and the controller became ready again. The result
// code is not judged here; a caller that needs it must take it from *status.
int PeripheralLinkStartTopologyScan(uint8_t* status) {
  MutexHold hold(PeripheralLinkMutex());
  uint32_t code = 0;
  return RequestAndWait(kTopologyScanRequest, kLinkScanPollTicks, code, status);
}

int PeripheralLinkReadRootRecord(sTopologyRecord& record) {
  MutexHold hold(PeripheralLinkMutex());
  uint8_t status = 0;
  // No request goes out here. The wait keeps the read from starting while the controller is still
  // busy with earlier work.
  if (!Completed(PeripheralLinkReadyWait(kLinkPollTicks, status))) return kErrorShortRead;
  uint8_t reply[kRootRecordBytes] = {};
  uint16_t length = 0;
  if (!PeripheralLinkReadFrame(LinkReadByte(kLinkAddressTopologyScan), reply, sizeof reply,
                               length) ||
      length < kRootRecordBytes) {
    return kErrorShortRead;
  }
  const sLinkDeviceEntry entry = LinkDecodeDeviceEntry(reply + kRootEntryOffset);
  // Starting from a default record gives the root its empty path and port count 0, whatever the
  // caller passed in.
  record = sTopologyRecord{};
  record.presence = entry.presence;
  record.deviceType = entry.deviceType;
  record.deviceId = entry.deviceId;
  record.serialNumber = entry.serialNumber;
  record.dataWord = entry.dataWord;
  return kErrorNone;
}

int PeripheralLinkSelectPath(const CNV3318Channel& path, uint16_t deviceId, uint32_t serialNumber) {
  MutexHold hold(PeripheralLinkMutex());
  const std::vector<uint8_t> frame = LinkBuildFrame(LinkWriteByte(kLinkAddressSelectPath),
                                                    AddressedBody(path, deviceId, serialNumber));
  uint32_t code = 0;
  const int result = RequestAndWait(frame, kLinkPollTicks, code);
  if (result != kErrorNone) return result;
  // The exception is limited to the request that names no device at all. For a real target a
  // notice code still counts as a failed selection.
  const bool openAll = path.GetLength() == 0 && deviceId == 0 && serialNumber == 0;
  if (code == kLinkCodeDone || (openAll && code == kLinkCodeNotice)) return kErrorNone;
  return kErrorSelectFailed;
}

int PeripheralLinkGetCurrentPath(CNV3318Channel& path, uint16_t& deviceId, uint32_t& serialNumber) {
  MutexHold hold(PeripheralLinkMutex());
  // Cleared before the exchange so that no early return leaves an old path behind. The identifier
  // and serial are not cleared and keep the caller's values on failure.
  path = CNV3318Channel();
  uint32_t code = 0;
  const int result = RequestAndWait(kCurrentPathRequest, kLinkPollTicks, code);
  if (result != kErrorNone) return result;
  if (code != kLinkCodeDone) return kErrorSelectFailed;
  uint8_t reply[kCurrentPathLongest] = {};
  uint16_t length = 0;
  if (!PeripheralLinkReadFrame(LinkReadByte(kLinkAddressCurrentPath), reply, sizeof reply,
                               length)) {
    return kErrorShortRead;
  }
  // count, path, identifier (2), serial (3), checksum: all inside the frame,
  // and no more path bytes than a channel holds.
  const uint8_t count = reply[3];
  if (count > CNV3318Channel::kMaxPathLength || 4u + count + 5u + 1u > length) {
    return kErrorShortRead;
  }
  path = CNV3318Channel(reply + 4, count);
  // The fields move with the path: for a count of 2 the identifier is at bytes 6 and 7 and the
  // serial at bytes 8 to 10. The length check above must therefore come first.
  deviceId = plat::load_be16(reply + 4 + count);
  serialNumber = plat::load_be24(reply + 6 + count);
  return kErrorNone;
}

int PeripheralLinkSendDeviceCommand(const CNV3318Channel& path, uint16_t deviceId,
                                    uint32_t serialNumber, const sPeripheralCommandBlock& block,
                                    uint32_t& code) {
  MutexHold hold(PeripheralLinkMutex());
  std::vector<uint8_t> payload = AddressedBody(path, deviceId, serialNumber);
  payload.push_back(block.command);
  payload.insert(payload.end(), block.data.begin(), block.data.end());
  const std::vector<uint8_t> frame =
      LinkBuildFrame(LinkWriteByte(kLinkAddressDeviceCommand), payload);
  // An empty result means that the payload did not fit a frame, so nothing is sent and `code`
  // stays unchanged.
  if (frame.empty()) return kErrorWriteFailed;
  uint32_t waited = 0;
  const int result = RequestAndWait(frame, kLinkPollTicks, waited);
  if (result != kErrorNone) return result;
  // Set even when the command is refused, so that the caller can see the controller's reason
  // beside kErrorWriteFailed. It is not touched if the exchange or the wait failed.
  code = waited;
  return code == kLinkCodeDone ? kErrorNone : kErrorWriteFailed;
}

int PeripheralLinkQueryDevice(const CNV3318Channel& path, uint16_t deviceId, uint32_t serialNumber,
                              sPeripheralCommandBlock& block, uint32_t& code) {
  MutexHold hold(PeripheralLinkMutex());
  // Old data are dropped first, so a failed query leaves the block with its command and no data.
  block.data.clear();
  std::vector<uint8_t> payload = AddressedBody(path, deviceId, serialNumber);
  payload.push_back(block.command);
  const std::vector<uint8_t> frame =
      LinkBuildFrame(LinkWriteByte(kLinkAddressDeviceQuery), payload);
  uint32_t waited = 0;
  const int result = RequestAndWait(frame, kLinkPollTicks, waited);
  if (result != kErrorNone) return result;
  code = waited;
  if (code != kLinkCodeDone) return kErrorWriteFailed;
  std::vector<uint8_t> reply;
  if (!PeripheralLinkReadFrame(LinkReadByte(kLinkAddressDeviceQuery), reply) ||
      reply.size() < kQueryShortestReply) {
    return kErrorShortRead;
  }
  // Strips the 9 leading bytes and the checksum: a 12-byte reply yields bytes 9 and 10, a 10-byte
  // reply yields no data. The size check above keeps the range from running backwards.
  block.data.assign(reply.begin() + kQueryDataOffset, reply.end() - 1);
  return kErrorNone;
}

// Reads the frame directly, without a request or a ready wait before it. Both outputs stay
// unchanged on failure.
int PeripheralLinkReadPortInfo(uint16_t& value, uint8_t& port) {
  MutexHold hold(PeripheralLinkMutex());
  uint8_t reply[kPortInfoBytes] = {};
  uint16_t length = 0;
  if (!PeripheralLinkReadFrame(LinkReadByte(kLinkAddressPortInfo), reply, sizeof reply, length) ||
      length < kPortInfoBytes) {
    return kErrorShortRead;
  }
  value = plat::load_be16(reply + 3);
  port = reply[5];
  return kErrorNone;
}

int PeripheralLinkSetFCARemoteStatus(uint8_t value) {
  MutexHold hold(PeripheralLinkMutex());
  const std::vector<uint8_t> frame = LinkBuildFrame(LinkWriteByte(kLinkAddressFCARemote), {value});
  uint32_t code = 0;
  // Returns once the write is acknowledged, with no ready wait after it; the next exchange begins
  // with its own. The result code is not passed on, and a failed write is reported as
  // kErrorShortRead too.
  const ePeripheralErrorType result = PeripheralLinkTransaction(frame.data(), frame.size(), code);
  return Completed(result) ? kErrorNone : kErrorShortRead;
}

int PeripheralLinkGetFCARemoteStatus(uint8_t& value) {
  MutexHold hold(PeripheralLinkMutex());
  uint8_t reply[kLinkStatusFrameBytes] = {};
  uint16_t length = 0;
  if (!PeripheralLinkReadFrame(LinkReadByte(kLinkAddressFCARemote), reply, sizeof reply, length)) {
    return kErrorShortRead;
  }
  value = reply[3];
  return kErrorNone;
}

int PeripheralLinkMapResult(const std::vector<uint8_t>& frame) {
  // The frame goes out as it is: the channel sends what its length field
  // says and refuses a frame too short for its header or shorter than that
  // field.
  MutexHold hold(PeripheralLinkMutex());
  // The result code is dropped, and a status with error flags maps to 0, so success here says only
  // that the exchange was completed.
  uint32_t code = 0;
  return PeripheralLinkErrorOf(PeripheralLinkTransaction(frame.data(), frame.size(), code));
}

int PeripheralLinkReadRawReply(uint8_t readByte, std::vector<uint8_t>& frame) {
  MutexHold hold(PeripheralLinkMutex());
  return PeripheralLinkReadFrame(readByte, frame) ? kErrorNone : kErrorShortRead;
}

// Takes no link mutex itself: the operations it calls lock it, and as the mutex is not recursive,
// holding it here would deadlock.
int PeripheralLinkReadTopology(std::vector<sTopologyRecord>& list) {
  list.clear();
  sTopologyRecord root;
  const int result = PeripheralLinkReadRootRecord(root);
  if (result != kErrorNone) return result;
  if (root.presence != 1) return kErrorNoData;
  switch (root.deviceType) {
    case kTopologyProbeOld:
    case kTopologyProbe:
    case kTopologyCamera:
      list.push_back(root);
      return kErrorNone;
    case kTopologyMultiplexer: {
      // The scan has to finish before the port table is queried. The root is not appended here,
      // because PeripheralLinkReadTopologyBlock does that once it knows the port count.
      const int scanned = PeripheralLinkStartTopologyScan(nullptr);
      if (scanned != kErrorNone) return scanned;
      return PeripheralLinkReadTopologyBlock(root, list);
    }
    default:
      return kErrorNone;
  }
}

// The record is taken by value so that its port count can be filled in before it is appended. Each
// recursion adds one path byte, and the depth check below ends the descent.
int PeripheralLinkReadTopologyBlock(sTopologyRecord multiplexer,
                                    std::vector<sTopologyRecord>& list) {
  if (multiplexer.deviceType == 0) return kErrorNoData;
  sPeripheralCommandBlock query;
  query.command = kMultiplexerPortTableCommand;
  uint32_t code = 0;
  const int queried =
      PeripheralLinkQueryDevice(multiplexer.path, static_cast<uint16_t>(multiplexer.deviceId),
                                multiplexer.serialNumber, query, code);
  if (queried != kErrorNone) return queried;
  if (code != kLinkCodeDone) return kErrorNoData;
  const std::vector<uint8_t>& data = query.data;
  if (data.size() <= kPortTableCountOffset) return kErrorNoData;
  multiplexer.portCount = data[kPortTableCountOffset];
  list.push_back(multiplexer);

  // With 5-byte channels the limit is 4: a multiplexer at path length 4 is still listed, but its
  // ports are only logged and skipped, without an error.
  const bool portsReachable = multiplexer.path.GetLength() < kMaxLinkPathLength;
  if (!portsReachable && multiplexer.portCount > 0) {
    Logger.Printf("PeripheralLinkReadTopologyBlock, ports behind %s are deeper than a path holds\n",
                  multiplexer.path.GetText().c_str());
  }
  std::vector<sTopologyRecord> toVisit;
  // The counter is wider than the 8-bit port count; a uint8_t would wrap at 255 ports and the loop
  // would not end.
  for (uint32_t port = 1; port <= multiplexer.portCount && portsReachable; ++port) {
    const size_t offset = kPortTableFirstEntry + kLinkDeviceEntryBytes * (port - 1);
    // Leaving here keeps the records already appended, but the sub-multiplexers collected so far
    // are not visited.
    if (offset + kLinkDeviceEntryBytes > data.size()) return kErrorNoData;
    const sLinkDeviceEntry entry = LinkDecodeDeviceEntry(&data[offset]);
    // Absent ports still occupy an entry in the table, so skipping one does not shift the numbers
    // of later ports.
    if (entry.presence != 1) continue;
    sTopologyRecord record;
    record.path = PortPath(multiplexer.path, static_cast<uint8_t>(port));
    record.presence = entry.presence;
    record.deviceType = entry.deviceType;
    record.deviceId = entry.deviceId;
    record.serialNumber = entry.serialNumber;
    record.dataWord = entry.dataWord;
    switch (record.deviceType) {
      case kTopologyProbeOld:
      case kTopologyProbe:
      case kTopologyCamera:
        list.push_back(record);
        break;
      case kTopologyMultiplexer:
        // Held back until the loop ends, so that this multiplexer's own probes and cameras stay
        // together in the list ahead of anything deeper.
        toVisit.push_back(record);
        break;
      default:
        break;
    }
  }

  int first = kErrorNone;
  for (const sTopologyRecord& next : toVisit) {
    const int result = PeripheralLinkReadTopologyBlock(next, list);
    // A failing branch does not stop its siblings; the first error is the one returned.
    if (result != kErrorNone && first == kErrorNone) first = result;
  }
  return first;
}

}  // namespace NV3318
