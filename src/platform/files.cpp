// The file helpers built on the OS layer's own calls, the same on every OS.
#include <cstdint>
#include <string>

#include "platform/files.hpp"

namespace platform {

core::Status copy_file_replace(const fs::path& from, const fs::path& to) {
  ASSIGN_OR_RETURN(std::string content, read_file(from, UINT64_MAX));
  return write_file_flushed(to, {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
}

}  // namespace platform
