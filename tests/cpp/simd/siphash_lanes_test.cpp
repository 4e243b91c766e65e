// SipHash of several messages at once gives each message's own SipHash on every kernel, whatever
// the length (whole words or a partial last one) and however many messages fill the lanes.
#include "simd/siphash_lanes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/siphash.h"

namespace nyvalo::simd {
namespace {

TEST(SiphashLanes, EachMessageHashesAsAlone) {
  std::vector<std::string> messages;
  for (int m = 0; m < 19; ++m) {
    std::string bytes(1600, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((m * 131 + i * 7) ^ (i >> 3));
    messages.push_back(std::move(bytes));
  }
  std::vector<const char*> starts;
  for (const std::string& m : messages) starts.push_back(m.data());
  for (const size_t length : {0, 1, 7, 8, 9, 15, 16, 63, 64, 65, 1536}) {
    for (const size_t count : {1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 19}) {
      SCOPED_TRACE(testing::Message() << length << " bytes, " << count << " messages");
      std::vector<uint64_t> want(count);
      for (size_t i = 0; i < count; ++i) {
        want[i] = base::siphash13(0x0123456789abcdefULL, 0xfedcba9876543210ULL, std::string_view(starts[i], length));
      }
      std::vector<SiphashLanesFn> kernels = siphash13_kernels();
      kernels.push_back(siphash13_same_length);
      for (const SiphashLanesFn kernel : kernels) {
        std::vector<uint64_t> out(count + 1, 0x5eed);
        kernel(0x0123456789abcdefULL, 0xfedcba9876543210ULL, starts.data(), count, length, out.data());
        EXPECT_EQ(std::vector<uint64_t>(out.begin(), out.begin() + count), want);
        EXPECT_EQ(out[count], 0x5eedu);  // nothing written past the last message
      }
    }
  }
}

}  // namespace
}  // namespace nyvalo::simd
