// Helpers shared by the JSON form tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace nyvalo::base::testing {

// True when the error is `message` followed by the reader's position suffix.
template <class T>
::testing::AssertionResult FailsWith(const Result<T>& result, std::string_view message) {
  if (result) return ::testing::AssertionFailure() << "read succeeded, expected: " << message;
  const std::string prefix = std::string(message) + " at line ";
  if (result.error().message.starts_with(prefix)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "error was: " << result.error().message
                                       << "\nexpected: " << message << " at line ...";
}

// The text with every white-space byte outside string literals removed.
inline std::string strip_white_space(std::string_view text) {
  std::string out;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      out += c;
    } else if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
      out += c;
    }
  }
  return out;
}

}  // namespace nyvalo::base::testing
