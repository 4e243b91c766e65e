#include "storage/columnar/arrow_util.h"

#include <arrow/status.h>
#include <arrow/type.h>

#include <cstdint>
#include <cstring>

#include "base/utf8.h"

namespace nyvalo::storage::columnar {

int first_field_index(const arrow::Schema& schema, std::string_view name) {
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (schema.field(i)->name() == name) return i;
  }
  return -1;
}

int last_field_index(const arrow::Schema& schema, std::string_view name) {
  for (int i = schema.num_fields() - 1; i >= 0; --i) {
    if (schema.field(i)->name() == name) return i;
  }
  return -1;
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080ull) break;
  }
  for (; i < n; ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return base::utf8::is_valid(s.substr(i & ~size_t{7}));
  }
  return true;
}

void append_lossy_utf8(std::string& out, std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t start = pos;
    int32_t cp = base::utf8::decode_next(s, pos);
    if (cp == base::utf8::kInvalid) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(s.substr(start, pos - start));
    }
  }
}

std::string status_text(const arrow::Status& status) { return status.ToString(); }

}  // namespace nyvalo::storage::columnar
