// Full lower-casing of paths over each OS's case data: the special cases are
// the portable code's, the single code points the system's.

#include "platform/case_fold.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CaseFold, LowerCasesEveryLetterWithTheSpecialCasesOfFullLowerCasing) {
  struct Case {
    std::string text;
    std::string lower;
  };
  const Case cases[] = {
      {"System/L2.EXE", "system/l2.exe"},
      {"\xC3\x81RV\xC3\x8DZT\xC5\xB0R\xC5\x90", "\xC3\xA1rv\xC3\xADzt\xC5\xB1r\xC5\x91"},  // ÁRVÍZTŰRŐ
      {"\xC4\xB0", "i\xCC\x87"},                                                   // İ: i and a combining dot
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},    // ΟΔΟΣ: final sigma
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                                    // ΣΑ: a sigma before a letter
      {"\xCE\xA3", "\xCF\x83"},                                                    // Σ alone
      {"\xCE\x9F\xCE\xA3/a", "\xCE\xBF\xCF\x82/a"},                                // a word ends at the slash
      {"A\xFF" "B", "a\xFF" "b"},                                                  // a stray byte stays
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(platform::unicode_lower(c.text), c.lower);
  }
}

}  // namespace
