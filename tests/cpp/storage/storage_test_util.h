// Shared fixture of the table storage tests: a fresh table folder per test on the disk file system
// beside the test program (not tmpfs, so fsync is real), removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace nyvalo::storage::testing {

inline std::filesystem::path scratch_root() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "scratch";
}

class TableDir : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = scratch_root() / (std::string(info->test_suite_name()) + "_" + info->name() + "_" +
                              std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / table_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path table_dir() const { return root_ / table_; }

  std::filesystem::path root_;
  std::string table_ = "t";
};

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace nyvalo::storage::testing
