// A fresh folder of its own (by default under the system's temporary folder), made by mkdtemp (a unique name,
// never a fixed one, so tests running at the same time never meet), removed with everything in
// it when the object goes away. Every C++ test that needs files on disk takes its folder here.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace nyvalo::testing {

class ScratchDir {
 public:
  // Made under `parent` (created when missing), by default the system's temporary folder.
  explicit ScratchDir(std::string_view prefix = "nyvalo",
                      const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
    std::error_code ignored;
    std::filesystem::create_directories(parent, ignored);
    std::string pattern = (parent / (std::string(prefix) + "_XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed for " << pattern;
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    // A test may have taken the write bits away; give them back so the folder can go.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace nyvalo::testing
