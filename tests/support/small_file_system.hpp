#pragma once
// A real, small file system for tests: a tmpfs of a given size mounted on a
// folder for the life of the object (needs root, and Linux; the object says
// why not).

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/test_os.hpp"

namespace kestrova_test {

class SmallFileSystem {
 public:
  // Mounts a tmpfs of `bytes` on the existing empty folder `at`; read-only
  // when asked (root cannot write there either).
  SmallFileSystem(std::filesystem::path at, std::uint64_t bytes, bool read_only = false)
      : at_(std::move(at)), error_(mount_small_file_system(at_, bytes, read_only)) {}
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  ~SmallFileSystem() {
    if (error_.empty()) unmount_small_file_system(at_);
  }

  // Empty when mounted; otherwise why not (no privilege to mount).
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path at_;
  std::string error_;
};

}  // namespace kestrova_test
