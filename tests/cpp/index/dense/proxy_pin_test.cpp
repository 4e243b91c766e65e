// Pinned lexical proxy vectors: the table in tests/data/proxy_pins.txt, which
// tests/python/test_proxy_embed.py asserts against examples/proxy_embed.py, the Python that must
// compute the engine's query proxy bit for bit.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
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

// The text of a line with its \xNN escapes made bytes again.
std::string unescape(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] == 'x') {
      out.push_back(static_cast<char>(std::stoi(std::string(field.substr(i + 2, 2)), nullptr, 16)));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// The lines of the table: text, dimension, then index:value for each non-zero entry, by tabs.
std::vector<PinnedVector> pinned_vectors() {
  std::vector<PinnedVector> out;
  std::ifstream in(NYVALO_PROXY_PINS);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    for (size_t start = 0;;) {
      const size_t tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    PinnedVector pin{unescape(fields[0]), std::stoul(fields[1]), {}};
    for (size_t f = 2; f < fields.size(); ++f) {
      const size_t colon = fields[f].find(':');
      pin.nonzero.emplace_back(std::stoul(fields[f].substr(0, colon)),
                               std::strtof(fields[f].c_str() + colon + 1, nullptr));
    }
    out.push_back(std::move(pin));
  }
  return out;
}

TEST(ProxyPin, VectorsMatchThePythonTable) {
  const std::vector<PinnedVector> pins = pinned_vectors();
  ASSERT_FALSE(pins.empty()) << "no pinned vector read from " << NYVALO_PROXY_PINS;
  for (const PinnedVector& pin : pins) {
    std::vector<float> expected(pin.dim, 0.0f);
    for (const auto& [index, value] : pin.nonzero) expected[index] = value;
    EXPECT_EQ(lexical_proxy_vector(pin.text, pin.dim), expected) << pin.text;
  }
}

}  // namespace
}  // namespace nyvalo::index::dense
