// Windows: LCMapStringEx with the invariant locale carries the Unicode case mappings.
#include "platform/case_fold.hpp"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "core/encoding.hpp"
#include "core/unicode.hpp"

namespace platform {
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

char32_t lower_of(char32_t cp) {
  auto mapped = single_code_point(map_case(cp, LCMAP_LOWERCASE));
  return mapped ? *mapped : cp;
}

// A letter with case: lower-casing or upper-casing changes it.
bool is_cased_letter(std::optional<char32_t> cp) {
  if (!cp) return false;
  return lower_of(*cp) != *cp || single_code_point(map_case(*cp, LCMAP_UPPERCASE)) != cp;
}

}  // namespace

std::string unicode_lower(std::string_view utf8) {
  // Plain ASCII, what most file names are, needs no decoding.
  if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return core::ascii_lower(utf8);
  }
  // Decode once so the final-sigma rule can look at its neighbours.
  std::vector<std::optional<char32_t>> cps;
  std::vector<std::string_view> raw;
  for (std::size_t i = 0; i < utf8.size();) {
    auto d = core::decode_utf8(utf8, i);
    std::size_t length = d ? d->length : 1;
    cps.push_back(d ? std::optional<char32_t>(d->cp) : std::nullopt);
    raw.push_back(utf8.substr(i, length));
    i += length;
  }
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t k = 0; k < cps.size(); ++k) {
    if (!cps[k]) {
      out += raw[k];
      continue;
    }
    const char32_t cp = *cps[k];
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp);
    } else if (cp == 0x0130) {  // İ: "i" and a combining dot above
      out += "i\xCC\x87";
    } else if (cp == 0x03A3) {  // Σ: final form at the end of a word
      bool after_letter = k > 0 && is_cased_letter(cps[k - 1]);
      bool before_letter = k + 1 < cps.size() && is_cased_letter(cps[k + 1]);
      core::encode_utf8(after_letter && !before_letter ? 0x03C2 : 0x03C3, out);
    } else {
      core::encode_utf8(lower_of(cp), out);
    }
  }
  return out;
}

}  // namespace platform
