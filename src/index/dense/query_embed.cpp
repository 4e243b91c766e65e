/*
 * Hashes a text's tokens into dim buckets with equal weight per token and scales the result to
 * unit length. For example, tokens a, b, a in two buckets give 2/√3 and 1/√3, normalised to 2/√5
 * and 1/√5.
 */
#include "index/dense/query_embed.h"

#include <cmath>
#include <string>

#include "base/siphash.h"
#include "index/sparse/tokenizer.h"

namespace nyvalo::index::dense {

std::vector<float> lexical_proxy_vector(std::string_view text, size_t dim) {
  std::vector<float> out(dim, 0.0f);
  if (dim == 0) return out;
  std::vector<std::string> tokens;
  sparse::tokenize_into(text, tokens);
  if (tokens.empty()) return out;
  const float w = 1.0f / std::sqrt(static_cast<float>(tokens.size()));
  std::string bytes;
  for (const std::string& token : tokens) {
    bytes.assign(token);
    // Appends a terminator byte after each token's bytes before hashing.
    bytes.push_back('\xFF');
    const uint64_t hash = base::siphash13(0, 0, bytes);
    out[hash % dim] += w;
  }
  float sum = 0.0f;
  for (float x : out) sum += x * x;
  const float norm = std::sqrt(sum);
  // A zero vector is returned unscaled.
  if (norm > 1e-8f) {
    for (float& x : out) x /= norm;
  }
  return out;
}

}  // namespace nyvalo::index::dense
