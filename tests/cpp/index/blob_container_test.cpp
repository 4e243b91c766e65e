#include "index/index_blob.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "index/blob_test_util.h"
#include "base/scratch_dir.h"

namespace blob = nyvalo::index::index_blob;
using nyvalo::testing::ByteImage;

namespace {

// A record with one u64 list and one nested f32 list, plus a bool at offset 0: small enough to
// steer every validator rule by hand.
constexpr std::array<blob::ListField, 2> kLists = {{{4, blob::ElementKind::kU64},
                                                     {12, blob::ElementKind::kListOfF32}}};
const blob::RecordLayout kLayout{20, 4, kLists, 0};

std::string validate_error(const std::vector<uint8_t>& payload) {
  auto view = blob::validate(payload, kLayout);
  return view ? std::string() : view.error().message;
}

}  // namespace

TEST(IndexBlobHeader, RefusesShortWrongMagicAndVersion) {
  const std::vector<uint8_t> seven(7, 0);
  EXPECT_EQ(blob::open_payload("NVM1", seven).error().message, "index blob too short");

  ByteImage wrong;
  wrong.header("NHM1");
  EXPECT_EQ(blob::open_payload("NDA1", wrong.bytes).error().message, "invalid index blob magic");

  ByteImage v2;
  v2.header("NVM1", 2);
  EXPECT_EQ(blob::open_payload("NVM1", v2.bytes).error().message, "unsupported index blob version 2 (expected 1)");

  ByteImage ok;
  ok.header("NVM1").zeros(0);
  ok.bytes[5] = 0xAA;  // reserved bytes are not examined
  ok.bytes[7] = 0x01;
  auto payload = blob::open_payload("NVM1", ok.bytes);
  ASSERT_TRUE(payload);
  EXPECT_TRUE(payload->empty());
  EXPECT_EQ(validate_error({}), std::string(blob::kInvalidArchive));  // an empty payload has no record
}

TEST(IndexBlobValidator, AcceptsWellFormedPayloadWithGaps) {
  ByteImage p;
  p.u64(9).zeros(4);                // ids at 0, then a 4-byte gap
  p.f32(1.5f).f32(2.5f);            // inner list at 12
  p.list(12 - 20, 2);               // header at 20
  p.u8(1).zeros(3);                 // record at 28: bool
  p.list(0 - 32, 1);                // ids header at 32
  p.list(20 - 40, 1);               // nested header at 40
  auto view = blob::validate(p.bytes, kLayout);
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(view->record, 28u);
  EXPECT_EQ(view->lists[0].start, 0u);
  EXPECT_EQ(view->inner(1, 0).start, 12u);
  EXPECT_EQ(view->inner(1, 0).count, 2u);
}

TEST(IndexBlobValidator, RefusesEveryViolation) {
  // Each case edits the well-formed payload above in one way.
  const auto base = [] {
    ByteImage p;
    p.u64(9).zeros(4).f32(1.5f).f32(2.5f).list(-8, 2).u8(1).zeros(3).list(-32, 1).list(-20, 1);
    return p.bytes;
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> edit;
  };
  const std::vector<Case> cases = {
      {"bool byte 2", [](auto& b) { b[28] = 2; }},
      {"extra trailing byte", [](auto& b) { b.push_back(0); }},
      {"list past the record", [](auto& b) { b[32] = 4; b[33] = 0; b[34] = 0; b[35] = 0; }},
      {"misaligned u64 list", [](auto& b) { b[32] = static_cast<uint8_t>(-28); }},
      {"count beyond window", [](auto& b) { b[36] = 200; }},
      {"negative start", [](auto& b) { b[32] = static_cast<uint8_t>(-40); }},
      {"inner list after its header array", [](auto& b) { b[20] = 4; b[21] = b[22] = b[23] = 0; }},
      {"outer header array overlaps ids", [](auto& b) { b[40] = static_cast<uint8_t>(-40); }},
      {"huge count does not overflow", [](auto& b) { b[36] = b[37] = b[38] = b[39] = 0xff; }},
  };
  ASSERT_EQ(validate_error(base()), "");
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = base();
    c.edit(bytes);
    EXPECT_EQ(validate_error(bytes), std::string(blob::kInvalidArchive)) << c.name;
  }
}

TEST(IndexBlobValidator, ListsOutOfFieldOrderAreRefused) {
  // The nested list's arrays precede the ids array: every array lies inside the payload, but
  // not in field order.
  ByteImage p;
  p.f32(1.0f).zeros(4).list(-8, 1);  // inner at 0, outer header at 8
  p.u64(9);                          // ids at 16
  p.u8(0).zeros(3).list(16 - 28, 1).list(8 - 36, 1);  // record at 24
  EXPECT_EQ(validate_error(p.bytes), std::string(blob::kInvalidArchive));
}

TEST(IndexBlobWriter, RefusesWhatTheFormatCannotHold) {
  {
    blob::ArchiveWriter w("NVM1");
    w.put_list({uint64_t{1} << 33, 1});  // an offset beyond i32
    auto image = std::move(w).finish();
    ASSERT_FALSE(image);
    EXPECT_NE(image.error().message.find("does not fit in 32 bits"), std::string::npos);
  }
  {
    blob::ArchiveWriter w("NVM1");
    w.put_list({0, uint64_t{1} << 32});
    EXPECT_FALSE(std::move(w).finish());
  }
  {
    blob::ArchiveWriter w("NVM1");
    w.put_u32(uint64_t{1} << 32);
    EXPECT_FALSE(std::move(w).finish());
  }
}

TEST(IndexBlobWriter, WritesThroughTemporaryNameAndCreatesDirectories) {
  const std::string pid = std::to_string(::getpid());
  EXPECT_TRUE(blob::temporary_path("a/hnsw.bin").string().starts_with("a/hnsw.bin." + pid + "-"));
  EXPECT_TRUE(blob::temporary_path("seg_00001.vectors.q.bin").string().starts_with("seg_00001.vectors.q.bin." + pid));
  EXPECT_TRUE(blob::temporary_path("plain").string().starts_with("plain.bin." + pid));
  EXPECT_TRUE(blob::temporary_path("x.dat").string().starts_with("x.bin." + pid));
  EXPECT_TRUE(blob::temporary_path("x.dat").string().ends_with(".tmp"));

  const nyvalo::testing::ScratchDir scratch_root("nyvalo_blob");
  const auto root = scratch_root.path();
  std::filesystem::remove_all(root);
  const auto target = root / "one" / "two" / "graph.bin";
  const std::vector<uint8_t> image = {'N', 'V', 'M', '1', 1, 0, 0, 0, 42};
  ASSERT_TRUE(nyvalo::base::write_file_via_temp(target, image, blob::kTempExtension));
  EXPECT_FALSE(std::filesystem::exists(root / "one" / "two" / "graph.bin.tmp"));
  std::ifstream in(target, std::ios::binary);
  const std::vector<uint8_t> back((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(back, image);

  // A rename onto a directory fails with the system's text and removes the temporary file.
  const auto dir_target = root / "dir.bin";
  std::filesystem::create_directories(dir_target / "inner");
  auto failed = nyvalo::base::write_file_via_temp(dir_target, image, blob::kTempExtension);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().message.empty());
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(root)) ++entries;
  EXPECT_EQ(entries, 2u);  // the folders one and dir.bin
  std::filesystem::remove_all(root);
}
