/*
 * Computes SipHash over one message, with the compression and finalisation round counts as
 * template arguments, and draws per-thread keys for map hashers.
 */
#include "base/siphash.h"

#include <bit>
#include <cstring>
#include <random>

namespace nyvalo::base {

namespace {

template <int kCompressionRounds, int kFinalRounds>
uint64_t siphash(uint64_t k0, uint64_t k1, std::string_view bytes) {
  sip::State<uint64_t> s{k0 ^ sip::kInit0, k1 ^ sip::kInit1, k0 ^ sip::kInit2, k1 ^ sip::kInit3};
  // For 13 bytes, whole is 8, so one full word is absorbed; the last word holds the other 5 bytes
  // and 13 in its top byte. An empty input absorbs only the last word.
  const size_t whole = bytes.size() & ~size_t{7};
  for (size_t i = 0; i < whole; i += 8) s.absorb<kCompressionRounds>(sip::word_at(bytes.data() + i));
  s.absorb<kCompressionRounds>(sip::last_word(bytes.data(), bytes.size()));
  return s.finish<kFinalRounds>();
}

// Per-thread random key pair; every new hasher takes the next k0.
struct ThreadKeys {
  uint64_t k0;
  uint64_t k1;

  ThreadKeys() {
    std::random_device device;
    k0 = (static_cast<uint64_t>(device()) << 32) | device();
    k1 = (static_cast<uint64_t>(device()) << 32) | device();
  }
};

}  // namespace

uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view bytes) {
  return siphash<1, 3>(k0, k1, bytes);
}

uint64_t siphash24(uint64_t k0, uint64_t k1, std::string_view bytes) {
  return siphash<2, 4>(k0, k1, bytes);
}

KeyedStringHash::KeyedStringHash() {
  thread_local ThreadKeys keys;
  // The post-increment gives successive hashers on one thread k0 values one apart; they share k1.
  k0 = keys.k0++;
  k1 = keys.k1;
}

}  // namespace nyvalo::base
