// netnames/nbns_name_table.cpp - the name server's table of names (see
// nbns_name_table.h).
//
// Context: the server thread.
// Depends on: nbns_name_table.h, nbns_packet.h (name comparison), nbns_log.h.
#include "netnames/nbns_name_table.h"

#include <cstring>

#include "netnames/nbns_log.h"
#include "netnames/nbns_packet.h"

// Frees every record.
void name_table_clear(name_table& table) {
  for (name_record& record : table.records) record = name_record{};
}

// Finds a live record by name and type, freeing expired ones on the way.
int name_table_find(name_table& table, const char* name, uint32_t type, bool include_groups,
                    uint64_t now) {
  for (size_t i = 0; i < kNbnsNameTableSize; ++i) {
    name_record& record = table.records[i];
    if (!record.valid) continue;
    if (!include_groups && record.is_group) continue;
    if (record.ttl > 0 && record.start_time + record.ttl < now) {
      record.valid = false;
      continue;
    }
    if (record.type == type && netbios_names_equal(record.name, name)) return static_cast<int>(i);
  }
  return -1;
}

// Takes the first free record.
int name_table_take(name_table& table) {
  for (size_t i = 0; i < kNbnsNameTableSize; ++i) {
    if (table.records[i].valid) continue;
    table.records[i] = name_record{};
    return static_cast<int>(i);
  }
  nbns_debug_log(0, "Can't malloc more names space!\n");
  return -1;
}

// Adds an own, permanent name unless it is there.
int name_table_add(name_table& table, const char* name, uint32_t type, uint32_t address,
                   uint64_t now) {
  const int existing = name_table_find(table, name, type, true, now);
  if (existing >= 0) return existing;
  const int index = name_table_take(table);
  if (index < 0) return -1;
  name_record& record = table.records[index];
  record.ip = address;
  copy_string_bounded(record.name, name, kNbnsNameChars);
  record.valid = true;
  record.start_time = now;
  record.source = kSourceSelf;
  record.ttl = 0;
  record.type = type;
  return index;
}

// Counts the records in use.
size_t name_table_live(const name_table& table) {
  size_t count = 0;
  for (const name_record& record : table.records) count += record.valid ? 1 : 0;
  return count;
}

// Copies at most n characters and terminates.
void copy_string_bounded(char* dst, const char* src, size_t n) {
  size_t i = 0;
  if (src != nullptr) {
    for (; i < n && src[i] != '\0'; ++i) dst[i] = src[i];
  }
  dst[i] = '\0';
}

// Removes a repeated prefix and suffix.
bool strip_affixes(char* text, const char* prefix, const char* suffix) {
  bool removed = false;
  if (prefix != nullptr && prefix[0] != '\0') {
    const size_t p = std::strlen(prefix);
    size_t skip = 0;
    while (std::strncmp(text + skip, prefix, p) == 0) skip += p;
    if (skip > 0) {
      std::memmove(text, text + skip, std::strlen(text + skip) + 1);
      removed = true;
    }
  }
  if (suffix != nullptr && suffix[0] != '\0') {
    const size_t s = std::strlen(suffix);
    size_t n = std::strlen(text);
    while (s <= n && std::memcmp(text + n - s, suffix, s) == 0) {
      n -= s;
      text[n] = '\0';
      removed = true;
    }
  }
  return removed;
}
