// system_modules.h - the module routines: node subscribers that start and
// stop the host-side modules from the parameter tree.
//
// UpdateTcpIpScpiModule keeps the TCP/IP SCPI module (the VXI-11 plug-in of
// the engine and its host object, CNV3318HostEthernet) running exactly while
// "host_if/communication/ethernet_active" and "comm_parms/vxi11/enabled" are
// both true: start order plug-in then host object, stop order host object
// then plug-in; the running object is the value of
// "host_if/communication/vxi11_object". OnEthernetActiveChanged calls it when
// the interface comes up or goes down.
//
// Two guards the routine adds around the decision:
//   * in the parser thread during a program message (a setting written by a
//     command, e.g. "SYST:COMM:VXI11 OFF" sent over VXI-11, which would
//     delete the very host whose message runs) the routine defers itself to
//     the end of that message (CNV3318HostParser::DeferToMessageEnd) and
//     returns; it then runs in the parser thread between messages;
//   * a module mutex of its own makes the read-decide-write of the Pointer
//     node one step, so two threads changing the enable nodes at once never
//     create two modules or delete one twice.
// Subscribers run in the thread that wrote the node: main, the network
// thread, or the parser thread.
//
// Context: any thread that writes the subscribed nodes; never with the tree
// lock held from further out. Locks: the module mutex is taken outside the
// tree lock and the engine's locks; deleting a host object under it waits
// for the parser to finish a message of that host, which never needs the
// module mutex (the parser thread defers instead of taking it).
// Depends on: the parameter tree (bound handles), CNV3318HostParser,
// CNV3318HostEthernet, the engine's plug-in entry points, CAcquisitionServices,
// the NetBIOS name server (netnames/nbns.h), system_network.
#pragma once

#include <cstdint>

class CParameterNode;

namespace NV3318 {
class CAcquisitionServices;
}

// The acquisition services that new host objects are given (set by start-up
// before the first subscription runs; null: no host object is created).
void SetModuleAcquisitionServices(NV3318::CAcquisitionServices* acquisition);

// Subscriber of "comm_parms/vxi11/enabled": acts on event 0 of that node only.
// A start whose host object is valid logs "Serving VXI-11 on ADDR
// (TCPIP::ADDR::INSTR)" with ServingAddress(): at every configuration of the
// interface (start-up, restart, a lost lease, a link-local conflict) and
// when VXI-11 is enabled again.
void UpdateTcpIpScpiModule(CParameterNode* node, int32_t event, void* context);

// Subscriber of "comm_parms/usbtmc/enabled" (and called once by start-up):
// keeps the USB SCPI module (the USB plug-in of the engine and its host
// object, CNV3318HostUsb, with the instrument's USB identity) running exactly
// while the node is true; the running object is the value of
// "host_if/communication/usbtmc_object". The same two guards as the TCP/IP
// module's (deferred to a message's end in the parser thread; a mutex of its
// own around the read-decide-write).
void UpdateUsbScpiModule(CParameterNode* node, int32_t event, void* context);

// Subscriber of "host_if/communication/ethernet_active": on event 0 of that
// node, updates the TCP/IP SCPI module, then the NetBIOS name service.
void OnEthernetActiveChanged(CParameterNode* node, int32_t event, void* context);

// Subscriber of "comm_parms/nbns/enabled", "comm_parms/ethernet/id" and
// "comm_parms/ethernet/domain" (every event of theirs restarts the
// service): stops the NetBIOS name server it started ("nbns_active" false),
// then starts it with the host name and domain of the nodes while
// "ethernet_active" and "comm_parms/nbns/enabled" are both true;
// "nbns_active" tells whether nbns_start returned 0. A server whose name
// another node refused (nbns_start returned 1) keeps running with
// "nbns_active" false, and is stopped all the same: the routine keeps its
// own record of the server it started rather than reading "nbns_active".
// A mutex of its own makes the stop-decide-start one step (nbns_start waits
// about 5 s, so the TCP/IP module's mutex is not held across it).
void UpdateNbns(CParameterNode* node, int32_t event, void* context);

// Shut-down has begun (main, as soon as the request arrives): from now on
// the routines above stop modules but start none (each looks under its
// mutex), a start of the NetBIOS name server in progress ends its wait for
// objections at once, and the network thread's and lease thread's waits
// end (BeginNetworkStop). Any thread. False again (tests) lets them start
// modules again; the network itself is set going again by
// StopNetworkThread's end.
void SetModulesShuttingDown(bool shuttingDown);

// Subscriber of "comm_parms/ethernet/enabled": on event 0 of that node,
// restarts the network thread (which reads the node itself).
void OnEthernetEnabledChanged(CParameterNode* node, int32_t event, void* context);
