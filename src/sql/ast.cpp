#include "sql/ast.h"

#include <locale.h>
#include <wctype.h>

#include "base/overload.h"
#include "base/utf8.h"

namespace nyvalo::sql {

namespace {

using base::Overload;

// Characters that print nothing visible: format characters and line or paragraph separators.
bool is_invisible_format(int32_t cp) {
  return cp == 0xAD || (cp >= 0x600 && cp <= 0x605) || cp == 0x61C || cp == 0x6DD ||
         cp == 0x70F || cp == 0x180E || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF ||
         (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0xE0000 && cp <= 0xE007F);
}

// Space separators other than the plain space.
bool is_wide_space(int32_t cp) {
  return cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Whether the C library's Unicode tables call the code point printable; unassigned code points
// are not. Read through a private UTF-8 locale object (the global locale is never touched); when
// the system has no UTF-8 locale every code point counts as printable.
bool assigned_printable(int32_t cp) {
  static const locale_t locale = [] {
    // Two spellings of the C UTF-8 locale are tried. The static initializer runs once, and the
    // locale object is kept for the whole process.
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (l == static_cast<locale_t>(nullptr)) l = ::newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
    return l;
  }();
  // With no UTF-8 locale, every code point counts as printable, so only the explicit ranges above
  // get escaped.
  return locale == static_cast<locale_t>(nullptr) || ::iswprint_l(static_cast<wint_t>(cp), locale) != 0;
}

void append_hex_escape(std::string& out, uint32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u{";
  // Leading zero nibbles are skipped, but the lowest nibble is always written. So 0xFFFD gives
  // "fffd", 0x1F600 gives "1f600", and 0 gives "0".
  int shift = 28;
  while (shift > 0 && ((cp >> shift) & 0xF) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
  out += '}';
}

void append_debug_text(std::string& out, std::string_view text) {
  out += '"';
  size_t pos = 0;
  while (pos < text.size()) {
    // decode_next moves pos past the bytes it consumed, so the span from start to pos is the
    // character's original bytes.
    const size_t start = pos;
    const int32_t cp = base::utf8::decode_next(text, pos);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (cp == base::utf8::kInvalid) {
      append_hex_escape(out, 0xFFFD);
    } else if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || is_invisible_format(cp) ||
               (cp & 0xFFFE) == 0xFFFE || is_wide_space(cp) || (cp >= 0xA0 && !assigned_printable(cp))) {
      // This branch catches C0 and C1 controls, format characters, and the noncharacters ending in
      // FFFE or FFFF in any plane (0x1FFFF, for example). It also catches non-ASCII spaces and any
      // code point from U+00A0 up that the locale tables call unprintable.
      append_hex_escape(out, static_cast<uint32_t>(cp));
    } else {
      // Printable characters are copied as their original bytes, not re-encoded.
      out.append(text.substr(start, pos - start));
    }
  }
  out += '"';
}

void append_debug_expr(std::string& out, const Expr& expr) {
  std::visit(Overload{
                 [&](const Expr::Column& c) {
                   out += "Column(";
                   append_debug_text(out, c.name);
                   out += ')';
                 },
                 [&](const Expr::Literal& l) {
                   out += "Literal(";
                   append_debug_text(out, l.text);
                   out += ')';
                 },
                 [&](const Expr::Func& f) {
                   out += "Func { name: ";
                   append_debug_text(out, f.name);
                   out += ", args: [";
                   for (size_t i = 0; i < f.args.size(); ++i) {
                     if (i > 0) out += ", ";
                     append_debug_expr(out, f.args[i]);
                   }
                   out += "] }";
                 },
             },
             expr.node);
}

}  // namespace

std::string_view compare_op_text(CompareOp op) {
  switch (op) {
    case CompareOp::Eq: return "=";
    case CompareOp::NotEq: return "!=";
    case CompareOp::Lt: return "<";
    case CompareOp::LtEq: return "<=";
    case CompareOp::Gt: return ">";
    case CompareOp::GtEq: return ">=";
  }
  // Reached only for a value outside the six enumerators, for example one cast from an integer.
  return "=";
}

std::string_view agg_func_name(AggFunc func) {
  switch (func) {
    case AggFunc::Count: return "COUNT";
    case AggFunc::Sum: return "SUM";
    case AggFunc::Avg: return "AVG";
    case AggFunc::Min: return "MIN";
    case AggFunc::Max: return "MAX";
  }
  // Reached only for a value outside the five enumerators.
  return "COUNT";
}

bool Expr::Func::operator==(const Func& other) const {
  // The argument vectors compare element by element, recursing through Expr equality.
  return name == other.name && args == other.args;
}

bool WherePred::And::operator==(const And& other) const { return members == other.members; }
bool WherePred::Or::operator==(const Or& other) const { return members == other.members; }

bool Cte::operator==(const Cte& other) const {
  return name == other.name && query == other.query;
}

void Expr::append_alias(std::string& out) const {
  std::visit(Overload{
                 [&](const Column& c) { out += c.name; },
                 [&](const Literal& l) { out += l.text; },
                 [&](const Func& f) {
                   // The alias has no spaces and no quotes. For example, lower with arguments
                   // Column a and Literal 1 gives "lower(a,1)".
                   out += f.name;
                   out += '(';
                   for (size_t i = 0; i < f.args.size(); ++i) {
                     if (i > 0) out += ',';
                     f.args[i].append_alias(out);
                   }
                   out += ')';
                 },
             },
             node);
}

std::string Expr::alias() const {
  std::string out;
  append_alias(out);
  return out;
}

std::optional<std::string> SelectExpr::output_name() const {
  return std::visit(Overload{
                        [](const Star&) -> std::optional<std::string> { return std::nullopt; },
                        [](const Column& c) -> std::optional<std::string> {
                          // An explicit alias takes precedence over the column name.
                          return c.alias ? *c.alias : c.name;
                        },
                        [](const Aggregate&) -> std::optional<std::string> { return std::nullopt; },
                        [](const Expression& e) -> std::optional<std::string> {
                          // An unaliased function call is named by its alias text, such as
                          // "lower(a)".
                          return e.alias ? *e.alias : e.expr.alias();
                        },
                    },
                    node);
}

std::string debug_text(std::string_view text) {
  std::string out;
  append_debug_text(out, text);
  return out;
}

std::string debug_text(std::span<const std::string> texts) {
  // An empty span gives "[]".
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    append_debug_text(out, texts[i]);
  }
  out += ']';
  return out;
}

std::string debug_text(const Expr& expr) {
  std::string out;
  append_debug_expr(out, expr);
  return out;
}

std::string debug_text(const OrderBy& order_by) {
  std::string out = "OrderBy { column: ";
  append_debug_text(out, order_by.column);
  out += ", descending: ";
  out += order_by.descending ? "true" : "false";
  out += ", key: ";
  // An absent key prints as None, through the optional overload below.
  out += debug_text(order_by.key);
  out += " }";
  return out;
}

std::string debug_text(const std::optional<OrderBy>& order_by) {
  if (!order_by) return "None";
  return "Some(" + debug_text(*order_by) + ")";
}

std::string debug_text(const std::optional<Expr>& expr) {
  if (!expr) return "None";
  return "Some(" + debug_text(*expr) + ")";
}

}  // namespace nyvalo::sql
