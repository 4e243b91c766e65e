/*
 * Computes the checksum declared in the header, either in one call or in parts. add feeds complete
 * 32-byte stripes through four lanes and keeps an incomplete stripe in pending_. value() folds the
 * lanes, the total length and the pending bytes into the result without changing the stream. After
 * every add, pending_size_ equals length_ mod 32, so value() sees the same tail a single pass
 * would.
 */
#include "base/checksum.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace nyvalo::base {

namespace {

constexpr uint64_t kP1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t kP2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t kP3 = 0x165667B19E3779F9ull;
constexpr uint64_t kP4 = 0x85EBCA77C2B2AE63ull;
constexpr uint64_t kP5 = 0x27D4EB2F165667C5ull;

uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  // Words are read little-endian on every host, so a stored checksum matches on big-endian
  // machines too.
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

uint64_t round(uint64_t lane, uint64_t word) { return std::rotl(lane + word * kP2, 31) * kP1; }

uint64_t merge(uint64_t acc, uint64_t lane) { return (acc ^ round(0, lane)) * kP1 + kP4; }

// One 32-byte stripe into the four lanes.
void add_stripe(std::array<uint64_t, 4>& lanes, const uint8_t* p) {
  lanes[0] = round(lanes[0], load64(p));
  lanes[1] = round(lanes[1], load64(p + 8));
  lanes[2] = round(lanes[2], load64(p + 16));
  lanes[3] = round(lanes[3], load64(p + 24));
}

}  // namespace

Checksum64Stream::Checksum64Stream() : lanes_{kP1 + kP2, kP2, 0, 0 - kP1} {}

void Checksum64Stream::add(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  const uint8_t* p = bytes.data();
  const uint8_t* const end = p + bytes.size();
  length_ += bytes.size();
  if (pending_size_ != 0) {
    // An incomplete stripe is topped up first: with 20 pending bytes, a 20-byte add takes 12,
    // completes the stripe and leaves 8 for the loop below.
    const size_t taken = std::min<size_t>(pending_.size() - pending_size_, bytes.size());
    std::memcpy(pending_.data() + pending_size_, p, taken);
    pending_size_ += taken;
    p += taken;
    if (pending_size_ < pending_.size()) return;
    add_stripe(lanes_, pending_.data());
    pending_size_ = 0;
  }
  // The lanes kept in registers across the stripes, as one pass over the whole range would.
  std::array<uint64_t, 4> lanes = lanes_;
  for (; end - p >= 32; p += 32) add_stripe(lanes, p);
  lanes_ = lanes;
  pending_size_ = static_cast<size_t>(end - p);
  if (pending_size_ != 0) std::memcpy(pending_.data(), p, pending_size_);
}

uint64_t Checksum64Stream::value() const {
  uint64_t acc;
  // Below 32 bytes no stripe was ever added, so the lanes still hold their start values and are
  // ignored.
  if (length_ >= 32) {
    const auto [a, b, c, d] = lanes_;
    acc = std::rotl(a, 1) + std::rotl(b, 7) + std::rotl(c, 12) + std::rotl(d, 18);
    acc = merge(merge(merge(merge(acc, a), b), c), d);
  } else {
    acc = kP5;
  }
  acc += length_;
  const uint8_t* p = pending_.data();
  const uint8_t* const end = p + pending_size_;
  // The tail goes through 8-, 4- and 1-byte steps: 13 pending bytes make one 8-byte step, one
  // 4-byte step and one 1-byte step.
  for (; end - p >= 8; p += 8) acc = std::rotl(acc ^ round(0, load64(p)), 27) * kP1 + kP4;
  if (end - p >= 4) {
    acc = std::rotl(acc ^ (uint64_t{load32(p)} * kP1), 23) * kP2 + kP3;
    p += 4;
  }
  for (; p < end; ++p) acc = std::rotl(acc ^ (uint64_t{*p} * kP5), 11) * kP1;
  acc ^= acc >> 33;
  acc *= kP2;
  acc ^= acc >> 29;
  acc *= kP3;
  acc ^= acc >> 32;
  return acc;
}

uint64_t checksum64(std::span<const uint8_t> bytes) {
  Checksum64Stream stream;
  stream.add(bytes);
  return stream.value();
}

}  // namespace nyvalo::base
