// system_network.h - the network thread as far as the interface set-up goes
// without DHCP, link-local addressing and the lease thread.
//
// StartNetworkThread ends a previous run (waiting for it) and starts
// "NV3318 network thread" anew. A run sets "host_if/communication/
// ethernet_active" false (the TCP/IP SCPI module stops), and when
// "comm_parms/ethernet/enabled" is true configures the interface "eth0" and
// sets "ethernet_active" true (the module starts again):
//   * static address ("comm_parms/ethernet/auto_address" false): the
//     interface takes "ip_address", "net_mask" and "broadcast"; a text that
//     is not a dotted quad leaves the interface down;
//   * automatic address: the address the interface has is published into
//     the six "comm_parms/ethernet" address nodes (gateway and DNS server
//     "0.0.0.0", domain "local"). In loopback mode an interface without an
//     address is given 127.0.0.1/8 first, the address its sockets use; in
//     eth0 mode the address must have been set on the interface (DHCP and
//     link-local claims come with the full network thread).
//
// Context: StartNetworkThread and StopNetworkThread from main, from the
// system services (between program messages) and from later subscribers;
// the run in its own thread. Locks: the thread mutex is held while a
// previous run is waited for; a run itself takes only the tree's lock
// (through the node accessors) and what the subscribers it triggers take.
// Depends on: the parameter tree (bound handles), platform/netif.h,
// platform/kernel.h.
#pragma once

// Ends a running network thread (waiting for it) and starts it again.
void StartNetworkThread();

// Waits for a running network thread to end (shut-down); none runs after.
void StopNetworkThread();
