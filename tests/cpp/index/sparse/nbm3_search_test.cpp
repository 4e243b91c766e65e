#include "index/sparse/nbm3_search.h"

#include <gtest/gtest.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "index/sparse/term_hash.h"
#include "index/sparse/tokenizer.h"
#include "nbm3_fixtures.h"

namespace nyvalo::index::sparse {
namespace {

using testing::Posting;
using testing::reference_top_k;
using testing::snapshot_of;

// An encoded snapshot with its parsed meta and a view over both.
struct Nbm3File {
  Bm25Snapshot snapshot;
  std::vector<uint8_t> image;
  Bm25Nbm3Meta meta;

  // `indexed`: terms are found through the meta's hash table, else by binary search.
  explicit Nbm3File(Bm25Snapshot s, bool indexed = false) : snapshot(std::move(s)) {
    auto encoded = encode_nbm3(snapshot);
    EXPECT_TRUE(encoded.has_value());
    image = std::move(*encoded);
    meta = *Bm25Nbm3Meta::parse(image);
    if (indexed) meta.index_terms(image);
  }
  Bm25Nbm3View view() const { return Bm25Nbm3View::over(meta, image); }

  // The reference ranking of a query: its distinct known tokens, summed shortest list first.
  core::CandidateSet expected(std::string_view query, size_t k) const {
    std::vector<std::string> terms;
    std::unordered_set<std::string> seen;
    for (const std::string& token : tokenize(query)) {
      if (snapshot.postings.contains(token) && seen.insert(token).second) terms.push_back(token);
    }
    std::stable_sort(terms.begin(), terms.end(), [&](const std::string& a, const std::string& b) {
      return snapshot.postings.at(a).size() < snapshot.postings.at(b).size();
    });
    return reference_top_k(snapshot, terms, k);
  }
};

// "<prefix><n>" without the string concatenation that trips a false -Wrestrict in GCC 12.
std::string word(const char* prefix, uint64_t n) {
  std::string out(prefix);
  out.append(std::to_string(n));
  return out;
}

core::CandidateSet search_with_threads(const Nbm3File& file, std::string_view query, size_t k, int threads) {
  tbb::task_arena arena(threads);
  core::CandidateSet result;
  arena.execute([&] { result = file.view().search(query, k); });
  return result;
}

// A random corpus over the terms w0..w{vocabulary-1}, term t in roughly 1/(t+1) of documents.
Bm25Snapshot random_corpus(uint32_t docs, uint32_t vocabulary, uint64_t id_base, uint64_t id_step, uint32_t seed) {
  std::mt19937 rng(seed);
  std::map<std::string, std::vector<Posting>> lists;
  for (uint32_t d = 0; d < docs; ++d) {
    for (uint32_t t = 0; t < vocabulary; ++t) {
      if (rng() % (t + 1) != 0) continue;
      // Mostly small frequencies and a few large ones, so block bounds differ and blocks skip.
      const uint32_t tf = rng() % 40 == 0 ? 5 + rng() % 30 : 1 + rng() % 3;
      lists[word("w", t)].push_back({id_base + d * id_step, tf});
    }
  }
  uint64_t tokens = 0;
  for (const auto& [term, postings] : lists) {
    for (const Posting& p : postings) tokens += p.tf;
  }
  return snapshot_of(lists, docs, static_cast<float>(tokens) / static_cast<float>(docs));
}

TEST(Nbm3SearchTest, EmptyAnswers) {
  const Nbm3File file(snapshot_of({{"apple", {{1, 2}, {2, 1}}}}, 2, 1.5f));
  const auto view = file.view();
  EXPECT_TRUE(view.search("apple", 0).empty());
  EXPECT_TRUE(view.search("", 10).empty());
  EXPECT_TRUE(view.search("  ,;  ", 10).empty());
  EXPECT_TRUE(view.search("pear banana", 10).empty());
  const Nbm3File empty{Bm25Snapshot{}};
  EXPECT_TRUE(empty.view().search("apple", 10).empty());
}

TEST(Nbm3SearchTest, FindsTheLargestIdInEveryKindOfSearch) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const Nbm3File file(
      snapshot_of({{"x", {{kMax - 7, 1}, {kMax, 2}}}, {"y", {{kMax - 7, 1}, {kMax, 1}}}, {"z", {{kMax, 1}}}}, 3, 1.0f));
  const auto view = file.view();
  for (const std::string query : {"x", "x y", "x y z", "z x"}) {
    const auto hits = view.search(query, 10);
    ASSERT_FALSE(hits.empty()) << query;
    EXPECT_NE(std::find(hits.ids.begin(), hits.ids.end(), kMax), hits.ids.end()) << query;
  }
  // Once the largest id cannot place, the search still ends.
  EXPECT_EQ(view.search("x y", 1).size(), 1u);
}

TEST(Nbm3SearchTest, SingleTermScoresEveryPostingWithTiesByAscendingId) {
  const Nbm3File file(snapshot_of({{"x", {{9, 1}, {2, 1}, {5, 3}, {7, 1}, {4, 3}}}, {"y", {{1, 1}}}}, 9, 0.0f));
  const auto view = file.view();
  const auto all = view.search("X", 10);
  EXPECT_EQ(all.ids, (std::vector<uint64_t>{4, 5, 2, 7, 9}));
  EXPECT_EQ(all, file.expected("x", 10));
  EXPECT_EQ(view.search("x", 3).ids, (std::vector<uint64_t>{4, 5, 2}));
  EXPECT_EQ(view.search("x x x", 10), all);  // a repeated word counts once

  // avg_doc_len 0.0 scores with A = 1.0.
  const float idf = testing::reference_idf(5, 9);
  const float tf = 3.0f;
  EXPECT_EQ(all.scores[0], idf * tf * 2.2f / (((tf * 0.75f) / 1.0f + 0.25f) * 1.2f + tf));
}

TEST(Nbm3SearchTest, AFrequencyOfZeroIsBoundAsTheOneItReadsBackAs) {
  // Document 2 holds the rare term "a" with frequency 0, which reads back as 1; its block bound
  // must cover that score, or block-max WAND passes over the best document.
  const Nbm3File file(snapshot_of({{"a", {{2, 0}}}, {"b", {{1, 1}, {3, 1}, {4, 1}}}}, 10, 1.0f));
  const auto view = file.view();
  const auto decoded = snapshot_from_nbm3(file.image);
  ASSERT_TRUE(decoded.has_value());
  for (const auto& [query, k] : std::vector<std::pair<std::string, size_t>>{{"a b", 1}, {"b a", 2}, {"a", 1}}) {
    std::vector<std::string> terms;
    for (const std::string& token : tokenize(query)) terms.push_back(token);
    std::stable_sort(terms.begin(), terms.end(), [&](const std::string& x, const std::string& y) {
      return decoded->postings.at(x).size() < decoded->postings.at(y).size();
    });
    const auto expected = reference_top_k(*decoded, terms, k);
    ASSERT_EQ(expected.ids.front(), 2u) << query;
    EXPECT_EQ(view.search(query, k), expected) << query;
  }
}

TEST(Nbm3SearchTest, MatchesExhaustiveRanking) {
  struct Corpus {
    uint64_t id_base, id_step;
  };
  // Dense small ids, and ids of 2^32 and more with gaps that wrap the 32-bit deltas.
  for (const Corpus& corpus : {Corpus{0, 1}, Corpus{(uint64_t{1} << 32) - 1000, 7}, Corpus{uint64_t{1} << 40, uint64_t{1} << 20}})
  for (const bool indexed : {false, true}) {
    const Nbm3File file(random_corpus(2000, 40, corpus.id_base, corpus.id_step, 11), indexed);
    const auto view = file.view();
    std::mt19937 rng(3);
    for (int q = 0; q < 36; ++q) {
      std::string query;
      const int words = 1 + q % 6;  // one word: block-by-block scoring that skips by block bounds
      for (int w = 0; w < words; ++w) query += word("w", rng() % 45) + " ";
      const auto ranking = file.expected(query, 2000);
      for (size_t k : {1u, 10u, 100u, 2000u}) {
        ASSERT_EQ(view.search(query, k), ranking.slice_range(0, k)) << query << " k=" << k;
      }
    }
  }
}

TEST(Nbm3SearchTest, FindsAnOverLongTermByItsStoredCut) {
  // The second term is stored as its first 65534 bytes, which sort before the first term.
  const std::string fits(65535, 'a');
  const std::string cut = std::string(65534, 'a') + "\xE1\x9E\x80";
  for (const bool indexed : {false, true}) {
    const Nbm3File file(snapshot_of({{fits, {{1, 1}}}, {cut, {{2, 1}}}}, 2, 1.0f), indexed);
    const auto view = file.view();
    EXPECT_EQ(view.search(fits, 10).ids, std::vector<uint64_t>{1});
    EXPECT_EQ(view.search(cut.substr(0, 65534), 10).ids, std::vector<uint64_t>{2});
  }
}

TEST(Nbm3SearchTest, TheHashTableFindsWhatTheBinarySearchFinds) {
  // Terms sharing prefixes, one byte apart and the empty string's neighbours; more terms than
  // the table's first size, so that probes run past taken slots.
  std::map<std::string, std::vector<Posting>> lists;
  for (uint64_t t = 0; t < 300; ++t) lists[word("w", t)] = {{t, 1}};
  lists["a"] = {{1000, 2}};
  lists["ab"] = {{1001, 1}};
  lists["\xC3\xA9t\xC3\xA9"] = {{1002, 1}};
  const Nbm3File plain(snapshot_of(lists, 2000, 1.0f));
  const Nbm3File hashed(snapshot_of(lists, 2000, 1.0f), true);
  ASSERT_GE(hashed.meta.term_slots.size(), 2 * hashed.meta.entries.size());
  std::vector<std::string> probes = {"", "a", "ab", "abc", "b", "w", "w3000", "w1 ", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t"};
  for (const auto& [term, postings] : lists) probes.push_back(term);
  const TermHash hash;
  for (const std::string& probe : probes) {
    const Nbm3DictEntry* by_search = plain.meta.find(probe, hash(probe), plain.image);
    const Nbm3DictEntry* by_hash = hashed.meta.find(probe, hash(probe), hashed.image);
    ASSERT_EQ(by_search == nullptr, by_hash == nullptr) << probe;
    if (by_search == nullptr) continue;
    EXPECT_EQ(by_search - plain.meta.entries.data(), by_hash - hashed.meta.entries.data()) << probe;
    EXPECT_EQ(by_hash->term(hashed.image), probe);
  }
}

TEST(Nbm3SearchTest, KeepsThe32TermsWithTheGreatestIdf) {
  std::map<std::string, std::vector<Posting>> lists;
  std::string query;
  for (int t = 0; t < 40; ++t) {
    std::vector<Posting> postings;
    const int n = t < 20 ? 3 : 100 - t;  // among equal idf, fewer postings are kept
    for (int i = 0; i < n; ++i) postings.push_back({static_cast<uint64_t>(t * 1000 + i), 1});
    lists[word("t", t)] = postings;
    query += word("t", t) + " ";
  }
  auto snapshot = snapshot_of(lists, 100000, 1.0f);
  for (int t = 20; t < 40; ++t) snapshot.doc_freq[word("t", t)] = 50;
  const Nbm3File file(std::move(snapshot));
  const auto cursors = file.view().cursors_for(QueryTerms::of(query));
  ASSERT_EQ(cursors.size(), 32u);
  std::vector<uint32_t> kept;
  for (const auto& cursor : cursors) kept.push_back(cursor.n);
  std::sort(kept.begin(), kept.end());
  std::vector<uint32_t> expected(20, 3);
  for (int t = 39; t >= 28; --t) expected.push_back(100 - t);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(kept, expected);
  // Documents of the dropped terms (t20..t27) never appear.
  for (uint64_t id : file.view().search(query, 100000).ids) EXPECT_FALSE(id >= 20000 && id < 28000) << id;
}

// One term of 2100 blocks: with 4 threads a single-term query runs in 4 ranges of 525 blocks,
// and a query holding it in up to 4 id ranges. Built once for the tests that need it.
const Nbm3File& long_list_file() {
  static const Nbm3File file = [] {
    constexpr uint64_t kPostings = 2100 * 128;
    std::map<std::string, std::vector<Posting>> lists;
    auto& longest = lists["common"];
    for (uint64_t i = 0; i < kPostings; ++i) longest.push_back({i * 3, static_cast<uint32_t>(1 + (i * 7919) % 5)});
    for (uint64_t i = 0; i < kPostings; i += 5) lists["every5"].push_back({i * 3, static_cast<uint32_t>(1 + i % 3)});
    for (uint64_t i = 0; i < kPostings; i += 97) lists["rare"].push_back({i * 3, static_cast<uint32_t>(1 + i % 9)});
    return Nbm3File(snapshot_of(lists, kPostings, 3.0f));
  }();
  return file;
}

TEST(Nbm3SearchTest, ParallelRangesGiveTheSequentialAnswer) {
  const Nbm3File& file = long_list_file();
  for (const char* query : {"common", "rare every5 common"}) {
    // Many equal scores: the ranges must agree on which ids survive the cut.
    for (size_t k : {10u, 200u}) {
      const auto sequential = search_with_threads(file, query, k, 1);
      ASSERT_EQ(sequential.size(), k);
      EXPECT_EQ(search_with_threads(file, query, k, 2), sequential) << query << " k=" << k;
      EXPECT_EQ(search_with_threads(file, query, k, 4), sequential) << query << " k=" << k;
    }
  }
}

TEST(Nbm3SearchTest, RunsNestedInsideAPoolAndOutsideAny) {
  const Nbm3File& file = long_list_file();
  const auto expected = search_with_threads(file, "common every5", 20, 1);

  // Per-search pool of a segment step: searches run as its tasks and split again inside it.
  tbb::task_arena segment_pool(3);
  std::vector<core::CandidateSet> results(6);
  segment_pool.execute([&] {
    tbb::parallel_for(size_t{0}, results.size(),
                      [&](size_t i) { results[i] = file.view().search(i % 2 ? "common every5" : "common", 20); });
  });
  for (size_t i = 1; i < results.size(); i += 2) EXPECT_EQ(results[i], expected);
  // A plain thread outside any pool uses the process-wide one.
  core::CandidateSet outside;
  std::thread([&] { outside = file.view().search("every5 common", 20); }).join();
  EXPECT_EQ(outside, expected);
}

TEST(Nbm3SearchTest, AHugePostingCountReservesNoMoreThanTheImageHolds) {
  Nbm3File file(snapshot_of({{"t", {{1, 1}, {4, 2}}}, {"u", {{4, 1}}}}, 4, 1.0f));
  for (const auto& entry : file.meta.entries) {  // n of every term: 2^32 - 1
    const uint64_t record = file.meta.postings_start + entry.postings_offset;
    std::fill_n(file.image.begin() + static_cast<ptrdiff_t>(record), 4, 0xFF);
  }
  const auto view = file.view();
  const size_t huge_k = size_t{1} << 40;
  const auto cursors = view.cursors_for(QueryTerms::of("t u"));
  ASSERT_EQ(cursors.size(), 2u);
  EXPECT_LE(score_range_into_heap(cursors[0], huge_k, 1.0f).entries.capacity(), file.image.size() + 1);
  EXPECT_EQ(view.search("t", huge_k).ids, (std::vector<uint64_t>{4, 1}));
  EXPECT_EQ(view.search("t u", huge_k).ids, (std::vector<uint64_t>{4, 1}));
}

TEST(Nbm3SearchTest, DamagedImagesNeverReadOutOfBounds) {
  const Nbm3File file(random_corpus(800, 12, 100, 3, 5));
  std::mt19937 rng(99);
  const std::vector<std::string> queries = {"w0", "w1 w2", "w0 w3 w5 w7", "w11"};
  for (int round = 0; round < 120; ++round) {
    std::vector<uint8_t> damaged = file.image;
    if (round % 4 == 0) {
      damaged.resize(rng() % damaged.size());
    } else {
      for (int flips = 0; flips < 1 + round % 6; ++flips) {
        damaged[file.meta.postings_start + rng() % (damaged.size() - file.meta.postings_start)] =
            static_cast<uint8_t>(rng());
      }
    }
    auto meta = Bm25Nbm3Meta::parse(damaged);
    if (!meta) continue;
    const auto view = Bm25Nbm3View::over(*meta, damaged);
    for (const auto& query : queries) {
      const auto result = view.search(query, 10);
      EXPECT_LE(result.size(), 10u);
    }
    (void)snapshot_from_nbm3(damaged);
  }
}

}  // namespace
}  // namespace nyvalo::index::sparse
