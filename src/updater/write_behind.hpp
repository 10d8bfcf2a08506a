#pragma once
// A file written in order asks the system to start writing it to the disk a
// few MiB at a time while it is still being written, so that the flush before
// its rename has only the tail left to wait for.

#include <cstdint>

#include "platform/files.hpp"

namespace updater {

class WriteBehind {
 public:
  // Bytes before `from` are the file's already (an earlier round's).
  explicit WriteBehind(std::uint64_t from = 0) : from_(from) {}

  // After a write that took the file to `written` bytes.
  void wrote(platform::File& file, std::uint64_t written) {
    if (written - from_ < kBytes) return;
    file.start_writeback(from_, written - from_);
    from_ = written;
  }

 private:
  static constexpr std::uint64_t kBytes = 4 << 20;
  std::uint64_t from_;
};

}  // namespace updater
