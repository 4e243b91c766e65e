// Streaming JSON writer: compact text (no white space at all) or pretty text (two-space
// indent, "[]" and "{}" for empty containers, ": " after keys, no final line break).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nyvalo::base::json {

struct Value;

enum class Style : uint8_t { kCompact, kPretty };

// Appends the JSON string literal of `s` (with quotes): quote and backslash escaped, \b \t \n
// \f \r, other bytes below 0x20 as \u00xx (lower-case hex), well-formed UTF-8 as it is, and
// each byte that is not part of a well-formed UTF-8 sequence as U+FFFD.
void append_escaped(std::string& out, std::string_view s);

// Builds one JSON text. Callers emit tokens in document order: begin/end containers, key()
// before each member value, then a value. Owns the text until take().
class Writer {
 public:
  explicit Writer(Style style = Style::kCompact) : style_(style) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The next member's key; the member's value follows.
  void key(std::string_view name);

  void null();
  void boolean(bool b);
  void u64(uint64_t v);
  void i64(int64_t v);
  // Shortest text that reads back to the same float (see append_f32/append_f64); non-finite
  // values as null.
  void f32(float v);
  void f64(double v);
  void string(std::string_view s);
  void value(const Value& v);
  // A ready JSON text of one value, written as it is (compact text inside pretty output stays
  // compact).
  void raw(std::string_view json_text);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void open(char bracket);
  void close(char bracket);

  Style style_;
  std::string out_;
  std::vector<uint32_t> counts_;  // values written so far in each open container
  bool after_key_ = false;
};

}  // namespace nyvalo::base::json
