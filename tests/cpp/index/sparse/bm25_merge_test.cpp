/*
 * Checks the two whole-list BM25 snapshot merges, tree and interned, which take ownership of a
 * list of snapshots. Posting lists are concatenated in list order, so a merged list can be out of
 * id order. Its sorted flag must then say so, and it carries a by-id copy that makes the merged
 * snapshot score exactly like one built in id order. A repeated document id keeps the later
 * snapshot's length but is counted twice in doc_count, and avg_doc_len is the sum of the kept
 * lengths over that count. Both procedures must equal a left fold of the pairwise merge, and
 * Bm25Interner, absorbing snapshots one at a time, keeps the same totals.
 */
#include "index/sparse/bm25_merge.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "index/sparse/bm25.h"

namespace nyvalo::index::sparse {
namespace {

// Adds the documents in the given order; finish consumes the builder.
Bm25Snapshot build(const std::vector<std::pair<uint64_t, std::string>>& docs) {
  Bm25Builder builder;
  for (const auto& [id, text] : docs) builder.add(id, text);
  return std::move(builder).finish();
}

using MergeFn = std::optional<Bm25Snapshot> (*)(std::vector<Bm25Snapshot>);
// Both merges share one signature, so each test runs against both.
const std::vector<std::pair<const char*, MergeFn>> kProcedures = {
    {"tree", &Bm25Snapshot::merge_snapshots_tree},
    {"interned", &Bm25Snapshot::merge_snapshots_interned}};

TEST(Bm25MergeTest, EmptyAndSingleInputs) {
  for (const auto& [name, merge] : kProcedures) {
    // An empty list yields no snapshot at all.
    EXPECT_FALSE(merge({}).has_value()) << name;
    Bm25Snapshot one = build({{1, "a b"}, {2, "b"}});
    one.avg_doc_len = 42.0f;  // a single input is returned as it is, not recomputed
    const Bm25Snapshot expected = one;
    std::vector<Bm25Snapshot> list;
    list.push_back(std::move(one));
    const auto merged = merge(std::move(list));
    ASSERT_TRUE(merged.has_value()) << name;
    EXPECT_EQ(*merged, expected) << name;
  }
}

TEST(Bm25MergeTest, ThreeSnapshotsConcatenateInListOrder) {
  for (const auto& [name, merge] : kProcedures) {
    std::vector<Bm25Snapshot> list;
    list.push_back(build({{20, "x y"}, {21, "x"}}));
    list.push_back(build({{5, "x"}}));
    list.push_back(build({{30, "x z z"}}));
    const auto merged = merge(std::move(list));
    ASSERT_TRUE(merged.has_value());
    // x gathers its postings in list order, 20, 21, 5, 30, so it is no longer sorted, while z has
    // a single posting with frequency 2.
    const PostingList& x = merged->postings.at("x");
    EXPECT_EQ(x.ids, (std::vector<uint64_t>{20, 21, 5, 30})) << name;
    EXPECT_FALSE(x.sorted) << name;
    EXPECT_TRUE(merged->postings.at("z").sorted) << name;
    EXPECT_EQ(merged->postings.at("z").freqs, (std::vector<uint32_t>{2})) << name;
    EXPECT_EQ(merged->doc_freq.at("x"), 4u) << name;
    EXPECT_EQ(merged->doc_freq.at("y"), 1u) << name;
    EXPECT_EQ(merged->doc_count, 4u) << name;
    // Lengths 2, 1, 1 and 3 over four documents give 1.75.
    EXPECT_FLOAT_EQ(merged->avg_doc_len, (2 + 1 + 1 + 3) / 4.0f) << name;
  }
}

TEST(Bm25MergeTest, RepeatedDocumentKeepsLastLengthAndCountsTwice) {
  for (const auto& [name, merge] : kProcedures) {
    std::vector<Bm25Snapshot> list;
    list.push_back(build({{7, "a b c"}, {8, "a"}}));
    list.push_back(build({{7, "a b c d e"}}));
    const auto merged = merge(std::move(list));
    // Id 7 takes its length 5 from the later snapshot, but doc_count counts it in both, so the
    // average is (5 + 1) / 3 = 2.
    EXPECT_EQ(merged->doc_lengths.at(7), 5u) << name;
    EXPECT_EQ(merged->doc_count, 3u) << name;
    EXPECT_FLOAT_EQ(merged->avg_doc_len, 6.0f / 3.0f) << name;

    std::vector<Bm25Snapshot> empties(2);
    // Two default snapshots merge to a zero average instead of a division by zero.
    const auto zero = merge(std::move(empties));
    EXPECT_EQ(zero->avg_doc_len, 0.0f) << name;
    EXPECT_EQ(zero->doc_count, 0u) << name;
  }
}

TEST(Bm25MergeTest, ProceduresAgreeOnRandomSegments) {
  // The seed is the segment count, so each size gets its own repeatable corpus.
  for (const size_t segments : {2u, 3u, 5u, 8u, 13u}) {
    std::mt19937 rng(static_cast<uint32_t>(segments));
    // A geometric word draw skews the vocabulary, so posting lists differ widely in length.
    std::geometric_distribution<int> word(0.1);
    std::uniform_int_distribution<uint64_t> id(0, 400);  // ids repeat and interleave
    std::vector<Bm25Snapshot> list;
    for (size_t s = 0; s < segments; ++s) {
      Bm25Builder builder;
      for (int d = 0; d < 60; ++d) {
        std::string text;
        for (int w = 0; w < 8; ++w) {
          text.push_back('w');
          text.append(std::to_string(word(rng)));
          text.push_back(' ');
        }
        builder.add(id(rng), text);
      }
      list.push_back(std::move(builder).finish());
    }
    // Each merge consumes its list, so the second one gets a copy.
    std::vector<Bm25Snapshot> copy = list;
    // Reference: fold left with the pairwise merge.
    Bm25Snapshot folded = list[0];
    for (size_t s = 1; s < list.size(); ++s) folded.merge(list[s]);

    const auto tree = Bm25Snapshot::merge_snapshots_tree(std::move(list));
    const auto interned = Bm25Snapshot::merge_snapshots_interned(std::move(copy));
    ASSERT_TRUE(tree && interned);
    EXPECT_EQ(*tree, *interned) << segments;
    EXPECT_EQ(*tree, folded) << segments;
    for (const auto& [term, posting] : tree->postings) {
      std::vector<uint64_t> ids = posting.ids;
      // A list's sorted flag must match whether its ids are actually ascending.
      EXPECT_EQ(posting.sorted, std::is_sorted(ids.begin(), ids.end())) << term;
    }
  }
}

TEST(Bm25MergeTest, InternerRunningLengthAndOrphanDocFreq) {
  Bm25Interner interner;
  Bm25Snapshot a = build({{1, "p q"}, {2, "p"}});
  a.doc_freq["orphan"] = 9;  // no postings: not carried over
  interner.absorb_snapshot(std::move(a));
  // "p q" and "p" give 3.
  EXPECT_EQ(interner.total_len, 3u);
  interner.absorb_snapshot(build({{1, "p"}, {3, "q q q q"}}));
  // Id 1 returns with length 1 in place of 2: 3 − 2 + 1 + 4 = 6, the sum of the latest lengths.
  EXPECT_EQ(interner.total_len, 1u + 1u + 4u);
  // The term, posting and document-frequency tables must stay the same size.
  EXPECT_EQ(interner.terms.size(), interner.postings.size());
  EXPECT_EQ(interner.terms.size(), interner.doc_freq.size());
  const Bm25Snapshot out = std::move(interner).into_snapshot();
  EXPECT_FALSE(out.doc_freq.contains("orphan"));
  // p has two postings from the first snapshot and one from the second.
  EXPECT_EQ(out.doc_freq.at("p"), 3u);
  EXPECT_EQ(out.postings.at("q").ids, (std::vector<uint64_t>{1, 3}));
  // Four documents are counted although only three ids exist, so the average is 6 / 4.
  EXPECT_EQ(out.doc_count, 4u);
  EXPECT_FLOAT_EQ(out.avg_doc_len, 6.0f / 4.0f);
}

// A merged list keeps its concatenation order and carries the same postings sorted by id (equal
// ids in list order), so the search over a snapshot merged out of id order scores exactly as
// the search over one snapshot built in id order.
TEST(Bm25MergeTest, MergedListsAreIndexedByIdOnceAndSearchLikeAnOrderedBuild) {
  std::mt19937 rng(99);
  const std::vector<std::string> words = {"a", "b", "c", "d", "e", "f", "g"};
  std::vector<std::pair<uint64_t, std::string>> docs;
  for (uint64_t id = 0; id < 600; ++id) {
    std::string text;
    // Each document gets 0 to 8 words out of seven, so empty documents occur.
    for (size_t t = 0, n = rng() % 9; t < n; ++t) text += words[rng() % words.size()] + " ";
    docs.push_back({id, text});
  }
  for (const auto& [name, merge] : kProcedures) {
    // Segment s holds the documents whose id is s modulo 3, listed in descending id order.
    std::vector<Bm25Snapshot> segments;
    for (size_t s = 0; s < 3; ++s) {
      Bm25Builder builder;
      // k counts down from 599 to 0, so every segment lists its documents in descending id order.
      for (size_t k = docs.size(); k-- > 0;) {
        if (k % 3 == s) builder.add(docs[k].first, docs[k].second);
      }
      segments.push_back(std::move(builder).finish());
    }
    const auto merged = merge(std::move(segments));
    ASSERT_TRUE(merged);
    Bm25Builder ordered;
    for (const auto& [id, text] : docs) ordered.add(id, text);
    const Bm25Snapshot reference = std::move(ordered).finish();
    for (const auto& [term, list] : merged->postings) {
      ASSERT_FALSE(list.sorted) << name << " " << term;
      const PostingList& want = reference.postings.at(term);
      // A non-null pointer means the list holds an id-ordered copy, which must match the
      // reference's postings exactly, frequencies included.
      ASSERT_NE(list.ids_in_id_order(), nullptr) << name << " " << term;
      EXPECT_EQ(list.by_id.ids, want.ids) << name << " " << term;
      EXPECT_EQ(list.by_id.freqs, want.freqs) << name << " " << term;
    }
    // "z" appears in no document.
    for (const char* query : {"a", "b c", "a b c d", "g g e a f", "z"}) {
      for (size_t k : {1, 5, 50, 1000}) {
        const auto got = bm25_search(*merged, query, 1.2f, 0.75f, k);
        const auto want = bm25_search(reference, query, 1.2f, 0.75f, k);
        EXPECT_EQ(got.ids, want.ids) << name << " " << query << " " << k;
        EXPECT_EQ(got.scores, want.scores) << name << " " << query << " " << k;
      }
    }
  }
}

TEST(Bm25MergeTest, ByIdCopyFollowsEditsOfTheList) {
  PostingList list = PostingList::from_arrays({5, 1, 5}, {1, 2, 3});
  EXPECT_FALSE(list.sorted);
  // The copy is sorted by id with ties in list order: 1 (freq 2), 5 (freq 1), 5 (freq 3).
  EXPECT_EQ(list.by_id.ids, (std::vector<uint64_t>{1, 5, 5}));
  EXPECT_EQ(list.by_id.freqs, (std::vector<uint32_t>{2, 1, 3}));  // equal ids keep list order
  list.push(7, 4);  // past every id: the copy grows with the list
  EXPECT_EQ(list.by_id.ids, (std::vector<uint64_t>{1, 5, 5, 7}));
  EXPECT_EQ(list.ids_in_id_order(), list.by_id.ids.data());
  list.push(2, 1);  // inside: the copy is dropped until the list is indexed again
  EXPECT_EQ(list.ids_in_id_order(), nullptr);
  list.index_by_id();
  EXPECT_EQ(list.by_id.ids, (std::vector<uint64_t>{1, 2, 5, 5, 7}));
  // Appending also drops the copy, and the list itself stays in concatenation order.
  list.append(PostingList::from_arrays({9}, {1}));
  EXPECT_EQ(list.ids_in_id_order(), nullptr);
  EXPECT_EQ(list, PostingList::from_arrays({5, 1, 5, 7, 2, 9}, {1, 2, 3, 4, 1, 1}));
  PostingList ordered = PostingList::from_arrays({1, 2}, {1, 1});
  // A list already in id order keeps no copy and hands out its own ids.
  EXPECT_TRUE(ordered.by_id.ids.empty());
  EXPECT_EQ(ordered.ids_in_id_order(), ordered.ids.data());
}

}  // namespace
}  // namespace nyvalo::index::sparse
