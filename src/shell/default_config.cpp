/*
 * Copies the build-time settings into a fresh core::Config, splitting the redirect hosts and
 * release mirrors from one ';'-separated text each into lists. The release state folder is the one
 * value that also depends on the running system.
 */
#include "shell/default_config.hpp"

#include "shell/build_config.hpp"

#include "platform/folders.hpp"

#include <string_view>
#include <vector>

namespace shell {
namespace {

// The entries of a ';'-separated build setting, blanks around each removed,
// empty ones left out.
std::vector<std::string> list_setting(std::string_view list) {
  std::vector<std::string> entries;
  while (!list.empty()) {
    const auto end = list.find(';');
    // For " a ;; b" the first pass cuts " a " and trims it to "a", the second finds ';' at 0 and
    // drops the empty entry, and the third, with no ';' left, takes the rest as "b".
    std::string_view entry = list.substr(0, end);
    // npos needs its own case: npos + 1 wraps to 0, so substr would return the same list and the
    // loop would not end.
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    if (!entry.empty()) entries.emplace_back(entry);
  }
  return entries;
}

}  // namespace

core::Config default_config() {
  core::Config config;
  config.release_origin = build_config::kReleaseOrigin;
  config.release_public_key = build_config::kReleasePublicKey;
  config.extra_ca_file = build_config::kExtraCaFile;
  config.game_server = build_config::kGameServer;
  config.website_url = build_config::kWebsiteUrl;
  config.local_test_client_dir = build_config::kLocalTestClientDir;
  config.vc_download_url = build_config::kVcDownloadUrl;
  config.launcher_version = build_config::kLauncherVersion;
  config.build_sequence = build_config::kBuildSequence;
  config.vc_redirect_hosts = list_setting(build_config::kVcRedirectHosts);
  config.release_mirrors = list_setting(build_config::kReleaseMirrors);
  // Without a local data folder the member keeps the value a new Config has.
  if (auto data = platform::local_data_dir()) config.release_state_dir = *data / "Kestrova" / "Releases";
  return config;
}

}  // namespace shell

namespace shell {

std::string_view build_info_record() { return build_config::kBuildInfoRecord; }

}  // namespace shell
