// netnames/nbns_name_table.h - the name server's table of names: its own
// names, its workgroup, and the names other nodes refresh with it
// (RFC 1001 §5.1 name management, kept locally as a B node).
//
// The table is a fixed array of kNbnsNameTableSize records; a free record
// (valid 0) is reused first, in index order, so "table order" is index
// order. A record with a TTL expires when its start time plus TTL is
// earlier than now, and is freed by the first lookup that meets it.
//
// Context: the server thread (and tests while no server runs).
// Depends on: NbnsOptions.h, nbns_log.h.
// Limits: kNbnsNameTableSize records; beyond them "Can't malloc more names
// space!\n" is logged and nothing is added.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netnames/NbnsOptions.h"

// Where a record came from.
constexpr uint32_t kSourceOtherNode = 1;  // refreshed with us by another node
constexpr uint32_t kSourceSelf = 2;       // an own name
constexpr uint32_t kSourceResolved = 3;   // answered by the server for a querier

struct name_record {
  uint64_t start_time = 0;    // seconds of the server's clock when the record was made
  uint32_t ttl = 0;           // lifetime in seconds; 0 never expires
  uint32_t ip = 0;            // the name's address (host byte order)
  uint32_t master_ip = 0;     // group records: the master browser's address
  bool found_master = false;  // group records: a master browser is known
  bool valid = false;         // the record is in use
  bool is_group = false;      // a group name
  bool unique = false;        // learned unique name of another node
  char name[kNbnsNameChars + 1] = {};
  uint32_t type = 0;            // name type (the sixteenth byte)
  uint32_t announce_count = 0;  // group records: calls of the host announcement
  uint32_t source = 0;          // kSourceOtherNode, kSourceSelf or kSourceResolved
};

struct name_table {
  name_record records[kNbnsNameTableSize];
};

// Free every record.
void name_table_clear(name_table& table);

// Index of the first live record with this type and an equal name (on the
// wire's 15 characters, ignoring case and trailing blanks); group records
// are skipped unless include_groups. Expired records met on the way are
// freed. -1 when there is none.
int name_table_find(name_table& table, const char* name, uint32_t type, bool include_groups,
                    uint64_t now);

// A free record, cleared: its index, or -1 after logging "Can't malloc
// more names space!\n" when the table is full.
int name_table_take(name_table& table);

// Add an own name (source kSourceSelf, permanent) unless a live record of
// that name and type exists (groups included); returns the index of the
// existing or new record, -1 when the table is full.
int name_table_add(name_table& table, const char* name, uint32_t type, uint32_t address,
                   uint64_t now);

// Records in use.
size_t name_table_live(const name_table& table);

// ------------------------------------------------------------ texts -------

// Copy at most n characters and terminate the copy (dst holds n + 1 bytes).
void copy_string_bounded(char* dst, const char* src, size_t n);
// Remove the prefix from the front and the suffix from the end, each as
// often as it is there; true when anything was removed.
bool strip_affixes(char* text, const char* prefix, const char* suffix);
