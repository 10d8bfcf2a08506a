#pragma once
// What the proxy tests share: a release server with one file, a real CONNECT
// proxy beside it, the client settings that trust the server, and the check
// of whether a request went through the proxy.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "net/http_client.hpp"
#include "support/temp_folder.hpp"
#include "support/test_connect_proxy.hpp"
#include "support/test_os.hpp"
#include "support/test_tls_server.hpp"
#include "support/trusting_client.hpp"

namespace net_test {

class ProxiedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    kestrova_test::write_text(root_ / "file", "content");
    auto server = kestrova_test::TestTlsServer::start({.root = root_.path()});
    ASSERT_TRUE(server) << server.error();
    server_.emplace(std::move(*server));
    auto proxy = kestrova_test::TestConnectProxy::start();
    ASSERT_TRUE(proxy) << proxy.error();
    proxy_.emplace(std::move(*proxy));
    config_ = kestrova_test::config_trusting(*server_);
  }

  std::string proxy_address() const { return "127.0.0.1:" + std::to_string(proxy_->port()); }
  std::string server_address() const { return "127.0.0.1:" + std::to_string(server_->port()); }

  // After a request that began when the proxy had seen `before` tunnels:
  // one more, to `target`, when it went through the proxy; none else.
  void expect_carried(std::size_t before, bool through_proxy, const std::string& target) const {
    const auto targets = proxy_->connect_targets();
    if (through_proxy) {
      ASSERT_EQ(targets.size(), before + 1);
      EXPECT_EQ(targets.back(), target);
    } else {
      EXPECT_EQ(targets.size(), before);
    }
  }

  kestrova_test::TempFolder root_;
  std::optional<kestrova_test::TestTlsServer> server_;
  std::optional<kestrova_test::TestConnectProxy> proxy_;
  net::ClientConfig config_;
};

}  // namespace net_test
