// PeripheralLinkCommands.h - the requests to the peripheral controller, one
// operation per controller function: the topology (status, scan, root
// record, multiplexer port tables), path selection, the current path, device
// commands and queries, port information, the front-end unit's remote
// status, and the raw exchange of the low-level query.
//
// Paths on the link are relative to the controller: the device on the input
// has the empty path, the device behind port p of a multiplexer that
// multiplexer's path followed by p (ports count from 1). The peripheral
// objects keep a leading input byte in their own paths and drop it before
// calling here.
//
// Body of the addressed requests (select, command, query), after the header:
//   3      1  path length n
//   4      n  path bytes
//   4+n    2  device identifier, big-endian
//   6+n    3  serial number, big-endian
//   (command and query) the command byte; (command) its data; the checksum.
//
// Results are NV3318::eError values: 12 no valid reply or status (or a reply
// shorter than its layout), 11 a failed or refused write, 30 a path request
// the controller answered with a failure code, 48 a topology that is not
// usable. Each operation holds the link mutex for its whole run; the
// topology reads take it once per operation they call (the peripherals hold
// their own lock around them).
//
// Context: any thread; nothing is thrown.
// Depends on: PeripheralLink.h, sPeripheralLinkFrame.h, CNV3318Channel.h.
// Limits: a topology path holds at most kMaxLinkPathLength bytes (the
// objects' paths add the input byte and must fit a CNV3318Channel); ports
// deeper than that are not listed.
#pragma once

#include <cstdint>
#include <vector>

#include "peripherals/CNV3318Channel.h"
#include "peripherals/PeripheralLink.h"

namespace NV3318 {

// The deepest topology path on the link: a channel's bytes less the input byte.
constexpr uint8_t kMaxLinkPathLength = CNV3318Channel::kMaxPathLength - 1;

// The multiplexer's query for its port table.
constexpr uint8_t kMultiplexerPortTableCommand = 3;

// A device command or query: the command code and its data. For a command,
// `data` is sent; after a successful query it holds a copy of the reply's
// data (the reply frame's bytes 9 up to its checksum).
struct sPeripheralCommandBlock {
  uint8_t command = 0;
  std::vector<uint8_t> data;
};

// One device of the topology.
struct sTopologyRecord {
  CNV3318Channel path;        // relative to the controller
  uint32_t presence = 0;      // the device counts only when it is 1
  uint32_t deviceType = 0;    // 1 and 2 probe, 3 multiplexer, 6 camera
  uint32_t deviceId = 0;      // 16 bits on the link
  uint32_t serialNumber = 0;  // 24 bits on the link
  uint32_t dataWord = 0;
  uint8_t portCount = 0;  // a multiplexer's ports; 0 for the others
};

constexpr uint32_t kTopologyProbeOld = 1;
constexpr uint32_t kTopologyProbe = 2;
constexpr uint32_t kTopologyMultiplexer = 3;
constexpr uint32_t kTopologyCamera = 6;

// The controller's topology-change status (byte 3 of the 0x23 reply, after a
// result code 0 or 2): 0, or 12 on every failure.
int PeripheralLinkReadTopologyStatus(uint32_t& value);
// Ask the controller to scan its ports; waits (20-tick polls) until it is
// done. The status byte the wait ended with goes to *status. 0, 11, 12.
int PeripheralLinkStartTopologyScan(uint8_t* status);
// The device on the input (ready wait, then the 16-byte 0x25 reply); path
// empty, port count 0. 0, 12.
int PeripheralLinkReadRootRecord(sTopologyRecord& record);
// Route the input to a device. Result code 0 is required (2 also accepted
// for the empty path with identifier and serial 0, which opens every port).
// 0, 11, 12, 30.
int PeripheralLinkSelectPath(const CNV3318Channel& path, uint16_t deviceId, uint32_t serialNumber);
// The path the input is routed to now and its device's identity; the path
// is empty unless the reply was read and is well-formed (a count above 5 or
// beyond the frame gives 12). 0, 11, 12, 30.
int PeripheralLinkGetCurrentPath(CNV3318Channel& path, uint16_t& deviceId, uint32_t& serialNumber);
// Send a command with data to a device. `code` receives the result code of
// the wait after it. 0, 11 (also for a frame too long to send), 12.
int PeripheralLinkSendDeviceCommand(const CNV3318Channel& path, uint16_t deviceId,
                                    uint32_t serialNumber, const sPeripheralCommandBlock& block,
                                    uint32_t& code);
// Query a device; the block's data receive the reply's data (a reply under
// 10 bytes gives 12). `code` as above. 0, 11, 12.
int PeripheralLinkQueryDevice(const CNV3318Channel& path, uint16_t deviceId, uint32_t serialNumber,
                              sPeripheralCommandBlock& block, uint32_t& code);
// The port information (7-byte 0x2F reply): a 16-bit value and a port. 0, 12.
int PeripheralLinkReadPortInfo(uint16_t& value, uint8_t& port);
// The front-end unit's remote status. 0, 12.
int PeripheralLinkSetFCARemoteStatus(uint8_t value);
int PeripheralLinkGetFCARemoteStatus(uint8_t& value);
// Run the exchange on a caller's complete frame, unchanged: 0, 12 or 11 (a
// frame the channel refuses, too short for its header or shorter than its
// length field, is a write that fails).
int PeripheralLinkMapResult(const std::vector<uint8_t>& frame);
// Read one frame of any length at `readByte`: 0 and a copy of the whole
// frame (header and checksum included), or 12.
int PeripheralLinkReadRawReply(uint8_t readByte, std::vector<uint8_t>& frame);

// The whole topology: the root first (or the root multiplexer), then for each
// multiplexer its own record followed by its probes and cameras in port
// order, then its sub-multiplexers depth first. 0, 11, 12, 48 (root absent,
// a port table that does not hold the ports it announces); on a failure the
// list keeps what was appended before it.
int PeripheralLinkReadTopology(std::vector<sTopologyRecord>& list);
// A multiplexer's own record and its ports, recursively. 0, 11, 12, 48.
int PeripheralLinkReadTopologyBlock(sTopologyRecord multiplexer,
                                    std::vector<sTopologyRecord>& list);

}  // namespace NV3318
