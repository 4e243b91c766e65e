/*
 * Tests Catalog, which keeps table manifests by name. Registering a name again replaces its entry.
 * get and get_mut find only the exact name, case included, and return null otherwise. iter_tables
 * yields each entry once.
 */
#include "core/catalog.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using nyvalo::core::Catalog;
using nyvalo::core::IndexMode;
using nyvalo::core::TableManifest;

TableManifest manifest_named(std::string name, IndexMode mode = IndexMode::Text) {
  TableManifest m;
  m.name = std::move(name);
  m.index_mode = mode;
  return m;
}

TEST(Catalog, RegisterReplacesAndLookupsAreExact) {
  Catalog catalog;
  EXPECT_EQ(catalog.get("docs"), nullptr);
  EXPECT_EQ(catalog.get_mut("docs"), nullptr);
  catalog.register_table(manifest_named("docs", IndexMode::Text));
  catalog.register_table(manifest_named("docs", IndexMode::Hybrid));
  EXPECT_EQ(catalog.size(), 1u);
  ASSERT_NE(catalog.get("docs"), nullptr);
  EXPECT_EQ(catalog.get("docs")->index_mode, IndexMode::Hybrid);
  EXPECT_EQ(catalog.get("DOCS"), nullptr);
  EXPECT_EQ(catalog.get("doc"), nullptr);
  // get_mut points into the stored manifest, so a change made through it is seen by a later get.
  catalog.get_mut("docs")->segments.push_back(3);
  EXPECT_EQ(catalog.get("docs")->segments, std::vector<uint32_t>{3});
}

TEST(Catalog, IteratesEveryEntryOnce) {
  Catalog catalog;
  EXPECT_TRUE(std::ranges::empty(catalog.iter_tables()));
  for (const char* name : {"a", "b", "c", "d"}) catalog.register_table(manifest_named(name));
  // A multiset, so a repeated entry would show up as a count of two. The order of iteration is not
  // checked.
  std::multiset<std::string> seen;
  for (const TableManifest& m : catalog.iter_tables()) seen.insert(m.name);
  EXPECT_EQ(seen, (std::multiset<std::string>{"a", "b", "c", "d"}));
}

}  // namespace
