#include "storage/columnar/writer.h"

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <fcntl.h>
#include <parquet/arrow/writer.h>
#include <parquet/exception.h>
#include <oneapi/tbb/task_group.h>

#include <unistd.h>

#include <atomic>
#include <algorithm>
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

// Writes `table` through an open writer in row groups of `group_rows`; Parquet's exceptions become
// Arrow errors.
arrow::Status write_rows(parquet::arrow::FileWriter& writer, const arrow::Table& table, int64_t group_rows) {
  try {
    return writer.WriteTable(table, group_rows);
  } catch (const parquet::ParquetException& e) {
    return arrow::Status::IOError(e.what());
  }
}

// The rows of documents [begin, end) as one table of the segment schema.
Result<std::shared_ptr<arrow::Table>> rows_table(const std::shared_ptr<arrow::Schema>& schema,
                                                 std::span<const ColumnTypeEntry> column_types,
                                                 std::span<const ColumnarDoc> documents) {
  NYVALO_ASSIGN_OR_RETURN(auto batches, metadata_codec::docs_to_batches(schema, column_types, documents));
  auto table = arrow::Table::FromRecordBatches(schema, batches);
  if (!table.ok()) return Err(status_failure(table.status()));
  return *std::move(table);
}

Status write_segment_file(const std::filesystem::path& path, std::span<const ColumnarDoc> documents, bool zstd,
                          std::span<const ColumnTypeEntry> column_types, Existing existing) {
  if (path.has_parent_path()) {
    NYVALO_TRY(base::create_parent_directories(path));
  }
  const std::shared_ptr<arrow::Schema> schema = typed_schema::table_doc_schema(column_types);
  const int64_t group_rows = segment_row_group_rows();
  const size_t group = static_cast<size_t>(group_rows);
  // A new file (never one replacing another) with more than one row group is written row group by
  // row group, the next one's rows made while this one is encoded; the file is the same as one
  // written from all rows at once. Rows that cannot be made leave no file, as before any write.
  const bool pipelined = existing == Existing::kRefuse && documents.size() > group;
  std::shared_ptr<arrow::Table> first;
  if (pipelined) {
    NYVALO_ASSIGN_OR_RETURN(first, rows_table(schema, column_types, documents.first(group)));
  } else {
    NYVALO_ASSIGN_OR_RETURN(first, rows_table(schema, column_types, documents));
  }

  NYVALO_ASSIGN_OR_RETURN(auto sink, create_segment_file(path, existing));
  arrow::Status written;
  Status made;
  try {
    auto opened = parquet::arrow::FileWriter::Open(*schema, segment_memory_pool(), sink,
                                                   segment_writer_properties(zstd, *schema).build(),
                                                   segment_arrow_writer_properties());
    if (!opened.ok()) {
      written = opened.status();
    } else {
      parquet::arrow::FileWriter& writer = **opened;
      std::shared_ptr<arrow::Table> current = std::move(first);
      for (size_t begin = pipelined ? group : documents.size();; begin += group) {
        Result<std::shared_ptr<arrow::Table>> next;
        tbb::task_group making;
        const bool more = begin < documents.size();
        if (more) {
          making.run([&] {
            next = rows_table(schema, column_types, documents.subspan(begin, std::min(group, documents.size() - begin)));
          });
        }
        written = write_rows(writer, *current, group_rows);
        making.wait();
        if (!written.ok() || !more) break;
        if (!next) {
          made = Err(std::move(next).error());
          break;
        }
        current = *std::move(next);
      }
      if (written.ok() && made) written = writer.Close();
    }
  } catch (const parquet::ParquetException& e) {
    written = arrow::Status::IOError(e.what());
  }
  arrow::Status closed = sink->Close();
  if (!made) {
    (void)base::remove_file_if_present(path);
    return made;
  }
  if (!written.ok()) return Err(status_failure(written));
  if (!closed.ok()) return Err(status_failure(closed));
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
    return Err(status_failure(sink.status()));
  }
  return *std::move(sink);
}

parquet::WriterProperties::Builder segment_writer_properties(bool zstd, const arrow::Schema& schema) {
  parquet::WriterProperties::Builder properties;
  properties.memory_pool(segment_memory_pool());
  // Every page carries a CRC of its bytes, so a damaged page is refused on read.
  properties.enable_page_checksum();
  properties.enable_statistics();
  if (zstd) properties.compression(parquet::Compression::ZSTD)->compression_level(1);
  if (!schema.GetAllFieldIndices("text").empty()) {
    properties.disable_dictionary("text");
  }
  // The ids of a segment are distinct: a dictionary of them only adds its indices. (It is also
  // where the Arrow writer, after an allocation failure in its dictionary, crashed closing the file.)
  if (!schema.GetAllFieldIndices("id").empty()) properties.disable_dictionary("id");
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
