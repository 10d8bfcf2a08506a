#pragma once
// Fetching the signed client manifest from the release server.

#include "core/config.hpp"
#include "core/result.hpp"
#include "net/http_client.hpp"
#include "updater/manifest.hpp"

namespace updater {

inline constexpr std::uint64_t kMaxManifestBodyBytes = 8ULL << 20;  // 8 MiB

// How long the release server may stay silent, waiting for an answer or for
// the next byte of a body, before the request is given up as a network
// failure (and tried again after the network waits). A server that stalls
// must not hold a download worker for longer.
inline constexpr std::chrono::seconds kStallLimit{60};

// Whether `error` says that the server could not be reached or answered with
// a server error: worth another try once the network is back.
bool is_network_failure(std::string_view error);

// The client of the client channel: user agent "Kestrova-Launcher/0.2",
// 20 s to connect, kStallLimit per wait, redirects only to https on the release
// host itself ("Unexpected update redirect" otherwise).
core::Result<net::HttpClient> update_http_client(const core::Config& config);

// Verifies a manifest response body: the signed envelope, then the manifest
// it carries, then the manifest's rules.
core::Result<Manifest> verify_client_manifest(std::string_view body, std::string_view public_key_hex);

// GETs "/updater/h5/manifest.json" with "Cache-Control: no-cache", refuses a
// body over 8 MiB ("Túl nagy manifest.") and verifies it. Blocks on the
// network; call it from a background thread.
core::Result<Manifest> fetch_client_manifest(const core::Config& config);

}  // namespace updater
