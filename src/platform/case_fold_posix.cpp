// POSIX: glibc's built-in C.UTF-8 locale carries the Unicode case mappings.
#include <locale.h>
#include <wctype.h>

#include "platform/case_fold.hpp"

namespace platform::case_data {
namespace {

locale_t unicode_locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

char32_t lower_of(char32_t cp) {
  locale_t loc = unicode_locale();
  if (loc == static_cast<locale_t>(0)) return cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
}

bool is_cased_letter(char32_t cp) {
  locale_t loc = unicode_locale();
  return loc != static_cast<locale_t>(0) &&
         (iswupper_l(static_cast<wint_t>(cp), loc) || iswlower_l(static_cast<wint_t>(cp), loc));
}

}  // namespace platform::case_data
