#pragma once
// The names of the files a download is written to before it is placed, and
// the removal of those that killed or crashed launchers left behind.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/manifest.hpp"

namespace updater {

// A download is written beside its destination under the destination's name
// followed by ".l2download-<pid>-<nanoseconds since 1970>".
inline constexpr std::string_view kTemporaryMarker = ".l2download-";
// The longest such suffix: a 32-bit process id and a 64-bit time in decimal.
inline constexpr std::size_t kMaxTemporarySuffixBytes = kTemporaryMarker.size() + 10 + 1 + 20;
// The longest file name the file systems we install on accept, in bytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// The temporary name of a download to a file named `file_name`. When the
// usual name would be longer than a file name may be, the first 16 hex digits
// of the SHA-256 of the name stand in for it, so that a release with very long
// names still installs (and two long names in one folder stay apart).
std::string temporary_name(std::string_view file_name, std::uint32_t pid, std::uint64_t unix_ns);

// A name temporary_name gives: anything, the marker, a process id and a time
// (both decimal). Gives the process id, or nullopt for any other name.
std::optional<std::uint32_t> temporary_name_pid(std::string_view name);

// A file copied across file systems by a move of the client is written
// beside its destination under the destination's name followed by
// ".l2move-<pid>-<nanoseconds since 1970>" (move_install.cpp).
inline constexpr std::string_view kMoveMarker = ".l2move-";

// A name a move's copy is written to; gives the process id, or nullopt for
// any other name.
std::optional<std::uint32_t> move_temporary_pid(std::string_view name);

// The name of a save of the digest cache under way (file_cache.cpp):
// ".kestrova-file-cache.json.tmp-<pid>-<time>", both decimal. Gives the
// process id, or nullopt for any other name.
std::optional<std::uint32_t> cache_temporary_pid(std::string_view name);

// Removes what killed or crashed launchers left behind: below `install_dir`
// (links are not followed), every regular file whose name temporary_name or
// a move's copy could have given, and at its top every one a save of the digest cache
// could have left, whose writer is gone (no process has the id in its name)
// or that was last written before `job_started_ns` (nanoseconds since 1970),
// and that `files` does not list. Nothing else is ever removed. A file or
// folder that cannot be read or removed is left alone. Gives the number of
// files removed. Blocks on the disk; any thread.
std::size_t sweep_temporary_files(const std::filesystem::path& install_dir, const std::vector<Entry>& files,
                                  std::uint64_t job_started_ns);

// A killed run's copy of a large file in the making, which a rebuild may go
// on from: a rebuilt file is written in order, so what such a copy holds is
// checked chunk by chunk against the file's index before it is used.
struct Leftover {
  std::string path;             // the entry's manifest path
  std::filesystem::path file;   // the temporary file
};
struct SweepOutcome {
  std::size_t removed = 0;
  std::vector<Leftover> leftovers;
};

// As sweep_temporary_files, except that the newest leftover of each entry
// that names a chunk index is kept and given instead of removed (older ones
// are removed). The caller removes those it does not use.
SweepOutcome sweep_keeping_leftovers(const std::filesystem::path& install_dir, const std::vector<Entry>& files,
                                     std::uint64_t job_started_ns);

// Removes one such file through its folder (no link followed); true when it is gone.
bool remove_leftover(const std::filesystem::path& file);

}  // namespace updater
