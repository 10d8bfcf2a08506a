// Windows: LCMapStringEx with the invariant locale carries the Unicode case mappings.
#include "platform/case_fold.hpp"

#include <windows.h>

#include <optional>
#include <string>

namespace platform::case_data {
namespace {

std::wstring utf16_of(char32_t cp) {
  if (cp < 0x10000) return std::wstring(1, static_cast<wchar_t>(cp));
  cp -= 0x10000;
  return {static_cast<wchar_t>(0xD800 + (cp >> 10)), static_cast<wchar_t>(0xDC00 + (cp & 0x3FF))};
}

std::optional<char32_t> single_code_point(const std::wstring& text) {
  if (text.size() == 1 && (text[0] < 0xD800 || text[0] > 0xDFFF)) return static_cast<char32_t>(text[0]);
  if (text.size() == 2 && text[0] >= 0xD800 && text[0] <= 0xDBFF && text[1] >= 0xDC00 && text[1] <= 0xDFFF) {
    return static_cast<char32_t>(0x10000 + ((text[0] - 0xD800) << 10) + (text[1] - 0xDC00));
  }
  return std::nullopt;
}

std::wstring map_case(char32_t cp, DWORD flags) {
  const std::wstring in = utf16_of(cp);
  wchar_t out[8] = {};
  const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, flags, in.data(), static_cast<int>(in.size()), out, 8, nullptr,
                                nullptr, 0);
  if (n <= 0) return in;
  return std::wstring(out, static_cast<std::size_t>(n));
}

}  // namespace

char32_t lower_of(char32_t cp) {
  auto mapped = single_code_point(map_case(cp, LCMAP_LOWERCASE));
  return mapped ? *mapped : cp;
}

bool is_cased_letter(char32_t cp) {
  return lower_of(cp) != cp || single_code_point(map_case(cp, LCMAP_UPPERCASE)) != cp;
}

}  // namespace platform::case_data
