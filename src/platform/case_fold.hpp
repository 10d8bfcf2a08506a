#pragma once
// Unicode case folding for comparisons of paths that may hold any letter.

#include <string>
#include <string_view>

namespace platform {

// Full lower-casing of UTF-8 text: every code point to its lower-case form
// ("İ" becomes "i̇", a capital sigma at the end of a word becomes "ς").
// Bytes that are not valid UTF-8 are kept as they are.
std::string unicode_lower(std::string_view utf8);

}  // namespace platform
