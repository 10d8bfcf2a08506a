// Crash-safe replacement of a small file, the same on every system: built
// from the OS layer's own flushed write and rename.
#include <string>

#include "core/utf8_path.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace platform {

core::Status write_file_replacing(const fs::path& path, std::span<const std::uint8_t> bytes) {
  fs::path temporary = path;
  temporary += core::path_from_utf8(".tmp-" + std::to_string(current_pid()));
  if (auto written = write_file_flushed(temporary, bytes); !written) {
    (void)remove_file(temporary);
    return written;
  }
  if (auto renamed = rename_replace(temporary, path); !renamed) {
    (void)remove_file(temporary);
    return renamed;
  }
  return {};
}

}  // namespace platform
