// Linux: launchers are 64-bit little-endian ELF files for x86-64.
#include "platform/executable.hpp"

namespace platform {

std::string_view launcher_arch() { return "linux-x86_64"; }

core::Status check_executable_header(std::span<const std::uint8_t> header) {
  // The identification and the machine field lie in the first 64 bytes.
  if (header.size() <= 63 || header[0] != 0x7F || header[1] != 'E' || header[2] != 'L' || header[3] != 'F') {
    return core::fail("Nem Linux launcher");
  }
  constexpr std::uint8_t kClass64 = 2, kLittleEndian = 1;
  constexpr std::uint16_t kMachineX86_64 = 62;
  const auto machine = static_cast<std::uint16_t>(header[18] | (header[19] << 8));
  if (header[4] != kClass64 || header[5] != kLittleEndian || machine != kMachineX86_64) {
    return core::fail("Nem x64 Linux launcher");
  }
  return {};
}

}  // namespace platform
