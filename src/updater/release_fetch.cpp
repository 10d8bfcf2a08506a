#include "updater/release_fetch.hpp"

#include "core/envelope.hpp"

namespace updater {

bool is_network_failure(std::string_view error) {
  return error.starts_with(net::kTransportErrorPrefix) || error.starts_with(net::kServerErrorPrefix);
}

core::Result<net::HttpClient> update_http_client(const core::Config& config) {
  ASSIGN_OR_RETURN(net::Url origin, net::parse_url(config.release_origin));
  net::ClientConfig client;
  client.user_agent = "Kestrova-Launcher/0.2";
  client.connect_timeout = std::chrono::seconds(20);
  client.request_timeout = kStallLimit;
  client.timeout_scope = net::TimeoutScope::each_wait;
  client.extra_ca_file = config.extra_ca_file;
  client.redirects = [host = origin.host](const net::Url& target, int) -> core::Result<bool> {
    if (target.scheme == "https" && target.host == host) return true;
    return core::fail("Unexpected update redirect");
  };
  return net::HttpClient::create(std::move(client));
}

core::Result<Manifest> verify_client_manifest(std::string_view body, std::string_view public_key_hex) {
  static constexpr core::EnvelopeRules kRules{std::nullopt, "", "A kiadási manifest aláírása érvénytelen."};
  ASSIGN_OR_RETURN(core::Bytes payload, core::verify_envelope(body, public_key_hex, kRules));
  ASSIGN_OR_RETURN(Manifest manifest,
                   parse_manifest({reinterpret_cast<const char*>(payload.data()), payload.size()}));
  RETURN_IF_ERROR(validate_manifest(manifest));
  return manifest;
}

core::Result<Manifest> fetch_client_manifest(const core::Config& config) {
  ASSIGN_OR_RETURN(net::HttpClient client, update_http_client(config));
  ASSIGN_OR_RETURN(std::string body, client.get_body(client_manifest_url(config.release_origin),
                                                     net::Header{"Cache-Control", "no-cache"},
                                                     kMaxManifestBodyBytes + 1));
  if (body.size() > kMaxManifestBodyBytes) return core::fail("Túl nagy manifest.");
  return verify_client_manifest(body, config.release_public_key);
}

}  // namespace updater
