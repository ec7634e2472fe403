// COSNetwork.cpp - the bind address of the engine's sockets: the network
// mode's address kept by the platform's socket layer, so that the engine and
// the other users of sockets bind alike.
//
// Context: any thread. Depends on: platform/net.h.
#include "engine/os/COSNetwork.h"

#include "platform/net.h"

static_assert(COSNetwork::kLoopbackAddress == plat::net::kLoopbackAddress);
static_assert(COSNetwork::kAnyAddress == plat::net::kAnyAddress);

// The address that listening and bound sockets use.
uint32_t COSNetwork::GetBindAddress() { return plat::net::bind_address(); }
