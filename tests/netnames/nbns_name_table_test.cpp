// nbns_name_table_test.cpp - the name table: lookups by name and type on
// the wire's characters, expiry on the first lookup after the lifetime,
// reuse of freed records before new ones, and its bound with the log line.
#include "netnames/nbns_name_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "netnames/nbns_internal.h"

namespace {

// Gives each test a fresh, empty table and collects the log lines the name code writes, so a test
// can check both the records and the messages.
class NameTable : public ::testing::Test {
 protected:
  void SetUp() override {
    nbns_config config;
    config.log_sink = [this](const char* line) { m_lines.emplace_back(line); };
    nbns_use_config(config);
    m_table = std::make_unique<name_table>();
  }
  // The sink installed in SetUp captures this fixture, so the default configuration goes back in
  // before the fixture is destroyed.
  void TearDown() override { nbns_use_config(nbns_config{}); }

  // A learned record with a lifetime.
  int Learn(const char* name, uint32_t type, uint32_t ttl, uint64_t now) {
    const int index = name_table_take(*m_table);
    // A negative index means no record could be taken; it is passed on before it can be used as a
    // subscript.
    if (index < 0) return index;
    name_record& record = m_table->records[index];
    copy_string_bounded(record.name, name, kNbnsNameChars);
    record.type = type;
    record.ttl = ttl;
    record.start_time = now;
    record.valid = true;
    record.source = kSourceOtherNode;
    return index;
  }

  std::unique_ptr<name_table> m_table;
  std::vector<std::string> m_lines;
};

TEST_F(NameTable, FindsByTypeAndWireNameAndSkipsGroupsOnRequest) {
  const int own = name_table_add(*m_table, "nv3318", 0x20, 1, 100);
  ASSERT_EQ(0, own);
  const int group = name_table_take(*m_table);
  m_table->records[group].valid = true;
  m_table->records[group].is_group = true;
  m_table->records[group].type = 0x1E;
  copy_string_bounded(m_table->records[group].name, "LAB", kNbnsNameChars);

  // Stored in lower case without padding, the name is still found in upper case padded with spaces
  // to 15 characters.
  EXPECT_EQ(own, name_table_find(*m_table, "NV3318         ", 0x20, false, 100));
  EXPECT_EQ(-1, name_table_find(*m_table, "NV3318", 0x00, true, 100)) << "another type";
  // This lookup and the next differ only in the flag: false passes over group records, true admits
  // them.
  EXPECT_EQ(-1, name_table_find(*m_table, "lab", 0x1E, false, 100));
  EXPECT_EQ(group, name_table_find(*m_table, "lab", 0x1E, true, 100));
  EXPECT_EQ(own, name_table_add(*m_table, "NV3318", 0x20, 99, 100));
  EXPECT_EQ(1u, m_table->records[own].ip) << "adding an existing name keeps its address";
}

// A record with TTL 120 made at t is found at t + 120 and freed at t + 121.
TEST_F(NameTable, ExpiresOnTheFirstLookupAfterItsLifetime) {
  const int learned = Learn("PEER", 0x20, 120, 1000);
  EXPECT_EQ(learned, name_table_find(*m_table, "PEER", 0x20, true, 1120));
  EXPECT_EQ(-1, name_table_find(*m_table, "PEER", 0x20, true, 1121));
  // The failed lookup at 1121 itself cleared the record; no separate sweep ran.
  EXPECT_FALSE(m_table->records[learned].valid);
  const int own = name_table_add(*m_table, "NV3318", 0x20, 1, 0);
  EXPECT_EQ(own, name_table_find(*m_table, "NV3318", 0x20, true, UINT64_MAX / 2))
      << "a TTL of 0 never expires";
}

TEST_F(NameTable, ReusesAFreedRecordBeforeANewOne) {
  Learn("A", 0x20, 0, 0);
  const int b = Learn("B", 0x20, 0, 0);
  Learn("C", 0x20, 0, 0);
  // Clearing valid is all it takes to free a record. D then gets B's index instead of a fourth
  // record, which leaves A, C and D live.
  m_table->records[b].valid = false;
  EXPECT_EQ(b, name_table_add(*m_table, "D", 0x20, 4, 0));
  EXPECT_EQ(3u, name_table_live(*m_table));
}

TEST_F(NameTable, IsBoundedAndSaysSo) {
  for (size_t i = 0; i < kNbnsNameTableSize; ++i) {
    // Each name must differ, because adding an existing name returns its record and would not fill
    // the table.
    std::string name = "N";
    name += std::to_string(i);
    ASSERT_GE(name_table_add(*m_table, name.c_str(), 0x20, 1, 0), 0);
  }
  EXPECT_EQ(-1, name_table_add(*m_table, "ONEMORE", 0x20, 1, 0));
  // Exactly one line shows that filling the table logged nothing and only the refused add did.
  ASSERT_EQ(1u, m_lines.size());
  EXPECT_EQ("Can't malloc more names space!\n", m_lines[0]);
  EXPECT_EQ(kNbnsNameTableSize, name_table_live(*m_table));
}

TEST(NameTexts, BoundedCopyAndAffixes) {
  char out[8];
  // The limit counts characters without the terminator, so 7 needs a buffer of 8 bytes.
  copy_string_bounded(out, "abcdefghij", 7);
  EXPECT_STREQ("abcdefg", out);
  copy_string_bounded(out, nullptr, 7);
  EXPECT_STREQ("", out);
  char text[32] = "   NV3318    ";
  EXPECT_TRUE(strip_affixes(text, " ", " "));
  EXPECT_STREQ("NV3318", text);
  // An empty prefix and a null suffix leave nothing to strip, and the result is false.
  EXPECT_FALSE(strip_affixes(text, "", nullptr));
  char both[16] = "xxabxx";
  // The prefix is removed repeatedly: "x" comes off the front twice, the suffix "xx" once, leaving
  // "ab".
  EXPECT_TRUE(strip_affixes(both, "x", "xx"));
  EXPECT_STREQ("ab", both);
}

}  // namespace
