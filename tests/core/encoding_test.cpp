// Strict base64 and hexadecimal: one canonical text per byte string.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/encoding.hpp"

namespace {

using core::Bytes;

// Converting char to an unsigned byte wraps modulo 256, so "\xfb" becomes 0xfb even where char is
// signed.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Base64, DecodesOnlyCanonicalStandardBase64) {
  struct Case {
    const char* label;
    std::string text;
    // An empty string and nullopt differ: the first is a successful decode to no bytes.
    std::optional<std::string> expected;  // nullopt: refused
  };
  // The unused-bits cases: in "QQ==" the two letters carry 12 bits, 010000 010000, of which 8 make
  // "A" and the last four are zero. "QR==" ends in 010001, and a lenient decoder would drop the
  // extra bit and return "A" too, giving one byte string two texts. "QUJ=" does the same to "QUI="
  // with two spare bits. The NUL case passes its length, or the string would end at "QU".
  const Case cases[] = {
      {"empty", "", std::string()},
      {"no padding", "QUJD", "ABC"},
      {"one padding char", "QUI=", "AB"},
      {"two padding chars", "QQ==", "A"},
      {"two blocks", "QUJDRA==", "ABCD"},
      {"plus and slash", "+/+/", std::string("\xfb\xff\xbf", 3)},
      {"missing both padding chars", "QQ", std::nullopt},
      {"missing one padding char", "QUI", std::nullopt},
      {"one of two padding chars", "QQ=", std::nullopt},
      {"three padding chars", "Q===", std::nullopt},
      {"only padding", "====", std::nullopt},
      {"extra padding block", "QQ==QQ==", std::nullopt},
      {"padding inside", "QQ=A", std::nullopt},
      {"line break inside", "QUJD\nRA==", std::nullopt},
      {"line break at end", "QUJD\n", std::nullopt},
      {"CR LF at end", "QUJD\r\n", std::nullopt},
      {"space inside", "QUJD RA==", std::nullopt},
      {"leading space", " QUJD", std::nullopt},
      {"tab", "QU\tJD", std::nullopt},
      {"unused bits set, two padding chars", "QR==", std::nullopt},
      {"unused bits set, one padding char", "QUJ=", std::nullopt},
      {"URL-safe minus", "-A==", std::nullopt},
      {"URL-safe underscore", "_A==", std::nullopt},
      {"dot", "QU.D", std::nullopt},
      {"non-ASCII byte", "QUJ\xC3", std::nullopt},
      {"NUL byte", std::string("QU\0D", 4), std::nullopt},
      {"length not a multiple of four", "QUJDR", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = core::base64_decode(c.text);
    if (c.expected) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, bytes_of(*c.expected));
    } else {
      // The streamed text is evaluated when the check fails, that is when a value is there to
      // measure.
      EXPECT_FALSE(got) << "decoded to " << got->size() << " bytes";
    }
  }
}

// A null pointer with length zero has to behave like "", not count as an error.
TEST(Base64, EmptyTextWithoutStorageDecodesToNothing) {
  // A default string_view has no storage at all (its data is null).
  auto got = core::base64_decode(std::string_view());
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->empty());
}

TEST(Base64, EncodeThenDecodeGivesTheBytesBack) {
  // A fixed text pins the alphabet; a round trip alone would also pass if encoder and decoder
  // shared a mistake.
  EXPECT_EQ(core::base64_encode(core::as_bytes("ABCD")), "QUJDRA==");
  EXPECT_EQ(core::base64_encode(core::as_bytes("")), "");
  // Every length class and every byte value.
  Bytes all;
  // Counting down puts bytes with the high bit set into the short inputs as well.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(255 - i));
  // Lengths 0 to 8 go one by one, so each remainder modulo three, and with it zero, one and two
  // padding characters, occurs; after that the step is 37.
  for (std::size_t n = 0; n <= all.size(); n += (n < 8 ? 1 : 37)) {
    SCOPED_TRACE(n);
    const Bytes in(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    const std::string text = core::base64_encode(in);
    EXPECT_EQ(text.size() % 4, 0u);
    auto out = core::base64_decode(text);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, in);
  }
}

TEST(Hex, DecodesEitherCaseAndRefusesOddOrForeignText) {
  struct Case {
    const char* text;
    std::optional<Bytes> expected;
  };
  // "0x00" and "-1" have an even length, so the digit check has to refuse them; a general number
  // parser would take both.
  const Case cases[] = {
      {"", Bytes{}},
      {"00ff7f", Bytes{0x00, 0xff, 0x7f}},
      {"ABCDEF", Bytes{0xab, 0xcd, 0xef}},
      {"aBcD", Bytes{0xab, 0xcd}},
      {"abc", std::nullopt},
      {"0", std::nullopt},
      {"0g", std::nullopt},
      {"g0", std::nullopt},
      {"0x00", std::nullopt},
      {" 00", std::nullopt},
      {"00\n", std::nullopt},
      {"-1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = core::hex_decode(c.text);
    if (c.expected) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.expected);
    } else {
      EXPECT_FALSE(got);
    }
  }
  // Output is lower case with two digits per byte, so 0x00 and 0x09 keep their leading zero.
  EXPECT_EQ(core::hex_encode(Bytes{0x00, 0xab, 0xcd, 0xef, 0x09}), "00abcdef09");
}

TEST(Hex, Sha256HexNeedsExactly64HexDigits) {
  const std::string lower(64, 'a');
  EXPECT_TRUE(core::is_sha256_hex(lower));
  EXPECT_TRUE(core::is_sha256_hex(std::string(32, 'F') + std::string(32, '0')));
  EXPECT_FALSE(core::is_sha256_hex(std::string(63, 'a')));
  EXPECT_FALSE(core::is_sha256_hex(std::string(65, 'a')));
  EXPECT_FALSE(core::is_sha256_hex(std::string(63, 'a') + "g"));
  // The characters next to the digit and letter ranges, and bytes above ASCII.
  for (const char bad : {'/', ':', '@', 'G', '`', 'g', '\0', '\x80', '\xff'}) {
    // Through unsigned char, so that '\x80' is traced as 128 on every platform and not as -128
    // where char is signed.
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(bad)));
    // 31 + 1 + 32 makes 64 characters, so the length is right and the refusal can come from the
    // bad one alone.
    EXPECT_FALSE(core::is_sha256_hex(std::string(31, '0') + bad + std::string(32, 'a')));
  }
}

TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"E3B0C442ab", "e3b0c442AB", true},
      {"Zz", "zZ", true},
      {"abc", "abd", false},
      {"abc", "abcd", false},
      // Bytes 0x20 apart that are not letters: a mask-based fold gets these wrong.
      {"@", "`", false},
      {"[", "{", false},
      {"0", "\x10", false},
      // Latin-1 and UTF-8 letters are not folded.
      {"\xC1", "\xE1", false},
      {"\xC3\x89", "\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    // Both orders are tried, since a fold applied to one argument, or a length taken from one,
    // could pass in a single direction.
    EXPECT_EQ(core::equal_ignoring_ascii_case(c.a, c.b), c.equal);
    EXPECT_EQ(core::equal_ignoring_ascii_case(c.b, c.a), c.equal);
  }
  // 0x89 and 0xA9 are 0x20 apart, so folding bytes above ASCII would turn one UTF-8 letter into
  // another.
  EXPECT_EQ(core::ascii_lower("AbC-\xC3\x89"), "abc-\xC3\x89");
}

}  // namespace
