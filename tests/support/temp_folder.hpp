#pragma once
// Real folders and files for tests: a temporary folder removed afterwards,
// environment variables put back as they were, whole-file reads and writes,
// and the immutable flag that makes a file unchangeable even for root.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/utf8_path.hpp"
#include "support/test_os.hpp"

namespace kestrova_test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything
// in it when the test ends (permissions and immutable flags are undone first).
class TempFolder {
 public:
  TempFolder() {
    auto made = make_temp_folder("kestrova-test-");
    if (!made) {
      ADD_FAILURE() << "no temporary folder: " << made.error();
      return;
    }
    path_ = *made;
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_symlink(ec)) continue;
      make_removable(it->path(), it->is_directory(ec));
    }
    fs::remove_all(path_, ec);
  }

  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& relative) const { return path_ / relative; }

 private:
  fs::path path_;
};

// Sets environment variables for the life of the object and restores the
// previous values (or their absence) afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      set_environment_variable(it->first, it->second);
    }
  }
  // nullptr unsets the variable.
  void set(const std::string& name, const char* value) {
    saved_.emplace_back(name, environment_variable(name));
    set_environment_variable(name, value == nullptr ? std::nullopt : std::optional<std::string>(value));
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Makes a file immutable for the life of the object; the flag is removed in
// the destructor even when the test fails half-way.
class ImmutableFile {
 public:
  explicit ImmutableFile(fs::path path) : path_(std::move(path)) { error_ = set_immutable(path_, true); }
  ImmutableFile(const ImmutableFile&) = delete;
  ImmutableFile& operator=(const ImmutableFile&) = delete;
  ~ImmutableFile() {
    if (error_.empty()) set_immutable(path_, false);
  }
  // Empty when the flag is set; otherwise why it could not be (a file system
  // without the flag, or no privilege for it).
  const std::string& error() const { return error_; }

 private:
  fs::path path_;
  std::string error_;
};

// Holds a file against replacement and removal for the life of the object
// (hold_file), released in the destructor even when the test fails.
class HeldFile {
 public:
  explicit HeldFile(fs::path path) : path_(std::move(path)), token_(hold_file(path_, error_)) {}
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile() {
    if (error_.empty()) release_held_file(path_, token_);
  }
  // Empty when held; otherwise why not.
  const std::string& error() const { return error_; }

 private:
  fs::path path_;
  std::string error_;
  std::intptr_t token_;
};

inline void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Skips the current test where symbolic links cannot be made (Wine).
#define KESTROVA_SKIP_WITHOUT_LINKS()                                     \
  if (::kestrova_test::running_under_wine()) GTEST_SKIP() << "Wine 8 cannot create symbolic links"

// The symbolic link `link` to the file or folder `target`; a failure fails
// the test.
inline void make_file_link(const fs::path& target, const fs::path& link) {
  const auto made = create_link(target, link, false);
  ASSERT_TRUE(made) << made.error();
}
inline void make_folder_link(const fs::path& target, const fs::path& link) {
  const auto made = create_link(target, link, true);
  ASSERT_TRUE(made) << made.error();
}

// Every entry below `folder` (relative paths with "/" on every system,
// sorted), to show that an operation wrote nothing.
inline std::vector<std::string> list_tree(const fs::path& folder) {
  std::vector<std::string> entries;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    entries.push_back(core::generic_utf8_from_path(fs::relative(it->path(), folder, ec)));
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace kestrova_test
