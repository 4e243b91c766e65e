/*
 * Merges BM25 snapshots into one. The pairwise merge moves the other snapshot's map nodes into
 * this one: it appends posting lists of shared terms, sums their document frequencies, lets the
 * other side's document lengths win, then recomputes the average length. The tree merge pairs
 * snapshots level by level with that unindexed merge and indexes the lists by id once at the end.
 * The interned merge feeds each snapshot to Bm25Interner, which keeps terms in id-indexed vectors,
 * and rebuilds a snapshot from them.
 */
#include "index/sparse/bm25_merge.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <utility>
#include <vector>

namespace nyvalo::index::sparse {

namespace {

// A zero document count gives an average of 0 rather than a division by zero.
float average_length(uint64_t total_len, uint32_t doc_count) {
  return doc_count == 0 ? 0.0f : static_cast<float>(total_len) / static_cast<float>(doc_count);
}

// Below this many postings to sort, the lists are indexed on the calling thread.
constexpr size_t kParallelIndexPostings = 1 << 16;

// The pairwise merge without indexing the lists by id (the tree merge indexes once at the end).
void merge_unindexed(Bm25Snapshot& self, Bm25Snapshot other) {
  auto& postings = self.postings;
  auto& doc_lengths = self.doc_lengths;
  auto& doc_freq = self.doc_freq;
  // Move whole nodes across, so a term new to this snapshot costs no string or list copy.
  while (!other.postings.empty()) {
    auto node = other.postings.extract(other.postings.begin());
    const auto found = postings.find(std::string_view(node.key()));
    if (found == postings.end()) {
      postings.insert(std::move(node));
    } else {
      found->second.append(std::move(node.mapped()));
    }
  }
  // A document present on both sides keeps the other snapshot's length.
  for (const auto& [id, length] : other.doc_lengths) doc_lengths.insert_or_assign(id, length);
  while (!other.doc_freq.empty()) {
    auto node = other.doc_freq.extract(other.doc_freq.begin());
    const auto found = doc_freq.find(std::string_view(node.key()));
    if (found == doc_freq.end()) {
      doc_freq.insert(std::move(node));
    } else {
      found->second += node.mapped();
    }
  }
  self.doc_count += other.doc_count;
  // The total is summed over the whole map, since replaced lengths make a running sum wrong. For
  // example, lengths 4 and 6 over a count of 2 give 5.0.
  uint64_t total_len = 0;
  for (const auto& entry : doc_lengths) total_len += entry.second;
  self.avg_doc_len = average_length(total_len, self.doc_count);
}

}  // namespace

void Bm25Snapshot::index_postings_by_id() {
  std::vector<PostingList*> pending;
  size_t postings_to_sort = 0;
  for (auto& [term, list] : postings) {
    // Only lists not yet indexed by id are collected, so a repeated call does no work on them.
    if (list.ids_in_id_order() == nullptr) {
      pending.push_back(&list);
      postings_to_sort += list.size();
    }
  }
  // For example, three pending lists of 10000 postings make 30000, which is below 65536, so they
  // stay on this thread.
  if (postings_to_sort < kParallelIndexPostings) {
    for (PostingList* list : pending) list->index_by_id();
    return;
  }
  // Each list is indexed by a single task and no list is shared, so the tasks need no locking.
  tbb::parallel_for(tbb::blocked_range<size_t>(0, pending.size()), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i < r.end(); ++i) pending[i]->index_by_id();
  });
}

void Bm25Snapshot::merge(Bm25Snapshot other) {
  merge_unindexed(*this, std::move(other));
  index_postings_by_id();
}

std::optional<Bm25Snapshot> Bm25Snapshot::merge_snapshots_tree(std::vector<Bm25Snapshot> snapshots) {
  if (snapshots.empty()) return std::nullopt;
  while (snapshots.size() > 1) {
    std::vector<Bm25Snapshot> next;
    next.reserve((snapshots.size() + 1) / 2);
    // Snapshots are merged in pairs (0,1), (2,3) and so on, and an odd last one is carried up.
    // Five snapshots take three rounds: 5, then 3, then 2, then 1.
    for (size_t i = 0; i + 1 < snapshots.size(); i += 2) {
      merge_unindexed(snapshots[i], std::move(snapshots[i + 1]));
      next.push_back(std::move(snapshots[i]));
    }
    if (snapshots.size() % 2 == 1) next.push_back(std::move(snapshots.back()));
    snapshots = std::move(next);
  }
  snapshots.front().index_postings_by_id();
  return std::move(snapshots.front());
}

std::optional<Bm25Snapshot> Bm25Snapshot::merge_snapshots_interned(
    std::vector<Bm25Snapshot> snapshots) {
  if (snapshots.empty()) return std::nullopt;
  // A single snapshot is returned as it stands, without going through the interner or being
  // indexed.
  if (snapshots.size() == 1) return std::move(snapshots.front());
  Bm25Interner interner;
  for (Bm25Snapshot& snapshot : snapshots) interner.absorb_snapshot(std::move(snapshot));
  return std::move(interner).into_snapshot();
}

void Bm25Interner::absorb_snapshot(Bm25Snapshot snapshot) {
  doc_count += snapshot.doc_count;
  // total_len stays the sum of doc_lengths: a replaced length is taken out before the new one
  // goes in, so no pass over the whole map is needed.
  for (const auto& [id, length] : snapshot.doc_lengths) {
    // For example, a held length of 10 for id 1 replaced by 4 moves total_len by -10 and then +4.
    const auto [it, inserted] = doc_lengths.try_emplace(id, length);
    if (!inserted) {
      total_len -= it->second;
      it->second = length;
    }
    total_len += length;
  }
  while (!snapshot.postings.empty()) {
    auto node = snapshot.postings.extract(snapshot.postings.begin());
    const auto df_it = snapshot.doc_freq.find(std::string_view(node.key()));
    // A term with postings but no frequency entry adds 0. Frequency entries of terms without
    // postings are never read.
    const uint32_t df = df_it == snapshot.doc_freq.end() ? 0u : df_it->second;
    const auto found = term_ids.find(std::string_view(node.key()));
    uint32_t term_id;
    if (found == term_ids.end()) {
      term_id = static_cast<uint32_t>(terms.size());
      // The key is copied into term_ids before it is moved into terms; the other order would store
      // a moved-from string.
      term_ids.emplace(node.key(), term_id);
      terms.push_back(std::move(node.key()));
      postings.push_back(std::move(node.mapped()));
      doc_freq.push_back(df);
      continue;
    }
    term_id = found->second;
    doc_freq[term_id] += df;
    postings[term_id].append(std::move(node.mapped()));
  }
}

Bm25Snapshot Bm25Interner::into_snapshot() && {
  Bm25Snapshot out;
  out.avg_doc_len = average_length(total_len, doc_count);
  out.postings.reserve(terms.size());
  out.doc_freq.reserve(terms.size());
  for (size_t id = 0; id < terms.size(); ++id) {
    // The frequency is emplaced first, because the next line moves terms[id] away.
    out.doc_freq.emplace(terms[id], doc_freq[id]);
    out.postings.emplace(std::move(terms[id]), std::move(postings[id]));
  }
  out.doc_lengths = std::move(doc_lengths);
  out.doc_count = doc_count;
  *this = Bm25Interner{};
  out.index_postings_by_id();
  return out;
}

}  // namespace nyvalo::index::sparse
