// The generated full Unicode case-mapping tables (scripts/gen_full_case_table.py): for every
// non-ASCII code point whose lower- or upper-case form differs from itself, that form as UTF-8.
#pragma once

#include <cstdint>
#include <span>

namespace nyvalo::base::utf8::case_table {

// One mapped code point: its replacement is pool[offset, offset + length).
struct CaseMapping {
  uint32_t code_point;
  uint32_t offset;
  uint32_t length;
};

// Sorted by code point.
std::span<const CaseMapping> lower_mappings();
std::span<const CaseMapping> upper_mappings();
const char* lower_pool();
const char* upper_pool();

}  // namespace nyvalo::base::utf8::case_table
