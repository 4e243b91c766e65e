// Shared fixture of the engine tests: a fresh database root per test, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace nyvalo::engine::testing {

// Each test gets its own folder under the system temp directory, named from the process id, the
// suite and the test, so two test processes or two tests do not share one.
class RootDir : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = std::filesystem::temp_directory_path() /
            ("nyvalo_eng_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name());
    // Removing first clears a folder left behind by an earlier run that stopped before TearDown.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Creates any missing parent folders, then writes the bytes unchanged in binary mode, replacing
  // an existing file.
  void write(const std::filesystem::path& path, const std::string& text) const {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // Reads the whole file as bytes; a file that cannot be opened gives an empty string.
  std::string read(const std::filesystem::path& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path root_;
};

}  // namespace nyvalo::engine::testing
