#pragma once
// The launcher's own folders and files, and the checks every self-update step
// applies to them.

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/named_lock.hpp"

namespace self_update {

inline constexpr const char* kManagedLauncherName = "Kestrova Launcher.exe";

// The launcher data folder: the local data folder + "Kestrova"
// ("Hiányzó LOCALAPPDATA" when there is none).
core::Result<std::filesystem::path> launcher_data_dir();
// The launcher folder: the data folder + "Launcher".
core::Result<std::filesystem::path> launcher_dir();

// Walks from `path` through each ancestor; a link anywhere is refused with
// "Linkelt launcherútvonal nem használható.", another redirecting object with
// "Reparse launcherútvonal nem használható.". Missing parts are skipped.
core::Status check_launcher_path(const std::filesystem::path& path);

// Whether two paths name the same file: compared as text without a leading
// "\\?\", with '/' as '\' and fully lower-cased.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// SHA-256 of a file in 1 MiB reads, 64 lower-case hex characters.
core::Result<std::string> sha256_file(const std::filesystem::path& path);

// Creates `path` (it must not exist) with `object` pretty-printed, keys in
// ascending byte order, and flushes it; the path passes check_launcher_path.
core::Status write_json_new(const std::filesystem::path& path, const core::Json& object);
// The same with the members in the record's own order.
core::Status write_json_new(const std::filesystem::path& path, const core::OrderedJson& object);

// Puts `bytes`, which the build recorded with the SHA-256 `sha256` (64
// lower-case hex characters), at `folder`/<sha256>/`name` and gives that path.
// A file already there is used only when its content has that digest; any
// other (damaged, or put there by someone else) is replaced by a new file
// written beside it, flushed and renamed over it. Refuses bytes of another
// digest ("Sérült beépített fájl: <name>") and paths with a link
// (check_launcher_path). Safe while another launcher does the same.
core::Result<std::filesystem::path> place_by_digest(const std::filesystem::path& folder, std::string_view name,
                                                    std::span<const std::uint8_t> bytes, std::string_view sha256);

// A launcher lock: "Local\Kestrova.Launcher.<purpose>.<SHA-256 of the
// launcher data folder>", waited for up to `wait`. "Launcherzárolás nem
// hozható létre" or "Egy másik launcherfrissítés már fut".
core::Result<platform::NamedLock> acquire_launcher_lock(std::string_view purpose, std::chrono::milliseconds wait);

}  // namespace self_update
