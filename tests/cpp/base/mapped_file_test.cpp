// Whole-file read-only maps and file identities.
#include "base/mapped_file.h"
#include "base/map_guard.h"
#include "base/scratch_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace nyvalo::base {
namespace {

class MappedFileTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return dir_ / name;
  }
  static std::string text(const MappedFile& file) { return {reinterpret_cast<const char*>(file.data()), file.size()}; }

  nyvalo::testing::ScratchDir scratch_{"nyvalo_map"};
  std::filesystem::path dir_ = scratch_.path();
};

TEST_F(MappedFileTest, MapsWholeFilesAndEmptyOnes) {
  auto file = MappedFile::open(write("a.bin", "hello map"));
  ASSERT_TRUE(file);
  EXPECT_EQ(text(*file), "hello map");
  EXPECT_EQ(file->identity().size, 9u);
  EXPECT_EQ(file->identity(), *file_identity(dir_ / "a.bin"));
  file->advise_will_need();

  auto empty = MappedFile::open(write("empty.bin", ""));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(empty->data(), nullptr);  // no mmap for an empty file
  empty->advise_will_need();
  EXPECT_TRUE(MappedFile().empty());
}

TEST_F(MappedFileTest, ErrorsCarryTheSystemText) {
  EXPECT_EQ(MappedFile::open(dir_ / "missing.bin").error().message, "No such file or directory");
  EXPECT_FALSE(file_identity(dir_ / "missing.bin"));
}

TEST_F(MappedFileTest, BytesOutliveDeleteAndReplace) {
  auto first = MappedFile::open(write("f.bin", "old bytes"));
  ASSERT_TRUE(first);
  const MappedFile copy = *first;
  const FileIdentity old_identity = first->identity();
  write("g.bin", "new bytes!");
  std::filesystem::rename(dir_ / "g.bin", dir_ / "f.bin");
  EXPECT_NE(*file_identity(dir_ / "f.bin"), old_identity);
  first = MappedFile::open(dir_ / "f.bin");
  EXPECT_EQ(text(*first), "new bytes!");
  std::filesystem::remove(dir_ / "f.bin");
  EXPECT_EQ(text(copy), "old bytes");
}

// A small file is a private copy: changed or cut short in place, its bytes stay as read. A large
// one is mapped: cut short in place, a read past its new end gives zeros instead of a fault, and
// the map is cut (never at its path again) and named as cut.
TEST_F(MappedFileTest, AFileCutShortInPlaceNeitherFaultsNorReadsAsWhole) {
  const std::filesystem::path small = write("small.bin", "small bytes");
  auto copied = MappedFile::open(small);
  ASSERT_TRUE(copied);
  std::filesystem::resize_file(small, 0);
  EXPECT_EQ(text(*copied), "small bytes");

  const size_t length = MappedFile::kCopiedBytes * 4;
  const std::filesystem::path large = write("large.bin", std::string(length, 'x'));
  auto mapped = MappedFile::open(large);
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(mapped->still_at(large.c_str(), false));
  const uint64_t cuts = mapping_cuts();
  std::filesystem::resize_file(large, length / 8);
  EXPECT_FALSE(mapped->cut());
  const volatile uint8_t* bytes = mapped->data();
  EXPECT_EQ(bytes[0], 'x');
  EXPECT_EQ(bytes[length / 2], 0);  // past the new end: a fault, answered with zeros to the map's end
  EXPECT_EQ(bytes[length - 1], 0);
  EXPECT_TRUE(mapped->cut());
  EXPECT_FALSE(mapped->still_at(large.c_str(), true));
  EXPECT_EQ(mapping_cuts(), cuts + 1);
  EXPECT_EQ(files_cut_since(cuts), std::vector<std::string>{large.string()});
  EXPECT_EQ(unless_cut(cuts, Result<int>(7)).error().message, large.string() + ": file was cut short while it was read");
  EXPECT_EQ(*unless_cut(mapping_cuts(), Result<int>(7)), 7);
}

}  // namespace
}  // namespace nyvalo::base
