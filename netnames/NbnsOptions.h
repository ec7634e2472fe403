// netnames/NbnsOptions.h - the tunables of the NetBIOS name server, each
// with its default: the datagram port's fallback range, buffer sizes, the
// name table's bound and the schedule (RFC 1001 §15.5 B-node behaviour,
// with this server's periods). Also the protocol's fixed values the server
// uses (its well-known ports, the comment field of a host announcement),
// which are constants, not tunables.
//
// Overriding: every tunable is a macro that keeps its value unless the
// build defines it first, for the whole build at once (every translation
// unit must see the same value), e.g.
//
//     cmake -S . -B build-small -DNV_OPTIONS="NV_NBNS_NAME_TABLE_SIZE=8"
//
// Code uses the typed names at the end of this header (kNbns...), not the
// macros.
//
// Context: compile-time constants, read by every file of the name server.
// Limits: the checks at the end refuse a build whose overrides break an
// assumption of the code.
#pragma once

#include <cstddef>
#include <cstdint>

// ------------------------------------------------------ protocol values ---

// The well-known ports: name service (RFC 1002 §4.2) and datagram service
// (RFC 1002 §4.4). Tests run the server on other ports through its
// configuration (nbns_config), not here.
inline constexpr uint16_t kNbnsNamePort = 137;
inline constexpr uint16_t kNbnsDatagramPort = 138;
// Comment characters a host announcement carries.
inline constexpr size_t kNbnsAnnouncedComment = 47;

// ---------------------------------------------------------------- ports ---

// The datagram socket falls back to the first free port of this range when
// its own port cannot be bound; its announcements still name the datagram
// port as SOURCE_PORT.
#ifndef NV_NBNS_DATAGRAM_FALLBACK_FIRST
#define NV_NBNS_DATAGRAM_FALLBACK_FIRST 8000
#endif
#ifndef NV_NBNS_DATAGRAM_FALLBACK_LAST
#define NV_NBNS_DATAGRAM_FALLBACK_LAST 9000
#endif

// ---------------------------------------------------------------- sizes ---

// Receive and build buffers.
#ifndef NV_NBNS_PACKET_BYTES
#define NV_NBNS_PACKET_BYTES 1024
#endif
// Host and workgroup names: the record's text.
#ifndef NV_NBNS_NAME_CHARS
#define NV_NBNS_NAME_CHARS 99
#endif
// The comment given at start.
#ifndef NV_NBNS_COMMENT_CHARS
#define NV_NBNS_COMMENT_CHARS 1023
#endif
// Dotted address texts.
#ifndef NV_NBNS_IP_TEXT_BYTES
#define NV_NBNS_IP_TEXT_BYTES 64
#endif
// Records of the name table.
#ifndef NV_NBNS_NAME_TABLE_SIZE
#define NV_NBNS_NAME_TABLE_SIZE 64
#endif

// ---------------------------------------------------------------- times ---

// Own name refreshed this often.
#ifndef NV_NBNS_REFRESH_SECONDS
#define NV_NBNS_REFRESH_SECONDS 600
#endif
// Browse step at most this often.
#ifndef NV_NBNS_BROWSE_SECONDS
#define NV_NBNS_BROWSE_SECONDS 10
#endif
// Longest wait of the main loop.
#ifndef NV_NBNS_LOOP_WAIT_MS
#define NV_NBNS_LOOP_WAIT_MS 10000
#endif
// Pause after each of the first requests.
#ifndef NV_NBNS_REGISTRATION_GAP_MS
#define NV_NBNS_REGISTRATION_GAP_MS 250
#endif
// Registration requests before refreshes.
#ifndef NV_NBNS_REGISTRATIONS
#define NV_NBNS_REGISTRATIONS 3
#endif
// A broadcast name query's period.
#ifndef NV_NBNS_BROADCAST_QUERY_MS
#define NV_NBNS_BROADCAST_QUERY_MS 250
#endif
// A directed name query's period.
#ifndef NV_NBNS_UNICAST_QUERY_MS
#define NV_NBNS_UNICAST_QUERY_MS 5000
#endif
// A node-status query's period.
#ifndef NV_NBNS_STATUS_QUERY_MS
#define NV_NBNS_STATUS_QUERY_MS 5000
#endif
// One read of a waiting query.
#ifndef NV_NBNS_QUERY_READ_MS
#define NV_NBNS_QUERY_READ_MS 90
#endif
// nbns_start watches for a conflict this long (5 s).
#ifndef NV_NBNS_START_WAIT_TICKS
#define NV_NBNS_START_WAIT_TICKS 500
#endif
// nbns_stop checks the thread this often.
#ifndef NV_NBNS_STOP_POLL_TICKS
#define NV_NBNS_STOP_POLL_TICKS 100
#endif

// ------------------------------------------------------------- lifetimes ---

// TTL of own registration and refresh, s.
#ifndef NV_NBNS_REQUEST_TTL
#define NV_NBNS_REQUEST_TTL 300000
#endif
// Longest life of a name another node refreshes.
#ifndef NV_NBNS_LEARNED_TTL_MAX
#define NV_NBNS_LEARNED_TTL_MAX 86400
#endif
// TTL cap of a positive registration response.
#ifndef NV_NBNS_RESPONSE_TTL_MAX
#define NV_NBNS_RESPONSE_TTL_MAX 900
#endif

// ---------------------------------------------------------- transactions ---

// Registration and release requests.
#ifndef NV_NBNS_FIRST_TRANSACTION_ID
#define NV_NBNS_FIRST_TRANSACTION_ID 374
#endif
// Name queries (0x6242), per process.
#ifndef NV_NBNS_FIRST_QUERY_ID
#define NV_NBNS_FIRST_QUERY_ID 25154
#endif
// Node-status queries (0x4262), per process.
#ifndef NV_NBNS_FIRST_STATUS_QUERY_ID
#define NV_NBNS_FIRST_STATUS_QUERY_ID 16994
#endif

// ---------------------------------------------------------------- thread ---

#ifndef NV_NBNS_THREAD_PRIORITY
#define NV_NBNS_THREAD_PRIORITY 10
#endif
#ifndef NV_NBNS_THREAD_STACK_BYTES
#define NV_NBNS_THREAD_STACK_BYTES 30720
#endif

// --------------------------------------------------------------- checks ---

// The protocol values are not options: a build that defines a macro for
// one is refused rather than have it ignored (the ports of a test server
// are set in its nbns_config).
#if defined(NV_NBNS_NAME_PORT) || defined(NV_NBNS_DATAGRAM_PORT) || \
    defined(NV_NBNS_ANNOUNCED_COMMENT)
#error "NV_NBNS_NAME_PORT, NV_NBNS_DATAGRAM_PORT, NV_NBNS_ANNOUNCED_COMMENT: protocol values"
#endif

static_assert(NV_NBNS_DATAGRAM_FALLBACK_FIRST <= NV_NBNS_DATAGRAM_FALLBACK_LAST,
              "NV_NBNS_DATAGRAM_FALLBACK_*: a range");
static_assert(NV_NBNS_PACKET_BYTES > 0 && NV_NBNS_NAME_TABLE_SIZE > 0, "NV_NBNS_*");

// ---------------------------------------------------- the values in types ---

inline constexpr uint16_t kNbnsDatagramFallbackFirst = NV_NBNS_DATAGRAM_FALLBACK_FIRST;
inline constexpr uint16_t kNbnsDatagramFallbackLast = NV_NBNS_DATAGRAM_FALLBACK_LAST;
inline constexpr size_t kNbnsPacketBytes = NV_NBNS_PACKET_BYTES;
inline constexpr size_t kNbnsNameChars = NV_NBNS_NAME_CHARS;
inline constexpr size_t kNbnsCommentChars = NV_NBNS_COMMENT_CHARS;
inline constexpr size_t kNbnsIpTextBytes = NV_NBNS_IP_TEXT_BYTES;
inline constexpr size_t kNbnsNameTableSize = NV_NBNS_NAME_TABLE_SIZE;
inline constexpr uint32_t kNbnsRefreshSeconds = NV_NBNS_REFRESH_SECONDS;
inline constexpr uint32_t kNbnsBrowseSeconds = NV_NBNS_BROWSE_SECONDS;
inline constexpr uint32_t kNbnsLoopWaitMs = NV_NBNS_LOOP_WAIT_MS;
inline constexpr uint32_t kNbnsRegistrationGapMs = NV_NBNS_REGISTRATION_GAP_MS;
inline constexpr uint32_t kNbnsRegistrations = NV_NBNS_REGISTRATIONS;
inline constexpr uint32_t kNbnsBroadcastQueryMs = NV_NBNS_BROADCAST_QUERY_MS;
inline constexpr uint32_t kNbnsUnicastQueryMs = NV_NBNS_UNICAST_QUERY_MS;
inline constexpr uint32_t kNbnsStatusQueryMs = NV_NBNS_STATUS_QUERY_MS;
inline constexpr uint32_t kNbnsQueryReadMs = NV_NBNS_QUERY_READ_MS;
inline constexpr uint32_t kNbnsStartWaitTicks = NV_NBNS_START_WAIT_TICKS;
inline constexpr uint32_t kNbnsStopPollTicks = NV_NBNS_STOP_POLL_TICKS;
inline constexpr uint32_t kNbnsRequestTtl = NV_NBNS_REQUEST_TTL;
inline constexpr uint32_t kNbnsLearnedTtlMax = NV_NBNS_LEARNED_TTL_MAX;
inline constexpr uint32_t kNbnsResponseTtlMax = NV_NBNS_RESPONSE_TTL_MAX;
inline constexpr uint32_t kNbnsFirstTransactionId = NV_NBNS_FIRST_TRANSACTION_ID;
inline constexpr uint16_t kNbnsFirstQueryId = NV_NBNS_FIRST_QUERY_ID;
inline constexpr uint16_t kNbnsFirstStatusQueryId = NV_NBNS_FIRST_STATUS_QUERY_ID;
inline constexpr int kNbnsThreadPriority = NV_NBNS_THREAD_PRIORITY;
inline constexpr size_t kNbnsThreadStackBytes = NV_NBNS_THREAD_STACK_BYTES;
