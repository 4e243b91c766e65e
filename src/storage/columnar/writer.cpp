#include "storage/columnar/writer.h"

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <fcntl.h>
#include <parquet/arrow/writer.h>
#include <parquet/exception.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "base/file_io.h"
#include "base/os_error.h"
#include "base/text_format.h"
#include "storage/columnar/arrow_util.h"
#include "storage/columnar/metadata_codec.h"

namespace nyvalo::storage::columnar::writer {

namespace {

std::atomic<int64_t> row_group_rows{kSegmentRowGroupRows};

Status write_segment_file(const std::filesystem::path& path, std::span<const ColumnarDoc> documents, bool zstd,
                          std::span<const ColumnTypeEntry> column_types, Existing existing) {
  if (path.has_parent_path()) {
    NYVALO_TRY(base::create_parent_directories(path));
  }
  const std::shared_ptr<arrow::Schema> schema = typed_schema::table_doc_schema(column_types);
  NYVALO_ASSIGN_OR_RETURN(auto batches,
                          metadata_codec::docs_to_batches(schema, column_types, documents));
  auto table = arrow::Table::FromRecordBatches(schema, batches);
  if (!table.ok()) return Err(status_text(table.status()));

  NYVALO_ASSIGN_OR_RETURN(auto sink, create_segment_file(path, existing));
  arrow::Status written;
  try {
    written = parquet::arrow::WriteTable(**table, arrow::default_memory_pool(), sink,
                                         segment_row_group_rows(), segment_writer_properties(zstd, *schema).build(),
                                         segment_arrow_writer_properties());
  } catch (const parquet::ParquetException& e) {
    written = arrow::Status::IOError(e.what());
  }
  arrow::Status closed = sink->Close();
  if (!written.ok()) return Err(status_text(written));
  if (!closed.ok()) return Err(status_text(closed));
  return {};
}

}  // namespace

int64_t segment_row_group_rows() { return row_group_rows.load(std::memory_order_relaxed); }

void set_segment_row_group_rows(int64_t rows) {
  row_group_rows.store(rows > 0 ? rows : kSegmentRowGroupRows, std::memory_order_relaxed);
}

Status write_segment(const std::filesystem::path& path, std::span<const ColumnarDoc> documents, bool zstd,
                     std::span<const ColumnTypeEntry> column_types) {
  return write_segment_file(path, documents, zstd, column_types, Existing::kTruncate);
}

Status write_segment_with_compression(const std::filesystem::path& path, std::span<const ColumnarDoc> documents,
                                      const std::optional<core::CompressionConfig>& compression,
                                      std::span<const ColumnTypeEntry> column_types) {
  // A table's flush never replaces a file: its name is above every segment file present.
  return write_segment_file(path, documents, compression.has_value() && compression->enabled, column_types,
                            Existing::kRefuse);
}

Result<std::shared_ptr<arrow::io::FileOutputStream>> create_segment_file(const std::filesystem::path& path,
                                                                         Existing existing) {
  const int mode = existing == Existing::kTruncate ? O_TRUNC : O_EXCL;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | mode | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EEXIST) return Err(base::format_text("segment file {} already exists", path.string()));
  if (fd < 0) return Err(base::os_error_text(errno));
  auto sink = arrow::io::FileOutputStream::Open(fd);
  if (!sink.ok()) {
    ::close(fd);
    return Err(status_text(sink.status()));
  }
  return *std::move(sink);
}

parquet::WriterProperties::Builder segment_writer_properties(bool zstd, const arrow::Schema& schema) {
  parquet::WriterProperties::Builder properties;
  // Every page carries a CRC of its bytes, so a damaged page is refused on read.
  properties.enable_page_checksum();
  properties.enable_statistics();
  if (zstd) properties.compression(parquet::Compression::ZSTD)->compression_level(1);
  if (!schema.GetAllFieldIndices("text").empty()) {
    properties.disable_dictionary("text");
  }
  for (const std::string& path : float_list_column_paths(schema)) properties.disable_dictionary(path);
  return properties;
}

std::vector<std::string> float_list_column_paths(const arrow::Schema& schema) {
  std::vector<std::string> paths;
  for (const auto& field : schema.fields()) {
    const arrow::Type::type kind = field->type()->id();
    if (kind != arrow::Type::LIST && kind != arrow::Type::LARGE_LIST && kind != arrow::Type::FIXED_SIZE_LIST) continue;
    const auto* list = static_cast<const arrow::BaseListType*>(field->type().get());
    const arrow::Type::type value = list->value_type()->id();
    if (value != arrow::Type::FLOAT && value != arrow::Type::DOUBLE && value != arrow::Type::HALF_FLOAT) continue;
    paths.push_back(field->name() + ".list." + list->value_field()->name());
  }
  return paths;
}

std::shared_ptr<parquet::ArrowWriterProperties> segment_arrow_writer_properties() {
  return parquet::ArrowWriterProperties::Builder().store_schema()->disable_compliant_nested_types()->build();
}

}  // namespace nyvalo::storage::columnar::writer
