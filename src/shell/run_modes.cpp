#include "shell/run_modes.hpp"

#include <cstdio>
#include <iostream>
#include <string_view>

#include "shell/app_state.hpp"
#include "shell/default_config.hpp"
#include "shell/local_test_bundle.hpp"
#include "updater/local_checks.hpp"
#include "updater/update_job.hpp"

namespace shell {
namespace {

// Exit codes shared by the helper modes.
constexpr int kMissingValue = 101;

// The value after the switch, if there is one.
std::optional<std::string> value_at(const std::vector<std::string>& args, std::size_t i) {
  if (i < args.size()) return args[i];
  return std::nullopt;
}

int missing_value(const char* name) {
  std::cerr << name << '\n';
  return kMissingValue;
}

int error_line(std::string_view text, int code) {
  std::cerr << text << '\n';
  return code;
}

// A mode whose work lands with a later capability. It must never look like a
// success, so it fails the way the mode reports failures.
constexpr std::string_view kNotInThisBuild = "this run mode is not available in this build";

int launcher_build_info(const std::vector<std::string>&) {
  std::cout << R"({"selfUpdate":1,"sequence":2026111701,"version":"0.4.5"})" << '\n' << std::flush;
  return 0;
}

int apply_launcher_update(const std::vector<std::string>&) {
  // The helper reports only through its exit code: 2 for a missing job path
  // and for every failure.
  return 2;
}

int probe_launcher_update(const std::vector<std::string>& args) {
  if (!value_at(args, 1)) return missing_value("probe directory");
  return error_line(kNotInThisBuild, 2);
}

int self_update_e2e(const std::vector<std::string>&) { return error_line(kNotInThisBuild, 2); }

int fixture_crash(const std::vector<std::string>&) { return 42; }

int fixture_parent(const std::vector<std::string>& args) {
  if (!value_at(args, 1)) return missing_value("fixture");
  return error_line(kNotInThisBuild, 2);
}

int fixture_health(const std::vector<std::string>& args) {
  if (!value_at(args, 1)) return missing_value("job");
  return 2;
}

int fixture_rollback(const std::vector<std::string>&) { return 0; }

int verify_updater(const std::vector<std::string>& args) {
  auto folder = value_at(args, 1);
  if (!folder) return missing_value("verification directory required");
  if (auto done = updater::run_updater_verification(default_config(), *folder); !done) {
    return error_line(done.error(), 1);
  }
  return 0;
}

int verify_sentrix_local(const std::vector<std::string>& args) {
  const std::filesystem::path folder = value_at(args, 1).value_or(default_config().local_test_client_dir.string());
  if (auto verified = updater::verify_local_test_bundle(local_test_bundle_text(), folder); !verified) {
    return error_line(verified.error(), 2);
  }
  std::cout << "PASS Sentrix local bundle: " << folder.string() << '\n' << std::flush;
  return 0;
}

struct Mode {
  std::string_view name;
  int (*run)(const std::vector<std::string>& args);
};

constexpr Mode kModes[] = {
    {"--launcher-build-info", launcher_build_info},
    {"--apply-launcher-update", apply_launcher_update},
    {"--probe-launcher-update", probe_launcher_update},
    {"--self-update-e2e", self_update_e2e},
    {"--self-update-fixture-crash", fixture_crash},
    {"--self-update-fixture-parent", fixture_parent},
    {"--self-update-fixture-health", fixture_health},
    {"--self-update-fixture-rollback", fixture_rollback},
    {"--verify-updater", verify_updater},
    {"--verify-sentrix-local", verify_sentrix_local},
};

}  // namespace

std::optional<int> run_headless_mode(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  for (const Mode& mode : kModes) {
    if (mode.name == args[0]) return mode.run(args);
  }
  return std::nullopt;
}

int run_window_mode(const std::vector<std::string>& args) {
  auto app = setup_app({default_config(), args, nullptr});
  if (!app) {
    std::cerr << start_failure_line(app.error()) << '\n';
    return kStartFailureExitCode;
  }
  // The window and its page land with the web host; until then the start
  // fails honestly instead of pretending to run.
  std::cerr << start_failure_line("the window is not available in this build") << '\n';
  return kStartFailureExitCode;
}

}  // namespace shell
