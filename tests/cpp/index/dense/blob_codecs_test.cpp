#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "index/blob_test_util.h"
#include "index/dense/diskann_codec.h"
#include "index/dense/hnsw_build.h"
#include "index/dense/hnsw_codec.h"
#include "index/dense/nav_aid.h"
#include "index/dense/snapshot_blob.h"
#include "index/dense/turboquant.h"
#include "index/dense/turboquant_codec.h"
#include "base/scratch_dir.h"

namespace dense = nyvalo::index::dense;
namespace blob = nyvalo::index::index_blob;
using nyvalo::testing::ByteImage;

namespace {

std::vector<uint8_t> read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Of the base width of the earlier layouts, so that every layout holds it.
dense::HnswIndex example_graph() {
  return dense::HnswIndex::from_lists(1, {10, 20}, {{1.0f}, {2.0f}}, {{1}, {0}}, 1, dense::kEarlierLayoutNeighbors)
      .value();
}

// The example in the first layout: version 1, or version 3 with the width after the record.
ByteImage example_graph_image(std::string_view magic, uint8_t version = blob::kVersion) {
  ByteImage p;
  p.header(magic, version);
  p.u64(10).u64(20).f32(1.0f).f32(2.0f).list(-8, 1).list(-12, 1);
  p.u32(1).u32(0).list(-8, 1).list(-12, 1);
  p.u32(1).list(-68, 2).list(-52, 2).list(-36, 2).u32(1);
  if (version == blob::kVersionWidth) p.u32(16);
  return p;
}

dense::TurboQuantSnapshot example_turboquant() {
  dense::TurboQuantSnapshot s;
  s.ip_mode = false;
  s.code_bits = 2;
  s.dim = 3;
  s.padded_dim = 4;
  s.seed = 1;
  s.sign_seed = 3;
  s.sigmas = {0.5f};
  s.gammas = {0.0f};
  s.ids = {7};
  s.codes = {0x1b};
  return s;
}

ByteImage example_turboquant_image() {
  ByteImage p;
  p.header("NTQ1");
  p.f32(0.5f).f32(0.0f).u64(7).u8(0x1b).zeros(7);
  p.u8(0).u8(2).zeros(2).u32(3).u32(4).zeros(4).u64(1).u64(3);
  p.list(-56, 1).list(-60, 1).list(-64, 1).list(-64, 1).list(-71, 0);
  return p;
}

}  // namespace

TEST(BlobLayouts, WorkedExamplesEncodeByteForByteAndDecodeBack) {
  {
    const dense::VectorSnapshot s{2, {5}, {1.0f, 2.0f}};
    ByteImage want;
    want.header("NVM1").u64(5).f32(1.0f).f32(2.0f).u32(2).list(-20, 1).list(-20, 2);
    ASSERT_EQ(want.bytes.size(), 44u);
    EXPECT_EQ(blob::encode(blob::kMagicVectors, s).value(), want.bytes);
    EXPECT_EQ(dense::vector_codec::decode_snapshot(want.bytes).value(), s);

    const dense::VectorSnapshot empty{3, {}, {}};
    ByteImage want_empty;
    want_empty.header("NVM1").u32(3).list(-4, 0).list(-12, 0);
    EXPECT_EQ(blob::encode(blob::kMagicVectors, empty).value(), want_empty.bytes);
    EXPECT_EQ(dense::vector_codec::decode_snapshot(want_empty.bytes).value(), empty);
  }
  {
    const ByteImage want = example_graph_image("NHM1");
    ASSERT_EQ(want.bytes.size(), 8u + 96u);
    EXPECT_EQ(blob::encode(blob::kMagicHnsw, example_graph()).value(), want.bytes);
    EXPECT_EQ(dense::hnsw_codec::decode_index(want.bytes).value(), example_graph());
  }
  {
    const dense::QuantVectorSnapshot s{2, {1}, {0.5f}, {0.25f}, {0, 255}};
    ByteImage want;
    want.header("NQM1").u64(1).f32(0.5f).f32(0.25f).u8(0).u8(255).zeros(2);
    want.u32(2).list(-24, 1).list(-24, 1).list(-28, 1).list(-32, 2);
    ASSERT_EQ(want.bytes.size(), 8u + 56u);
    EXPECT_EQ(blob::encode(blob::kMagicQuant, s).value(), want.bytes);
    EXPECT_EQ(dense::quant_codec::decode_snapshot(want.bytes).value(), s);
  }
  {
    const ByteImage want = example_turboquant_image();
    ASSERT_EQ(want.bytes.size(), 8u + 96u);
    EXPECT_EQ(blob::encode(blob::kMagicTurboQuant, example_turboquant()).value(), want.bytes);
    EXPECT_EQ(dense::turboquant_codec::decode_snapshot(want.bytes).value(), example_turboquant());
  }
}

TEST(BlobLayouts, GraphMagicsAreNotInterchangeable) {
  const ByteImage hnsw = example_graph_image("NHM1");
  EXPECT_EQ(dense::diskann_codec::decode_index(hnsw.bytes).error().message, "invalid index blob magic");
  const ByteImage diskann = example_graph_image("NDA1");
  EXPECT_EQ(dense::diskann_codec::decode_index(diskann.bytes).value(), example_graph());
  EXPECT_EQ(dense::hnsw_codec::decode_index(diskann.bytes).error().message, "invalid index blob magic");
}

TEST(BlobLayouts, ValidatorAcceptsWhatTypedDecodersThenRefuse) {
  // ip_mode byte 2: structural failure.
  ByteImage ip = example_turboquant_image();
  ip.bytes[8 + 24] = 2;
  EXPECT_EQ(dense::turboquant_codec::decode_snapshot(ip.bytes).error().message, std::string(blob::kInvalidArchive));

  // code_bits 7 passes the validator but has no codebook: refused by the snapshot check.
  ByteImage bits = example_turboquant_image();
  bits.bytes[8 + 25] = 7;
  auto payload = blob::open_payload("NTQ1", bits.bytes);
  ASSERT_TRUE(blob::validate(*payload, blob::Archive<dense::TurboQuantSnapshot>::layout()));
  EXPECT_FALSE(dense::turboquant_codec::decode_snapshot(bits.bytes));

  // Dimensions whose rotation would outgrow the stored codes: dim and padded_dim 2^30 with
  // one code byte, then padded_dim that is not the padded length of dim.
  ByteImage dims = example_turboquant_image();
  dims.bytes[8 + 28] = 0;
  dims.bytes[8 + 31] = 0x40;
  dims.bytes[8 + 32] = 0;
  dims.bytes[8 + 35] = 0x40;
  EXPECT_FALSE(dense::turboquant_codec::decode_snapshot(dims.bytes));
  dims.bytes[8 + 32] = 8;
  dims.bytes[8 + 35] = 0;
  EXPECT_FALSE(dense::turboquant_codec::decode_snapshot(dims.bytes));
  ByteImage huge_dim = example_turboquant_image();
  huge_dim.bytes[8 + 31] = 0x80;  // dim 2^31 + 3 cannot be padded
  EXPECT_FALSE(dense::turboquant_codec::decode_snapshot(huge_dim.bytes));

  // A graph whose neighbour points past its nodes.
  ByteImage graph = example_graph_image("NHM1");
  graph.bytes[8 + 40] = 2;
  EXPECT_FALSE(dense::hnsw_codec::decode_index(graph.bytes));

  // A raw snapshot whose ids lie after its data: both arrays inside the payload, out of order.
  ByteImage swapped;
  swapped.header("NVM1").f32(1.0f).f32(2.0f).u64(5).u32(2).list(8 - 20, 1).list(0 - 28, 2);
  EXPECT_EQ(dense::vector_codec::decode_snapshot(swapped.bytes).error().message, std::string(blob::kInvalidArchive));

  // A raw snapshot whose data cannot hold its rows (dim 3 for two values).
  ByteImage raw;
  raw.header("NVM1").u64(5).f32(1.0f).f32(2.0f).u32(3).list(-20, 1).list(-20, 2);
  EXPECT_FALSE(dense::vector_codec::decode_snapshot(raw.bytes));
}

TEST(BlobLayouts, FilesRoundTripThroughEveryWriter) {
  const nyvalo::testing::ScratchDir scratch_root("nyvalo_codecs");
  const auto root = scratch_root.path();
  std::filesystem::remove_all(root);

  auto tq = dense::TurboQuantSnapshot::from_pairs(
      std::vector<dense::VectorPair>{{1, {0.5f, -1.0f, 2.0f}}, {2, {0.0f, 0.0f, 0.0f}}}, true, 3, 11, 12);
  ASSERT_TRUE(tq);
  ASSERT_TRUE(dense::turboquant_codec::write_snapshot_file(root / "a" / "seg.tq.bin", *tq));
  EXPECT_EQ(dense::turboquant_codec::decode_snapshot(read_all(root / "a" / "seg.tq.bin")).value(), *tq);
  EXPECT_EQ(dense::turboquant_codec::read_snapshot_file(root / "a" / "seg.tq.bin").value(), *tq);

  ASSERT_TRUE(dense::hnsw_codec::write_index_file(root / "hnsw.bin", example_graph()));
  EXPECT_EQ(dense::hnsw_codec::decode_index(read_all(root / "hnsw.bin")).value(), example_graph());
  EXPECT_EQ(dense::hnsw_codec::read_index_file(root / "hnsw.bin").value(), example_graph());
  ASSERT_TRUE(dense::diskann_codec::write_index_file(root / "diskann.bin", example_graph()));
  EXPECT_EQ(dense::diskann_codec::decode_index(read_all(root / "diskann.bin")).value(), example_graph());
  EXPECT_EQ(dense::diskann_codec::read_index_file(root / "diskann.bin").value(), example_graph());

  const dense::VectorSnapshot raw{2, {3, 4}, {1, 2, 3, 4}};
  ASSERT_TRUE(dense::vector_codec::write_snapshot_file(root / "vectors.bin", raw));
  EXPECT_EQ(dense::vector_codec::decode_snapshot(read_all(root / "vectors.bin")).value(), raw);
  EXPECT_EQ(dense::vector_codec::read_snapshot_file(root / "vectors.bin").value(), raw);
  const dense::QuantVectorSnapshot quant{1, {3, 4, 5}, {0, 1, 2}, {1, 1, 1}, {7, 8, 9}};
  ASSERT_TRUE(dense::quant_codec::write_snapshot_file(root / "vectors.q.bin", quant));
  EXPECT_EQ(dense::quant_codec::decode_snapshot(read_all(root / "vectors.q.bin")).value(), quant);
  EXPECT_EQ(dense::quant_codec::read_snapshot_file(root / "vectors.q.bin").value(), quant);

  // Files read straight from disk fail exactly as their bytes do.
  const auto write_bytes = [&](const char* name, const std::vector<uint8_t>& bytes) {
    std::ofstream(root / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                       static_cast<std::streamsize>(bytes.size()));
    return root / name;
  };
  EXPECT_EQ(dense::vector_codec::read_snapshot_file(write_bytes("short.bin", {'N', 'V', 'M'})).error().message,
            "index blob too short");
  EXPECT_EQ(dense::vector_codec::read_snapshot_file(root / "hnsw.bin").error().message, "invalid index blob magic");
  ByteImage extra;
  extra.header("NVM1").u64(5).f32(1.0f).f32(2.0f).u32(2).list(-20, 1).list(-20, 2).u8(0);
  EXPECT_EQ(dense::vector_codec::read_snapshot_file(write_bytes("extra.bin", extra.bytes)).error().message,
            std::string(blob::kInvalidArchive));
  ByteImage bad_tq = example_turboquant_image();
  bad_tq.bytes[8 + 25] = 7;
  EXPECT_FALSE(dense::turboquant_codec::read_snapshot_file(write_bytes("bad.tq.bin", bad_tq.bytes)));
  EXPECT_FALSE(dense::vector_codec::read_snapshot_file(root / "missing.bin"));
  std::filesystem::remove_all(root);
}

TEST(BlobLayouts, EveryWriterPutsTheHandBuiltImageOnDisk) {
  const nyvalo::testing::ScratchDir scratch_root("nyvalo_golden");
  const auto root = scratch_root.path();
  std::filesystem::remove_all(root);

  ASSERT_TRUE(dense::hnsw_codec::write_index_file(root / "hnsw.bin", example_graph()));
  EXPECT_EQ(read_all(root / "hnsw.bin"), example_graph_image("NHM1", blob::kVersionWidth).bytes);
  ASSERT_TRUE(dense::diskann_codec::write_index_file(root / "diskann.bin", example_graph()));
  EXPECT_EQ(read_all(root / "diskann.bin"), example_graph_image("NDA1", blob::kVersionWidth).bytes);

  // One node without links: its empty neighbour array sits where it would start, which is the
  // position of its own header (offset 0).
  const dense::HnswIndex single = dense::HnswIndex::from_lists(1, {10}, {{1.0f}}, {{}}, 0).value();
  ByteImage single_image;
  single_image.header("NHM1", blob::kVersionWidth).u64(10).f32(1.0f).list(-4, 1).list(0, 0);
  single_image.u32(1).list(-32, 1).list(-28, 1).list(-28, 1).u32(0).u32(32);
  ASSERT_TRUE(dense::hnsw_codec::write_index_file(root / "single.bin", single));
  EXPECT_EQ(read_all(root / "single.bin"), single_image.bytes);
  EXPECT_EQ(dense::hnsw_codec::decode_index(single_image.bytes).value(), single);

  ASSERT_TRUE(dense::vector_codec::write_snapshot_file(root / "v.bin", dense::VectorSnapshot{2, {5}, {1.0f, 2.0f}}));
  ByteImage raw;
  raw.header("NVM1").u64(5).f32(1.0f).f32(2.0f).u32(2).list(-20, 1).list(-20, 2);
  EXPECT_EQ(read_all(root / "v.bin"), raw.bytes);

  ASSERT_TRUE(dense::quant_codec::write_snapshot_file(root / "v.q.bin",
                                                      dense::QuantVectorSnapshot{2, {1}, {0.5f}, {0.25f}, {0, 255}}));
  ByteImage quant;
  quant.header("NQM1").u64(1).f32(0.5f).f32(0.25f).u8(0).u8(255).zeros(2);
  quant.u32(2).list(-24, 1).list(-24, 1).list(-28, 1).list(-32, 2);
  EXPECT_EQ(read_all(root / "v.q.bin"), quant.bytes);

  // Inner-product snapshot of two vectors as coded from [1, -2, 0.5] and a zero vector (bits 3,
  // seeds 1 and 2): every list filled, sign bytes right after the codes, four bytes of padding.
  auto tq = dense::TurboQuantSnapshot::from_pairs(
      std::vector<dense::VectorPair>{{7, {1.0f, -2.0f, 0.5f}}, {9, {0.0f, 0.0f, 0.0f}}}, true, 3, 1, 2);
  ASSERT_TRUE(tq);
  ASSERT_TRUE(dense::turboquant_codec::write_snapshot_file(root / "seg.tq.bin", *tq));
  ByteImage ip;
  ip.header("NTQ1");
  ip.u32(0x3f92a476).u32(0x34000000);  // sigmas at 0
  ip.u32(0x3ebfaa7a).u32(0x339147b9);  // gammas at 8
  ip.u64(7).u64(9);                    // ids at 16
  ip.u8(0x77).u8(0x55);                // codes at 32
  ip.u8(0x0d).u8(0x0e).zeros(4);       // signs at 34, padding to 40
  ip.u8(1).u8(2).zeros(2).u32(3).u32(4).zeros(4).u64(1).u64(2);
  ip.list(-72, 2).list(-72, 2).list(-72, 2).list(-64, 2).list(-70, 2);
  ASSERT_EQ(ip.bytes.size(), 8u + 112u);
  EXPECT_EQ(read_all(root / "seg.tq.bin"), ip.bytes);
  EXPECT_EQ(dense::turboquant_codec::decode_snapshot(ip.bytes).value(), *tq);
  std::filesystem::remove_all(root);
}

TEST(BlobLayouts, DirectoriesComeBeforeAnEncodingFailure) {
  // The parent directories are made first; a record the format cannot hold then fails with the
  // writer's text and leaves no file behind.
  const nyvalo::testing::ScratchDir scratch_root("nyvalo_encfail");
  const auto root = scratch_root.path();
  std::filesystem::remove_all(root);
  dense::HnswIndex wide;
  wide.dim = size_t{1} << 32;
  auto failed = dense::hnsw_codec::write_index_file(root / "a" / "b" / "hnsw.bin", wide);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("exceeds 32 bits"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(root / "a" / "b"));
  EXPECT_TRUE(std::filesystem::is_empty(root / "a" / "b"));
  std::filesystem::remove_all(root);
}

// What a writer writes, its reader reads: an empty graph and an empty TurboQuant set round-trip
// through their files and their searches answer nothing.
TEST(BlobLayouts, EmptyGraphAndEmptyCodedSetRoundTrip) {
  const nyvalo::testing::ScratchDir scratch_root("nyvalo_empty");
  const auto root = scratch_root.path();
  std::filesystem::remove_all(root);
  const dense::HnswIndex empty_graph;
  ASSERT_TRUE(dense::hnsw_codec::write_index_file(root / "g.bin", empty_graph));
  ASSERT_TRUE(dense::diskann_codec::write_index_file(root / "d.bin", empty_graph));
  const auto graph = dense::hnsw_codec::read_index_file(root / "g.bin");
  ASSERT_TRUE(graph) << graph.error().message;
  EXPECT_EQ(*graph, empty_graph);
  EXPECT_EQ(dense::diskann_codec::read_index_file(root / "d.bin").value(), empty_graph);
  EXPECT_TRUE(graph->search(std::vector<float>{}, 5).empty());
  EXPECT_TRUE(graph->search_with(5, [](size_t) { return 1.0f; }).empty());

  dense::TurboQuantSnapshot unset;  // no rows, header fields never set
  dense::TurboQuantSnapshot shaped = example_turboquant();
  shaped.sigmas.clear();
  shaped.gammas.clear();
  shaped.ids.clear();
  shaped.codes.clear();
  for (const dense::TurboQuantSnapshot* set : {&unset, &shaped}) {
    ASSERT_TRUE(dense::turboquant_codec::write_snapshot_file(root / "t.bin", *set));
    const auto read = dense::turboquant_codec::read_snapshot_file(root / "t.bin");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, *set);
    const auto one = dense::HnswIndex::build({7}, {{1.0f, 0.0f, 0.0f}});
    EXPECT_TRUE(dense::turboquant::hnsw_adc_search(*one, *read, nullptr, std::vector<float>{1, 0, 0}, 3, 1).empty());
  }
  // Rows without the lists that belong to them are still refused.
  dense::TurboQuantSnapshot ids_only = shaped;
  ids_only.ids = {7};
  EXPECT_FALSE(dense::turboquant_codec::decode_snapshot(
      blob::encode(blob::kMagicTurboQuant, ids_only).value()));
  std::filesystem::remove_all(root);
}

// A graph image built field by field from its inner lists.
std::vector<uint8_t> graph_image(uint32_t dim, const std::vector<uint64_t>& ids,
                                 const std::vector<std::vector<float>>& rows,
                                 const std::vector<std::vector<uint32_t>>& links) {
  blob::ArchiveWriter w(blob::kMagicHnsw);
  const blob::ListSpan id_span = w.append_array<uint64_t>(ids);
  const blob::ListSpan row_span = w.append_nested(rows, [](float x) { return std::bit_cast<uint32_t>(x); });
  const blob::ListSpan link_span = w.append_nested(links, [](uint32_t x) { return x; });
  w.align(4);
  w.put_u32(dim);
  w.put_list(id_span);
  w.put_list(row_span);
  w.put_list(link_span);
  w.put_u32(0);
  return std::move(w).finish().value();
}

// Every node of a written graph has at most 16 links; a file with more is refused, not cut.
TEST(BlobLayouts, GraphDecoderRefusesMoreThanSixteenLinks) {
  const auto crowded = graph_image(1, {1, 2}, {{1.0f}, {2.0f}}, {std::vector<uint32_t>(17, 1), {0}});
  EXPECT_EQ(dense::hnsw_codec::decode_index(crowded).error().message, "graph node 0 has more than 16 neighbours");
  const auto sixteen = graph_image(1, {1, 2}, {{1.0f}, {2.0f}}, {std::vector<uint32_t>(16, 1), {0}});
  const auto graph = dense::hnsw_codec::decode_index(sixteen);
  ASSERT_TRUE(graph) << graph.error().message;
  EXPECT_EQ(graph->links(0).size(), 16u);
  EXPECT_EQ(graph->search(std::vector<float>{1.0f}, 5).ids, (std::vector<uint64_t>{2, 1}));
}

// A file is written as it is encoded, never held whole: a graph whose vectors pass the writer's
// buffer lands byte for byte as its in-memory image, and a failed write to the descriptor is the
// writer's failure.
TEST(BlobLayouts, StreamedFileEqualsTheEncodedImage) {
  const size_t n = 3000;
  const size_t dim = 512;  // 6 MB of vectors, more than the writer buffers
  std::vector<uint64_t> ids(n);
  std::vector<std::vector<float>> vectors(n, std::vector<float>(dim));
  std::vector<std::vector<size_t>> links(n);
  for (size_t i = 0; i < n; ++i) {
    ids[i] = 7 * i + 1;
    for (size_t d = 0; d < dim; ++d) vectors[i][d] = static_cast<float>((i * 31 + d * 17) % 97) - 48.0f;
    for (size_t k = 1; k <= i % 17 && k < n; ++k) links[i].push_back((i + k * 13) % n);
  }
  const dense::HnswIndex graph =
      dense::HnswIndex::from_lists(dim, ids, vectors, links, n / 2, dense::kEarlierLayoutNeighbors).value();
  const nyvalo::testing::ScratchDir scratch("nyvalo_streamed");
  ASSERT_TRUE(dense::hnsw_codec::write_index_file(scratch.path() / "hnsw.bin", graph));
  // The file is the first layout's image in the version that records the width (16).
  auto image = blob::encode(blob::kMagicHnsw, graph);
  ASSERT_TRUE(image);
  (*image)[4] = blob::kVersionWidth;
  image->insert(image->end(), {16, 0, 0, 0});
  EXPECT_EQ(read_all(scratch.path() / "hnsw.bin"), *image);
  for (const auto& entry : std::filesystem::directory_iterator(scratch.path())) {
    EXPECT_EQ(entry.path().filename(), "hnsw.bin");  // no temporary file left
  }

  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) GTEST_SKIP() << "no /dev/full";
  blob::ArchiveWriter writer(blob::kMagicHnsw, blob::FileSink{full});
  blob::Archive<dense::HnswIndex>::write(writer, graph);
  const auto written = std::move(writer).finish_to_sink();
  ::close(full);
  ASSERT_FALSE(written);
  EXPECT_FALSE(written.error().message.empty());
}

namespace {

// Rows by id, as a table would answer them.
dense::RowOf rows_from(const std::map<uint64_t, std::vector<float>>& rows) {
  return [&rows](uint64_t id) -> std::span<const float> {
    const auto it = rows.find(id);
    return it == rows.end() ? std::span<const float>() : std::span<const float>(it->second);
  };
}

}  // namespace

// The second layout of both graph magics, byte for byte: version 4; the ids, each node's row
// hash, the link lists, the nav aid's lists (empty for this small hand-made graph), the record
// (dim, ids, hashes, links, entry, the aid's five lists, its graph size and the graph's width);
// no vector.
TEST(GraphWithoutRows, ExampleEncodesByteForByteAndTakesItsRowsBack) {
  const std::map<uint64_t, std::vector<float>> rows = {{10, {1.0f}}, {20, {2.0f}}};
  const nyvalo::testing::ScratchDir scratch("nyvalo_rowless");
  for (std::string_view magic : {blob::kMagicHnsw, blob::kMagicDiskann}) {
    SCOPED_TRACE(magic);
    ByteImage want;
    want.header(magic, blob::kVersionTableRowsWidth);
    want.u64(10).u64(20).u64(dense::hnsw_codec::row_hash(rows.at(10))).u64(dense::hnsw_codec::row_hash(rows.at(20)));
    want.u32(1).u32(0).list(-8, 1).list(-12, 1);
    want.u32(1).list(-60, 2).list(-52, 2).list(-36, 2).u32(1);
    want.list(-32, 0).list(-40, 0).list(-48, 0).list(-56, 0).list(-64, 0).u32(0).u32(16);
    const auto path = scratch.path() / "g.bin";
    const auto written = magic == blob::kMagicHnsw
                             ? dense::hnsw_codec::write_index_file(path, example_graph(), dense::GraphFileRows::kFromTable)
                             : dense::diskann_codec::write_index_file(path, example_graph(), dense::GraphFileRows::kFromTable);
    ASSERT_TRUE(written) << written.error().message;
    const std::vector<uint8_t> bytes = read_all(path);
    EXPECT_EQ(bytes, want.bytes);

    const auto filled = dense::hnsw_codec::decode_with_rows(magic, bytes, rows_from(rows));
    ASSERT_TRUE(filled) << filled.error().message;
    EXPECT_EQ(*filled, example_graph());
    // Readers without the rows refuse it.
    EXPECT_EQ(dense::hnsw_codec::decode_graph(magic, bytes).error().message, "graph file holds no vectors: its rows are the table's");
    // The first layout still reads, its own vectors kept whatever the rows hold.
    const auto embedded = dense::hnsw_codec::decode_with_rows(magic, example_graph_image(magic).bytes,
                                                              rows_from({{10, {5.0f}}, {20, {6.0f}}}));
    ASSERT_TRUE(embedded) << embedded.error().message;
    EXPECT_EQ(*embedded, example_graph());
  }
}

// A file whose rows changed since it was written is refused, never filled with other vectors.
TEST(GraphWithoutRows, RowsThatAreNotTheOnesBuiltFromAreRefused) {
  const nyvalo::testing::ScratchDir scratch("nyvalo_rowless_refused");
  ASSERT_TRUE(dense::hnsw_codec::write_index_file(scratch.path() / "g.bin", example_graph(), dense::GraphFileRows::kFromTable));
  const std::vector<uint8_t> bytes = read_all(scratch.path() / "g.bin");
  const struct {
    std::map<uint64_t, std::vector<float>> rows;
    std::string error;
  } cases[] = {
      {{{10, {1.0f}}, {20, {2.5f}}}, "graph node 20 was built with another vector than its row in the table"},
      {{{10, {-0.0f}}, {20, {2.0f}}}, "graph node 10 was built with another vector than its row in the table"},
      {{{10, {1.0f}}}, "graph node 20 has no row of 1 values in the table"},
      {{{10, {1.0f}}, {20, {2.0f, 0.0f}}}, "graph node 20 has no row of 1 values in the table"},
      {{{20, {2.0f}}}, "graph node 10 has no row of 1 values in the table"},
  };
  for (const auto& c : cases) {
    const auto filled = dense::hnsw_codec::decode_with_rows(blob::kMagicHnsw, bytes, rows_from(c.rows));
    ASSERT_FALSE(filled);
    EXPECT_EQ(filled.error().message, c.error);
  }
}

// The stored vector length is untrusted: a file claiming rows longer than the table's is refused
// before any storage is sized by it.
TEST(GraphWithoutRows, ALengthNoRowHasIsRefusedBeforeItSizesAnything) {
  const nyvalo::testing::ScratchDir scratch("nyvalo_rowless_dim");
  ASSERT_TRUE(dense::hnsw_codec::write_index_file(scratch.path() / "g.bin", example_graph(), dense::GraphFileRows::kFromTable));
  std::vector<uint8_t> bytes = read_all(scratch.path() / "g.bin");
  const uint32_t huge = 0xffffffffu;
  std::memcpy(bytes.data() + bytes.size() - 80, &huge, 4);  // the record's dim
  const auto filled = dense::hnsw_codec::decode_with_rows(blob::kMagicHnsw, bytes, rows_from({{10, {1.0f}}, {20, {2.0f}}}));
  ASSERT_FALSE(filled);
  EXPECT_EQ(filled.error().message, "graph node 10 has no row of 4294967295 values in the table");
}

// A built graph goes through the second layout whole (links, entry, search answers) in a file a
// small part of the first layout's size; an empty graph reads back as itself.
TEST(GraphWithoutRows, BuiltGraphsRoundTrip) {
  const size_t n = 600;
  const size_t dim = 32;
  std::map<uint64_t, std::vector<float>> rows;
  std::vector<uint64_t> ids;
  std::vector<float> values;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t id = 3 * i + 5;
    std::vector<float> row(dim);
    for (size_t d = 0; d < dim; ++d) row[d] = static_cast<float>((i * 37 + d * 11) % 101) / 50.0f - 1.0f;
    ids.push_back(id);
    values.insert(values.end(), row.begin(), row.end());
    rows.emplace(id, std::move(row));
  }
  const dense::HnswIndex graph = dense::HnswIndex::build(ids, values, dim).value();
  const nyvalo::testing::ScratchDir scratch("nyvalo_rowless_built");
  ASSERT_TRUE(dense::diskann_codec::write_index_file(scratch.path() / "rows.bin", graph, dense::GraphFileRows::kFromTable));
  ASSERT_TRUE(dense::diskann_codec::write_index_file(scratch.path() / "whole.bin", graph));
  EXPECT_LT(std::filesystem::file_size(scratch.path() / "rows.bin") * 2, std::filesystem::file_size(scratch.path() / "whole.bin"));
  const auto filled =
      dense::hnsw_codec::decode_with_rows(blob::kMagicDiskann, read_all(scratch.path() / "rows.bin"), rows_from(rows));
  ASSERT_TRUE(filled) << filled.error().message;
  EXPECT_EQ(*filled, dense::diskann_codec::read_index_file(scratch.path() / "whole.bin").value());
  EXPECT_EQ(filled->search(rows.at(ids[17]), 10), graph.search(rows.at(ids[17]), 10));

  const dense::HnswIndex empty;
  ASSERT_TRUE(dense::hnsw_codec::write_index_file(scratch.path() / "empty.bin", empty, dense::GraphFileRows::kFromTable));
  const auto none = dense::hnsw_codec::decode_with_rows(blob::kMagicHnsw, read_all(scratch.path() / "empty.bin"), rows_from({}));
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(*none, empty);
}

namespace {

// A graph of 16 links per node over `rows` (ids 5, 8, 11, ...), built as graphs were before the
// width was recorded, with its start finder.
dense::HnswIndex narrow_graph(const std::map<uint64_t, std::vector<float>>& rows, size_t dim) {
  std::vector<uint64_t> ids;
  std::vector<float> values;
  for (const auto& [id, row] : rows) {
    ids.push_back(id);
    values.insert(values.end(), row.begin(), row.end());
  }
  auto graph = dense::build_graph(nullptr, ids, dense::GraphRows::contiguous(std::move(values), dim), dim,
                                  dense::kEarlierLayoutNeighbors);
  graph->nav = dense::build_nav_aid(*graph);
  return std::move(*graph);
}

std::map<uint64_t, std::vector<float>> spread_rows(size_t n, size_t dim, size_t seed) {
  std::map<uint64_t, std::vector<float>> rows;
  for (size_t i = 0; i < n; ++i) {
    std::vector<float> row(dim);
    for (size_t d = 0; d < dim; ++d) row[d] = static_cast<float>((i * 37 + d * 11 + seed) % 101) / 50.0f - 1.0f;
    rows.emplace(3 * i + 5, std::move(row));
  }
  return rows;
}

}  // namespace

// Files of the layouts written before the width was recorded (versions 1 and 2, by their own
// writers) load as graphs of 16 links per node that answer every search as the graph written
// does; an extend keeps 16 and a rewrite records it (versions 3 and 4), while a build that
// starts from such a graph gives the width of a build now. A graph built now goes through both
// layouts with its 32.
TEST(GraphFileWidth, EarlierLayoutsLoadAsWrittenAndKeepTheirWidthUntilABuild) {
  const size_t dim = 12;
  const auto rows = spread_rows(900, dim, 0);
  const dense::HnswIndex narrow = narrow_graph(rows, dim);
  ASSERT_EQ(narrow.width, 16u);
  ASSERT_FALSE(narrow.nav.levels.empty());
  const nyvalo::testing::ScratchDir scratch("nyvalo_graph_width");
  const auto v1 = scratch.path() / "v1.bin";
  const auto v2 = scratch.path() / "v2.bin";
  ASSERT_TRUE(blob::write_blob_file(v1, blob::kMagicHnsw, narrow));
  ASSERT_TRUE(blob::write_blob_file(v2, blob::kMagicHnsw,
                                    dense::GraphWithoutRows{narrow, dense::hnsw_codec::row_hashes(narrow)},
                                    blob::kVersionTableRows));
  ASSERT_EQ(read_all(v1)[4], 1);
  ASSERT_EQ(read_all(v2)[4], 2);
  std::vector<std::vector<float>> queries;
  for (const auto& [id, row] : spread_rows(40, dim, 7)) queries.push_back(row);
  for (const auto& path : {v1, v2}) {
    SCOPED_TRACE(path.filename().string());
    const auto loaded = dense::hnsw_codec::decode_with_rows(blob::kMagicHnsw, read_all(path), rows_from(rows));
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->width, 16u);
    EXPECT_EQ(*loaded, narrow);
    for (const auto& q : queries) {
      const auto want = narrow.search(q, 10);
      const auto got = loaded->search(q, 10);
      EXPECT_EQ(got.ids, want.ids);
      EXPECT_EQ(got.scores, want.scores);
    }
  }

  // Extended, it keeps its width, and a rewrite records it.
  dense::HnswIndex grown = dense::hnsw_codec::decode_with_rows(blob::kMagicHnsw, read_all(v2), rows_from(rows)).value();
  const auto more = spread_rows(1200, dim, 3);
  std::vector<uint64_t> new_ids;
  std::vector<float> new_values;
  for (const auto& [id, row] : more) {
    new_ids.push_back(id + 10000);
    new_values.insert(new_values.end(), row.begin(), row.end());
  }
  ASSERT_TRUE(grown.extend(new_ids, new_values));
  EXPECT_EQ(grown.width, 16u);
  for (dense::GraphFileRows layout : {dense::GraphFileRows::kInFile, dense::GraphFileRows::kFromTable}) {
    const auto path = scratch.path() / "grown.bin";
    ASSERT_TRUE(dense::hnsw_codec::write_index_file(path, grown, layout));
    const std::vector<uint8_t> bytes = read_all(path);
    EXPECT_EQ(bytes[4], layout == dense::GraphFileRows::kInFile ? blob::kVersionWidth : blob::kVersionTableRowsWidth);
    auto all_rows = rows;
    for (size_t k = 0; k < new_ids.size(); ++k) {
      const auto from = new_values.begin() + static_cast<std::ptrdiff_t>(k * dim);
      all_rows[new_ids[k]] = std::vector<float>(from, from + static_cast<std::ptrdiff_t>(dim));
    }
    const auto back = dense::hnsw_codec::decode_with_rows(blob::kMagicHnsw, bytes, rows_from(all_rows));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, grown);
    EXPECT_EQ(back->search(queries[0], 10).ids, grown.search(queries[0], 10).ids);
  }

  // A build that starts from it links every node anew at the width of a build now.
  std::vector<std::vector<float>> vectors;
  std::vector<uint64_t> ids;
  for (const auto& [id, row] : rows) {
    ids.push_back(id);
    vectors.push_back(row);
  }
  const auto rebuilt = dense::HnswIndex::build_from(narrow, ids, vectors);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->width, dense::kMaxNeighbors);
  size_t widest = 0;
  for (size_t node = 0; node < rebuilt->size(); ++node) widest = std::max(widest, rebuilt->links(node).size());
  EXPECT_GT(widest, 16u);
  for (dense::GraphFileRows layout : {dense::GraphFileRows::kInFile, dense::GraphFileRows::kFromTable}) {
    const auto path = scratch.path() / "wide.bin";
    ASSERT_TRUE(dense::hnsw_codec::write_index_file(path, *rebuilt, layout));
    const auto back = dense::hnsw_codec::decode_with_rows(blob::kMagicHnsw, read_all(path), rows_from(rows));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->width, dense::kMaxNeighbors);
    EXPECT_EQ(*back, *rebuilt);
  }
  // The earlier layouts hold 16 links per node only: their writers refuse a wider graph.
  EXPECT_FALSE(blob::encode(blob::kMagicHnsw, *rebuilt));
}

// A recorded width is one a graph can have (1 to 32), and no node holds more links than it.
TEST(GraphFileWidth, WidthsAGraphCannotHaveAreRefused) {
  const dense::HnswIndex graph =
      dense::HnswIndex::from_lists(1, {10, 20}, {{1.0f}, {2.0f}}, {std::vector<size_t>(3, 1), {0}}, 0).value();
  const nyvalo::testing::ScratchDir scratch("nyvalo_graph_width_bad");
  ASSERT_TRUE(dense::hnsw_codec::write_index_file(scratch.path() / "g.bin", graph));
  const std::vector<uint8_t> pristine = read_all(scratch.path() / "g.bin");
  const struct {
    uint32_t width;
    std::string error;
  } cases[] = {
      {0, "graph file records 0 links per node"},
      {33, "graph file records 33 links per node"},
      {2, "graph node 0 has more than 2 neighbours"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes = pristine;
    std::memcpy(bytes.data() + bytes.size() - 4, &c.width, 4);
    const auto read = dense::hnsw_codec::decode_index(bytes);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, c.error);
  }
  std::vector<uint8_t> three = pristine;
  const uint32_t width = 3;
  std::memcpy(three.data() + three.size() - 4, &width, 4);
  const auto read = dense::hnsw_codec::decode_index(three);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->width, 3u);
  EXPECT_EQ(read->links(0).size(), 3u);
  EXPECT_EQ(read->search(std::vector<float>{1.0f}, 5).ids, (std::vector<uint64_t>{20, 10}));
}

// The checked layout of a vector file: the first layout's image with version 2, followed by the
// checksum of its rows keyed by the owner. Both layouts read; only the checked one verifies, and
// only for its owner and its bytes.
TEST(CheckedVectorFiles, TheChecksumVerifiesForItsOwnerAndItsBytesOnly) {
  const nyvalo::testing::ScratchDir scratch_root("nyvalo_checked_vectors");
  const auto root = scratch_root.path();
  const dense::VectorSnapshot snapshot{2, {5, 9}, {1.0f, 2.0f, 3.0f, 4.0f}};
  ASSERT_TRUE(dense::vector_codec::write_checked_snapshot_file(root / "v2.bin", snapshot, "t/seg_1.parquet"));
  const std::vector<uint8_t> bytes = read_all(root / "v2.bin");
  ByteImage image;
  image.header("NVM1", 2).u64(5).u64(9).f32(1.0f).f32(2.0f).f32(3.0f).f32(4.0f).u32(2).list(-36, 2).list(-28, 4);
  image.u64(dense::vector_codec::rows_checksum("t/seg_1.parquet", 2, snapshot.ids, snapshot.data));
  EXPECT_EQ(bytes, image.bytes);

  EXPECT_EQ(dense::vector_codec::decode_snapshot(bytes).value(), snapshot);
  EXPECT_EQ(dense::vector_codec::decode_snapshot(bytes, "t/seg_1.parquet").value(), snapshot);
  EXPECT_EQ(dense::vector_codec::read_snapshot_file(root / "v2.bin").value(), snapshot);
  const auto view = dense::vector_codec::view_snapshot(bytes).value();
  EXPECT_EQ(view.version, dense::vector_codec::kVersionChecked);
  EXPECT_EQ(std::vector<uint64_t>(view.ids.begin(), view.ids.end()), snapshot.ids);
  EXPECT_TRUE(dense::vector_codec::checksum_verifies(view, "t/seg_1.parquet"));
  for (const char* other : {"u/seg_1.parquet", "t/seg_2.parquet", ""}) {
    EXPECT_FALSE(dense::vector_codec::checksum_verifies(view, other)) << other;
    EXPECT_FALSE(dense::vector_codec::decode_snapshot(bytes, other)) << other;
  }
  // A changed byte anywhere in the rows, or the checksum cut off, does not verify.
  for (size_t at = 8; at < 8 + 32; ++at) {
    std::vector<uint8_t> flipped = bytes;
    flipped[at] ^= 0x01;
    const auto changed = dense::vector_codec::view_snapshot(flipped);
    EXPECT_FALSE(changed && dense::vector_codec::checksum_verifies(*changed, "t/seg_1.parquet")) << at;
  }
  const std::vector<uint8_t> cut(bytes.begin(), bytes.end() - 8);
  const auto short_view = dense::vector_codec::view_snapshot(cut);
  EXPECT_FALSE(short_view && dense::vector_codec::checksum_verifies(*short_view, "t/seg_1.parquet"));

  // The first layout still reads, and never verifies.
  ASSERT_TRUE(dense::vector_codec::write_snapshot_file(root / "v1.bin", snapshot));
  const std::vector<uint8_t> plain = read_all(root / "v1.bin");
  EXPECT_EQ(dense::vector_codec::decode_snapshot(plain, "t/seg_1.parquet").value(), snapshot);
  const auto plain_view = dense::vector_codec::view_snapshot(plain).value();
  EXPECT_EQ(plain_view.version, dense::vector_codec::kVersionPlain);
  EXPECT_FALSE(dense::vector_codec::checksum_verifies(plain_view, "t/seg_1.parquet"));
}
