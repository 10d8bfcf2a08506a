// POSIX: glibc's built-in C.UTF-8 locale carries the Unicode case mappings.
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <vector>

#include "core/encoding.hpp"
#include "core/unicode.hpp"
#include "platform/case_fold.hpp"

namespace platform {
namespace {

locale_t unicode_locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

bool is_cased_letter(std::optional<char32_t> cp) {
  if (!cp) return false;
  locale_t loc = unicode_locale();
  return loc != static_cast<locale_t>(0) &&
         (iswupper_l(static_cast<wint_t>(*cp), loc) || iswlower_l(static_cast<wint_t>(*cp), loc));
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
  locale_t loc = unicode_locale();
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
    } else if (loc != static_cast<locale_t>(0)) {
      core::encode_utf8(static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)), out);
    } else {
      core::encode_utf8(cp, out);
    }
  }
  return out;
}

}  // namespace platform
