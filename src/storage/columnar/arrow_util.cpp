/*
 * Implements the field lookups, status conversion and memory pool choice declared in the header.
 */
#include "storage/columnar/arrow_util.h"

#include <arrow/memory_pool.h>
#include <arrow/status.h>
#include <arrow/type.h>

namespace nyvalo::storage::columnar {

int first_field_index(const arrow::Schema& schema, std::string_view name) {
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (schema.field(i)->name() == name) return i;
  }
  return -1;
}

int last_field_index(const arrow::Schema& schema, std::string_view name) {
  // On an empty schema the loop starts at -1 and never runs.
  for (int i = schema.num_fields() - 1; i >= 0; --i) {
    if (schema.field(i)->name() == name) return i;
  }
  return -1;
}

base::Failure status_failure(const arrow::Status& status) {
  // Only out of memory is told apart; every other status becomes kFailed.
  return base::Failure(status.ToString(), status.IsOutOfMemory() ? base::ErrorKind::kOutOfMemory : base::ErrorKind::kFailed);
}

arrow::MemoryPool* segment_memory_pool() { return arrow::system_memory_pool(); }

}  // namespace nyvalo::storage::columnar
