// On systems without proxy settings of their own, the proxy environment
// variables steer the HTTPS client: a real CONNECT proxy on 127.0.0.1
// carries what `https_proxy` sends it, `no_proxy` keeps a host direct, and a
// proxy that refuses or does not answer is named in the error.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/utf8_path.hpp"
#include "net/http_client.hpp"
#include "platform/proxy.hpp"
#include "support/temp_folder.hpp"
#include "support/test_connect_proxy.hpp"
#include "support/test_os.hpp"
#include "support/test_tls_server.hpp"
#include "proxied_server.hpp"
#include "support/trusting_client.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Sets the proxy variables for one case and removes them when it ends.
class ProxyVariables {
 public:
  ProxyVariables(const std::string& https_proxy, const std::string& no_proxy) {
    clear();
    if (!https_proxy.empty()) ::setenv("https_proxy", https_proxy.c_str(), 1);
    if (!no_proxy.empty()) ::setenv("no_proxy", no_proxy.c_str(), 1);
  }
  ~ProxyVariables() { clear(); }

 private:
  static void clear() {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      ::unsetenv(name);
    }
  }
};

class EnvironmentProxy : public net_test::ProxiedServer {
 protected:
  void SetUp() override {
    if (platform::system_proxy_for_url("https://127.0.0.1/").decides) {
      GTEST_SKIP() << "the system's proxy settings decide here";
    }
    ProxiedServer::SetUp();
  }

  // A client of its own per request, so that no kept connection decides.
  core::Result<std::string> fetch() {
    auto http = net::HttpClient::create(config_);
    if (!http) return core::fail(http.error());
    return http->get_body(server_->url("/file"), std::nullopt, 100);
  }
};

TEST_F(EnvironmentProxy, HttpsProxyCarriesTheRequestUnlessNoProxyKeepsItDirect) {
  const std::string target = server_address();
  struct Case {
    const char* what;
    std::string https_proxy;
    std::string no_proxy;
    bool through_proxy;
  };
  const Case cases[] = {
      {"https_proxy", "http://" + proxy_address(), "", true},
      {"without a scheme", proxy_address(), "", true},
      {"no_proxy names the host", "http://" + proxy_address(), "localhost,127.0.0.1", false},
      {"no_proxy *", "http://" + proxy_address(), "*", false},
      {"nothing set", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProxyVariables variables(c.https_proxy, c.no_proxy);
    const auto before = proxy_->connect_targets().size();
    auto body = fetch();
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(*body, "content");
    expect_carried(before, c.through_proxy, target);
  }
}

TEST_F(EnvironmentProxy, AProxyThatRefusesOrIsGoneIsNamedWithoutItsPassword) {
  const std::string url = server_->url("/file");
  const std::string prefix = "error sending request for url (" + url + "): ";
  {
    SCOPED_TRACE("a proxy that refuses the tunnel");
    proxy_->refuse_tunnels("403 Forbidden");
    ProxyVariables variables("http://player:s3cret@" + proxy_address(), "");
    auto body = fetch();
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error(), prefix + "the proxy http://" + proxy_address() + " refused the connection (HTTP 403)");
  }
  {
    SCOPED_TRACE("a proxy that is not there");
    const int gone = proxy_->port();
    proxy_->stop();
    ProxyVariables variables("http://player:s3cret@127.0.0.1:" + std::to_string(gone), "");
    auto body = fetch();
    ASSERT_FALSE(body);
    EXPECT_THAT(body.error(), ::testing::StartsWith(prefix));
    EXPECT_THAT(body.error(), HasSubstr("(through the proxy http://127.0.0.1:" + std::to_string(gone) + ")"));
    EXPECT_THAT(body.error(), Not(HasSubstr("s3cret")));
  }
}

}  // namespace
