// Hash maps keyed by document ids: SipHash-1-3 over the id's eight little-endian bytes under keys
// drawn when the map's hasher is built, like every string-keyed map of the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/siphash.h"

namespace nyvalo::index {

// Keyed id hasher; copies share the keys.
struct KeyedIdHash {
  uint64_t k0;
  uint64_t k1;

  KeyedIdHash() {
    const base::KeyedStringHash keys;
    k0 = keys.k0;
    k1 = keys.k1;
  }

  size_t operator()(uint64_t id) const {
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(id >> (8 * i));
    return static_cast<size_t>(
        base::siphash13(k0, k1, std::string_view(reinterpret_cast<const char*>(bytes), 8)));
  }
};

template <class V>
using IdMap = std::unordered_map<uint64_t, V, KeyedIdHash>;
using IdSet = std::unordered_set<uint64_t, KeyedIdHash>;

}  // namespace nyvalo::index
