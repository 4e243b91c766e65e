// Fixtures of the cache tests: a scratch folder, files written in place or swapped in by rename,
// NBM3 sidecars of a few documents, and an environment that holds only the variables a test sets.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "index/sparse/bm25.h"
#include "index/sparse/bm25_nbm3.h"
#include "base/scratch_dir.h"

namespace nyvalo::storage::cache::testing {

// A fresh directory per test, removed afterwards.
class CacheDir : public ::testing::Test {
 protected:
  std::filesystem::path path(const std::string& name) const { return dir_ / name; }

  nyvalo::testing::ScratchDir scratch_{"nyvalo_cache"};
  std::filesystem::path dir_ = scratch_.path();
};

// Writes `bytes` to `path` in place (parents created).
inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good());
}

// Writes `bytes` beside `path` and renames the file over it, as index writers do.
inline void replace_by_rename(const std::filesystem::path& path, const std::string& bytes) {
  const std::filesystem::path temp = path.string() + ".swap";
  write_bytes(temp, bytes);
  std::filesystem::rename(temp, path);
}

// An NBM3 sidecar of the given (id, text) documents.
inline void write_sidecar(const std::filesystem::path& path, const std::vector<std::pair<uint64_t, std::string>>& docs) {
  index::sparse::Bm25Builder builder;
  for (const auto& [id, text] : docs) builder.add(id, text);
  ASSERT_TRUE(index::sparse::write_nbm3_file(path, std::move(builder).finish()));
}

using EnvVars = std::map<std::string, std::string>;

// Clears every variable the caches read, sets the given ones, and restores all on destruction.
class ScopedEnv {
 public:
  explicit ScopedEnv(const EnvVars& values = {}) {
    for (const char* name : kNames) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(name);
    }
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static constexpr const char* kNames[] = {"NYVALO_CACHE_SEGMENT_ENTRIES", "NYVALO_CACHE_INDEX_BYTES",
                                           "NYVALO_CACHE_AUTO",            "NYVALO_CACHE_INDEX_FRACTION",
                                           "NYVALO_CACHE_AUTO_CAP_BYTES",  "NYVALO_CACHE_DEBUG",
                                           "NYVALO_NUMA_NODE",             "NYVALO_PREFETCH"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace nyvalo::storage::cache::testing
