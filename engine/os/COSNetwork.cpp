// COSNetwork.cpp - the bind address of the engine's sockets.
//
// Context: any thread. Depends on: nothing.
#include "engine/os/COSNetwork.h"

#include <atomic>

namespace {
std::atomic<uint32_t> g_bindAddress{COSNetwork::kLoopbackAddress};
}  // namespace

// Sets the address that listening and bound sockets use.
void COSNetwork::SetBindAddress(uint32_t address) { g_bindAddress.store(address); }

// The address that listening and bound sockets use.
uint32_t COSNetwork::GetBindAddress() { return g_bindAddress.load(); }
