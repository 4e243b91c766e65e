// A query vector made from the query text alone, for a text search on a table with vectors
// when the caller gives no embedding.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace nyvalo::index::dense {

// `dim` floats: each token adds 1/sqrt(token count) to bucket SipHash-1-3(key 0,0; token bytes
// then 0xFF) mod dim, then the vector is scaled to unit length (unless its norm is <= 1e-8).
// Empty for dim 0; zeros for a text without tokens.
std::vector<float> lexical_proxy_vector(std::string_view text, size_t dim);

}  // namespace nyvalo::index::dense
