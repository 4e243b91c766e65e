// A column's dictionary: codes handed out in first-seen order, one per distinct byte string (the
// empty value, embedded zero bytes and prefixes included), kept through the table's growth; slots
// appended as a batch equal slots appended one at a time.
#include "index/table_columns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nyvalo::index {
namespace {

TEST(TextColumnTest, CodesAreFirstSeenAndOnePerDistinctValue) {
  const std::string zero_inside("a\0b", 3);
  const std::string zero_other("a\0c", 3);
  const struct {
    std::string value;
    uint32_t code;
  } cases[] = {
      {"a", 1}, {"ab", 2}, {"", 3}, {"a", 1}, {zero_inside, 4}, {zero_other, 5}, {"", 3}, {"A", 6}, {"ab", 2},
  };
  TextColumn column;
  for (const auto& c : cases) {
    EXPECT_EQ(column.intern(c.value), c.code) << c.value;
  }
  ASSERT_EQ(column.size(), 6u);
  for (const auto& c : cases) EXPECT_EQ(column.value(c.code), c.value);
}

TEST(TextColumnTest, KeepsEveryValueThroughGrowth) {
  TextColumn column;
  std::vector<std::string> values;
  for (int i = 0; i < 20000; ++i) values.push_back(std::to_string(i * 7919 % 100003) + (i % 3 == 0 ? "" : "x"));
  for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(column.intern(values[i]), i + 1);
  const TextColumn copy = column;
  for (size_t i = 0; i < values.size(); ++i) {
    const auto code = static_cast<uint32_t>(i + 1);
    EXPECT_EQ(column.value(code), values[i]);
    EXPECT_EQ(column.intern(values[i]), code);
    EXPECT_EQ(copy.value(code), values[i]);
  }
  EXPECT_EQ(column.size(), values.size());
}

// The same columns, codes and flags whether a run of documents is appended at once or one by one:
// fields first met mid-run, fields missing from some documents, ids out of order, and a run that
// meets more field names than get columns eagerly.
TEST(TableColumnsTest, BatchAppendEqualsOneAtATime) {
  auto fields = [](std::initializer_list<std::pair<const char*, std::string>> entries) {
    Metadata metadata;
    for (const auto& [key, value] : entries) metadata.insert_or_assign(key, value);
    return metadata;
  };
  Metadata many;
  for (size_t i = 0; i < TableColumns::kEagerFields + 3; ++i) many.insert_or_assign("f" + std::to_string(i), "v");
  const struct {
    const char* name;
    std::vector<uint64_t> ids;
    std::vector<Metadata> docs;
  } cases[] = {
      {"same fields", {0, 1, 2}, {fields({{"a", "x"}, {"b", "1"}}), fields({{"a", "y"}, {"b", "1"}}), fields({{"a", "x"}})}},
      {"field met mid-run", {5, 6, 7}, {fields({{"a", "x"}}), fields({{"c", "z"}}), fields({{"a", "w"}, {"c", "z"}})}},
      {"ids out of order", {9, 3}, {fields({{"a", "x"}}), fields({{"a", "x"}})}},
      {"more names than eager columns", {1, 2, 3}, {fields({{"a", "x"}}), many, fields({{"zz", "late"}})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableColumns one, batch;
    one.start();
    batch.start();
    // A slot already there, so the run starts after it.
    const Metadata before = fields({{"a", "old"}});
    one.append(100, before);
    batch.append(100, before);
    for (size_t k = 0; k < c.docs.size(); ++k) EXPECT_EQ(one.append(c.ids[k], c.docs[k]), 1 + k);
    std::vector<const Metadata*> pointers;
    for (const Metadata& doc : c.docs) pointers.push_back(&doc);
    EXPECT_EQ(batch.append_batch(c.ids, pointers), 1u);
    EXPECT_EQ(batch.ids, one.ids);
    EXPECT_EQ(batch.live, one.live);
    EXPECT_EQ(batch.ascending, one.ascending);
    EXPECT_EQ(batch.every_field, one.every_field);
    ASSERT_EQ(batch.columns.size(), one.columns.size());
    for (const auto& [field, column] : one.columns) {
      SCOPED_TRACE(field);
      ASSERT_TRUE(batch.columns.contains(field));
      const TextColumn& other = *batch.columns.at(field);
      EXPECT_EQ(other.rows, column->rows);
      ASSERT_EQ(other.size(), column->size());
      for (uint32_t code = 1; code <= column->size(); ++code) EXPECT_EQ(other.value(code), column->value(code));
      // Each slot of the run holds its document's value of the field (code 0: none), whether the
      // document has a few fields or many.
      for (size_t k = 0; k < c.docs.size(); ++k) {
        const auto value = c.docs[k].find(field);
        const uint32_t code = other.rows.at(1 + k);
        if (value == c.docs[k].end()) {
          EXPECT_EQ(code, 0u);
        } else {
          ASSERT_NE(code, 0u);
          EXPECT_EQ(other.value(code), value->second);
        }
      }
    }
  }
}

}  // namespace
}  // namespace nyvalo::index
