#pragma once
// The check phase of an update job: every manifest entry decided in manifest
// order, with the reports the page follows.

#include <cstdint>
#include <vector>

#include "core/result.hpp"
#include "updater/file_cache.hpp"
#include "updater/file_survey.hpp"
#include "updater/manifest.hpp"
#include "updater/updater_state.hpp"

namespace updater {

// Checks every entry of `manifest` in order from what `survey` (which follows
// that manifest) found, passing the pause and cancel gate before each, and
// gives the entries to download in manifest order. A read file that matches
// gets its record in `cache`, and `cache_changed` is set. The first error
// (a refused path, a file that cannot be read, a cancel) ends the phase.
// Runs on the job's thread.
core::Result<std::vector<Entry>> check_entries(Updater& updater, const Manifest& manifest, bool force,
                                               FileSurvey& survey, Cache& cache, bool& cache_changed);

}  // namespace updater
