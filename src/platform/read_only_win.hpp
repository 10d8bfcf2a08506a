#pragma once
// Windows only: replacing and removing files whatever their read-only
// attribute, with the way the system let it happen. Included by
// files_win.cpp and by the Windows layer's tests, which take each way.

#include <filesystem>
#include <optional>

#include "core/result.hpp"

namespace platform::win {

// How a replace or a removal got past the read-only attribute, which makes a
// plain rename onto the file and its deletion fail.
enum class ReadOnlyWay {
  // The rename and disposition flags that ignore the attribute
  // (FileRenameInfoEx, FileDispositionInfoEx; Windows 10 1809 and later, on
  // NTFS).
  flags,
  // The attribute cleared through a handle, then the classic call: where the
  // flags are unknown (older systems, FAT, some network shares, Wine). A
  // call that fails after the clearing puts the attribute back.
  cleared_attribute,
};

// Which ways a call may take: `any` tries the flags first and falls back;
// `classic_only` takes the second way at once, as a system without the
// flags makes it do.
enum class ReadOnlyWays { any, classic_only };

// platform::rename_replace with the ways to try, giving the way it took.
core::Result<ReadOnlyWay> replace_ignoring_read_only(const std::filesystem::path& from,
                                                     const std::filesystem::path& to, ReadOnlyWays ways);

// platform::remove_file with the ways to try, giving the way it took
// (nullopt when nothing was there).
core::Result<std::optional<ReadOnlyWay>> remove_ignoring_read_only(const std::filesystem::path& path,
                                                                   ReadOnlyWays ways);

}  // namespace platform::win
