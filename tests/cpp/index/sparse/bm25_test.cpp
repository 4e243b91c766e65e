/*
 * Tests the in-memory BM25 index, its builder and snapshot, their posting types, and the search
 * over them. Index adds, one by one, in batches, from a shared tokenized batch and through
 * remove_documents, are checked against a Bm25Builder reference that has the removal redone on its
 * maps; snapshots, NBM3 images and search results must match bit for bit, also after a restore
 * from the snapshot. Rankings are checked against an exhaustive search and a naive scorer. That
 * scorer sums qtf · idf · tf · (k1 + 1) / (tf + k1 · (1 − b + b · dl / avgdl)) per posting, with
 * idf = ln((N − df + 0.5) / (df + 0.5) + 1) and avgdl raised to at least 1. Cases with k1 < 0, b
 * outside [0, 1] or a negative idf check that the search stays exact when per-term bounds no
 * longer hold.
 */
#include "index/sparse/bm25.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "index/sparse/bm25_batch.h"
#include "index/sparse/bm25_nbm3.h"
#include "index/sparse/tokenizer.h"

namespace nyvalo::index::sparse {
namespace {

// Default BM25 parameters for every search in this file.
constexpr float kK1 = 1.2f;
constexpr float kB = 0.75f;

// Appends "<prefix><n> " to text.
void append_word(std::string& text, const char* prefix, int n) {
  text.append(prefix);
  text.append(std::to_string(n));
  // The trailing space separates the words written by consecutive calls.
  text.push_back(' ');
}

// Moves k ahead of k1 and b, so most calls can leave the parameters at their defaults.
core::CandidateSet search(const Bm25Index& index, std::string_view query, size_t k,
                          float k1 = kK1, float b = kB) {
  return bm25_search(index, query, k1, b, k);
}

TEST(PostingListTest, SortedFlagFollowsAppends) {
  PostingList list;
  // An empty list counts as sorted.
  EXPECT_TRUE(list.sorted);
  list.push(3, 1);
  list.push(3, 1);  // repeated id keeps the order
  list.push(7, 2);
  EXPECT_TRUE(list.sorted);
  list.push(5, 1);
  // A lower id clears the flag, and a later higher id does not set it again.
  EXPECT_FALSE(list.sorted);
  list.push(9, 1);
  EXPECT_FALSE(list.sorted);

  PostingList a = PostingList::from_arrays({1, 4}, {1, 1});
  PostingList b = PostingList::from_arrays({4, 8}, {2, 2});
  EXPECT_TRUE(a.sorted);
  a.append(b);
  // b starts at 4, equal to a's last id, so the flag holds.
  EXPECT_TRUE(a.sorted);
  a.append(PostingList::from_arrays({2}, {1}));
  EXPECT_FALSE(a.sorted);
  EXPECT_EQ(a.ids, (std::vector<uint64_t>{1, 4, 4, 8, 2}));
  EXPECT_EQ(a.freqs, (std::vector<uint32_t>{1, 1, 2, 2, 1}));
  // from_arrays derives the flag from the ids it is given.
  EXPECT_FALSE(PostingList::from_arrays({5, 1}, {1, 1}).sorted);

  PostingList empty;
  empty.append(PostingList::from_arrays({9, 2}, {1, 1}));
  // Appending an unsorted list to an empty one carries the flag over.
  EXPECT_FALSE(empty.sorted);
}

// A list keeps short postings in place of its buffer's address and moves them to a buffer as it
// grows: copies, moves and renumbering keep every posting, whichever way the list holds them.
TEST(OrdinalPostingsTest, ListsHeldInPlaceAndInABufferKeepTheirPostings) {
  // Decodes a list into (ordinal, frequency) pairs for comparison.
  const auto postings_of = [](const OrdinalPostings& list) {
    std::vector<uint32_t> ordinals;
    std::vector<uint32_t> freqs;
    list.decode(ordinals, freqs);
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (size_t i = 0; i < ordinals.size(); ++i) out.emplace_back(ordinals[i], freqs[i]);
    return out;
  };
  // Lists of 1, 2, 3 and 200 postings run from the single in-place posting up to a buffered list.
  for (const size_t n : {size_t{1}, size_t{2}, size_t{3}, size_t{200}}) {
    SCOPED_TRACE(n);
    OrdinalPostings list;
    std::vector<std::pair<uint32_t, uint32_t>> want;
    for (size_t i = 0; i < n; ++i) {
      // The ordinals are not increasing: even i gives 3i and odd i gives 70000i, so the sequence
      // runs 0, 70000, 6, 210000, 12, and so on.
      const auto ordinal = static_cast<uint32_t>(i * (i % 2 == 0 ? 3 : 70000));
      const uint32_t freq = i == 1 ? 1000 : 1 + static_cast<uint32_t>(i % 7);  // one escaped frequency
      list.push(ordinal, freq);
      want.emplace_back(ordinal, freq);
    }
    EXPECT_EQ(postings_of(list), want);
    EXPECT_EQ(list.bytes() == 0, n == 1);  // one posting allocates nothing
    // The same postings appended at once, or in two runs, read back alike block by block.
    std::vector<uint32_t> ordinals;
    std::vector<uint32_t> freqs;
    list.decode(ordinals, freqs);
    OrdinalPostings whole;
    whole.append(ordinals, freqs);
    OrdinalPostings halves;
    // half = n/2 + 1 splits 200 postings into 101 and 99; for n = 1 the second run is empty.
    const size_t half = n / 2 + 1;
    halves.append(std::span(ordinals).first(half), std::span(freqs).first(half));
    halves.append(std::span(ordinals).subspan(half), std::span(freqs).subspan(half));
    for (const OrdinalPostings* appended : {&whole, &halves}) {
      EXPECT_EQ(postings_of(*appended), want);
      ASSERT_EQ(appended->block_count(), list.block_count());
      for (size_t b = 0; b < list.block_count(); ++b) {
        uint32_t want_ordinals[OrdinalPostings::kBlock];
        uint32_t want_freqs[OrdinalPostings::kBlock];
        uint32_t got_ordinals[OrdinalPostings::kBlock];
        uint32_t got_freqs[OrdinalPostings::kBlock];
        // Block by block, the return values of decode_block and the last ordinal of each block
        // must agree.
        ASSERT_EQ(appended->decode_block(b, got_ordinals, got_freqs), list.decode_block(b, want_ordinals, want_freqs));
        EXPECT_EQ(appended->block_last(b), list.block_last(b));
        // Only the first min(n − b · kBlock, kBlock) entries of a block hold postings, so only
        // those are compared.
        EXPECT_TRUE(std::equal(got_ordinals, got_ordinals + std::min(n - b * OrdinalPostings::kBlock, OrdinalPostings::kBlock), want_ordinals));
        EXPECT_TRUE(std::equal(got_freqs, got_freqs + std::min(n - b * OrdinalPostings::kBlock, OrdinalPostings::kBlock), want_freqs));
      }
    }
    const OrdinalPostings copy = list;
    EXPECT_EQ(postings_of(copy), want);
    OrdinalPostings moved = std::move(list);
    EXPECT_EQ(postings_of(moved), want);
    OrdinalPostings assigned;
    assigned.push(5, 5);
    // Move-assigning over a list that already holds a posting must replace that posting.
    assigned = std::move(moved);
    EXPECT_EQ(postings_of(assigned), want);
    // Every ordinal but the first dropped: the list shrinks back to one posting.
    std::vector<uint32_t> renumber(n * 70000 + 1, OrdinalPostings::kGone);
    renumber[0] = 0;
    // renumber returns how many postings it removed.
    EXPECT_EQ(assigned.renumber(renumber), n - 1);
    EXPECT_EQ(postings_of(assigned), (std::vector<std::pair<uint32_t, uint32_t>>{want.front()}));
  }
}

TEST(Bm25IndexTest, AddDocumentFillsMapsAndCounters) {
  Bm25Index index;
  // The tokenizer lowercases, so "THE" and "the" count as one term with frequency 2, and document
  // 10 has length 5.
  index.add_document(10, "the cat saw THE dog");
  index.add_document(11, "cat");
  EXPECT_EQ(index.doc_count, 2u);
  // Five plus one tokens over two documents give an average of 3.
  EXPECT_EQ(index.total_tokens, 6u);
  EXPECT_FLOAT_EQ(index.avg_doc_len, 3.0f);
  Bm25Snapshot snap = index.snapshot();
  EXPECT_EQ(snap.doc_lengths.at(10), 5u);
  EXPECT_EQ(snap.doc_lengths.at(11), 1u);
  EXPECT_EQ(index.doc_length(10), 5u);
  EXPECT_EQ(snap.doc_freq.at("the"), 1u);
  EXPECT_EQ(snap.doc_freq.at("cat"), 2u);
  EXPECT_EQ(snap.postings.at("the").ids, (std::vector<uint64_t>{10}));
  EXPECT_EQ(snap.postings.at("the").freqs, (std::vector<uint32_t>{2}));
  EXPECT_EQ(snap.postings.at("cat").ids, (std::vector<uint64_t>{10, 11}));
  EXPECT_EQ(snap.postings.size(), 4u);
  // doc_ids lists ids by ordinal, and in_id_order holds while each new id exceeds the last.
  EXPECT_EQ(index.doc_ids, (std::vector<uint64_t>{10, 11}));
  EXPECT_TRUE(index.in_id_order);

  // An empty document counts, has length 0, lowers the average and adds no postings.
  index.add_document(12, " ... ");
  EXPECT_EQ(index.doc_count, 3u);
  EXPECT_EQ(index.doc_length(12), 0u);
  // " ... " yields no tokens, so the average drops to 6 / 3 = 2.
  EXPECT_FLOAT_EQ(index.avg_doc_len, 2.0f);
  EXPECT_EQ(index.terms.size(), 4u);

  // A repeated id counts again and takes the later length.
  index.add_document(10, "cat");
  EXPECT_EQ(index.doc_count, 4u);
  // Re-adding 10 after 12 breaks id order, but 10 keeps its ordinal, so doc_ids does not grow.
  EXPECT_FALSE(index.in_id_order);
  EXPECT_EQ(index.doc_ids.size(), 3u);  // the repeated id keeps its ordinal
  snap = index.snapshot();
  // The later length replaces the old one, and "cat" gets a third posting and a third counted
  // document.
  EXPECT_EQ(snap.doc_lengths.at(10), 1u);
  EXPECT_EQ(snap.doc_freq.at("cat"), 3u);
  EXPECT_EQ(snap.postings.at("cat").ids, (std::vector<uint64_t>{10, 11, 10}));
  EXPECT_FALSE(snap.postings.at("cat").sorted);
}

TEST(Bm25IndexTest, ManyDistinctTokensInOneDocument) {
  std::string text;
  // 3000 words over 1000 distinct terms, each term three times.
  for (int i = 0; i < 3000; ++i) append_word(text, "w", i % 1000);
  Bm25Index index;
  index.add_document(1, text);
  index.add_document(2, "w1 w2");
  const Bm25Snapshot snap = index.snapshot();
  EXPECT_EQ(snap.postings.size(), 1000u);
  EXPECT_EQ(snap.postings.at("w999").freqs, (std::vector<uint32_t>{3}));
  EXPECT_EQ(snap.postings.at("w1").freqs, (std::vector<uint32_t>{3, 1}));
  EXPECT_EQ(snap.doc_lengths.at(1), 3000u);
}

TEST(Bm25IndexTest, BatchAddEqualsOneByOne) {
  std::mt19937 rng(21);
  std::geometric_distribution<int> word(0.02);
  std::vector<uint64_t> ids;
  std::vector<std::string> texts;
  for (int d = 0; d < 5000; ++d) {
    // Ids drawn below 4000 for 5000 documents repeat and arrive out of order.
    ids.push_back(static_cast<uint64_t>(rng() % 4000));  // repeats and out of order
    std::string text;
    for (int w = static_cast<int>(rng() % 12); w > 0; --w) append_word(text, "T", word(rng));
    texts.push_back(text);
  }
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  Bm25Index batched;
  // A document added first checks that a batch extends an index that is not empty.
  batched.add_document(9, "before the batch");
  Bm25Index reference;
  reference.add_document(9, "before the batch");
  for (size_t i = 0; i < ids.size(); ++i) reference.add_document(ids[i], texts[i]);
  batched.add_documents(ids, views);
  EXPECT_EQ(batched.snapshot(), reference.snapshot());
  EXPECT_EQ(batched.total_tokens, reference.total_tokens);
}

// One tokenizing of a batch (of several chunks) serves the in-memory index and a segment's
// builder alike, as if each had tokenized the texts itself; ids must match the documents.
TEST(Bm25IndexTest, OneTokenizedBatchServesTheIndexAndTheBuilder) {
  std::mt19937 rng(5);
  std::geometric_distribution<int> word(0.02);
  std::vector<uint64_t> ids;
  std::vector<std::string> texts;
  // Two full chunks plus 7 documents, so the batch ends in a partial chunk.
  for (int d = 0; d < 2 * static_cast<int>(batch::kChunkDocs) + 7; ++d) {
    ids.push_back(100 + static_cast<uint64_t>(d));
    std::string text;
    for (int w = static_cast<int>(rng() % 12); w > 0; --w) append_word(text, "T", word(rng));
    texts.push_back(text);
  }
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  // The texts are tokenized once, and the result is handed to both the index and the builder.
  const batch::TokenizedBatch tokenized = batch::tokenize_batch(views);

  Bm25Index shared;
  Bm25Index own;
  shared.add_document(9, "before the batch");
  own.add_document(9, "before the batch");
  shared.add_tokenized(ids, tokenized);
  own.add_documents(ids, views);
  EXPECT_EQ(shared.snapshot(), own.snapshot());
  EXPECT_EQ(shared.total_tokens, own.total_tokens);

  Bm25Builder shared_builder;
  Bm25Builder own_builder;
  shared_builder.add_tokenized(ids, tokenized);
  own_builder.add_batch(ids, views);
  EXPECT_EQ(std::move(shared_builder).finish(), std::move(own_builder).finish());

  const std::vector<uint64_t> short_ids(ids.begin(), ids.end() - 1);
  // An id list one shorter than the tokenized batch is rejected by both.
  EXPECT_THROW(Bm25Index().add_tokenized(short_ids, tokenized), std::invalid_argument);
  EXPECT_THROW(Bm25Builder().add_tokenized(short_ids, tokenized), std::invalid_argument);
}

// A list that carries its id-ordered copy (as an installed snapshot's lists do) keeps, extends
// or drops it on a batch add exactly as one push per document does.
TEST(Bm25BuilderTest, BatchAddTreatsTheIdOrderCopyAsPushDoes) {
  struct Case {
    const char* name;
    std::vector<uint64_t> batch_ids;
  };
  // Before each batch the builder holds 40, 5 and 30 with id-ordered copies ending at 40; each
  // batch either stays at or above the copy's last id or goes below it.
  const Case cases[] = {
      {"batch above every id extends the copy", {50, 51, 51, 60}},
      {"batch reaching below the copy's end drops it", {50, 8, 70}},
      {"batch out of order within itself drops it", {70, 60}},
      {"batch starting at the copy's last id extends it", {40, 41}},
  };
  for (const Case& c : cases) {
    Bm25Builder batched;
    batched.add(40, "a b");
    batched.add(5, "a");
    batched.add(30, "a c");
    // Builds the id-ordered copy on every list, as an installed snapshot's lists carry one.
    for (auto& [term, list] : batched.postings) list.index_by_id();
    // The reference copy includes the id-ordered copies and then receives the same documents one
    // push at a time.
    Bm25Builder reference = batched;
    std::vector<std::string> texts;
    // Even positions read "a b" and odd ones "a c a", so "a" has frequency 2 in every other
    // document.
    for (size_t i = 0; i < c.batch_ids.size(); ++i) texts.push_back(i % 2 ? "a c a" : "a b");
    const std::vector<std::string_view> views(texts.begin(), texts.end());
    for (size_t i = 0; i < texts.size(); ++i) reference.add(c.batch_ids[i], texts[i]);
    batched.add_batch(c.batch_ids, views);
    for (const auto& [term, list] : reference.postings) {
      const PostingList& got = batched.postings.at(term);
      EXPECT_EQ(got, list) << c.name << " " << term;
      EXPECT_EQ(got.by_id.ids, list.by_id.ids) << c.name << " " << term;
      EXPECT_EQ(got.by_id.freqs, list.by_id.freqs) << c.name << " " << term;
    }
    EXPECT_EQ(batched.doc_lengths, reference.doc_lengths) << c.name;
    EXPECT_EQ(batched.doc_freq, reference.doc_freq) << c.name;
    EXPECT_EQ(batched.total_tokens, reference.total_tokens) << c.name;
    EXPECT_EQ(batched.doc_count, reference.doc_count) << c.name;
  }
}

TEST(Bm25IndexTest, SnapshotAndBuilder) {
  Bm25Builder builder;
  builder.add(3, "alpha beta");
  builder.add(1, "beta");
  Bm25Index copy;
  copy.add_document(3, "alpha beta");
  copy.add_document(1, "beta");
  const Bm25Snapshot from_index = copy.snapshot();
  const Bm25Snapshot snap = std::move(builder).finish();
  // A builder and an index fed the same documents yield equal snapshots.
  EXPECT_EQ(snap, from_index);
  EXPECT_EQ(snap.doc_count, 2u);
  EXPECT_FLOAT_EQ(snap.avg_doc_len, 1.5f);
  // Postings stay in insertion order, 3 then 1.
  EXPECT_EQ(snap.postings.at("beta").ids, (std::vector<uint64_t>{3, 1}));
  EXPECT_FALSE(snap.postings.at("beta").sorted);
  EXPECT_EQ(copy.doc_count, 2u);  // snapshot leaves the index alone
}

// What the index held as maps keyed by id, for reference: the builder's adds with the removal
// the corpus made on those maps.
void reference_remove(Bm25Builder& ref, const std::set<uint64_t>& gone) {
  for (const uint64_t id : gone) {
    const auto it = ref.doc_lengths.find(id);
    if (it == ref.doc_lengths.end()) continue;
    ref.total_tokens -= std::min<uint64_t>(ref.total_tokens, it->second);
    ref.doc_lengths.erase(it);
    if (ref.doc_count > 0) ref.doc_count -= 1;
  }
  // Compacts each posting list in place, lowering the term's document frequency by the number of
  // postings removed and erasing the frequency at zero.
  for (auto it = ref.postings.begin(); it != ref.postings.end();) {
    PostingList& list = it->second;
    size_t kept = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      if (gone.contains(list.ids[i])) continue;
      list.ids[kept] = list.ids[i];
      list.freqs[kept] = list.freqs[i];
      ++kept;
    }
    const size_t removed = list.size() - kept;
    list.ids.resize(kept);
    list.freqs.resize(kept);
    // A removal can turn an unsorted list into a sorted one, so the flag is recomputed.
    list.refresh_sorted();
    if (removed > 0) {
      uint32_t& df = ref.doc_freq.at(it->first);
      df -= std::min<uint32_t>(df, static_cast<uint32_t>(removed));
      if (df == 0) ref.doc_freq.erase(it->first);
    }
    // Only lists emptied by this removal are erased; a list that was already empty stays.
    it = kept == 0 && removed > 0 ? ref.postings.erase(it) : std::next(it);
  }
}

// The ids [first, last).
std::vector<uint64_t> many(uint64_t first, uint64_t last) {
  std::vector<uint64_t> ids;
  for (uint64_t id = first; id < last; ++id) ids.push_back(id);
  return ids;
}

// Every change to the index leaves the snapshot, the scores and the ranking equal to those of
// the reference maps, bit for bit; so does an index restored from the snapshot.
TEST(Bm25IndexTest, ScoresEqualTheMapsThroughAddsRemovesAndRestores) {
  // 2^32, for ids that do not fit in 32 bits.
  constexpr uint64_t kHigh = uint64_t{1} << 32;
  struct Step {
    std::vector<uint64_t> add;     // added in one batch (one by one when `single`)
    std::set<uint64_t> remove;     // removed after the adds
    bool single = false;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"batches in id order", {{{1, 2, 3, 4, 5, 6, 7, 8}}, {{9, 10, 11}}, {{12}, {}, true}}},
      {"removes", {{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}, {{}, {2, 5, 9}}, {{11, 12}}, {{}, {1, 12, 99}}}},
      {"overwrite as remove and add at a new id", {{{1, 2, 3, 4, 5, 6}}, {{7, 8}, {3, 5}}}},
      {"re-add of a removed id", {{{1, 2, 3, 4, 5}}, {{}, {4}}, {{4}}, {{6, 7}}}},
      {"repeated id", {{{5, 6}}, {{5}, {}, true}, {{7}}}},
      {"repeated id in one batch", {{{5, 6, 5, 7}}}},
      {"empty and one-token documents", {{{20, 21, 22, 23}}, {{}, {21}}, {{24, 25}}}},
      {"ids above 2^32", {{{kHigh + 1, kHigh + 7, 2 * kHigh, kHigh << 8}}, {{}, {kHigh + 7}}, {{(kHigh << 8) + 1}}}},
      {"ids above 2^32 out of order", {{{kHigh << 8, kHigh + 1, 3}}, {{}, {3}}}},
      {"ids descending", {{{9, 8, 7, 6, 5, 4, 3}}, {{}, {6}}}},
      {"everything removed, then adds", {{{1, 2, 3}}, {{}, {1, 2, 3}}, {{4, 5}}}},
      {"frequencies past a byte", {{{700, 1, 1400, 2}}, {{}, {1, 700}}, {{2100}, {}, true}, {{2800, 3}}}},
      {"batches of several chunks", {{many(1, 9000)}, {{}, {700, 701, 4200}}, {many(9000, 14000)}}},
  };
  // Texts by id: varied lengths, a small vocabulary, an empty and a one-token document.
  const auto text_of = [](uint64_t id, size_t round) -> std::string {
    // Ids 21 and 24 have length 0, the second holding only punctuation; 22 and 25 hold the single
    // token "fox".
    if (id == 21 || id == 24) return id == 21 ? "" : " ... ";
    if (id == 22 || id == 25) return "fox";
    // Multiples of 700 repeat "fox" 250 + id % 60 times, 290 times for id 700, which pushes
    // frequencies past 255; two "t1" follow.
    if (id % 700 == 0) {
      std::string text;
      for (uint64_t i = 0; i < 250 + id % 60; ++i) text.append("fox ");
      return text + "t1 t1";
    }
    // The seed mixes in the round, so an id added again in a later round gets a new text.
    std::mt19937 rng(static_cast<uint32_t>(id * 31 + round));
    std::string text;
    for (int w = 1 + static_cast<int>(rng() % 9); w > 0; --w) {
      append_word(text, "t", static_cast<int>(rng() % 7));
      if (rng() % 4 == 0) text.append("fox ");
    }
    return text;
  };
  const char* queries[] = {"t0", "t1 t2", "fox", "t3 t3 t4 fox", "t5 t6 t0 t1", "absent", "t2 absent"};
  for (const Case& c : cases) {
    Bm25Index index;
    Bm25Builder reference;
    size_t round = 0;
    for (const Step& step : c.steps) {
      ++round;
      std::vector<std::string> texts;
      for (const uint64_t id : step.add) texts.push_back(text_of(id, round));
      const std::vector<std::string_view> views(texts.begin(), texts.end());
      if (step.single) {
        for (size_t i = 0; i < texts.size(); ++i) index.add_document(step.add[i], texts[i]);
      } else {
        index.add_documents(step.add, views);
      }
      // The reference always adds one document at a time.
      for (size_t i = 0; i < texts.size(); ++i) reference.add(step.add[i], texts[i]);
      if (!step.remove.empty()) {
        index.remove_documents([&](uint64_t id) { return step.remove.contains(id); });
        reference_remove(reference, step.remove);
      }
    }
    const uint64_t total_tokens = reference.total_tokens;
    // finish consumes its builder, so it is given a copy.
    const Bm25Snapshot want = Bm25Builder(reference).finish();
    EXPECT_EQ(index.snapshot(), want) << c.name;
    EXPECT_EQ(index.total_tokens, total_tokens) << c.name;
    // Encodes both the live index and the expected snapshot; the two must succeed or fail alike.
    const auto image = encode_nbm3(index);
    const auto want_image = encode_nbm3(want);
    ASSERT_EQ(static_cast<bool>(image), static_cast<bool>(want_image)) << c.name;
    if (image) {
      EXPECT_EQ(*image, *want_image) << c.name;
    } else {
      EXPECT_EQ(image.error().message, want_image.error().message) << c.name;  // ids past 32 bits
    }
    // Restoring from a snapshot puts the ids back in order, whatever order they were added in.
    const Bm25Index restored = Bm25Index::from_snapshot(want);
    EXPECT_TRUE(restored.in_id_order) << c.name;
    EXPECT_EQ(restored.snapshot().doc_lengths, want.doc_lengths) << c.name;
    for (const char* q : queries) {
      for (const size_t k : {1u, 3u, 100u}) {
        const std::string label = std::string(c.name) + " / " + q + " k=" + std::to_string(k);
        // The reference ranking comes from searching the expected snapshot itself.
        const core::CandidateSet expected = bm25_search(want, q, kK1, kB, k);
        EXPECT_EQ(bm25_search(index, q, kK1, kB, k), expected) << label;
        // The exhaustive search must agree bit for bit with the pruned one.
        EXPECT_EQ(bm25_search_exhaustive(index, q, kK1, kB, k), expected) << label;
        EXPECT_EQ(bm25_search(restored, q, kK1, kB, k), expected) << label;
      }
    }
  }
}

// A restored snapshot may name ids in postings that have no length, keep an empty list or a
// document frequency without postings: all of it comes back unchanged and scores as before.
TEST(Bm25IndexTest, RestoreKeepsOddSnapshotsAsTheyAre) {
  Bm25Snapshot snap;
  // "a" lists 9, which has no length, and lists 4 twice; "b" has a frequency of 4000.
  snap.postings["a"] = PostingList::from_arrays({9, 4, 4, 12}, {1, 2, 3, 1});
  snap.postings["b"] = PostingList::from_arrays({12, 30}, {5, 4000});
  // An empty list here, and below a document frequency for "z" with no postings.
  snap.postings["e"] = PostingList{};
  snap.doc_lengths = {{4, 3}, {12, 6}, {30, 0}};
  snap.doc_freq = {{"a", 3}, {"z", 2}};
  snap.doc_count = 3;
  // The count and the average are set by hand, not derived from the lengths.
  snap.avg_doc_len = 2.5f;
  const Bm25Index index = Bm25Index::from_snapshot(snap);
  // doc_ids collects every id from the postings and the lengths, in ascending order.
  EXPECT_EQ(index.doc_ids, (std::vector<uint64_t>{4, 9, 12, 30}));
  EXPECT_FALSE(index.doc_length(9));
  // 3 + 6 + 0 from the stored lengths; 9 adds nothing.
  EXPECT_EQ(index.total_tokens, 9u);
  Bm25Snapshot back = index.snapshot();
  // The restored list is in id order, and the two postings of 4 keep their frequencies 2 then 3.
  EXPECT_EQ(back.postings.at("a").ids, (std::vector<uint64_t>{4, 4, 9, 12}));
  EXPECT_EQ(back.postings.at("a").freqs, (std::vector<uint32_t>{2, 3, 1, 1}));
  EXPECT_TRUE(back.postings.at("e").empty());
  EXPECT_EQ(back.doc_lengths, snap.doc_lengths);
  EXPECT_EQ(back.doc_freq, snap.doc_freq);
  EXPECT_EQ(back.postings.size(), 3u);
  for (const char* q : {"a", "a b", "b z", "e"}) {
    // The restored index must score exactly as the odd snapshot does, including the lengthless 9
    // and the postingless "z".
    EXPECT_EQ(bm25_search(index, q, kK1, kB, 10), bm25_search(snap, q, kK1, kB, 10)) << q;
  }
}

TEST(Bm25IndexTest, TermsFromPostingKeys) {
  EXPECT_TRUE(terms_from_posting_keys({}).empty());
  PostingMap map;
  // operator[] creates empty lists only to supply the keys.
  for (const char* t : {"abc", "a", "9", "ab", "\xE1\x9E\x80", "z"}) map[t];
  // Keys come back sorted byte-wise: digits before letters, a prefix before its extensions, and
  // the key with lead byte 0xE1 after "z".
  EXPECT_EQ(terms_from_posting_keys(map),
            (std::vector<std::string>{"9", "a", "ab", "abc", "z", "\xE1\x9E\x80"}));
}

TEST(Bm25SearchTest, EmptyResults) {
  Bm25Index empty;
  // Nothing comes back for an empty index, a k of 0, an empty or punctuation-only query, or an
  // unknown word.
  EXPECT_TRUE(search(empty, "anything", 10).empty());
  Bm25Index index;
  index.add_document(1, "red apple");
  EXPECT_TRUE(search(index, "red", 0).empty());
  EXPECT_TRUE(search(index, "", 10).empty());
  EXPECT_TRUE(search(index, "?!", 10).empty());
  EXPECT_TRUE(search(index, "banana", 10).empty());
}

TEST(Bm25SearchTest, ScoreFormulaAndShortAverage) {
  Bm25Index index;
  index.add_document(1, "a");
  index.add_document(2, "");
  index.add_document(3, "");
  // One token over three documents gives an average of 1/3.
  ASSERT_LT(index.avg_doc_len, 1.0f);
  // avgdl is raised to 1.0.
  const float idf = std::log((3.0f - 1.0f + 0.5f) / (1.0f + 0.5f) + 1.0f);
  const float norm = kK1 * ((1.0f - kB) + kB * 1.0f / 1.0f);
  // With N = 3, df = 1, tf = 1 and dl = 1, idf = ln(8/3) ≈ 0.981 and norm = 1.2, so the score is
  // 2.2 · idf / 2.2 = idf.
  const float expected = (1.0f * (kK1 + 1.0f) * idf) / (1.0f + norm);
  const core::CandidateSet one = search(index, "a", 5);
  ASSERT_EQ(one.ids, (std::vector<uint64_t>{1}));
  EXPECT_EQ(one.scores[0], expected);
  // The same word twice weighs twice.
  const core::CandidateSet twice = search(index, "a A", 5);
  // "a A" lowercases to a query frequency of 2, which doubles the score exactly.
  EXPECT_EQ(twice.scores[0], 2.0f * expected);
}

TEST(Bm25SearchTest, TiesKeepLowerIdsInBothListOrders) {
  for (const bool descending : {false, true}) {
    Bm25Index index;
    std::vector<uint64_t> ids = {2, 4, 6, 8, 10, 12};
    if (descending) std::reverse(ids.begin(), ids.end());
    // Equal texts give equal scores, so only the tie rule orders them.
    for (uint64_t id : ids) index.add_document(id, "same words here");
    index.add_document(20, "other text");
    const core::CandidateSet top = search(index, "same words", 3);
    // Lower ids win ties whether the documents came in ascending or descending order.
    EXPECT_EQ(top.ids, (std::vector<uint64_t>{2, 4, 6})) << descending;
    ASSERT_EQ(top.scores.size(), 3u);
    EXPECT_EQ(top.scores[0], top.scores[2]);
  }
}

TEST(Bm25SearchTest, UsesOnlyThe32RarestTerms) {
  // Term r<i> occurs in i+1 single-word documents, so lower i means higher idf.
  Bm25Index index;
  uint64_t id = 0;
  std::string query;
  // Forty terms, r100 through r139, with r<100+i> in i + 1 documents.
  for (int i = 0; i < 40; ++i) {
    std::string term;
    append_word(term, "r", 100 + i);
    for (int j = 0; j <= i; ++j) index.add_document(id++, term);
    query.append(term);
  }
  const core::CandidateSet all = search(index, query, 100000);
  for (const uint64_t doc : all.ids) {
    // Documents of terms 0..31 occupy ids below 32 * 33 / 2.
    EXPECT_LT(doc, 528u);
  }
  // The documents of the 32 rarest terms number 1 + 2 + ... + 32 = 528, and every one is returned.
  EXPECT_EQ(all.size(), 528u);

  // Equal idf: the byte-wise smaller terms are kept.
  Bm25Index equal;
  query.clear();
  // Each term is in one document, so all idf values tie; terms are added and queried from e139
  // down.
  for (int i = 39; i >= 0; --i) {
    std::string term;
    append_word(term, "e", 100 + i);
    equal.add_document(static_cast<uint64_t>(i), term);
    query.append(term);
  }
  const core::CandidateSet kept = search(equal, query, 100);
  std::vector<uint64_t> expected(32);
  for (uint64_t i = 0; i < 32; ++i) expected[i] = i;
  // e100 through e131, the byte-wise smallest 32, are kept, and their documents are ids 0 to 31.
  EXPECT_EQ(kept.ids, expected);
}

TEST(Bm25SearchTest, HugeKReservesOnlyWhatTheListsHold) {
  Bm25Index index;
  index.add_document(1, "x y");
  index.add_document(2, "y");
  const core::CandidateSet all = search(index, "x y", std::numeric_limits<size_t>::max());
  EXPECT_EQ(all.ids, (std::vector<uint64_t>{1, 2}));
  // The capacity matches the two results, so a huge k reserves nothing beyond what the posting
  // lists hold.
  EXPECT_EQ(all.ids.capacity(), 2u);
}

// Random corpus: a skewed vocabulary so lists differ in length, documents of varied length.
Bm25Index random_index(uint32_t seed, size_t docs, bool shuffled_ids) {
  std::mt19937 rng(seed);
  std::vector<uint64_t> ids(docs);
  // Ids 3i + 1 leave gaps, and shuffling adds them out of id order.
  for (size_t i = 0; i < docs; ++i) ids[i] = i * 3 + 1;
  if (shuffled_ids) std::shuffle(ids.begin(), ids.end(), rng);
  std::geometric_distribution<int> word(0.08);
  // Document lengths run from 0 to 30 words.
  std::uniform_int_distribution<int> length(0, 30);
  Bm25Index index;
  for (const uint64_t id : ids) {
    std::string text;
    const int n = length(rng);
    for (int i = 0; i < n; ++i) append_word(text, "t", word(rng));
    index.add_document(id, text);
  }
  return index;
}

// Straightforward scoring of every document, for reference.
core::CandidateSet naive_search(const Bm25Index& index, std::string_view query, size_t k,
                                float k1, float b) {
  // Counts each distinct query token to get its query term frequency.
  std::vector<std::string> distinct;
  std::vector<uint32_t> qtf;
  for (const std::string& t : tokenize(query)) {
    const auto it = std::find(distinct.begin(), distinct.end(), t);
    if (it == distinct.end()) {
      distinct.push_back(t);
      qtf.push_back(1);
    } else {
      ++qtf[it - distinct.begin()];
    }
  }
  const float n = static_cast<float>(index.doc_count);
  // The same floor on the average length that the search applies.
  const float avgdl = std::max(index.avg_doc_len, 1.0f);
  const Bm25Snapshot snap = index.snapshot();
  std::unordered_map<uint64_t, float> totals;
  for (size_t i = 0; i < distinct.size(); ++i) {
    const auto list = snap.postings.find(distinct[i]);
    if (list == snap.postings.end()) continue;
    // doc_freq.at throws if a listed term lacks a frequency, so this reference needs consistent
    // snapshots.
    const float df = static_cast<float>(snap.doc_freq.at(distinct[i]));
    const float w = static_cast<float>(qtf[i]) * std::log((n - df + 0.5f) / (df + 0.5f) + 1.0f);
    for (size_t p = 0; p < list->second.size(); ++p) {
      const uint64_t id = list->second.ids[p];
      const float dl = static_cast<float>(snap.doc_lengths.at(id));
      const float tf = static_cast<float>(list->second.freqs[p]);
      const float norm = k1 * ((1.0f - b) + b * dl / avgdl);
      totals[id] += (tf * (k1 + 1.0f) * w) / (tf + norm);
    }
  }
  // The totals come from an unordered map, so equal scores leave ids in no set order, which is why
  // comparisons go through expect_same_ranking.
  std::vector<std::pair<uint64_t, float>> scores(totals.begin(), totals.end());
  core::CandidateSet out;
  for (const auto& [id, s] : scores) out.push(id, s);
  out.sort_by_score(true);
  // Ranks by descending score and keeps the first k.
  return out.slice_range(0, k);
}

// Equal up to float summation order: same length, close scores, and equal ids wherever the
// score is not within rounding of a neighbour's.
void expect_same_ranking(const core::CandidateSet& got, const core::CandidateSet& want,
                         const std::string& label) {
  ASSERT_EQ(got.size(), want.size()) << label;
  // A relative tolerance of 1e-4, which acts as an absolute tolerance below a magnitude of 1.
  auto close = [](float a, float b) { return std::fabs(a - b) <= 1e-4f * std::max(1.0f, std::fabs(b)); };
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(close(got.scores[i], want.scores[i])) << label << " at " << i;
    // An id is checked only when its expected score is not within tolerance of a neighbour's,
    // since summation order can swap tied ids.
    const bool tied = (i > 0 && close(want.scores[i - 1], want.scores[i])) ||
                      (i + 1 < want.size() && close(want.scores[i + 1], want.scores[i]));
    if (!tied) {
      EXPECT_EQ(got.ids[i], want.ids[i]) << label << " at " << i;
    }
  }
}

TEST(Bm25SearchTest, WandMatchesExhaustiveAndNaiveScoring) {
  for (const bool shuffled : {false, true}) {
    // Ordered ids with one seed, and shuffled ids with another.
    const Bm25Index index = random_index(shuffled ? 7 : 3, 1000, shuffled);
    std::mt19937 rng(11);
    std::geometric_distribution<int> word(0.05);
    for (int q = 0; q < 24; ++q) {
      std::string query;
      // Queries of 1 to 8 words; the naive reference is cut to k for each check.
      const int terms = 1 + q % 8;
      for (int i = 0; i < terms; ++i) append_word(query, "t", word(rng));
      const core::CandidateSet reference = naive_search(index, query, 5000, kK1, kB);
      for (const size_t k : {1u, 5u, 20u, 5000u}) {
        const std::string label = query + " k=" + std::to_string(k);
        const core::CandidateSet wand = search(index, query, k);
        const core::CandidateSet full =
            bm25_search_exhaustive(index, query, kK1, kB, k);
        expect_same_ranking(wand, full, label);
        expect_same_ranking(wand, reference.slice_range(0, k), label);
      }
    }
  }
}

TEST(Bm25SearchTest, OutOfRangeParametersStayExact) {
  // With k1 < 0 or b outside [0, 1] a posting can score above its term's bound; the search must
  // then score every candidate instead of skipping.
  const Bm25Index index = random_index(5, 800, false);
  struct Params {
    float k1;
    float b;
  };
  // Negative k1, b above 1 and below 0, a zero k1, and an infinite k1.
  const std::vector<Params> params = {{-0.5f, 0.75f}, {-2.0f, 0.3f}, {1.2f, 1.8f},
                                      {1.2f, -0.7f},  {0.0f, 0.75f}, {3.0f, 1.0f},
                                      {std::numeric_limits<float>::infinity(), 0.5f}};
  for (const Params& p : params) {
    for (const char* query : {"t0 t1", "t2 t9 t30", "t0 t1 t2 t3 t4 t5", "t15 t40 t3"}) {
      for (const size_t k : {1u, 3u, 10u}) {
        const core::CandidateSet got = search(index, query, k, p.k1, p.b);
        const core::CandidateSet want = naive_search(index, query, k, p.k1, p.b);
        const std::string label = std::string(query) + " k1=" + std::to_string(p.k1) +
                                  " b=" + std::to_string(p.b) + " k=" + std::to_string(k);
        if (std::isinf(p.k1)) {
          EXPECT_EQ(got.size(), want.size()) << label;  // NaN and inf scores: size only
        } else {
          expect_same_ranking(got, want, label);
        }
      }
    }
  }
}

TEST(Bm25SearchTest, NegativeTermWeightsStayExact) {
  // A document count below a term's document frequency (a count that wrapped, or one read from
  // a damaged file) makes the idf negative. A posting of such a term scores above its bound, so
  // skipping would stop after the first document; every candidate must be scored instead.
  Bm25Index index;
  index.add_document(1, "a a a a");
  index.add_document(2, "a b b b b b b b b b");
  index.add_document(3, "a a b");
  index.add_document(4, "c");
  // One document against a document frequency of 3 for "a": idf = ln((1 − 3 + 0.5) / 3.5 + 1) =
  // ln(4/7) ≈ −0.56.
  index.doc_count = 1;
  ASSERT_LT(std::log((1.0f - 3.0f + 0.5f) / (3.0f + 0.5f) + 1.0f), 0.0f);
  for (const char* query : {"a", "a c", "b a"}) {
    for (const size_t k : {1u, 2u, 10u}) {
      const std::string label = std::string(query) + " k=" + std::to_string(k);
      const core::CandidateSet got = search(index, query, k);
      expect_same_ranking(got, naive_search(index, query, k, kK1, kB), label);
      expect_same_ranking(got,
                          bm25_search_exhaustive(index, query, kK1, kB, k),
                          label);
    }
  }
  // The long document with one occurrence loses least.
  EXPECT_EQ(search(index, "a", 1).ids, (std::vector<uint64_t>{2}));
}

}  // namespace
}  // namespace nyvalo::index::sparse
