#pragma once
// The command-line runs that prove the self-update path: a probe that stages
// the current release, and an end-to-end run with two throw-away launchers,
// one kept and one rolled back.

#include <filesystem>
#include <optional>
#include <string>

#include "core/config.hpp"
#include "core/result.hpp"

namespace self_update {

// Fetches, verifies and stages the current release into `probe_folder` and
// writes verification.json there.
core::Status run_update_probe(const core::Config& config, const std::filesystem::path& probe_folder);

// The fixture parent: starts the helper for `staging_folder` as the running
// launcher would.
core::Status run_fixture_parent(const core::Config& config, const std::filesystem::path& staging_folder, bool fail);

// Two full updates of launcher copies under the test root; gives the compact
// summary line (also written as a receipt).
core::Result<std::string> run_update_e2e(const core::Config& config,
                                         const std::optional<std::filesystem::path>& manifest_file);

}  // namespace self_update
