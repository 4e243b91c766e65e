// Whole-file read-only maps and file identities.
#include "base/mapped_file.h"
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

}  // namespace
}  // namespace nyvalo::base
