// system_netstack.h - the operating system's network start-up as the
// network thread calls it: the interface's bootp record and "up" flag, the
// record built from texts, the interface configured from a record, the DHCP
// client run on the interface, its lease kept, and the interface taken down.
//
// The interface's bootp record (kBootpRecordBytes, the layout of a BOOTP
// message, RFC 951 / RFC 2131 §2, numbers big-endian):
//
//   bytes    field
//    0       op (2: a reply)       1-2  htype 1, hlen 6
//   16-19    yiaddr: the interface's address
//   20-23    siaddr: the server (a built record: the DNS server text)
//   24-27    giaddr: the relay agent (a built record: the gateway text)
//   28-33    chaddr: the hardware address
//  236-239   magic cookie 99.130.83.99
//  240-579   options (RFC 2132): 0 pads, 255 ends; a built record carries
//            1 (mask), 28 (broadcast), 3 (gateway) and 6 (DNS server);
//            a DHCP record is the server's ACK as received
//
// DHCP goes through the platform's client (platform/dhcp.h): in loopback
// mode it meets a server in memory and configures the simulated interface;
// in eth0 mode it talks to the servers on the link and configures "eth0"
// for real. Its lease timers post dhcp_attention() at T1, T2 and expiry.
//
// Context: any thread; every call is serialised by one lock of the
// interface's state (DHCP exchanges, up to kAttempts waits, run under it),
// except dhcp_stop_waits and dhcp_resume_waits, which take only the lock of
// the exchange's transport, so that a stop reaches a waiting exchange.
// Depends on: platform/dhcp.h, platform/netif.h, platform/kernel.h.
// Limits: one interface, "eth0"; of the routes only the default one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kernel.h"

constexpr size_t kBootpRecordBytes = 580;
constexpr size_t kBootpCookieOffset = 236;
constexpr size_t kBootpOptionsOffset = 240;
constexpr size_t kBootpYiaddrOffset = 16;
constexpr size_t kBootpSiaddrOffset = 20;
constexpr size_t kBootpGiaddrOffset = 24;

struct sBootpRecord {
  uint8_t bytes[kBootpRecordBytes] = {};
};

// The big-endian address fields of a record, host byte order.
uint32_t bootp_read_address(const sBootpRecord& record, size_t offset);

// The option `code` of a record: its data and length, or false. Options are
// walked from the first byte after the cookie as the network support walks
// them (0 advances one byte, 255 ends), never past the record; a record
// whose first cookie byte is 0 has no options.
bool bootp_find_option(const sBootpRecord& record, uint8_t code, const uint8_t** data,
                       size_t* length);

// The subnet mask a record gives its address: option 1, or the address's
// class mask (RFC 1122 §3.3.1.1: A /8, B /16, C /24) when it has none.
uint32_t bootp_mask(const sBootpRecord& record);

// Fill `record` for a fixed address from dotted-quad texts (null or not a
// dotted quad: 0.0.0.0); the hardware address is the interface's. False
// when the address or the mask is not a dotted quad (the record's address
// is then 0, which init_net refuses).
bool build_bootp_record(sBootpRecord* record, const char* if_name, const char* address,
                        const char* mask, const char* broadcast, const char* gateway,
                        const char* server);

// Configure the interface from a record: its address, the mask of
// bootp_mask, the broadcast address of option 28 (or the address with the
// host part set), the link up, and the default route through the gateway of
// option 3 when there is one in the subnet. False for address 0 or when the
// interface refuses its address.
bool init_net(const char* if_name, const sBootpRecord& record);

// The loopback interface: the host's is always up; true.
bool init_loopback_interface();

// The host name the DHCP client sends (null or empty: none; cut to 60
// characters).
void dhcp_set_hostname(const char* name);

// Run the DHCP client on the interface (link up first): true with the
// server's ACK in `record` and the lease timers armed; false when no lease
// came (the DHCP state is then "failed").
bool do_dhcp(const char* if_name, sBootpRecord* record);

// Attend to the lease after dhcp_attention() was posted: renew, rebind or
// let it expire. False only when a lease held until now is lost (a NAK or
// its expiry); true while it is held and when there is none to lose.
bool dhcp_bind();

// Take the interface down: the lease forgotten and its timers disarmed, the
// address removed and the link down, the "up" flag cleared, attention
// posts that are still pending dropped.
void dhcp_halt(const char* if_name);

// The semaphore that the lease timers post.
plat::Semaphore& dhcp_attention();

// The interface's record and "up" flag.
void read_interface_record(sBootpRecord* out);
void write_interface_record(const sBootpRecord& record);
bool interface_up_flag();
void set_interface_up_flag(bool up);

// The lease timer's thread ended (process end); a later do_dhcp makes it
// again.
void dhcp_shutdown();

// Shut-down, from any thread: the DHCP exchange in progress (an
// acquisition in do_dhcp or a renewal in dhcp_bind) ends at once as if no
// server had answered, and so does every later one, until
// dhcp_resume_waits.
void dhcp_stop_waits();
void dhcp_resume_waits();
