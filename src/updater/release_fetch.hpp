#pragma once
// Fetching the signed client manifest from the release origins, and taking
// it only when it is fresh for the install folder.

#include <filesystem>
#include <optional>
#include <string>

#include "core/config.hpp"
#include "core/result.hpp"
#include "core/utc_time.hpp"
#include "net/http_client.hpp"
#include "updater/manifest.hpp"

namespace updater {

inline constexpr std::uint64_t kMaxManifestBodyBytes = 8ULL << 20;  // 8 MiB

// How long the release server may stay silent, waiting for an answer or for
// the next byte of a body, before the request is given up as a network
// failure (and tried again after the network waits). A server that stalls
// must not hold a download worker for longer.
inline constexpr std::chrono::seconds kStallLimit{60};
// How long a release origin may take to answer a request at all: a static
// file server answers at once, and an origin that accepts connections but
// never answers must not cost every job a minute before the next origin is
// asked.
inline constexpr std::chrono::seconds kAnswerLimit{15};

// Whether `error` says that the server could not be reached or answered with
// a server error: worth another try once the network is back.
bool is_network_failure(std::string_view error);

// The client of the client channel: user agent "Kestrova-Launcher/0.2",
// 20 s to connect, kAnswerLimit for the answer, kStallLimit per wait for
// more of a body, redirects only to https on the hosts
// of the release origins themselves ("Unexpected update redirect" otherwise).
core::Result<net::HttpClient> update_http_client(const core::Config& config);

// A manifest that verified, with the digest of its signed payload.
struct VerifiedManifest {
  Manifest manifest;
  std::string payload_sha256;  // lower-case hex
};

// Verifies a manifest response body: the signed envelope, then the manifest
// it carries, then the manifest's rules.
core::Result<VerifiedManifest> verify_manifest_body(std::string_view body, std::string_view public_key_hex);
core::Result<Manifest> verify_client_manifest(std::string_view body, std::string_view public_key_hex);

// GETs "/updater/h5/manifest.json" with "Cache-Control: no-cache" from the
// release origins in turn (core::release_origins) and takes the first
// manifest that verifies (a body over 8 MiB is "Túl nagy manifest.") and is
// fresh for `install_dir`: judged by updater::check_freshness against what
// was accepted for that folder before (kept in config.release_state_dir)
// and against `job_started` (now when not given), with the answering
// server's clock as a second witness. A manifest taken with a sequence is
// kept as the folder's accepted one. An origin whose manifest fails is passed
// over for the next; when none is taken the error is a network failure if
// any origin had one (the job waits and asks again), else the first origin's.
// Nothing is written when no manifest is taken. Blocks on the network; call
// it from a background thread.
core::Result<Manifest> fetch_client_manifest(const core::Config& config, const std::filesystem::path& install_dir,
                                             std::optional<core::UtcSeconds> job_started = std::nullopt);

}  // namespace updater
