#include "base/json_number.h"

#include <charconv>
#include <cmath>

namespace nyvalo::base::json {
namespace {

// The shortest round-trip digits of a finite value: its sign, the digits without leading or
// trailing zeros (one "0" for zero) and how many of them come before the decimal point (0 or
// less: zeros follow the point first).
struct ShortestDigits {
  bool negative = false;
  char digits[32] = {};
  int count = 0;
  int point = 0;
};

template <class F>
ShortestDigits shortest_digits(F v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;
  const std::string_view sci(buf, static_cast<size_t>(end - buf));
  ShortestDigits d;
  size_t p = 0;
  if (sci[p] == '-') {
    d.negative = true;
    ++p;
  }
  for (; p < sci.size() && sci[p] != 'e'; ++p) {
    if (sci[p] != '.' && d.count < 32) d.digits[d.count++] = sci[p];
  }
  int exponent = 0;
  if (p < sci.size()) {  // "e+20", "e-07"
    const bool negative = sci[p + 1] == '-';
    for (size_t q = p + 2; q < sci.size(); ++q) exponent = exponent * 10 + (sci[q] - '0');
    if (negative) exponent = -exponent;
  }
  d.point = exponent + 1;
  return d;
}

// The digits in exponent form without "+" or leading zeros ("1e20", "1.5e-7"); the sign is the
// caller's.
void append_exponent_form(std::string& out, const ShortestDigits& d) {
  out += d.digits[0];
  if (d.count > 1) {
    out += '.';
    out.append(d.digits + 1, static_cast<size_t>(d.count - 1));
  }
  out += 'e';
  out += std::to_string(d.point - 1);
}

// Lays out the shortest digits of a finite value for JSON.
void append_layout(std::string& out, const ShortestDigits& d) {
  const char* digits = d.digits;
  const int count = d.count;
  const int point = d.point;  // digits before the decimal point
  if (d.negative) out += '-';
  if (count == 1 && digits[0] == '0') {
    out += "0.0";
    return;
  }
  if (point > 0 && point <= 16) {
    if (count <= point) {
      out.append(digits, static_cast<size_t>(count));
      out.append(static_cast<size_t>(point - count), '0');
      out += ".0";
    } else {
      out.append(digits, static_cast<size_t>(point));
      out += '.';
      out.append(digits + point, static_cast<size_t>(count - point));
    }
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits, static_cast<size_t>(count));
  } else {
    append_exponent_form(out, d);
  }
}

template <class F>
void append_float(std::string& out, F v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  append_layout(out, shortest_digits(v));
}

}  // namespace

void append_f32(std::string& out, float v) { append_float(out, v); }
void append_f64(std::string& out, double v) { append_float(out, v); }

std::string f32_text(float v) {
  std::string out;
  append_f32(out, v);
  return out;
}

std::string f64_text(double v) {
  std::string out;
  append_f64(out, v);
  return out;
}

namespace {

// The digits without an exponent and without a fractional part for whole numbers: a large whole
// number is padded with zeros after its shortest digits (1e23 is 1 and 23 zeros, not the longer
// exact expansion).
void append_plain(std::string& out, const ShortestDigits& d) {
  const std::string_view digits(d.digits, static_cast<size_t>(d.count));
  if (d.negative) out += '-';
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out += digits;
  } else if (d.point >= d.count) {
    out += digits;
    out.append(static_cast<size_t>(d.point - d.count), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(d.point));
    out += '.';
    out += digits.substr(static_cast<size_t>(d.point));
  }
}

template <class F>
std::string plain_float_text(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out;
  append_plain(out, shortest_digits(v));
  return out;
}

}  // namespace

std::string value_f64_text(double v) {
  if (!std::isfinite(v)) return plain_float_text(v);
  const ShortestDigits d = shortest_digits(v);
  std::string out;
  const bool zero = d.count == 1 && d.digits[0] == '0';
  if (zero || (d.point > -5 && d.point <= 16)) {
    append_plain(out, d);
    return out;
  }
  if (d.negative) out += '-';
  append_exponent_form(out, d);
  return out;
}

std::string plain_f64_text(double v) { return plain_float_text(v); }
std::string plain_f32_text(float v) { return plain_float_text(v); }

void append_vector_text(std::string& out, std::span<const float> values) {
  out += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    append_f32(out, values[i]);
  }
  out += ']';
}

std::string vector_text(std::span<const float> values) {
  std::string out;
  out.reserve(values.size() * 12 + 2);
  append_vector_text(out, values);
  return out;
}

}  // namespace nyvalo::base::json
