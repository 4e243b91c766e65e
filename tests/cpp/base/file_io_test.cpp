#include "base/file_io.h"
#include "base/folder_lock.h"
#include "base/scratch_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

namespace fs = std::filesystem;
using namespace nyvalo::base;

namespace {

// A fresh folder under the system's temporary folder, removed afterwards.
class FileIoTest : public ::testing::Test {
 protected:

  nyvalo::testing::ScratchDir scratch_{"nyvalo_file_io"};
  fs::path dir_ = scratch_.path();
};

// path_exists as a value: none when it failed.
std::optional<bool> exists_or_none(const fs::path& path) {
  auto r = path_exists(path);
  return r ? std::optional<bool>(*r) : std::nullopt;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// The last extension is replaced and ".<pid>-<n>.tmp" closes the name: no two writes of any
// process share a temporary name.
TEST(FileIo, TemporaryPathReplacesTheLastExtensionWithANameOfItsOwn) {
  const std::string pid = std::to_string(::getpid());
  struct Case {
    const char* path;
    const char* extension;
    const char* stem;
  };
  for (const Case& c : {Case{"a/b/index.nbm3", "nbm3.tmp", "a/b/index.nbm3."},
                        Case{"a/seg.lex.bin", "bin.tmp", "a/seg.lex.bin."}, Case{"a/manifest", "tmp", "a/manifest."}}) {
    const std::string first = temporary_path(c.path, c.extension).string();
    const std::string second = temporary_path(c.path, c.extension).string();
    EXPECT_TRUE(first.starts_with(std::string(c.stem) + pid + "-")) << first;
    EXPECT_TRUE(first.ends_with(".tmp")) << first;
    EXPECT_NE(first, second);
  }
}

TEST_F(FileIoTest, WritesReplaceInBothModes) {
  for (Durability durability : {Durability::kPlain, Durability::kDurable}) {
    const fs::path target = dir_ / "deep" / "er" / "manifest.json";
    ASSERT_TRUE(write_text_via_temp(target, "first", "json.tmp", ParentDirs::kCreate, durability));
    ASSERT_TRUE(write_text_via_temp(target, "second", "json.tmp", ParentDirs::kCreate, durability));
    EXPECT_EQ(slurp(target), "second");
    EXPECT_FALSE(fs::exists(dir_ / "deep" / "er" / "manifest.json.tmp"));
    auto bytes = read_file(target);
    ASSERT_TRUE(bytes) << bytes.error().message;
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "second");
    fs::remove_all(dir_ / "deep");
  }
  // A file in the current folder (no parent part) is written too.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  EXPECT_TRUE(write_text_via_temp("plain.txt", "x", "tmp", ParentDirs::kCreate, Durability::kDurable));
  fs::current_path(cwd);
  EXPECT_EQ(slurp(dir_ / "plain.txt"), "x");
}

TEST_F(FileIoTest, MissingParentsAreAnErrorWhenTheyMustExist) {
  const fs::path target = dir_ / "missing" / "x.bin";
  const Status s = write_text_via_temp(target, "x", "bin.tmp", ParentDirs::kMustExist);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "No such file or directory");
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(FileIoTest, AbsentIsToldApartFromDamaged) {
  const fs::path file = dir_ / "present.txt";
  ASSERT_TRUE(write_text_via_temp(file, "text", "tmp"));

  auto present = read_text_if_exists(file);
  ASSERT_TRUE(present) << present.error().message;
  EXPECT_EQ(*present, std::optional<std::string>("text"));
  EXPECT_EQ(exists_or_none(file), true);
  EXPECT_EQ(exists_or_none(dir_), true);

  // Not there: missing file, or a path through a regular file (ENOTDIR).
  for (const fs::path& absent : {dir_ / "absent.txt", file / "below"}) {
    auto r = read_text_if_exists(absent);
    ASSERT_TRUE(r) << absent << ": " << r.error().message;
    EXPECT_EQ(*r, std::nullopt) << absent;
    EXPECT_EQ(exists_or_none(absent), false) << absent;
  }

  // There but unreadable as a file: an error, not "absent".
  auto folder = read_text_if_exists(dir_);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "Is a directory");
  // A name the system refuses outright is an error as well.
  const fs::path too_long = dir_ / std::string(300, 'n');
  auto refused = path_exists(too_long);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "File name too long");
  EXPECT_FALSE(read_text_if_exists(too_long));
}

TEST_F(FileIoTest, RemovingAFileThatIsNotThereSucceeds) {
  const fs::path file = dir_ / "gone.txt";
  ASSERT_TRUE(write_text_via_temp(file, "text", "tmp"));
  auto removed = remove_file_if_present(file);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(exists_or_none(file), false);
  auto again = remove_file_if_present(file);
  EXPECT_TRUE(again) << again.error().message;

  // Failures other than "not there" keep the system's text.
  const std::pair<fs::path, const char*> faults[] = {
      {dir_, "Is a directory"},
      {dir_ / "file.txt" / "below", "Not a directory"},
      {dir_ / std::string(300, 'n'), "File name too long"},
  };
  ASSERT_TRUE(write_text_via_temp(dir_ / "file.txt", "text", "tmp"));
  for (const auto& [path, text] : faults) {
    auto failed = remove_file_if_present(path);
    ASSERT_FALSE(failed) << path;
    EXPECT_EQ(failed.error().message, text) << path;
  }
  EXPECT_EQ(exists_or_none(dir_), true);
}

// The change count grows after every replace and every removal of a file that was there, and
// after a folder lock is taken; a removal of nothing and a read leave it as it was.
TEST_F(FileIoTest, ChangesAreCounted) {
  const fs::path file = dir_ / "counted.txt";
  uint64_t seen = file_changes();
  const auto grew = [&] {
    const uint64_t now = file_changes();
    const bool more = now > seen;
    seen = now;
    return more;
  };
  ASSERT_TRUE(write_text_via_temp(file, "one", "tmp"));
  EXPECT_TRUE(grew());
  EXPECT_TRUE(read_text_if_exists(file));
  EXPECT_FALSE(grew());
  ASSERT_TRUE(remove_file_if_present(file));
  EXPECT_TRUE(grew());
  ASSERT_TRUE(remove_file_if_present(file));
  EXPECT_FALSE(grew());
  {
    auto lock = lock_folder(dir_, "LOCK");
    ASSERT_TRUE(lock && *lock);
    EXPECT_TRUE(grew());
  }
}
