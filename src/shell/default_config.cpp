#include "shell/default_config.hpp"

#include "shell/build_config.hpp"

namespace shell {

core::Config default_config() {
  core::Config config;
  config.release_origin = build_config::kReleaseOrigin;
  config.release_public_key = build_config::kReleasePublicKey;
  config.extra_ca_file = build_config::kExtraCaFile;
  config.game_server = build_config::kGameServer;
  config.website_url = build_config::kWebsiteUrl;
  config.local_test_client_dir = build_config::kLocalTestClientDir;
  return config;
}

}  // namespace shell
