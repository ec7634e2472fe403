// Vxi11ConnectionCap.cpp - the choice of the connection a new client takes
// the place of.
//
// Context: see the header. Depends on: see the header.
#include "engine/vxi11/network/Vxi11ConnectionCap.h"

#include <algorithm>
#include <map>

std::vector<size_t> Vxi11ConnectionsToTake(const std::vector<SVxi11ConnectionUse>& connections,
                                           uint32_t keptPerHost, uint32_t keptInAll) {
  using eUse = SVxi11ConnectionUse::eUse;
  std::vector<size_t> order(connections.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Idle longest first (the order of their arrival among equals).
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return connections[a].idleSinceUs < connections[b].idleSinceUs;
  });
  // The places kept for service requests go to the most recently active.
  std::vector<bool> kept(connections.size(), false);
  std::map<uint32_t, uint32_t> keptOfHost;
  uint32_t keptTotal = 0;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const SVxi11ConnectionUse& connection = connections[*it];
    if (connection.use != eUse::kServiceRequests || keptTotal >= keptInAll) continue;
    uint32_t& ofHost = keptOfHost[connection.peerAddress];
    if (ofHost >= keptPerHost) continue;
    ++ofHost;
    ++keptTotal;
    kept[*it] = true;
  }
  std::vector<size_t> take;
  for (size_t index : order) {
    if (connections[index].use == eUse::kInUse || kept[index]) continue;
    take.push_back(index);
  }
  return take;
}
