// netnames/NbnsOptions.h - the tunables of the NetBIOS name server, each
// with its default. Ports, buffer sizes, the name table's bound and the
// schedule (RFC 1001 §15.5 B-node behaviour, with this server's periods).
//
// Context: compile-time constants, read by every file of the name server.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------- ports ---

constexpr uint16_t kNbnsNamePort = 137;      // name service (RFC 1002 §4.2)
constexpr uint16_t kNbnsDatagramPort = 138;  // datagram service (RFC 1002 §4.4)
// The datagram socket falls back to the first free port of this range when
// its own port cannot be bound; its announcements still name the datagram
// port as SOURCE_PORT.
constexpr uint16_t kNbnsDatagramFallbackFirst = 8000;
constexpr uint16_t kNbnsDatagramFallbackLast = 9000;

// ---------------------------------------------------------------- sizes ---

constexpr size_t kNbnsPacketBytes = 1024;     // receive and build buffers
constexpr size_t kNbnsNameChars = 99;         // host and workgroup names: the record's text
constexpr size_t kNbnsCommentChars = 1023;    // the comment given at start
constexpr size_t kNbnsIpTextBytes = 64;       // dotted address texts
constexpr size_t kNbnsNameTableSize = 64;     // records of the name table
constexpr size_t kNbnsAnnouncedComment = 47;  // comment characters in a host announcement

// ---------------------------------------------------------------- times ---

constexpr uint32_t kNbnsRefreshSeconds = 600;     // own name refreshed this often
constexpr uint32_t kNbnsBrowseSeconds = 10;       // browse step at most this often
constexpr uint32_t kNbnsLoopWaitMs = 10000;       // longest wait of the main loop
constexpr uint32_t kNbnsRegistrationGapMs = 250;  // pause after each of the first requests
constexpr uint32_t kNbnsRegistrations = 3;        // registration requests before refreshes
constexpr uint32_t kNbnsBroadcastQueryMs = 250;   // a broadcast name query's period
constexpr uint32_t kNbnsUnicastQueryMs = 5000;    // a directed name query's period
constexpr uint32_t kNbnsStatusQueryMs = 5000;     // a node-status query's period
constexpr uint32_t kNbnsQueryReadMs = 90;         // one read of a waiting query
constexpr uint32_t kNbnsStartWaitTicks = 500;     // nbns_start watches for a conflict (5 s)
constexpr uint32_t kNbnsStopPollTicks = 100;      // nbns_stop checks the thread this often

// ------------------------------------------------------------- lifetimes ---

constexpr uint32_t kNbnsRequestTtl = 300000;    // TTL of own registration and refresh, s
constexpr uint32_t kNbnsLearnedTtlMax = 86400;  // longest life of a name another node refreshes
constexpr uint32_t kNbnsResponseTtlMax = 900;   // TTL cap of a positive registration response

// ---------------------------------------------------------- transactions ---

constexpr uint32_t kNbnsFirstTransactionId = 374;    // registration and release requests
constexpr uint16_t kNbnsFirstQueryId = 25154;        // name queries (0x6242), per process
constexpr uint16_t kNbnsFirstStatusQueryId = 16994;  // node-status queries (0x4262), per process

// ---------------------------------------------------------------- thread ---

constexpr int kNbnsThreadPriority = 10;
constexpr size_t kNbnsThreadStackBytes = 30720;
