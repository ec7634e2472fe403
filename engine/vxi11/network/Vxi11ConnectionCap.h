// Vxi11ConnectionCap.h - the rule that picks the connection a new client
// takes the place of when the VXI-11 server's connection cap is reached.
//
// Each connection served stands in one of three ways:
//   * in use: a call of it runs that does more than wait, or one of its
//     links holds the device lock or has a message exchange open (a message
//     in progress or executing, or its response unread). Never taken. A
//     call that only waits (a read that holds nothing, a wait for another
//     link's lock) holds nothing: its connection is idle since the wait
//     began, and taking it ends the call as aborted.
//   * waiting for service requests: one of its links has service requests
//     enabled and the connection has an interrupt channel to deliver them.
//     Kept, but only up to a bound: at most `keptPerHost` such connections
//     of one client address and `keptInAll` in all, those whose last call
//     is the most recent first; the others are idle.
//   * idle: everything else, an interrupt channel alone or service
//     requests enabled without an interrupt channel included (nothing the
//     client waits for can reach it).
// A new connection takes the place of the idle one whose last call lies
// furthest back; with none idle it is refused. So no set of connections
// that holds nothing a client waits for keeps a new client out: the lock
// and an open exchange belong to one link at a time, and service requests
// keep at most `keptInAll` places.
//
// Context: the server manager's accept thread (a pure function of its
// arguments). Depends on: nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct SVxi11ConnectionUse {
  enum class eUse : uint8_t { kIdle, kServiceRequests, kInUse };
  eUse use = eUse::kIdle;
  uint64_t idleSinceUs = 0;  // the end of its last call (or its accept, or
                             // the start of the wait of its call)
  uint32_t peerAddress = 0;  // the client's IPv4 address, host order
};

// The indexes of the connections that may be taken for a new client, in
// the order to try them (idle longest first).
std::vector<size_t> Vxi11ConnectionsToTake(const std::vector<SVxi11ConnectionUse>& connections,
                                           uint32_t keptPerHost, uint32_t keptInAll);
