#pragma once
// Unicode case folding for comparisons of paths that may hold any letter.

#include <string>
#include <string_view>

namespace platform {

// Full lower-casing of UTF-8 text: every code point to its lower-case form
// ("İ" becomes "i̇", a capital sigma at the end of a word becomes "ς").
// Bytes that are not valid UTF-8 are kept as they are.
std::string unicode_lower(std::string_view utf8);

// The OS's Unicode case data for one code point, on which unicode_lower
// builds (one source per OS).
namespace case_data {
// The simple lower-case mapping of `cp` (itself when it has none).
char32_t lower_of(char32_t cp);
// A letter with case: it has an upper-case or a lower-case form.
bool is_cased_letter(char32_t cp);
}  // namespace case_data

}  // namespace platform
