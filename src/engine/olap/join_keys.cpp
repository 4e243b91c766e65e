/*
 * Builds and queries a JOIN's key set. The values are stored end to end and numbered from 1, with
 * a linear-probing table of numbers hashed by SipHash-1-3 under random per-set keys.
 * read_join_keys fills the set from a column scan's live rows where the source offers one, else
 * row by row.
 */
#include "engine/olap/join_keys.h"

#include "base/siphash.h"

namespace nyvalo::engine::olap {

JoinKeys::JoinKeys() {
  const base::KeyedStringHash hasher;  // fresh random keys per set
  k0_ = hasher.k0;
  k1_ = hasher.k1;
  table_.assign(16, 0);
}

size_t JoinKeys::slot_of(std::string_view value) const {
  const size_t mask = table_.size() - 1;
  size_t pos = static_cast<size_t>(base::siphash13(k0_, k1_, value)) & mask;
  while (const uint32_t number = table_[pos]) {
    if (this->value(number) == value) return pos;
    pos = (pos + 1) & mask;
  }
  // Returns the slot holding the value, or else the empty slot where it would go, which add then
  // fills.
  return pos;
}

void JoinKeys::add(std::string_view value) {
  const size_t pos = slot_of(value);
  if (table_[pos] != 0) return;
  bytes_.append(value);
  ends_.push_back(bytes_.size());
  table_[pos] = static_cast<uint32_t>(ends_.size());
  // Doubles past half load, such as the 9th value in 16 slots, and reinserts every number at its
  // recomputed hash.
  if (ends_.size() * 2 <= table_.size()) return;
  table_.assign(table_.size() * 2, 0);
  const size_t mask = table_.size() - 1;
  for (uint32_t number = 1; number <= ends_.size(); ++number) {
    size_t at = static_cast<size_t>(base::siphash13(k0_, k1_, this->value(number))) & mask;
    while (table_[at] != 0) at = (at + 1) & mask;
    table_[at] = number;
  }
}

bool JoinKeys::contains(std::string_view value) const { return !ends_.empty() && table_[slot_of(value)] != 0; }

Result<JoinKeys> read_join_keys(const OlapSource& source, std::string_view table, const std::string& column) {
  JoinKeys keys;
  const std::string fields[] = {column};
  if (source.column_scan) {
    NYVALO_ASSIGN_OR_RETURN(std::optional<std::vector<ColumnScan>> parts, source.column_scan(table, fields, nullptr));
    if (parts) {
      // The values of the codes some live row holds, part by part.
      std::vector<uint8_t> held;
      for (const ColumnScan& part : *parts) {
        const index::TextColumn& values = *part.columns[0];
        // Indexed by code; code 0, a row without the field, is never added because the loop below
        // starts at 1.
        held.assign(values.size() + 1, 0);
        for (size_t slot = 0; slot < part.ids.size(); ++slot) {
          // Only codes some live row holds count, so a value held only by dead rows is not a key.
          if (part.live[slot] != 0) held[values.rows[slot]] = 1;
        }
        for (uint32_t code = 1; code <= values.size(); ++code) {
          if (held[code] != 0) keys.add(values.value(code));
        }
      }
      return keys;
    }
  }
  // Without a column scan, or when it gives none, every part's rows are read and each present
  // value added.
  NYVALO_ASSIGN_OR_RETURN(const ScanPlan plan, source.plan_scan(table));
  for (size_t part = 0; part < plan.parts; ++part) {
    NYVALO_TRY(plan.scan_part(part, fields,
                              [&](uint64_t, std::span<const std::optional<std::string_view>> row) -> Status {
                                if (row[0]) keys.add(*row[0]);
                                return {};
                              }));
  }
  return keys;
}

}  // namespace nyvalo::engine::olap
