#include "base/siphash.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

namespace {

using nyvalo::base::KeyedStringHash;

constexpr uint64_t kKey0 = 0x0706050403020100ull;  // key bytes 00 .. 0f
constexpr uint64_t kKey1 = 0x0f0e0d0c0b0a0908ull;

std::string counting_bytes(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

TEST(SipHash, MatchesPublishedSipHash24Vectors) {
  EXPECT_EQ(nyvalo::base::siphash24(kKey0, kKey1, ""), 0x726fdb47dd0e0e31ull);
  EXPECT_EQ(nyvalo::base::siphash24(kKey0, kKey1, counting_bytes(15)), 0xa129ca6149be45e5ull);
}

TEST(SipHash, OneThreeUnderTheZeroKeyMatchesKnownValues) {
  // The zero key is the one the lexical proxy vector hashes its tokens with, so these values
  // fix bucket choices on disk and in results; computed by an independent implementation.
  const std::pair<std::string, uint64_t> cases[] = {
      {"a", 0x407448d2b89b1813ull},
      {"abc", 0xc03bc3a0042630f2ull},
      {"hello world", 0xb1b1f2e707e4ac8aull},
      {counting_bytes(8), 0xead411e67ebe2eeaull},
      {counting_bytes(15), 0xf30eb725bb91c9eaull},
      {"\xFFterm\xFF", 0xa63f31cae6d4c6c8ull},
  };
  for (const auto& [bytes, expected] : cases) {
    EXPECT_EQ(nyvalo::base::siphash13(0, 0, bytes), expected) << bytes.size() << " bytes";
  }
}

TEST(SipHash, OneThreeDiffersFromTwoFourAndCoversTails) {
  // The same construction with fewer rounds: every tail length gives a distinct hash.
  std::set<uint64_t> seen;
  for (size_t n = 0; n <= 17; ++n) {
    const std::string bytes = counting_bytes(n);
    EXPECT_NE(nyvalo::base::siphash13(kKey0, kKey1, bytes),
              nyvalo::base::siphash24(kKey0, kKey1, bytes));
    seen.insert(nyvalo::base::siphash13(kKey0, kKey1, bytes));
  }
  EXPECT_EQ(seen.size(), 18u);
}

TEST(SipHash, HashersDrawFreshKeys) {
  const KeyedStringHash a;
  const KeyedStringHash b;
  EXPECT_NE(a("table"), b("table"));
  EXPECT_EQ(a("table"), a(std::string("table")));
  EXPECT_EQ(KeyedStringHash(1, 2)("x"), KeyedStringHash(1, 2)("x"));
}

}  // namespace
