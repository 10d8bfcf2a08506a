#pragma once
// The start-up steps that tie the launcher to the place it was first run
// from: installing and starting the managed copy, and finding the game
// folder next to that place.

#include <filesystem>
#include <optional>

#include "core/result.hpp"

namespace self_update {

enum class BootstrapOutcome {
  proceed,  // this process is the managed launcher
  stop,     // the managed launcher was started; this process ends
};

// Installs this executable as the managed launcher when there is none yet
// (and records where it came from in origin.json), then starts the managed
// launcher with "--managed-start" unless this process already is it.
core::Result<BootstrapOutcome> bootstrap_managed_launcher();

// The game folder next to where the launcher was first started: origin.json's
// folder, its "HighFive" or its "Kestrova-HighFive" subfolder, the first that
// holds System/L2.exe and passes the launcher path check.
std::optional<std::filesystem::path> find_origin_game_folder();

}  // namespace self_update
