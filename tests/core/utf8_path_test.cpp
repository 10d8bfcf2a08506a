// Text and paths meet through UTF-8 on every system, so a folder such as
// "C:\Játékok" survives the trip; on Linux the bytes are copied as they are.

#include <filesystem>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "core/utf8_path.hpp"

namespace {

TEST(Utf8Path, TextSurvivesTheTripThroughAPath) {
  const std::string names[] = {"Kestrova", "Játékok/Kestrova", "ÁRVÍZTŰRŐ tükörfúrógép/ő.ini", "日本語/ファイル",
                               "emoji 🎮/x"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::filesystem::path path = core::path_from_utf8(name);
    EXPECT_EQ(core::generic_utf8_from_path(path), name);
    EXPECT_EQ(core::path_from_utf8(core::utf8_from_path(path)), path);
  }
  // Parts are split on the separator, not inside a multi-byte letter.
  const std::filesystem::path nested = core::path_from_utf8("Játékok/Ősök/ü.u");
  EXPECT_EQ(core::utf8_from_path(nested.filename()), "ü.u");
  EXPECT_EQ(core::generic_utf8_from_path(nested.parent_path()), "Játékok/Ősök");
}

TEST(Utf8Path, NarrowPathsKeepEveryByteAsItIs) {
  if constexpr (!std::is_same_v<std::filesystem::path::value_type, char>) {
    GTEST_SKIP() << "native paths are not byte strings here";
  } else {
    // Not UTF-8 at all: a Linux name may hold any byte but '/' and NUL.
    const std::string bytes = "bad\xff\xfe name/\xc3";
    EXPECT_EQ(core::path_from_utf8(bytes).native(), bytes);
    EXPECT_EQ(core::utf8_from_path(std::filesystem::path(bytes)), bytes);
  }
}

}  // namespace
