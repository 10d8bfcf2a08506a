// Windows: launchers are PE files for x86-64.
#include "platform/executable.hpp"

namespace platform {

std::string_view launcher_arch() { return "windows-x86_64"; }

core::Status check_executable_header(std::span<const std::uint8_t> header) { return check_pe_x86_64_header(header); }

}  // namespace platform
