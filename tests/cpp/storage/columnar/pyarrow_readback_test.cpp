// Segment files of both layouts read back through pyarrow with the types and values the layouts
// promise. Skipped when no python3 with pyarrow is on the path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "storage/columnar/segment_test_util.h"
#include "storage/columnar/writer.h"

namespace nyvalo::storage::columnar {
namespace {

using core::ColumnType;
using testing::col;
using testing::doc;

// Run by python3 with the scratch folder as its only argument; a failed assert ends it with a
// nonzero status and the assert's text, and only a full pass prints "ok". The typed file must list
// id and text, then the declared columns in name order (at, day, flag, n, score, tag, v), then
// metadata_json and embedding, although the test declares them in another order.
constexpr const char* kCheckScript = R"PY(
import json, sys
import pyarrow as pa
import pyarrow.parquet as pq

d = sys.argv[1]
item = pa.list_(pa.field("item", pa.float32(), nullable=True))

legacy = pq.read_table(d + "/legacy.parquet")
assert legacy.schema.equals(pa.schema([
    pa.field("id", pa.uint64(), nullable=False),
    pa.field("text", pa.string(), nullable=False),
    pa.field("metadata_json", pa.string()),
    pa.field("embedding", item),
])), legacy.schema
# The file records its Arrow schema, and list columns read back with their child field "item"
# (type equality above ignores child names).
assert b"ARROW:schema" in pq.ParquetFile(d + "/legacy.parquet").metadata.metadata
assert legacy.schema.field("embedding").type.value_field.name == "item"
rows = legacy.to_pylist()
assert rows[0]["id"] == 1 and rows[0]["text"] == "hello"
assert json.loads(rows[0]["metadata_json"]) == {"Color": "red"}
assert rows[1]["metadata_json"] is None
assert rows[0]["embedding"] == [0.5, 1.0] and rows[1]["embedding"] == []

typed = pq.read_table(d + "/typed.parquet")
assert typed.schema.equals(pa.schema([
    pa.field("id", pa.uint64(), nullable=False),
    pa.field("text", pa.string(), nullable=False),
    pa.field("at", pa.timestamp("ms")),
    pa.field("day", pa.date32()),
    pa.field("flag", pa.bool_()),
    pa.field("n", pa.int64()),
    pa.field("score", pa.float64()),
    pa.field("tag", pa.string()),
    pa.field("v", item),
    pa.field("metadata_json", pa.string()),
    pa.field("embedding", item),
])), typed.schema
assert b"ARROW:schema" in pq.ParquetFile(d + "/typed.parquet").metadata.metadata
for name in ("v", "embedding"):
    assert typed.schema.field(name).type.value_field.name == "item", typed.schema.field(name)
cols = typed.to_pydict()
assert cols["n"] == [42, None]
assert cols["score"] == [1.5, None]
assert cols["flag"] == [True, None]
assert str(cols["day"][0]) == "2024-01-15" and cols["day"][1] is None
assert str(cols["at"][0]) == "1970-01-02 00:00:00.250000"
assert cols["tag"] == ["u-1", None]
assert cols["v"] == [[1.0, 2.0], []]
assert json.loads(cols["metadata_json"][0]) == {"Color": "red"}
assert cols["embedding"] == [None, None]
print("ok")
)PY";

class PyarrowReadback : public testing::SegmentDir {};

TEST_F(PyarrowReadback, BothLayoutsReadAsDescribed) {
  // std::system returns nonzero both when python3 is missing and when the import fails, so either
  // one skips the test instead of failing it.
  if (std::system("python3 -c 'import pyarrow.parquet' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 with pyarrow not available";
  }
  // No declared types gives the legacy layout. Document 2 has neither metadata nor an embedding;
  // the script expects a null metadata_json for it, and an empty list, not null, for its
  // embedding, since document 1 carries one.
  ASSERT_TRUE(writer::write_segment(
      path("legacy.parquet"),
      std::vector<ColumnarDoc>{doc(1, "hello", {{"Color", "red"}}, std::vector<float>{0.5f, 1.0f}), doc(2, "bye")},
      false, {}));
  // The script expects the column declared as "N" under the name "n", the Uuid column as a plain
  // string, and the two-wide vector as a float32 list like the embedding.
  ColumnTypes types = {col("N", ColumnType::Int),        col("score", ColumnType::Float), col("flag", ColumnType::Bool),
                       col("day", ColumnType::Date),     col("at", ColumnType::Timestamp),
                       col("tag", ColumnType::Uuid),     {"v", core::ColumnTypeSpec{ColumnType::Vector, 2}}};
  // Document 2 gives "x" for the Int column and nothing else, so its typed fields are expected
  // null and its "v" an empty list. "yes" should read as true, and the timestamp as one day plus
  // 250 ms. No document has an embedding, so that column is expected all null.
  ASSERT_TRUE(writer::write_segment(path("typed.parquet"),
                                    std::vector<ColumnarDoc>{
                                        doc(1, "a",
                                            {{"n", "42"}, {"score", "1.5"}, {"flag", "yes"}, {"day", "2024-01-15"},
                                             {"at", "1970-01-02T00:00:00.25"}, {"tag", "u-1"}, {"v", "[1, 2]"},
                                             {"Color", "red"}}),
                                        doc(2, "b", {{"n", "x"}})},
                                    true, types));
  // The script goes into a file, so its quotes never pass through the shell.
  std::ofstream(path("check.py")) << kCheckScript;
  // Both stdout and stderr go to out.txt, so the text of a failed assert shows in the failure
  // message below.
  const std::string command = "python3 " + path("check.py").string() + " " + dir_.string() + " > " +
                              path("out.txt").string() + " 2>&1";
  const int rc = std::system(command.c_str());
  std::ifstream out(path("out.txt"));
  std::string output((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rc, 0) << output;
  // Only exactly "ok\n" passes, so any other output, warnings included, fails the test.
  EXPECT_EQ(output, "ok\n");
}

}  // namespace
}  // namespace nyvalo::storage::columnar
