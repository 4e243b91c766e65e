// SipHash: the keyed hash of the system's hash maps (SipHash-1-3 under random keys), and the
// map hasher that draws its keys when it is built, so that a map's iteration order differs
// between runs and cannot be steered by its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace nyvalo::base {

// SipHash with one compression and three finalisation rounds over the bytes, key (k0, k1).
uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view bytes);

// The original SipHash-2-4, for checking against the published test vectors.
uint64_t siphash24(uint64_t k0, uint64_t k1, std::string_view bytes);

// Transparent string hasher for unordered maps: SipHash-1-3 under keys drawn when the hasher is
// built (a per-thread random pair, advanced for every new hasher). Copies share the keys.
struct KeyedStringHash {
  using is_transparent = void;

  uint64_t k0;
  uint64_t k1;

  KeyedStringHash();
  KeyedStringHash(uint64_t key0, uint64_t key1) : k0(key0), k1(key1) {}

  size_t operator()(std::string_view s) const { return static_cast<size_t>(siphash13(k0, k1, s)); }
  size_t operator()(const std::string& s) const { return (*this)(std::string_view(s)); }
  size_t operator()(const char* s) const { return (*this)(std::string_view(s)); }
};

// Hash map from string to V under a freshly keyed hasher; looks up by std::string_view too.
template <class V>
using StringMap = std::unordered_map<std::string, V, KeyedStringHash, std::equal_to<>>;

}  // namespace nyvalo::base
