#pragma once
// What makes a file a launcher executable of this platform, and the name the
// release records give this platform's builds.

#include <cstdint>
#include <span>
#include <string_view>

#include "core/result.hpp"

namespace platform {

// The architecture name of this platform's launcher releases
// ("linux-x86_64"; "windows-x86_64" on Windows).
std::string_view launcher_arch();

// How many leading bytes of a file check_executable_header wants to see.
inline constexpr std::size_t kExecutableHeaderBytes = 4096;

// Checks the leading bytes of a file (one bounded read, at most
// kExecutableHeaderBytes) for an x86-64 executable of this platform: on
// Linux a 64-bit little-endian ELF file for x86-64 ("Nem Linux launcher"
// when it is no ELF file or shorter than 64 bytes, "Nem x64 Linux launcher"
// for another class, byte order or machine). Never reads outside `header`.
core::Status check_executable_header(std::span<const std::uint8_t> header);

// Each system's check alike, on either system: the publisher's tool builds
// releases for both from one machine. check_executable_header is the one of
// this platform; texts and bounds as described there ("Nem Windows launcher"
// and "Nem x64 Windows launcher" for a PE file).
core::Status check_elf_x86_64_header(std::span<const std::uint8_t> header);
core::Status check_pe_x86_64_header(std::span<const std::uint8_t> header);

}  // namespace platform
