#pragma once
// What a launcher build says of itself: its version and release sequence, as
// `--launcher-build-info` prints them and as they stand in the executable's
// bytes behind a marker, where they can be read without running the program
// (a Windows executable cannot run where releases are made).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace self_update {

// Precedes the record in the executable: "kestrova-build-info:" + the JSON.
inline constexpr std::string_view kBuildInfoMarker = "kestrova-build-info:";

inline constexpr std::string_view kNoBuildInfo = "Nincs buildadat a launcherben";
inline constexpr std::string_view kAmbiguousBuildInfo = "Többféle buildadat a launcherben";

struct BuildInfo {
  std::uint64_t sequence = 0;
  std::string version;

  bool operator==(const BuildInfo&) const = default;
};

// Reads {"selfUpdate":1,"sequence":N,"version":"V"} strictly (every key required, unknown or repeated keys
// refused, "selfUpdate" 1, a sequence above 0, a valid release version);
// errors are the reader's texts or kNoBuildInfo.
core::Result<BuildInfo> parse_build_info(std::string_view json);

// Finds the record in an executable: every "kestrova-build-info:{...}" in its
// bytes must be the same record. kNoBuildInfo when there is none,
// kAmbiguousBuildInfo when two differ, or the operating system's text.
// Reads the file once, in 1 MiB blocks.
core::Result<BuildInfo> read_build_info(const std::filesystem::path& executable);

}  // namespace self_update
