#pragma once
// Moving an installed client to another install folder: only the files the
// release lists and the digest cache travel, each under its own relative
// path; everything else of the player stays where it is.

#include <filesystem>
#include <functional>

#include "core/config.hpp"
#include "core/result.hpp"
#include "updater/updater_state.hpp"

namespace updater {

struct MoveRequest {
  std::filesystem::path from;  // the stored install folder
  std::filesystem::path to;    // the new folder, in its canonical form
  // Called once every file is in `to`, before the old folder is tidied: stores
  // `to` as the install folder. Its failure is the move's failure.
  std::function<core::Status()> store_new_folder;
};

// "Az új telepítési mappa nem lehet a régin belül, és a régi sem az újon
// belül." when one folder lies inside the other (or they are the same).
core::Status check_move_folders(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves the client of `request.from` into `request.to` and reports it as
// update-progress records of the stage "moving" (operations "moving" and
// "verified" per file, the recent action "moved"), ending with the stage
// "moved". Uses the manifest a job of this process verified last, else
// fetches it. On one file system each file is renamed; across file systems
// each is copied to a temporary file beside its destination, flushed, its
// size checked (and its digest against the manifest when the cache does not
// vouch for the original), renamed into place, and only then the original
// is removed. Pause and cancel_update act between chunks and files.
// A failure stops the move: files not yet moved stay in the old folder, the
// ones already moved are recorded in the new folder's cache, and
// `store_new_folder` is not called. After success the folders the move left
// empty in the old place are removed. "Már fut kliensfrissítés." while a job
// runs in this process. Blocks; call it from a blocking task.
core::Result<UpdateProgress> run_move(Updater& updater, const core::Config& config, const MoveRequest& request);

}  // namespace updater
