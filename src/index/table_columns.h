// The metadata of a table's documents as dictionary-encoded columns: the one form a document whose
// every field has a column keeps its metadata in, and what analytic scans read instead of walking
// per-document maps. Rows are slots: each stored document holds one live slot; a replaced or
// removed document's slot goes dead. Slots and columns are kept by the table from its first
// document on (slots compacted into ascending id order before a scan); a column for a field beyond
// the eager ones is built when a scan first asks for it. Each column also keeps what readers worked
// out once per distinct value (its number, its typed value), so a statement does not read texts
// again. Owned by its TableCorpus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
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
// such field; code c > 0 stands for value(c). Codes are handed out in first-seen order and never
// reused while the column lives. The values' bytes lie end to end in one buffer and the dictionary
// is an open-addressing table of codes, so a distinct value costs its bytes and about 16 bytes.
struct TextColumn {
  std::vector<uint32_t> rows;  // slot -> code

  TextColumn();

  // The code of the value, given a new one on first sight.
  uint32_t intern(std::string_view value);
  // Room for `values` distinct values of `bytes` bytes in all, so that interning that many
  // rehashes nothing.
  void reserve(size_t values, size_t bytes);
  // The codes of the field in the metadata map (0 when absent), appended for one new slot.
  void append_from(std::string_view field, const Metadata& metadata);
  // The text of code c (1 <= c <= size()); valid until the next intern.
  std::string_view value(uint32_t code) const {
    const uint64_t begin = code == 1 ? 0 : ends_[code - 2];
    return std::string_view(bytes_).substr(begin, ends_[code - 1] - begin);
  }
  // The value of row r; none when the row holds none (code 0) or lies past the rows.
  std::optional<std::string_view> at(size_t r) const {
    if (r >= rows.size() || rows[r] == 0) return std::nullopt;
    return value(rows[r]);
  }
  // The number of distinct values (the largest code).
  size_t size() const { return ends_.size(); }
  // The bytes of all the values.
  size_t value_bytes() const { return bytes_.size(); }
  // Bytes held (values, dictionary, codes, readings), for the memory report.
  size_t memory_bytes() const;

  // A reader's ranking of the values (code order, code 0 first) under an order it names by an
  // opaque key; valid while no value has been added since. None: the order gave no ranking.
  struct Ranking {
    uint32_t order = 0;
    size_t values = 0;
    std::optional<std::vector<uint32_t>> ranks;
  };
  mutable std::vector<Ranking> rankings;

  // What a reader worked out once per value (a number, a typed value) under a reading it names
  // by an opaque key: per code an integer or a float (whichever the reading fills; index 0 is
  // code 0, never valid) and a validity bit. Codes are never reused, so the reader extends a
  // reading from `values` on as the column gains values.
  struct Reading {
    uint32_t key = 0;
    size_t values = 0;               // codes 1..values are read
    std::vector<int64_t> integers;
    std::vector<double> reals;
    std::vector<uint64_t> valid;     // bit c: code c read under the reading
    bool all_valid = true;           // every code 1..values is valid

    bool is_valid(uint32_t code) const { return (valid[code >> 6] >> (code & 63)) & 1; }
  };
  // The reading of that key, created empty on first use.
  Reading& reading(uint32_t key) const;

 private:
  // The dictionary over `slots` slots (a power of two).
  void rehash(size_t slots);

  std::string bytes_;              // every value's bytes in code order
  std::vector<uint64_t> ends_;     // code c's bytes end at ends_[c - 1]
  std::vector<uint32_t> table_;    // open addressing by hash: code, 0 empty
  uint64_t k0_ = 0;
  uint64_t k1_ = 0;
  mutable std::deque<Reading> readings_;  // a reading stays put while others are added
};

// The metadata of a run of new rows as columns of their own, made apart from any table (a reading
// thread makes one per segment) and added to a table's columns at once (TableColumns::append_runs).
// Fields keep the order they were first met in; a run that meets more than kMaxFields field names
// stops taking fields (`overflow`) and is read row by row instead.
struct ColumnRun {
  static constexpr size_t kMaxFields = 64;

  size_t rows = 0;
  bool overflow = false;
  std::vector<std::pair<std::string, TextColumn>> fields;

  // One field of the current row (each name at most once per row).
  void add(std::string_view field, std::string_view value);
  // The run will hold about `rows` rows: each field's dictionary makes room for that many values.
  void expect_rows(size_t rows) { expected_ = rows; }
  // Ends the current row.
  void end_row() { ++rows; }
  // Row r's fields as a map.
  Metadata row(size_t r) const;

 private:
  size_t next_ = 0;      // where the next field of a row is looked for first
  size_t expected_ = 0;  // rows the run expects (0: unknown)
};

// The slots and the columns of one table. A table keeps them from its first document on: every
// stored document gets a slot and each of the first kEagerFields field names a column, so an
// analytic scan reads no document map. Other fields get a column when a scan first asks (built
// from the documents, then kept current too). A stored document whose every field has a column
// keeps no map of its own: its slot's codes are its metadata (see StoredDoc::in_columns).
struct TableColumns {
  static constexpr size_t kEagerFields = ColumnRun::kMaxFields;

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
  // New live slots for a run of documents, the same as append for each in turn would make them;
  // the columns fill their codes at once, each on one thread. Answers the first new slot.
  size_t append_batch(std::span<const uint64_t> ids, std::span<const Metadata* const> metadata);
  // The slot's document was replaced or removed.
  void kill(size_t slot);
  // Whether the slots should be compacted (dead slots weigh) or sorted before a scan.
  bool wants_compaction() const { return !ascending || (dead > 4096 && dead * 2 > ids.size()); }
  // Whether dead slots have grown so far past the live ones that the slots should go.
  bool wants_clear() const { return dead > 65536 && dead > 3 * (ids.size() - dead); }
  // Slots 0.. for runs of rows made apart (their ids in run order), the same as append of each row
  // in turn would make them, into columns started empty (start), when the runs together name at
  // most kEagerFields fields and none overflowed; answers false (nothing added) otherwise. Each
  // column is filled on one thread.
  bool append_runs(std::span<const uint64_t> ids, std::span<const ColumnRun* const> runs);
  // Drops the dead slots and orders the live ones by id; answers the new slot of each old one
  // (kNoSlot for a dead one).
  std::vector<size_t> compact();
  // compact, then every column's values interned again from its live slots in slot order, so
  // values no live slot holds any longer are let go.
  std::vector<size_t> compact_afresh();
  // The value of the field at a slot; none when the field has no column or the slot no value.
  std::optional<std::string_view> value_at(size_t slot, std::string_view field) const;
  // Adds the slot's fields to `out`.
  void gather(size_t slot, Metadata& out) const;
  // Whether every field of the map has a column.
  bool holds_fields_of(const Metadata& metadata) const;
  // Forgets every slot and column (the next use builds them again).
  void clear();
  size_t memory_bytes() const;

  static constexpr size_t kNoSlot = static_cast<size_t>(-1);

 private:
  // A column, code 0 for the first `slots` slots, for each field name of the metadata that has
  // none while fewer than kEagerFields exist; at that bound every_field ends.
  void add_columns_for(const Metadata& metadata, size_t slots);
  // Whether both maps hold the same field names in the same order.
  static bool same_field_names(const Metadata& a, const Metadata& b);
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
