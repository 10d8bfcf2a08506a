// The temporary names of downloads: the file system's name limit and the
// names the sweep of killed runs' leftovers recognises.

#include "updater/temporary_files.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

TEST(TemporaryName, FitsTheFileSystemsNameLimit) {
  const std::uint32_t pid = 4294967295u;            // the longest process id
  const std::uint64_t ns = 18446744073709551615ull;  // the longest time
  const std::string fits(255 - updater::kMaxTemporarySuffixBytes, 'n');
  EXPECT_EQ(updater::temporary_name(fits, pid, ns), fits + ".l2download-4294967295-18446744073709551615");
  EXPECT_EQ(updater::temporary_name(fits, pid, ns).size(), 255u);
  // One byte more: the start of the name's SHA-256 stands in for it, so two
  // long names in one folder still get two temporary names.
  EXPECT_EQ(updater::temporary_name(fits + "n", pid, ns),
            "a21fe80784349c52.l2download-4294967295-18446744073709551615");
  EXPECT_EQ(updater::temporary_name(fits + "m", pid, ns),
            "a08e56588462a955.l2download-4294967295-18446744073709551615");
  // A short process id and time leave room for a longer name.
  EXPECT_EQ(updater::temporary_name(fits + "nn", 7, 9), fits + "nn.l2download-7-9");

  struct Case {
    const char* name;
    std::optional<std::uint32_t> pid;
  } cases[] = {
      {"L2.exe.l2download-123-456", 123},
      {"abcdef0123456789.l2download-1-2", 1},
      {"a.l2download-1-2.l2download-3-4", 3},
      {"L2.exe", std::nullopt},
      {".l2download-1-2", std::nullopt},
      {"a.l2download-1-", std::nullopt},
      {"a.l2download--2", std::nullopt},
      {"a.l2download-1x-2", std::nullopt},
      {"a.l2download-1-2.bak", std::nullopt},
      {"a.l2download-4294967296-2", std::nullopt},
      {"a.L2DOWNLOAD-1-2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(updater::temporary_name_pid(c.name), c.pid);
  }
  // A move's copies follow the same pattern with their own marker.
  const Case moves[] = {
      {"Giran.unr.l2move-12-34", 12},
      {"Giran.unr.l2move-12-", std::nullopt},
      {".l2move-1-2", std::nullopt},
      {"Giran.unr.l2download-12-34", std::nullopt},
  };
  for (const auto& c : moves) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(updater::move_temporary_pid(c.name), c.pid);
  }
}

}  // namespace
