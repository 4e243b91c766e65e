// Pinned lexical proxy vectors. examples/proxy_embed.py computes document vectors in Python that
// must equal the engine's query proxy bit for bit; tests/python/test_proxy_embed.py asserts the
// same table, so a change on either side fails one of the two.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "index/dense/query_embed.h"

namespace nyvalo::index::dense {
namespace {

struct PinnedVector {
  std::string text;
  size_t dim;
  std::vector<std::pair<size_t, float>> nonzero;  // every other entry is 0
};

std::vector<PinnedVector> pinned_vectors() {
  return {
      // A repeated token (graph) and a bucket shared by collisions.
      {"Graph databases store edges; graph walks follow them.",
       16,
       {{0, 0x1.43d138p-1f},
        {1, 0x1.43d138p-2f},
        {8, 0x1.43d138p-2f},
        {9, 0x1.43d138p-2f},
        {10, 0x1.43d138p-2f},
        {13, 0x1.43d138p-2f},
        {14, 0x1.43d138p-2f}}},
      // Khmer word, ASCII then Khmer digits split into two tokens, upper case folded.
      {"\xE1\x9E\x81\xE1\x9F\x92\xE1\x9E\x98\xE1\x9F\x82\xE1\x9E\x9A abc\xE1\x9F\xA1\xE1\x9F\xA2 Data",
       8,
       {{3, 0x1p-1f}, {4, 0x1p-1f}, {5, 0x1p-1f}, {6, 0x1p-1f}}},
      // Invalid UTF-8 (a lead byte without its continuation, a surrogate, a lone 0xFF)
      // separates byte by byte; U+1780 between ASCII runs is a token of its own.
      {"ab\xC3(cd\xE1\x9E\x80"
       "ef\xED\xA0\x80gh\xFFij",
       5,
       {{0, 0x1.279a76p-2f}, {2, 0x1.bb67bp-1f}, {3, 0x1.279a76p-2f}, {4, 0x1.279a76p-2f}}},
      // Tokens longer than one and two SipHash blocks; the f32 norm is not exactly 1.
      {"Supercalifragilisticexpialidocious internationalization",
       384,
       {{124, 0x1.6a09e8p-1f}, {283, 0x1.6a09e8p-1f}}},
      {"the cat and the hat and the bat sat",
       3,
       {{0, 0x1.6482d4p-2f}, {1, 0x1.bda388p-1f}, {2, 0x1.6482d4p-2f}}},
      {"In 1887 the harbour town rebuilt its stone lighthouse after a winter storm; the keepers "
       "logged 312 ships, 41 wrecks and one whale in the lighthouse book.",
       32,
       {{0, 0x1.0f43a2p-3f},
        {1, 0x1.0f43a2p-3f},
        {2, 0x1.0f43a2p-2f},
        {3, 0x1.0f43a2p-3f},
        {6, 0x1.0f43a2p-3f},
        {8, 0x1.96e574p-2f},
        {9, 0x1.0f43a2p-3f},
        {15, 0x1.0f43a2p-3f},
        {16, 0x1.0f43a2p-3f},
        {18, 0x1.0f43a2p-3f},
        {19, 0x1.0f43a2p-1f},
        {20, 0x1.96e574p-2f},
        {22, 0x1.0f43a2p-2f},
        {23, 0x1.0f43a2p-2f},
        {25, 0x1.0f43a2p-3f},
        {27, 0x1.0f43a2p-3f},
        {29, 0x1.0f43a2p-3f}}},
      // No token: zeros; no dimension: empty.
      {"?! ...", 4, {}},
      {"graph", 0, {}},
  };
}

TEST(ProxyPin, VectorsMatchThePythonTable) {
  for (const PinnedVector& pin : pinned_vectors()) {
    std::vector<float> expected(pin.dim, 0.0f);
    for (const auto& [index, value] : pin.nonzero) expected[index] = value;
    EXPECT_EQ(lexical_proxy_vector(pin.text, pin.dim), expected) << pin.text;
  }
}

}  // namespace
}  // namespace nyvalo::index::dense
