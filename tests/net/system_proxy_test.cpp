// The user's proxy settings of the system steer every request of the HTTPS
// client: a real CONNECT proxy on 127.0.0.1 sees the requests it should
// carry, and none that the bypass list keeps direct. Where the system keeps
// no such settings (Linux), there is nothing to steer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/utf8_path.hpp"
#include "net/http_client.hpp"
#include "support/temp_folder.hpp"
#include "support/test_connect_proxy.hpp"
#include "support/test_os.hpp"
#include "support/test_tls_server.hpp"
#include "proxied_server.hpp"

namespace {


// The cases set the user's proxy settings and put them back when they end.
class SystemProxy : public net_test::ProxiedServer {};

// Puts the user's proxy settings back at the end of a scope.
struct RestoreProxy {
  const kestrova_test::SavedProxySettings& saved;
  ~RestoreProxy() { kestrova_test::restore_user_proxy(saved); }
};

TEST_F(SystemProxy, EachRequestTakesTheProxyTheSettingsNameForIt) {
  const std::string proxy_address = this->proxy_address();
  const std::string target = server_address();

  struct Case {
    const char* what;
    std::string proxies;
    std::string bypass;
    bool through_proxy;
  };
  // Loopback is never sent to a proxy unless the list says "<-loopback>",
  // as with the system's own programs.
  const Case cases[] = {
      {"a proxy for every scheme", proxy_address, "<-loopback>", true},
      {"a bypass entry for the host", proxy_address, "<-loopback>;127.0.0.*", false},
      {"loopback kept direct", proxy_address, "", false},
      {"a proxy for https only", "http=127.0.0.1:9;https=" + proxy_address, "<-loopback>", true},
      {"a proxy for http only", "http=" + proxy_address, "<-loopback>", false},
      {"no proxy", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A client of its own, so that no kept connection (a tunnel of the case
    // before) carries the request; made before the settings change, which
    // are read per request, not when a client is made.
    auto http = net::HttpClient::create(config_);
    ASSERT_TRUE(http) << http.error();
    auto saved = kestrova_test::set_user_proxy(c.proxies, c.bypass);
    if (!saved) GTEST_SKIP() << saved.error();
    RestoreProxy restore{*saved};

    const auto before = proxy_->connect_targets().size();
    auto body = http->get_body(server_->url("/file"), std::nullopt, 100);
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(*body, "content");
    expect_carried(before, c.through_proxy, target);
  }
}

// A proxy of the settings that refuses the tunnel is named in the error.
TEST_F(SystemProxy, AProxyThatRefusesIsNamed) {
  const std::string proxy_address = this->proxy_address();
  proxy_->refuse_tunnels("407 Proxy Authentication Required");
  auto http = net::HttpClient::create(config_);
  ASSERT_TRUE(http) << http.error();
  auto saved = kestrova_test::set_user_proxy(proxy_address, "<-loopback>");
  if (!saved) GTEST_SKIP() << saved.error();
  RestoreProxy restore{*saved};

  const std::string url = server_->url("/file");
  auto body = http->get_body(url, std::nullopt, 100);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), "error sending request for url (" + url + "): the proxy http://" + proxy_address +
                              " refused the connection (HTTP 407)");
}

// An auto-config script is fetched and run by the system for each URL; its
// answer decides. The host name resolves nowhere, so the request reaches the
// server only through the proxy the script names.
TEST_F(SystemProxy, AnAutoConfigScriptDecidesPerUrl) {
  const std::string host_port =
      std::string(kestrova_test::kNameOnlyAProxyReaches) + ":" + std::to_string(server_->port());
  const std::string url = "https://" + host_port + "/file";

  struct Case {
    const char* what;
    std::string answer;  // the script's answer for the server's host
    bool reaches;
  };
  const Case cases[] = {
      {"the script names the proxy", "PROXY 127.0.0.1:" + std::to_string(proxy_->port()), true},
      {"the script says DIRECT", "DIRECT", false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    proxy_->set_auto_config_script("function FindProxyForURL(url, host) {\n"
                                  "  if (host == '" + std::string(kestrova_test::kNameOnlyAProxyReaches) + "')\n"
                                  "    return '" + c.answer + "';\n"
                                  "  return 'DIRECT';\n"
                                  "}\n");
    auto http = net::HttpClient::create(config_);
    ASSERT_TRUE(http) << http.error();
    // A script URL of its own per case: the system may keep a script it
    // fetched before.
    auto saved = kestrova_test::set_user_proxy("", "", proxy_->auto_config_url() + "?round=" + std::to_string(++round));
    if (!saved) GTEST_SKIP() << saved.error();
    RestoreProxy restore{*saved};

    const auto before = proxy_->connect_targets().size();
    auto body = http->get_body(url, std::nullopt, 100);
    const auto targets = proxy_->connect_targets();
    if (c.reaches) {
      ASSERT_TRUE(body) << body.error();
      EXPECT_EQ(*body, "content");
      ASSERT_EQ(targets.size(), before + 1);
      EXPECT_EQ(targets.back(), host_port);
    } else {
      // Direct: the name resolves nowhere.
      ASSERT_FALSE(body);
      EXPECT_THAT(body.error(), ::testing::StartsWith("error sending request for url (" + url + "): "));
      EXPECT_EQ(targets.size(), before);
    }
  }
}

}  // namespace
