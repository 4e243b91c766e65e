// The neighbour links of a table's documents. Every link joins two consecutive ids (a document
// and the one stored before it), so the links are held as runs of consecutive ids in which each
// neighbouring pair is linked: a run costs a few bytes however many documents it spans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "index/id_map.h"

namespace nyvalo::index {

// Runs of linked ids, ascending and apart (a gap of at least one missing link between two runs).
// Owned by its TableCorpus.
struct LinkRuns {
  struct Run {
    uint64_t first = 0;
    uint64_t last = 0;  // > first: ids first..last, each linked to the next
    bool operator==(const Run&) const = default;
  };
  std::vector<Run> runs;

  bool empty() const { return runs.empty(); }
  // Links id - 1 and id both ways (id > 0); linking a linked pair again changes nothing.
  void link(uint64_t id);
  // Whether id and id + 1 are linked.
  bool linked_to_next(uint64_t id) const;
  // The ids linked to id, the lower first: id - 1, id + 1, both or neither. Answers how many
  // of out's two places it filled.
  size_t links_of(uint64_t id, uint64_t (&out)[2]) const;
  // Forgets every link that touches one of the ids.
  void remove(const IdSet& gone);
  // Every link as (from, to) pairs, ascending, each link both ways.
  std::vector<std::pair<uint64_t, uint64_t>> pairs() const;
};

}  // namespace nyvalo::index
