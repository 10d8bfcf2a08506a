#include "core/unicode.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace core {
namespace {

// glibc's built-in C.UTF-8 locale carries the Unicode simple case mappings.
locale_t unicode_locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

struct Decoded {
  char32_t cp;
  std::size_t length;
};

std::optional<Decoded> decode(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t length = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
  if (length == 0 || i + length > s.size()) return std::nullopt;
  char32_t cp = length == 1 ? b0 : length == 2 ? (b0 & 0x1F) : length == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  return Decoded{cp, length};
}

void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_cased_letter(std::optional<char32_t> cp) {
  if (!cp) return false;
  locale_t loc = unicode_locale();
  return loc != static_cast<locale_t>(0) &&
         (iswupper_l(static_cast<wint_t>(*cp), loc) || iswlower_l(static_cast<wint_t>(*cp), loc));
}

}  // namespace

std::string escape_invalid_utf8(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto d = decode(text, i);
    // Overlong forms, surrogates and values past U+10FFFF are not valid either.
    bool valid = d && !(d->length == 2 && d->cp < 0x80) && !(d->length == 3 && d->cp < 0x800) &&
                 !(d->length == 4 && d->cp < 0x10000) && !(d->cp >= 0xD800 && d->cp <= 0xDFFF) &&
                 d->cp <= 0x10FFFF;
    if (valid) {
      out.append(text.substr(i, d->length));
      i += d->length;
    } else {
      const auto b = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += kDigits[b >> 4];
      out += kDigits[b & 0xF];
      ++i;
    }
  }
  return out;
}

std::string unicode_lower(std::string_view utf8) {
  // Decode once so the final-sigma rule can look at its neighbours.
  std::vector<std::optional<char32_t>> cps;
  std::vector<std::string_view> raw;
  for (std::size_t i = 0; i < utf8.size();) {
    auto d = decode(utf8, i);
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
      encode(after_letter && !before_letter ? 0x03C2 : 0x03C3, out);
    } else if (loc != static_cast<locale_t>(0)) {
      encode(static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)), out);
    } else {
      encode(cp, out);
    }
  }
  return out;
}

}  // namespace core
