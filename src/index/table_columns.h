// The metadata of a table's documents as dictionary-encoded columns, for analytic scans that must
// not walk per-document maps. Rows are slots: each stored document holds one live slot; a replaced
// or removed document's slot goes dead. Slots and columns are built on first use (slots in
// ascending id order) and kept current by the table from then on; a column is built when a scan
// first asks for it. Owned by its TableCorpus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/mapped_file.h"
#include "base/siphash.h"
#include "index/corpus_doc.h"

namespace nyvalo::index {

// One metadata field as a column: per slot the code of its value, 0 when the document has no
// such field; code c > 0 stands for values[c - 1]. Codes are handed out in first-seen order and
// never reused while the column lives.
struct TextColumn {
  std::vector<std::string> values;
  base::StringMap<uint32_t> codes;  // value -> code
  std::vector<uint32_t> rows;       // slot -> code

  // The code of the value, given a new one on first sight.
  uint32_t intern(std::string_view value);
  // The codes of the field in the metadata map (0 when absent), appended for one new slot.
  void append_from(std::string_view field, const Metadata& metadata);
  // Bytes held (values, dictionary, codes), for the memory report.
  size_t memory_bytes() const;

  // A reader's ranking of the values (code order, code 0 first) under an order it names by an
  // opaque key; valid while no value has been added since. None: the order gave no ranking.
  struct Ranking {
    uint32_t order = 0;
    size_t values = 0;
    std::optional<std::vector<uint32_t>> ranks;
  };
  mutable std::vector<Ranking> rankings;
};

// The slots and the columns of one table. A table keeps them from its first document on: every
// stored document gets a slot and each of the first kEagerFields field names a column, so an
// analytic scan reads no document map. Other fields get a column when a scan first asks (built
// from the documents, then kept current too).
struct TableColumns {
  static constexpr size_t kEagerFields = 64;

  bool built = false;          // slots exist; the table keeps them current
  bool ascending = true;       // the live slots are in ascending id order
  bool every_field = false;    // a field without a column is in no stored document
  std::vector<uint64_t> ids;   // slot -> id
  std::vector<uint8_t> live;   // slot -> 1 while its document is stored
  size_t dead = 0;
  base::StringMap<std::unique_ptr<TextColumn>> columns;

  // Slots from here on for an empty table: every field of every document gets a column.
  void start();
  // A new live slot for a document; every column gets its field, and with every_field each new
  // field name gets a column while there are fewer than kEagerFields (beyond that every_field
  // ends).
  size_t append(uint64_t id, const Metadata& metadata);
  // The slot's document was replaced or removed.
  void kill(size_t slot);
  // Whether the slots should be compacted (dead slots weigh) or sorted before a scan.
  bool wants_compaction() const { return !ascending || (dead > 4096 && dead * 2 > ids.size()); }
  // Whether dead slots have grown so far past the live ones that the slots should go.
  bool wants_clear() const { return dead > 65536 && dead > 3 * (ids.size() - dead); }
  // Drops the dead slots and orders the live ones by id; answers the new slot of each old one
  // (kNoSlot for a dead one).
  std::vector<size_t> compact();
  // Forgets every slot and column (the next use builds them again).
  void clear();
  size_t memory_bytes() const;

  static constexpr size_t kNoSlot = static_cast<size_t>(-1);
};

// The rows of one segment file (or one row group of it) as columns, in file order, for a table
// read from segments: ids and the columns scans have asked for, each with its own dictionary. Valid while the file keeps
// `identity` (segment files are written once, so a changed identity is another file).
struct SegmentColumns {
  base::FileIdentity identity;
  bool has_ids = false;
  bool ascending = false;    // ids strictly ascending (a deleted id is found by binary search)
  std::vector<uint64_t> ids;
  std::vector<uint8_t> all_live;  // one flag per row, all 1
  base::StringMap<std::unique_ptr<TextColumn>> columns;
  std::shared_ptr<const void> layout;  // what the segment reader keeps of the file's footer

  size_t memory_bytes() const;
};

}  // namespace nyvalo::index
