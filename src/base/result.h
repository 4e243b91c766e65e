// Result types shared by every fallible operation: a value or a failure (what went wrong, in
// words, and its kind), and the one propagation helper that returns a failure to the caller
// unchanged.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace nyvalo::base {

// What kind of failure a message reports, for callers that answer kinds differently (the Python
// binding raises a different exception for each). A closed set: a new kind is added here. The
// kind is given where the failure happens and travels unchanged with its message.
enum class ErrorKind : uint8_t {
  kFailed,        // a failure of no finer kind: the system's own (a write, a read, a damaged file, a step that failed)
  kInvalidInput,  // the caller's input breaks a rule of the call (ids, vector lengths, finite values, columns)
  kInvalidValue,  // a value does not read as its declared column's type
  kNotFound,      // a table, file or record the call names is not there
  kOutOfMemory,   // an allocation failed
};

// Why an operation failed: the message, a fixed English text shown to the user unchanged, and its
// kind. A plain message is of the generic kind.
struct Failure {
  Failure(std::string text, ErrorKind failure_kind = ErrorKind::kFailed)
      : message(std::move(text)), kind(failure_kind) {}
  Failure(const char* text, ErrorKind failure_kind = ErrorKind::kFailed) : message(text), kind(failure_kind) {}

  // The same kind with `prefix` before the message ("loading t: " + message).
  Failure prefixed(std::string_view prefix) const& {
    return Failure(std::string(prefix) + message, kind);
  }

  std::string message;
  ErrorKind kind;
};

// Value of a fallible operation, or the failure that says why it failed. A std::expected that the
// compiler refuses to let a caller drop unread.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Failure> {
 public:
  using Base = std::expected<T, Failure>;
  using Base::Base;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

// Outcome of a fallible operation without a value.
using Status = Result<void>;

// Result of reading something that may legitimately be absent: std::nullopt when it is not
// there, the value when it is, the failure when it is there but damaged or unreadable.
template <class T>
using MaybeResult = Result<std::optional<T>>;

// A failure of the generic kind.
inline std::unexpected<Failure> Err(std::string message) {
  return std::unexpected<Failure>(Failure(std::move(message)));
}

inline std::unexpected<Failure> Err(const char* message) {
  return std::unexpected<Failure>(Failure(message));
}

// A failure passed on unchanged, its kind kept.
inline std::unexpected<Failure> Err(Failure failure) { return std::unexpected<Failure>(std::move(failure)); }

// A failure of `kind`.
inline std::unexpected<Failure> Err(ErrorKind kind, std::string message) {
  return std::unexpected<Failure>(Failure(std::move(message), kind));
}

}  // namespace nyvalo::base

namespace nyvalo {
using base::Err;
using base::ErrorKind;
using base::Failure;
using base::MaybeResult;
using base::Result;
using base::Status;
}  // namespace nyvalo

// Evaluates `expr` (a Result or Status); on failure returns its failure from the enclosing
// function, which must return a Result or Status.
#define NYVALO_TRY(expr)                                             \
  do {                                                               \
    auto&& nyvalo_try_result_ = (expr);                              \
    if (!nyvalo_try_result_) {                                       \
      return ::std::unexpected(std::move(nyvalo_try_result_).error()); \
    }                                                                \
  } while (0)

// Evaluates `expr` (a Result<T>) and moves its value into the declaration `lhs`; on failure
// returns its failure from the enclosing function.
#define NYVALO_ASSIGN_OR_RETURN(lhs, expr) \
  NYVALO_ASSIGN_OR_RETURN_IMPL_(NYVALO_CONCAT_(nyvalo_assign_, __LINE__), lhs, expr)
#define NYVALO_CONCAT_INNER_(a, b) a##b
#define NYVALO_CONCAT_(a, b) NYVALO_CONCAT_INNER_(a, b)
#define NYVALO_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)    \
  auto tmp = (expr);                                     \
  if (!tmp) return ::std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
