/*
 * Converts between UTF-8 text and paths by way of std::u8string, whose character type tells
 * std::filesystem that the bytes are UTF-8.
 */
#include "core/utf8_path.hpp"

namespace core {
namespace {

// Changes only the character type; the bytes stay the same.
std::string from_u8(const std::u8string& text) { return std::string(text.begin(), text.end()); }

}  // namespace

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_from_path(const std::filesystem::path& path) { return from_u8(path.u8string()); }

std::string generic_utf8_from_path(const std::filesystem::path& path) { return from_u8(path.generic_u8string()); }

}  // namespace core
