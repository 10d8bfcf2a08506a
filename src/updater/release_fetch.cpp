/*
 * Asks the release origins one after another for the client manifest and returns the first that
 * passes its signature, its rules and the freshness check. For each origin a sink collects the
 * body and the server's date, verify_manifest_body turns the body into a manifest and a payload
 * digest, and check_freshness judges them against the record loaded before the loop. The record is
 * saved only after that, so a refused answer leaves it untouched.
 */
#include "updater/release_fetch.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/encoding.hpp"
#include "core/envelope.hpp"
#include "core/sha256.hpp"
#include "updater/release_freshness.hpp"

namespace updater {
namespace {

// Collects a manifest body of at most `limit` bytes and the server's clock.
class ManifestSink final : public net::BodySink {
 public:
  explicit ManifestSink(std::uint64_t limit) : limit_(limit) {}

  core::Status on_head(const net::ResponseHead& head) override {
    // A missing or unreadable Date is no error: the server's time stays empty, and check_freshness
    // uses it only to word the refusal of an expired manifest.
    if (head.date) {
      if (auto when = core::parse_http_date(*head.date)) server_time_ = *when;
    }
    return {};
  }
  core::Status on_data(std::span<const std::uint8_t> bytes) override {
    // Checked before appending, so the buffer never grows past the limit: with 8 MiB a body of
    // 8388608 bytes passes and one more byte fails.
    if (body_.size() + bytes.size() > limit_) return core::fail(std::string("Túl nagy manifest."));
    body_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  }

  std::string& body() { return body_; }
  const std::optional<core::UtcSeconds>& server_time() const { return server_time_; }

 private:
  std::uint64_t limit_;
  std::string body_;
  std::optional<core::UtcSeconds> server_time_;
};

core::UtcSeconds now_utc() {
  return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
}

// What a manifest says of its freshness; the rules checked it can be read.
ManifestFreshness freshness_of(const Manifest& manifest) {
  ManifestFreshness freshness{manifest.sequence, std::nullopt};
  if (manifest.expires) {
    if (auto expires = core::parse_utc(*manifest.expires)) freshness.expires = *expires;
  }
  return freshness;
}

// The manifest of one origin, verified and judged fresh.
core::Result<VerifiedManifest> manifest_of(const net::HttpClient& client, const core::Config& config,
                                           const std::string& origin, const std::optional<AcceptedManifest>& kept,
                                           core::UtcSeconds job_started) {
  ManifestSink sink(kMaxManifestBodyBytes);
  RETURN_IF_ERROR(client.get(client_manifest_url(origin), net::Header{"Cache-Control", "no-cache"}, sink));
  ASSIGN_OR_RETURN(VerifiedManifest verified, verify_manifest_body(sink.body(), config.release_public_key));
  RETURN_IF_ERROR(check_freshness(kept, freshness_of(verified.manifest), verified.payload_sha256,
                                  FreshnessClock{job_started, sink.server_time()}));
  return verified;
}

}  // namespace

// Goes by how the text begins, so words put in front of a net error would hide it from the choice
// fetch_client_manifest makes at its end.
bool is_network_failure(std::string_view error) {
  return error.starts_with(net::kTransportErrorPrefix) || error.starts_with(net::kServerErrorPrefix);
}

core::Result<net::HttpClient> update_http_client(const core::Config& config) {
  ASSIGN_OR_RETURN(std::vector<std::string> origins, core::release_origins(config));
  std::vector<std::string> hosts;
  for (const std::string& origin : origins) {
    ASSIGN_OR_RETURN(net::Url url, net::parse_url(origin));
    hosts.push_back(url.host);
  }
  net::ClientConfig client;
  client.user_agent = "Kestrova-Launcher/0.2";
  client.connect_timeout = std::chrono::seconds(20);
  client.request_timeout = kStallLimit;
  client.head_timeout = kAnswerLimit;
  // The 60 s limit thus bounds a silence, not the whole transfer: a body that takes ten minutes
  // passes while its bytes keep coming.
  client.timeout_scope = net::TimeoutScope::each_wait;
  client.extra_ca_file = config.extra_ca_file;
  // The hosts of all origins are allowed, so one origin may redirect to another. The list moves
  // into the closure because the client uses it after this function has returned.
  client.redirects = [hosts = std::move(hosts)](const net::Url& target, int) -> core::Result<bool> {
    if (target.scheme == "https" && std::find(hosts.begin(), hosts.end(), target.host) != hosts.end()) return true;
    return core::fail("Unexpected update redirect");
  };
  return net::HttpClient::create(std::move(client));
}

core::Result<VerifiedManifest> verify_manifest_body(std::string_view body, std::string_view public_key_hex) {
  static constexpr core::EnvelopeRules kRules{std::nullopt, "", "A kiadási manifest aláírása érvénytelen."};
  ASSIGN_OR_RETURN(core::Bytes payload, core::verify_envelope(body, public_key_hex, kRules));
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  ASSIGN_OR_RETURN(Manifest manifest, parse_manifest(text));
  RETURN_IF_ERROR(validate_manifest(manifest));
  // Taken over the payload's exact bytes, not the envelope or the parsed manifest; check_freshness
  // compares it when two sequences are equal.
  ASSIGN_OR_RETURN(std::string digest, core::sha256_hex(payload));
  return VerifiedManifest{std::move(manifest), std::move(digest)};
}

core::Result<Manifest> verify_client_manifest(std::string_view body, std::string_view public_key_hex) {
  ASSIGN_OR_RETURN(VerifiedManifest verified, verify_manifest_body(body, public_key_hex));
  return std::move(verified.manifest);
}

core::Result<Manifest> fetch_client_manifest(const core::Config& config, const std::filesystem::path& install_dir,
                                             std::optional<core::UtcSeconds> job_started) {
  ASSIGN_OR_RETURN(std::vector<std::string> origins, core::release_origins(config));
  ASSIGN_OR_RETURN(net::HttpClient client, update_http_client(config));
  std::optional<AcceptedManifests> accepted;
  std::optional<AcceptedManifest> kept;
  if (!config.release_state_dir.empty()) {
    accepted.emplace(config.release_state_dir);
    ASSIGN_OR_RETURN(kept, accepted->load(install_dir));
  }
  // Fixed once, so every origin is judged by the same moment however long the earlier ones took to
  // answer.
  const core::UtcSeconds started = job_started.value_or(now_utc());
  std::optional<std::string> first_error, network_error;
  for (const std::string& origin : origins) {
    auto verified = manifest_of(client, config, origin, kept, started);
    if (verified) {
      // A manifest without a sequence leaves no record. When the record cannot be saved the whole
      // call fails, although the manifest passed.
      if (accepted && verified->manifest.sequence) {
        const AcceptedManifest taken{*verified->manifest.sequence, verified->payload_sha256};
        // The manifest taken last time (every Play press checks): nothing to write.
        if (kept != taken) RETURN_IF_ERROR(accepted->save(install_dir, taken));
      }
      return std::move(verified->manifest);
    }
    if (!first_error) first_error = verified.error();
    if (!network_error && is_network_failure(verified.error())) network_error = verified.error();
  }
  // If the first origin's signature is wrong, the second cannot be reached and the third is stale,
  // the second's error is returned, so the caller can see that waiting may help.
  return core::fail(network_error ? *network_error : *first_error);
}

}  // namespace updater
