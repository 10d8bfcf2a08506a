#pragma once
// Clean-up of the launcher's staging folders. Each download makes a new one
// (about the size of the launcher); without clean-up the launcher data folder
// grows with every release.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace self_update {

// Whether `name` has the form of a staging folder: the 16 leading characters
// of a release digest, "-", and decimal nanoseconds.
bool is_staging_folder_name(std::string_view name);

// The staging folder of the latest finished swap or rollback below
// `launcher_folder` (the newest one holding result.json), if any.
std::optional<std::filesystem::path> latest_finished_staging(const std::filesystem::path& launcher_folder);

// Removes every staging folder below `launcher_folder` except `keep`; other
// entries of the staging root are left alone, and nothing behind a link is
// followed. The caller holds the "apply" lock, so no helper works in any of
// them and none is in this process's staged slot. Gives how many were removed;
// one that cannot be removed is left for the next time.
std::size_t remove_stale_staging(const std::filesystem::path& launcher_folder,
                                 const std::optional<std::filesystem::path>& keep);

// At a window start: unless a helper holds the "apply" lock, keeps the latest
// finished staging folder (its previous.exe or failed.exe and its records) and
// removes the others. Gives how many were removed.
std::size_t clean_staging_at_start();

}  // namespace self_update
