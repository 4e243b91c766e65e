// Shared fixture of the table storage tests: a fresh table folder per test on the disk file system
// beside the test program (not tmpfs, so fsync is real), removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/scratch_dir.h"

namespace nyvalo::storage::testing {

inline std::filesystem::path scratch_root() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "scratch";
}

class TableDir : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(root_ / table_); }

  std::filesystem::path table_dir() const { return root_ / table_; }

  nyvalo::testing::ScratchDir scratch_{"table", scratch_root()};
  std::filesystem::path root_ = scratch_.path();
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
