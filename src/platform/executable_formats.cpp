// The two launcher formats, readable on either system.
#include "platform/executable.hpp"

namespace platform {

// Linux launchers are 64-bit little-endian ELF files for x86-64.
core::Status check_elf_x86_64_header(std::span<const std::uint8_t> header) {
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

// Windows launchers are PE files for x86-64.
core::Status check_pe_x86_64_header(std::span<const std::uint8_t> header) {
  const std::size_t n = header.size();
  if (n <= 63 || header[0] != 'M' || header[1] != 'Z') return core::fail("Nem Windows launcher");
  // The PE header's offset is the little-endian value at byte 60; the
  // signature and the machine field must lie inside what was read.
  const std::uint64_t e = static_cast<std::uint64_t>(header[60]) | (static_cast<std::uint64_t>(header[61]) << 8) |
                          (static_cast<std::uint64_t>(header[62]) << 16) |
                          (static_cast<std::uint64_t>(header[63]) << 24);
  constexpr std::uint16_t kMachineX86_64 = 0x8664;
  if (n < e + 6 || header[e] != 'P' || header[e + 1] != 'E' || header[e + 2] != 0 || header[e + 3] != 0 ||
      static_cast<std::uint16_t>(header[e + 4] | (header[e + 5] << 8)) != kMachineX86_64) {
    return core::fail("Nem x64 Windows launcher");
  }
  return {};
}

}  // namespace platform
