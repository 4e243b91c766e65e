// Result types shared by every fallible operation: a value or a human-readable message, and the
// one propagation helper that returns a failure to the caller unchanged.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace nyvalo::base {

// Value of a fallible operation, or the message that says why it failed. A std::expected that
// the compiler refuses to let a caller drop unread.
template <class T>
class [[nodiscard]] Result : public std::expected<T, std::string> {
 public:
  using Base = std::expected<T, std::string>;
  using Base::Base;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

// Outcome of a fallible operation without a value.
using Status = Result<void>;

// Result of reading something that may legitimately be absent: std::nullopt when it is not
// there, the value when it is, the message when it is there but damaged or unreadable.
template <class T>
using MaybeResult = Result<std::optional<T>>;

inline std::unexpected<std::string> Err(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace nyvalo::base

namespace nyvalo {
using base::Err;
using base::MaybeResult;
using base::Result;
using base::Status;
}  // namespace nyvalo

// Evaluates `expr` (a Result or Status); on failure returns its message from the enclosing
// function, which must return a Result or Status.
#define NYVALO_TRY(expr)                                             \
  do {                                                               \
    auto&& nyvalo_try_result_ = (expr);                              \
    if (!nyvalo_try_result_) {                                       \
      return ::std::unexpected(std::move(nyvalo_try_result_).error()); \
    }                                                                \
  } while (0)

// Evaluates `expr` (a Result<T>) and moves its value into the declaration `lhs`; on failure
// returns its message from the enclosing function.
#define NYVALO_ASSIGN_OR_RETURN(lhs, expr) \
  NYVALO_ASSIGN_OR_RETURN_IMPL_(NYVALO_CONCAT_(nyvalo_assign_, __LINE__), lhs, expr)
#define NYVALO_CONCAT_INNER_(a, b) a##b
#define NYVALO_CONCAT_(a, b) NYVALO_CONCAT_INNER_(a, b)
#define NYVALO_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)    \
  auto tmp = (expr);                                     \
  if (!tmp) return ::std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
