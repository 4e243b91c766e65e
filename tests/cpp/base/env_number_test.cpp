/*
 * Checks which texts parse_decimal_u64 takes as an unsigned 64-bit number and which it refuses
 * (any sign but one leading plus, spaces, separators, other bases, non-ASCII digits, an embedded
 * NUL, values past 2^64 - 1), and that env_u64 reads a variable by the same rule.
 */
#include "base/env_number.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string_view>

using nyvalo::base::env_u64;
using nyvalo::base::parse_decimal_u64;

TEST(EnvNumber, Grammar) {
  struct Case {
    std::string_view text;
    // None marks a text that must be refused; leading zeros are accepted even when the text is
    // longer than 20 digits.
    std::optional<uint64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"+7", 7},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},  // 2^64 - 1
      {"+18446744073709551615", 18446744073709551615ull},
      {"000000000000000000000018446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},  // 2^64
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1\n", std::nullopt},
      {"1_000", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"1.0", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // a digit, but not an ASCII one
      {std::string_view("1\0", 2), std::nullopt},
  };
  // Each failure message names its input.
  for (const Case& c : cases) EXPECT_EQ(parse_decimal_u64(c.text), c.value) << c.text;
}

TEST(EnvNumber, ReadsTheVariable) {
  // The variable is unset first so an inherited value cannot decide the first check, and it is
  // unset again at the end.
  const char* name = "NYVALO_TEST_ENV_NUMBER";
  ::unsetenv(name);
  EXPECT_EQ(env_u64(name), std::nullopt);
  ::setenv(name, "+123", 1);
  EXPECT_EQ(env_u64(name), 123u);
  ::setenv(name, "12 ", 1);
  // A trailing space is refused here as in the grammar cases, so the variable's text is not
  // trimmed.
  EXPECT_EQ(env_u64(name), std::nullopt);
  ::unsetenv(name);
}
