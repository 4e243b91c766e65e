// Helpers shared by the index-file tests: byte images from literals and a scratch directory.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/scratch_dir.h"

namespace nyvalo::index::sparse::testing {

inline std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

inline std::span<const uint8_t> span_of(const std::vector<uint8_t>& bytes) { return bytes; }

inline std::vector<uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A fresh directory, removed when the object goes away.
struct ScratchDir {
  explicit ScratchDir(const std::string& name) : scratch(name), path(scratch.path()) {}
  nyvalo::testing::ScratchDir scratch;
  std::filesystem::path path;
};

}  // namespace nyvalo::index::sparse::testing
