#pragma once
// A real HTTP proxy on 127.0.0.1 for tests: it answers CONNECT requests
// (the tunnel an HTTPS client asks a proxy for), relays the bytes both ways
// to the port asked for on 127.0.0.1, whatever host was named, and records
// every CONNECT, or refuses them when told to. A GET is answered with the auto-config script set, if any
// (what a proxy's own web server often hands out); anything else gets 405.
//
//   auto proxy = kestrova_test::TestConnectProxy::start();
//   ASSERT_TRUE(proxy) << proxy.error();
//   // a client told to use "127.0.0.1:" + proxy->port() GETs https://...
//   EXPECT_EQ(proxy->connect_targets().size(), 1u);

#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace kestrova_test {

class TestConnectProxy {
 public:
  // Listens on an ephemeral port of 127.0.0.1 and serves on threads of its
  // own until stop() or destruction. Fails when no port can be bound.
  static core::Result<TestConnectProxy> start();

  TestConnectProxy(TestConnectProxy&&) noexcept;
  TestConnectProxy& operator=(TestConnectProxy&&) noexcept;
  ~TestConnectProxy();

  // Stops listening, ends every tunnel and returns once all the proxy's
  // threads have ended. Safe to call twice.
  void stop();

  int port() const;
  // The "host:port" of every CONNECT received so far, in arrival order.
  // Any thread.
  std::vector<std::string> connect_targets() const;

  // From now on every GET gets `script` as a proxy auto-config file; empty:
  // 405 again. Any thread.
  void set_auto_config_script(std::string script);
  // From now on every CONNECT is recorded and answered with `status_line`
  // ("403 Forbidden") instead of a tunnel; empty: tunnels again. Any thread.
  void refuse_tunnels(std::string status_line);
  // "http://127.0.0.1:PORT/proxy.pac"
  std::string auto_config_url() const;

 private:
  struct Impl;
  explicit TestConnectProxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova_test
