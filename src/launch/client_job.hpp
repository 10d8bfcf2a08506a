#pragma once
// The shared worker of check_update, start_update and launch_game: the
// launch-and-update lock, the census, the update, the pre-launch check, the
// runtime step, the launch record, the start and the ticket.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "launch/launch_update_lock.hpp"
#include "launch/vc_runtime.hpp"
#include "updater/move_install.hpp"
#include "updater/updater_state.hpp"

namespace launch {

struct ClientJobRequest {
  std::filesystem::path install_dir;
  bool launch = false;      // launch_game; false for the two update commands
  bool local_test = false;  // the local test mode: no update, the bundle check
  bool force = false;
  unsigned concurrency = 4;
  std::uint64_t rate_limit = 0;
};

// What the worker uses besides the request; built once per process.
struct ClientJobContext {
  const core::Config& config;
  updater::Updater& updater;
  // The build's local test bundle list (a JSON array of entries).
  std::string_view local_test_bundle;
  VcRuntimeHost& vc_host;
  std::chrono::milliseconds lock_wait = kLaunchUpdateLockWait;
  // Starts the presence companion for an install folder after a client start;
  // its outcome is not the launch's concern. May be empty.
  std::function<void(const std::filesystem::path& install_dir)> start_companion;
};

// Runs one job from the lock to the ticket and gives the launch result, the
// update summary, or the message that ended it. Blocks for the whole job and
// holds the lock on this thread meanwhile; call it from a blocking task.
core::Result<core::Json> run_client_job(const ClientJobContext& context, const ClientJobRequest& request);

// move_install_dir's job: refuses while a job of this process runs ("Már
// fut kliensfrissítés."), takes the launch-and-update lock like every client
// job, refuses while a client of the old folder runs ("Frissítés előtt zárd
// be a futó Kestrova klienseket."), then moves the client (updater::run_move)
// with the lock held. Blocks for the whole move; call it from a blocking task.
core::Result<updater::UpdateProgress> run_move_job(const ClientJobContext& context,
                                                   const updater::MoveRequest& request);

// Starts System/L2.exe of `install_dir` in its System folder with `argument`
// as its one argument, after checking the files it needs, then the companion.
// Gives the new process id.
core::Result<std::uint32_t> start_client(const ClientJobContext& context, const std::filesystem::path& install_dir,
                                         const std::string& argument);

}  // namespace launch
