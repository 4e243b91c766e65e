/*
 * Builds JSON text one token at a time. Before each value, before_value writes the comma and, in
 * pretty style, the line break and indent, using a stack with one value count per open container.
 * key sets a flag so that the member's value follows the colon directly. append_escaped quotes
 * both keys and strings, and value writes a Value tree by visiting its variant.
 */
#include "base/json_writer.h"

#include <charconv>

#include "base/json_number.h"
#include "base/json_value.h"
#include "base/utf8.h"

namespace nyvalo::base::json {

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // run marks the first byte not yet copied, so plain bytes go out in one append when an escape or
  // the end is reached.
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      // A well-formed sequence is copied as it is; a byte that starts none (damaged input) is
      // written as U+FFFD, so that the text stays UTF-8 that the reader accepts.
      size_t next = i;
      if (utf8::decode_next(s, next) != utf8::kInvalid) {
        // Here next points just past the valid sequence. Setting i one before it lets the loop
        // increment land on the next byte, e.g. a 3-byte character at i=4 moves i to 7.
        i = next - 1;
        continue;
      }
      out.append(s.data() + run, i - run);
      run = i + 1;
      out += "\xEF\xBF\xBD";
      continue;
    }
    if (b >= 0x20 && b != '"' && b != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void Writer::before_value() {
  // A value right after a key needs no comma or line break, because key already counted the member
  // in the container.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back() > 0) out_ += ',';
  if (style_ == Style::kPretty) {
    out_ += '\n';
    // The indent is two spaces for each open container, e.g. a member of an object inside an array
    // gets four.
    out_.append(2 * counts_.size(), ' ');
  }
  ++counts_.back();
}

void Writer::open(char bracket) {
  before_value();
  out_ += bracket;
  counts_.push_back(0);
}

void Writer::close(char bracket) {
  // The count is popped first, so the closing bracket sits one level left of the contents, and an
  // empty container closes on the same line as "[]" or "{}".
  uint32_t written = counts_.empty() ? 0 : counts_.back();
  if (!counts_.empty()) counts_.pop_back();
  if (style_ == Style::kPretty && written > 0) {
    out_ += '\n';
    out_.append(2 * counts_.size(), ' ');
  }
  out_ += bracket;
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

void Writer::key(std::string_view name) {
  before_value();
  append_escaped(out_, name);
  out_ += style_ == Style::kPretty ? ": " : ":";
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::u64(uint64_t v) {
  before_value();
  char buf[24];
  // 24 bytes hold the 20 digits of UINT64_MAX and the sign plus 19 digits of INT64_MIN, so
  // to_chars always has room.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out_.append(buf, end);
}

void Writer::i64(int64_t v) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out_.append(buf, end);
}

void Writer::f32(float v) {
  before_value();
  append_f32(out_, v);
}

void Writer::f64(double v) {
  before_value();
  append_f64(out_, v);
}

void Writer::string(std::string_view s) {
  before_value();
  append_escaped(out_, s);
}

void Writer::raw(std::string_view json_text) {
  before_value();
  // The text is not checked, and it counts as one value for separators.
  out_ += json_text;
}

void Writer::value(const Value& v) {
  struct Visit {
    Writer& w;
    void operator()(std::monostate) const { w.null(); }
    void operator()(bool b) const { w.boolean(b); }
    void operator()(uint64_t u) const { w.u64(u); }
    void operator()(int64_t i) const { w.i64(i); }
    void operator()(double d) const { w.f64(d); }
    void operator()(const std::string& s) const { w.string(s); }
    void operator()(const Array& a) const {
      w.begin_array();
      for (const Value& item : a) w.value(item);
      w.end_array();
    }
    void operator()(const Object& o) const {
      w.begin_object();
      for (const auto& [k, item] : o) {
        w.key(k);
        w.value(item);
      }
      w.end_object();
    }
  };
  std::visit(Visit{*this}, v.data);
}

}  // namespace nyvalo::base::json
