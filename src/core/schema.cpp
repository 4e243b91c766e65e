/*
 * Translates column type text between the SQL input form, the manifest form and the lower-case
 * display name, and maps each type to its catalog kind. ColumnTypeSpec::parse detects vectors by
 * prefix and extracts a bracketed dimension; every other name goes to parse_base_type and the
 * kTypeWords table. manifest_str and sql_name write a spec back out, and every name they write
 * parses to the same type again.
 */
#include "core/schema.h"

#include "base/utf8.h"

namespace nyvalo::core {

namespace {

struct TypeWord {
  std::string_view word;
  ColumnType type;
};

// Upper-case SQL words and the column type each one names; any other word is Text.
constexpr TypeWord kTypeWords[] = {
    {"INT", ColumnType::Int},         {"INTEGER", ColumnType::Int},
    {"TINYINT", ColumnType::Int},     {"SMALLINT", ColumnType::Int},
    {"BIGINT", ColumnType::Int},      {"REAL", ColumnType::Float},
    {"FLOAT", ColumnType::Float},     {"DOUBLE", ColumnType::Float},
    {"DECIMAL", ColumnType::Float},   {"NUMERIC", ColumnType::Float},
    {"BOOL", ColumnType::Bool},       {"BOOLEAN", ColumnType::Bool},
    {"DATE", ColumnType::Date},       {"TIMESTAMP", ColumnType::Timestamp},
    {"DATETIME", ColumnType::Timestamp}, {"JSON", ColumnType::Json},
    {"JSONB", ColumnType::Json},      {"UUID", ColumnType::Uuid},
    {"VECTOR", ColumnType::Vector},
};

constexpr std::string_view kVectorWord = "VECTOR";
constexpr std::string_view kManifestVector = "vector";
constexpr std::string_view kManifestVectorPrefix = "vector:";

// Open and close are tested separately, so mixed pairs such as "(768]" are accepted as well.
bool is_open_bracket(char c) { return c == '[' || c == '('; }
bool is_close_bracket(char c) { return c == ']' || c == ')'; }

}  // namespace

// The return after the switch covers a number outside the enum, such as a stored value of 9, which
// reads as "text".
std::string_view column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Text: return "text";
    case ColumnType::Int: return "int";
    case ColumnType::Float: return "float";
    case ColumnType::Bool: return "bool";
    case ColumnType::Date: return "date";
    case ColumnType::Timestamp: return "timestamp";
    case ColumnType::Json: return "json";
    case ColumnType::Uuid: return "uuid";
    case ColumnType::Vector: return "vector";
  }
  return "text";
}

// This is a linear search with an exact comparison, so "TEXT" or " int" fail: nothing is trimmed
// or case-folded.
std::optional<ColumnType> column_type_from_name(std::string_view name) {
  for (ColumnType type : kAllColumnTypes) {
    if (column_type_name(type) == name) return type;
  }
  return std::nullopt;
}

std::string_view column_kind_name(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::Uuid: return "Uuid";
    case ColumnKind::Text: return "Text";
    case ColumnKind::Int: return "Int";
    case ColumnKind::Vector: return "Vector";
    case ColumnKind::Graph: return "Graph";
  }
  return "Text";
}

std::optional<ColumnKind> column_kind_from_name(std::string_view name) {
  for (ColumnKind kind : kAllColumnKinds) {
    if (column_kind_name(kind) == name) return kind;
  }
  return std::nullopt;
}

ColumnKind column_kind_of(ColumnType type) {
  switch (type) {
    case ColumnType::Int:
    case ColumnType::Float: return ColumnKind::Int;
    case ColumnType::Uuid: return ColumnKind::Uuid;
    case ColumnType::Vector: return ColumnKind::Vector;
    case ColumnType::Text:
    case ColumnType::Bool:
    case ColumnType::Date:
    case ColumnType::Timestamp:
    case ColumnType::Json: return ColumnKind::Text;
  }
  return ColumnKind::Text;
}

// Only the text before the first '(' is kept. "Decimal(10, 2)" trims to "Decimal", upper-cases to
// "DECIMAL" and matches Float. "(5)" leaves an empty word and is Text.
ColumnType parse_base_type(std::string_view text) {
  std::string_view word = base::utf8::trim(text);
  if (size_t bracket = word.find('('); bracket != std::string_view::npos) {
    word = base::utf8::trim(word.substr(0, bracket));
  }
  if (word.empty()) return ColumnType::Text;
  const std::string upper = base::utf8::to_upper_ascii(word);
  for (const TypeWord& entry : kTypeWords) {
    if (entry.word == upper) return entry.type;
  }
  return ColumnType::Text;
}

// The 64-bit accumulator is checked after every digit, so value*10+9 cannot overflow: "4294967295"
// passes and "4294967296" fails on its last digit. "007" gives 7, and a lone "+" fails.
std::optional<uint32_t> parse_u32_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

ColumnTypeSpec ColumnTypeSpec::parse(std::string_view text) {
  const std::string_view trimmed = base::utf8::trim(text);
  // The prefix test ignores what follows, so "vectors" and "VECTOR 768" are Vector too; the second
  // has no dimension.
  if (trimmed.size() >= kVectorWord.size() &&
      base::utf8::to_upper_ascii(trimmed.substr(0, kVectorWord.size())) == kVectorWord) {
    ColumnTypeSpec spec{ColumnType::Vector, std::nullopt};
    // The whole text is already trimmed at its end, so trimming both ends of the rest only
    // removes white space at its start.
    const std::string_view rest = base::utf8::trim(trimmed.substr(kVectorWord.size()));
    if (rest.size() >= 2 && is_open_bracket(rest.front()) && is_close_bracket(rest.back())) {
      // For "vector [ 768 ]", the inside " 768 " is trimmed to "768" here because
      // parse_u32_decimal does not trim. A non-numeric inside such as "(abc)" leaves dim unset.
      spec.dim = parse_u32_decimal(base::utf8::trim(rest.substr(1, rest.size() - 2)));
    }
    return spec;
  }
  return ColumnTypeSpec{parse_base_type(trimmed), std::nullopt};
}

ColumnTypeSpec ColumnTypeSpec::from_manifest_str(std::string_view text) {
  const std::string_view trimmed = base::utf8::trim(text);
  // "vector:768" gives 768, while "vector:" and "vector: 768" leave dim unset because the rest is
  // not trimmed. "VECTOR(768)" and "bigint" fall through to parse.
  if (trimmed == kManifestVector) return ColumnTypeSpec{ColumnType::Vector, std::nullopt};
  if (trimmed.starts_with(kManifestVectorPrefix)) {
    return ColumnTypeSpec{ColumnType::Vector,
                          parse_u32_decimal(trimmed.substr(kManifestVectorPrefix.size()))};
  }
  return parse(trimmed);
}

std::string ColumnTypeSpec::manifest_str() const {
  // A dimension of 0 still writes "vector:0", since only presence is tested. A vector without a
  // dimension writes "vector", which reads back with no dimension.
  if (base == ColumnType::Vector && dim) return "vector:" + std::to_string(*dim);
  return std::string(column_type_name(base));
}

std::string ColumnTypeSpec::sql_name() const {
  if (base == ColumnType::Vector && dim) return "vector(" + std::to_string(*dim) + ")";
  return std::string(column_type_name(base));
}

}  // namespace nyvalo::core
