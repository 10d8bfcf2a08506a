#pragma once
// An HTTPS client that trusts a test server's CA, with a time-out that turns
// a hang into a failure.
//
//   auto http = kestrova_test::client_trusting(*server);
//   ASSERT_TRUE(http) << http.error();

#include <chrono>

#include "core/utf8_path.hpp"
#include "net/http_client.hpp"
#include "support/test_tls_server.hpp"

namespace kestrova_test {

inline net::ClientConfig config_trusting(const TestTlsServer& server) {
  net::ClientConfig config;
  config.extra_ca_file = core::utf8_from_path(server.ca_file());
  config.request_timeout = std::chrono::seconds(30);
  return config;
}

inline core::Result<net::HttpClient> client_trusting(const TestTlsServer& server) {
  return net::HttpClient::create(config_trusting(server));
}

}  // namespace kestrova_test
