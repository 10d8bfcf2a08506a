/*
 * Copies the build_config constants into a core::Config, splitting the redirect host list on the
 * way.
 */
#include "shell/default_config.hpp"

#include "shell/build_config.hpp"

#include <string_view>

namespace shell {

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
  std::string_view hosts = build_config::kVcRedirectHosts;
  // Splits at ';' and drops empty pieces: "a;;b;" gives "a" and "b". The last piece without a ';'
  // has end == npos, so substr takes the rest; the break is needed because npos + 1 wraps to 0 and
  // the loop would never advance.
  while (!hosts.empty()) {
    auto end = hosts.find(';');
    if (end != 0) config.vc_redirect_hosts.emplace_back(hosts.substr(0, end));
    if (end == std::string_view::npos) break;
    hosts.remove_prefix(end + 1);
  }
  return config;
}

}  // namespace shell

namespace shell {

std::string_view build_info_record() { return build_config::kBuildInfoRecord; }

}  // namespace shell
