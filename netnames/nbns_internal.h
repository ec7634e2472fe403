// netnames/nbns_internal.h - the name server's module state and the
// operations its files share: the server thread's steps, the socket
// helpers, the packet handler and the browse step. Used by the server's own
// files, its tests and its fuzz target; not by other firmware.
//
// Context: the server thread owns everything here except the fields marked
// shared. Tests and the fuzz target call these operations while no server
// thread runs.
// Depends on: nbns.h, nbns_name_table.h, NbnsOptions.h, platform/net.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "netnames/NbnsOptions.h"
#include "netnames/nbns.h"
#include "netnames/nbns_name_table.h"
#include "platform/net.h"

// The server's module state; the thread resets all but the texts given to
// nbns_start when it starts.
struct nbns_server_state {
  // The texts given to nbns_start (written before the thread starts).
  char cfg_host[kNbnsNameChars + 1] = {};
  char cfg_workgroup[kNbnsNameChars + 1] = {};
  char cfg_comment[kNbnsCommentChars + 1] = {};

  // Shared with the callers of nbns_start and nbns_stop.
  std::atomic<uint8_t> start_status{0};  // 1 after a negative response to our registration
  std::atomic<bool> quit_flag{false};    // set by nbns_stop; every loop ends on it
  std::atomic<bool> done_flag{false};    // set by the thread as its last act
  // The test seam: datagrams the server has handed to its sockets since the
  // process started (never reset). Its tests compare it with what their
  // peers have received, so that they move time on only once nothing the
  // server sent is still in flight.
  std::atomic<uint32_t> datagrams_sent{0};

  // Written by the thread, read by nbns_stop: under the socket lock.
  int sock_137 = -1;  // name service; -1 when closed
  int sock_138 = -1;  // datagram service; -1 when closed

  char myname[kNbnsNameChars + 1] = {};            // the host name (15 go on the wire)
  char server_string[kNbnsCommentChars + 1] = {};  // the comment of host announcements
  char my_ip_text[kNbnsIpTextBytes] = {};
  char host_text[kNbnsIpTextBytes] = {};  // my_ip_text up to its first "."
  uint32_t my_ip = 0;                     // host byte order, as every address here
  uint32_t netmask = 0;
  uint32_t bcast_ip = 0;
  name_table names;
  uint32_t num_good_sends = 0;
  uint32_t num_good_receives = 0;
  uint32_t last_from_ip = 0;  // source of the datagram read last; replies go there
  uint16_t last_from_port = 0;
  uint32_t reg_trn_id = kNbnsFirstTransactionId;
  uint32_t release_trn_id = kNbnsFirstTransactionId;
  uint32_t reg_hook_count = 0;
  uint64_t last_reg_time = 0;  // seconds
  uint64_t last_browse_time = 0;
  bool browsed = false;  // last_browse_time holds a browse step

  // Browse state.
  bool first_browse = true;
  uint16_t announce_interval = 1;
  uint16_t datagram_id = 0;
};

nbns_server_state& nbns_state();
// The configuration of the running server (or of the tests' calls).
const nbns_config& nbns_active_config();
// Make `config` the active one; only while no server thread runs.
void nbns_use_config(const nbns_config& config);

// The clock of the active configuration.
nbns_clock& nbns_time();
uint64_t nbns_now_ms();
uint64_t nbns_now_seconds();

// ------------------------------------------------------ the thread ---------

void nbns_thread_main(uintptr_t argument);
// Reset the state as the thread does when it starts.
void nbns_reset_state();
// The interface's address and mask (host byte order); false when it has none.
bool nbns_read_interface(uint32_t* address, uint32_t* netmask);
// Address (yiaddr) and subnet mask (option 1, else 0) of a BOOTP-layout
// record of `length` bytes; false when the record is too short for the
// address or the address is 0.0.0.0.
bool read_interface_record(const uint8_t* record, size_t length, uint32_t* address,
                           uint32_t* netmask);
// The thread's set-up of its texts, addresses and name table for an
// interface with this address and mask.
void nbns_setup_names(uint32_t address, uint32_t netmask);
void nbns_process_loop();
void do_registration_hook();
// Log the signals that arrived since the last call.
void nbns_report_signals();

// ------------------------------------------------------ sockets ------------

// A datagram socket bound to `port` on the configured address, SO_REUSEADDR
// set after the bind; with a retry level above 0 the datagram fallback
// ports are tried in turn. -1 when none can be bound.
int open_udp_socket(uint16_t port, int retry_level);
// Apply an option text ("SO_BROADCAST", "SO_RCVBUF=8192 IPTOS_LOWDELAY").
void apply_socket_options(int handle, const char* text);
// One datagram (after a wait said it is there): its length, 0 when none;
// records its source in last_from_ip and last_from_port.
long read_udp_socket(int handle, uint8_t* buffer, size_t size);
// Wait up to `ms` (none below 1) for a datagram, then read it; 0 when none came.
long read_udp_with_timeout(int handle, uint8_t* buffer, size_t size, int64_t ms);
// Wait for readable sockets through the clock (a poll: no descriptor bound).
int select_retry_eintr(plat::net::PollEntry* entries, size_t count, int64_t timeout_ms);
// Open both sockets; false when the name-service socket cannot be opened
// (*name_error is then the errno of its bind).
bool open_sockets(int* name_error);
// Close both sockets.
void close_name_sockets();
// Send a name-service packet from the name socket; 1 when sent, else 0.
int send_name_packet(const uint8_t* packet, size_t length, uint32_t address, uint16_t port);
// A dotted quad; any other text: the own address text's value, else 0.0.0.0.
uint32_t parse_ipv4_address(const char* text);

// ------------------------------------------------------ replies -------------

using nbns_packet_handler = void (*)(const uint8_t* packet, size_t length);

// Handle one received name-service packet (from last_from_ip/last_from_port).
void construct_reply(const uint8_t* packet, size_t length);

// ------------------------------------------------------ browsing -----------

void do_browse_hook();
// Announce the host to the group of record `index` when its turn has come.
void send_host_announcement(int index, const char* name, char* comment);
// Query `name`<type>; 1 with the answering address when a positive answer
// came. Serves every other packet with `handler` while it waits.
int send_name_query(const char* name, uint8_t type, bool broadcast, uint32_t destination,
                    uint32_t* address_out, nbns_packet_handler handler);
// Node-status query; 1 when an answer came (its last name of type 0x1D,
// when there is one, into group_out, which holds kNbnsNameChars + 1).
int send_status_query(const char* name, uint8_t type, uint32_t destination,
                      nbns_packet_handler handler, char* group_out);
