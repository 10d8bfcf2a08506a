#include "launch/client_job.hpp"

#include "core/encoding.hpp"
#include "core/utf8_path.hpp"
#include "install_folder/install_folder.hpp"
#include "launch/launch_session.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "updater/local_checks.hpp"
#include "updater/manifest.hpp"
#include "updater/update_job.hpp"

namespace launch {
namespace {

constexpr const char* kCloseClientsText = "Frissítés előtt zárd be a futó Kestrova klienseket.";
constexpr std::string_view kClientFilesNeeded[] = {install_folder::kGameExecutable, "System/L2.ini",
                                                   "System/KestrovaLobbyTime.dll"};

// The runtime step may leave its own stage behind; the client is ready again.
void restore_ready_stage(updater::Updater& updater) {
  const std::string stage = updater.current_status().stage;
  // The prefix covers both stages ensure_vc_runtime sets, vc_runtime_downloading and
  // vc_runtime_installing; any other stage is kept.
  if (stage.size() > 10 && stage.starts_with("vc_runtime_")) updater.set_stage("ready");
}

VcDownloadSource vc_source(const core::Config& config) {
  return VcDownloadSource{config.vc_download_url, config.vc_redirect_hosts, config.extra_ca_file};
}

core::Json update_summary(const updater::UpdateProgress& final_record, const std::filesystem::path& install_dir) {
  return core::Json{{"stage", "ready"},
                    {"version", final_record.version},
                    {"downloadedFiles", final_record.completed_files},
                    {"installDir", core::utf8_from_path(install_dir)}};
}

}  // namespace

core::Result<std::uint32_t> start_client(const ClientJobContext& context, const std::filesystem::path& install_dir,
                                         const std::string& argument) {
  for (std::string_view path : kClientFilesNeeded) {
    ASSIGN_OR_RETURN(std::filesystem::path local, updater::resolve_entry_path(install_dir, path));
    if (!platform::is_regular_file(local)) return core::fail("A kliens nem teljes; indítsd el a frissítést.");
  }
  ASSIGN_OR_RETURN(std::filesystem::path executable, updater::resolve_entry_path(install_dir, install_folder::kGameExecutable));
  // Client files arrive without execute bits; the game's own file has to run.
  RETURN_IF_ERROR(platform::ensure_executable(executable));
  // Checked against the signed manifest just before (by its digest or a
  // record of it): a zone mark from the archive it was unpacked from would
  // make the shell ask the player at every Play.
  (void)platform::remove_zone_mark(executable);
  ASSIGN_OR_RETURN(std::uint32_t pid, platform::start_detached(executable, {argument}, install_dir / "System"));
  if (pid == 0) return core::fail("A jatek folyamata nem azonosithato.");
  if (context.start_companion) context.start_companion(install_dir);
  return pid;
}

core::Result<core::Json> run_client_job(const ClientJobContext& context, const ClientJobRequest& request) {
  // Held in a local until every return below, so no other job under this lock can start a client
  // between the census and our start.
  ASSIGN_OR_RETURN(LaunchUpdateLock lock, acquire_launch_update_lock(context.lock_wait));
  const auto& dir = request.install_dir;

  ASSIGN_OR_RETURN(std::vector<RunningClient> census, list_running_clients(dir));
  if (request.launch) {
    RETURN_IF_ERROR(allocate_slot(census));  // only to refuse a fourth client early
  } else if (!census.empty()) {
    return core::fail(kCloseClientsText);
  }

  // With a client already running, a launch skips the update and goes straight to the check of the
  // files on disk.
  if (census.empty() && !request.local_test) {
    updater::UpdateRequest update{dir, request.concurrency, request.rate_limit, request.force,
                                  context.config.network_retry_waits};
    ASSIGN_OR_RETURN(updater::UpdateProgress final_record, updater::run_update(context.updater, context.config, update));
    if (!request.launch) return update_summary(final_record, dir);
  }

  std::optional<std::string> module_digest;
  if (request.local_test) {
    ASSIGN_OR_RETURN(std::string digest, updater::verify_local_test_bundle(context.local_test_bundle, dir));
    module_digest = core::ascii_lower(digest);
  } else {
    ASSIGN_OR_RETURN(module_digest, updater::verify_release_for_launch(context.config, dir));
  }

  // The result is kept rather than returned at once, so that the stage is restored after a failure
  // too.
  auto runtime = ensure_vc_runtime(context.updater, context.vc_host, vc_source(context.config));
  restore_ready_stage(context.updater);
  RETURN_IF_ERROR(runtime);

  // The update and the runtime step can take long, so the slot comes from a fresh census, not the
  // first one.
  ASSIGN_OR_RETURN(census, list_running_clients(dir));
  ASSIGN_OR_RETURN(LaunchPlan plan, prepare_launch(dir, census, module_digest));

  // One argument: the record's path in double quotes, which a client path
  // never contains (prepare_launch refuses it).
  const std::string argument = "-kvaSentrixContext=\"" + core::utf8_from_path(plan.record_path) + "\"";
  auto pid = start_client(context, dir, argument);
  // Without a process nothing will read the record, so it is removed; a failed removal must not
  // hide the start's error.
  if (!pid) {
    (void)platform::remove_file(plan.record_path);
    return core::fail(pid.error());
  }

  // The client already runs, so a ticket failure is only a warning; later censuses then count it
  // with an unknown slot.
  auto tracked = track_started_client(plan, *pid);
  return core::Json{{"stage", "launched"},
                    {"pid", *pid},
                    {"installDir", core::utf8_from_path(dir)},
                    {"slot", plan.slot},
                    {"launchId", plan.launch_id},
                    {"hudState", plan.has_module_digest ? "bootstrap_requested" : "prepared"},
                    {"trackingWarning", tracked ? core::Json(nullptr) : core::Json(tracked.error())}};
}

core::Result<updater::UpdateProgress> run_move_job(const ClientJobContext& context,
                                                   const updater::MoveRequest& request) {
  // The lock would only make this wait for our own job to end.
  if (context.updater.running.load()) return core::fail("Már fut kliensfrissítés.");
  ASSIGN_OR_RETURN(LaunchUpdateLock lock, acquire_launch_update_lock(context.lock_wait));
  ASSIGN_OR_RETURN(std::vector<RunningClient> census, list_running_clients(request.from));
  if (!census.empty()) return core::fail(kCloseClientsText);
  // The move finishes before the lock is released, because the return value is computed before
  // locals are destroyed.
  return updater::run_move(context.updater, context.config, request);
}

}  // namespace launch
