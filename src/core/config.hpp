#pragma once
// The build-time settings as a value. The logic receives a Config; only the
// shell turns the generated build header into one, so tests build their own
// (a local HTTPS origin, a test key pair, a test CA) without rebuilding.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace core {

struct Config {
  // https origin of the release server, without a trailing slash ("https://host:port").
  std::string release_origin;
  // Further https origins that serve the same release folder, asked in this
  // order when the one before fails.
  std::vector<std::string> release_mirrors;
  // Ed25519 public key of the release publisher: 64 lower-case hex characters.
  std::string release_public_key;
  // PEM file trusted in addition to the system store; empty for none.
  std::string extra_ca_file;
  // IPv4 address of the game server, dotted decimal.
  std::string game_server;
  // https address of the web site, without a trailing slash.
  std::string website_url;
  // Where the launcher keeps what it learned of releases across runs: the
  // client manifests it accepted, per install folder, and the origins'
  // strikes. Not a build setting: the launcher data folder's "Releases".
  // Empty: nothing is kept (a run remembers nothing).
  std::filesystem::path release_state_dir;
  // Client folder of the local test mode and of the local bundle check.
  std::filesystem::path local_test_client_dir;
  // Microsoft's x86 Visual C++ redistributable: its https address and the
  // hosts a redirect may lead to.
  std::string vc_download_url;
  std::vector<std::string> vc_redirect_hosts;
  // What this build is: the version shown to players and its release
  // sequence. A launcher release is newer only with a greater sequence.
  std::string launcher_version;
  std::uint64_t build_sequence = 0;
  // How long a client update job waits before each new try after a network
  // failure or a server error: about four minutes in all. Not a build
  // setting; tests shorten it.
  std::vector<std::chrono::milliseconds> network_retry_waits = {
      std::chrono::seconds(2),  std::chrono::seconds(4),  std::chrono::seconds(8),  std::chrono::seconds(15),
      std::chrono::seconds(30), std::chrono::seconds(60), std::chrono::seconds(60), std::chrono::seconds(60)};
};

// The origins of the release folder in the order they are asked: the
// release origin, then its mirrors, each without a trailing '/', each once.
// Every one must be an https origin: "Nem https kiadási forrás: " and the
// origin otherwise.
Result<std::vector<std::string>> release_origins(const Config& config);

// Fixed facts of this build.
inline constexpr const char* kProductName = "Kestrova Launcher";
inline constexpr const char* kAppIdentifier = "com.kestrova.launcher";

}  // namespace core
