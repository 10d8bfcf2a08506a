#pragma once
// A real, small file system for tests: a tmpfs of a given size mounted on a
// folder for the life of the object (needs root; the object says why not).

#include <sys/mount.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

namespace kestrova_test {

class SmallFileSystem {
 public:
  // Mounts a tmpfs of `bytes` on the existing empty folder `at`; read-only
  // when asked (root cannot write there either).
  SmallFileSystem(std::filesystem::path at, std::uint64_t bytes, bool read_only = false) : at_(std::move(at)) {
    std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    unsigned long flags = MS_NOSUID | MS_NODEV | (read_only ? MS_RDONLY : 0);
    if (::mount("tmpfs", at_.c_str(), "tmpfs", flags, options.c_str()) != 0) error_ = std::strerror(errno);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  ~SmallFileSystem() {
    if (error_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
  }

  // Empty when mounted; otherwise why not (no privilege to mount).
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path at_;
  std::string error_;
};

}  // namespace kestrova_test
