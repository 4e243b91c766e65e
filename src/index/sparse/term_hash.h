// The hash of term bytes every term table and map of the sparse indexes uses.
#pragma once

#include <cstddef>
#include <string_view>

namespace nyvalo::index::sparse {

// Hash of term bytes (SipHash-1-3 under keys drawn once per process); transparent, so maps keyed
// by std::string are searched with string_view.
struct TermHash {
  using is_transparent = void;
  size_t operator()(std::string_view term) const noexcept;
};

}  // namespace nyvalo::index::sparse

#if defined(__GLIBCXX__)
#include <bits/functional_hash.h>
// libstdc++ stores a node's hash only for hashes it deems slow; without it every step along a
// bucket chain re-hashes the term. Terms are strings, so keep the hash in the node.
template <>
struct std::__is_fast_hash<nyvalo::index::sparse::TermHash> : std::false_type {};
#endif
