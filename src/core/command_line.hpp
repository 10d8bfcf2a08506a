#pragma once
// The launcher's command line as its processes speak it: the switches a
// launcher is started with by another launcher (the self-update helper and
// the launcher it restarts, the verification runs) or by the player, and the
// exit codes of the head-less modes. The run-mode table reads them; whoever
// starts a launcher writes them from here.

namespace core::command_line {

// Run modes: only as the first argument, compared byte for byte; values follow.
inline constexpr const char* kLauncherBuildInfo = "--launcher-build-info";
inline constexpr const char* kApplyLauncherUpdate = "--apply-launcher-update";  // job file
inline constexpr const char* kProbeLauncherUpdate = "--probe-launcher-update";  // probe folder
inline constexpr const char* kSelfUpdateE2e = "--self-update-e2e";              // optional manifest
inline constexpr const char* kFixtureCrash = "--self-update-fixture-crash";
inline constexpr const char* kFixtureParent =
    "--self-update-fixture-parent";  // staging folder, then kFixtureFail or not
inline constexpr const char* kFixtureHealth = "--self-update-fixture-health";  // job file
inline constexpr const char* kFixtureRollback = "--self-update-fixture-rollback";
inline constexpr const char* kVerifyUpdater = "--verify-updater";             // verification folder
inline constexpr const char* kVerifySentrixLocal = "--verify-sentrix-local";  // optional client folder

// The value after kFixtureParent's folder that makes the fixture's new
// launcher fail its health check; any other value lets it pass.
inline constexpr const char* kFixtureFail = "fail";
inline constexpr const char* kFixturePass = "pass";

// Window-mode switches, anywhere on the command line.
// The local test mode: its own settings file, no self-update, no client updates.
inline constexpr const char* kSentrixLocalTest = "--sentrix-local-test";
// Given by the apply helper to the launcher it starts after a swap, followed
// by the job file; the page's launcher_ready acknowledges it.
inline constexpr const char* kLauncherHealth = "--launcher-health";
// Given to the managed copy when another launcher starts it; not acted on.
inline constexpr const char* kManagedStart = "--managed-start";

// Exit codes of the head-less modes.
inline constexpr int kExitSuccess = 0;
// A helper, probe, end-to-end, fixture or local bundle run failed (the apply
// helper and the health fixture say no more than this code).
inline constexpr int kExitFailed = 2;
// The updater verification run failed.
inline constexpr int kExitVerificationFailed = 1;
// A mode's required value is missing; its name went to standard error.
inline constexpr int kExitMissingValue = 101;
// The window mode could not start (a broken settings file, no window).
inline constexpr int kExitStartFailed = 101;
// kFixtureCrash: a new launcher that ends at once without acknowledging.
inline constexpr int kExitFixtureCrash = 42;

}  // namespace core::command_line
