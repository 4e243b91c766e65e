// Facet counting: buckets, ties, "_null", the id facet, top-n selection against a full sort.
#include "engine/search/facets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace nyvalo::engine {
namespace {

// Builds a DocumentMap whose DocRefs point into the metadata vector. Callers add at most n
// documents, so push_back never reallocates and the stored pointers stay valid.
struct Docs {
  std::vector<index::Metadata> metadata;
  DocumentMap map;
  explicit Docs(size_t n) { metadata.reserve(n); }
  void add(uint64_t id, index::Metadata m) {
    metadata.push_back(std::move(m));
    map.emplace(id, DocRef{"", &metadata.back()});
  }
};

// Turns (value, count) pairs into the expected facet list in the order given.
std::vector<core::FacetValue> values(std::vector<std::pair<std::string, uint64_t>> pairs) {
  std::vector<core::FacetValue> out;
  for (auto& [v, c] : pairs) out.push_back({v, c});
  return out;
}

// Id 99 is not in the map and counts nowhere. The field "absent" appears on none of the three
// known documents, so it gives "_null" with count 3.
TEST(FacetTest, CountsTiesNullAndMissingDocuments) {
  Docs docs(8);
  docs.add(1, {{"category", "books"}});
  docs.add(2, {{"category", "books"}});
  docs.add(3, {{"category", "music"}});
  const std::vector<std::string> fields{"category", "absent"};
  const std::vector<uint64_t> ids{1, 2, 3, 99};
  const auto out = olap::count_facets_for_ids(fields, docs.map, ids, 20);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].field, "category");
  EXPECT_EQ(out[0].values, values({{"books", 2}, {"music", 1}}));
  EXPECT_EQ(out[1].values, values({{"_null", 3}}));

  Docs tie(4);
  tie.add(1, {{"f", "b"}});
  tie.add(2, {{"f", "a"}});
  tie.add(3, {{"f", "c"}});
  // Repeated ids are counted each time: a and b reach 2 each and sort by value on the tie, ahead
  // of c with 1.
  const std::vector<uint64_t> repeated{1, 2, 1, 2, 3};
  const std::vector<std::string> f{"f"};
  EXPECT_EQ(olap::count_facets_for_ids(f, tie.map, repeated, 20)[0].values, values({{"a", 2}, {"b", 2}, {"c", 1}}));
}

TEST(FacetTest, IdFacetEmptyInputsAndLimits) {
  Docs docs(8);
  // Gives ids 1..5 the values "b".."f", one each.
  for (uint64_t id = 1; id <= 5; ++id) docs.add(id, {{"v", std::string(1, static_cast<char>('a' + id))}});
  const std::vector<uint64_t> ids{1, 2, 3, 4, 5};
  const std::vector<std::string> id_field{"ID"};
  // Faceting on "ID" gives each id once as its decimal text. A limit of 0 returns every value.
  const auto by_id = olap::count_facets_for_ids(id_field, docs.map, ids, 0);
  EXPECT_EQ(by_id[0].values, values({{"1", 1}, {"2", 1}, {"3", 1}, {"4", 1}, {"5", 1}}));
  const std::vector<std::string> v{"v"};
  EXPECT_EQ(olap::count_facets_for_ids(v, docs.map, ids, 2)[0].values.size(), 2u);
  EXPECT_EQ(olap::count_facets_for_ids(v, docs.map, ids, 0)[0].values.size(), 5u);
  // No fields gives no facets, while no ids or an empty map still gives one facet with no values.
  EXPECT_TRUE(olap::count_facets_for_ids({}, docs.map, ids, 20).empty());
  const auto no_ids = olap::count_facets_for_ids(v, docs.map, {}, 20);
  ASSERT_EQ(no_ids.size(), 1u);
  EXPECT_TRUE(no_ids[0].values.empty());
  EXPECT_TRUE(olap::count_facets_for_ids(v, {}, ids, 20)[0].values.empty());
}

TEST(FacetTest, SelectThenSortEqualsFullSortOnRandomInput) {
  // A fixed seed keeps the 40 rounds repeatable: up to 400 documents per round, drawn from up to
  // 60 distinct values.
  std::mt19937_64 rng(11);
  for (int round = 0; round < 40; ++round) {
    const size_t n = 1 + rng() % 400;
    Docs docs(n);
    std::vector<uint64_t> ids;
    for (uint64_t id = 0; id < n; ++id) {
      std::string value = "v";
      value += std::to_string(rng() % (1 + rng() % 60));
      docs.add(id, {{"f", value}});
      ids.push_back(id);
    }
    const std::vector<std::string> f{"f"};
    const auto all = olap::count_facets_for_ids(f, docs.map, ids, 0)[0].values;
    // The full order by hand.
    std::vector<core::FacetValue> expected = all;
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
      return a.count != b.count ? a.count > b.count : a.value < b.value;
    });
    ASSERT_EQ(all, expected);
    const size_t top = 1 + rng() % 25;
    const auto cut = olap::count_facets_for_ids(f, docs.map, ids, top)[0].values;
    // A capped result must equal the first top entries of the full order, or all of them when top
    // exceeds the distinct values.
    expected.resize(std::min(top, expected.size()));
    EXPECT_EQ(cut, expected) << round;
  }
}

}  // namespace
}  // namespace nyvalo::engine
