// Result types shared by every fallible operation: a value or a human-readable message.
#pragma once

#include <expected>
#include <string>

namespace nyvalo {

// Value of a fallible operation, or the message that says why it failed.
template <class T>
using Result = std::expected<T, std::string>;

// Outcome of a fallible operation without a value.
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> Err(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace nyvalo
