// Server reachability against real sockets on 127.0.0.1, and the account page.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "core/json.hpp"
#include "diagnostics/server_status.hpp"

namespace {

using namespace std::chrono_literals;

// A TCP socket bound to 127.0.0.1:`port` (0: any free port), listening when
// asked. Closed with the object.
class LoopbackSocket {
 public:
  // A constructor cannot return an error, so a failed step leaves the object without a descriptor;
  // callers must check ok() before they use the port. Without listening, the port is taken but
  // connections to it are refused.
  explicit LoopbackSocket(std::uint16_t port = 0, bool listening = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The order matters: listen() is tried only after bind() succeeded, and only when asked for.
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        (listening && ::listen(fd_, 16) != 0)) {
      close();
      return;
    }
    socklen_t length = sizeof address;
    // For port 0 the system picks the number during bind(), so it has to be read back; `address`
    // still holds 0 until then.
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      close();
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  // A copy would hold the same descriptor and close it a second time, perhaps after the number was
  // given to something else.
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  ~LoopbackSocket() { close(); }

  bool ok() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  // Resetting the descriptor makes a second call harmless, such as the destructor's after a failed
  // bind, and turns ok() false.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A probe's time limit that a loaded machine never reaches on loopback.
constexpr std::chrono::milliseconds kLongLimit = 60s;

// A port on 127.0.0.1 that nothing listens on.
std::uint16_t closed_port() {
  // The system chooses a free port, and the socket closes as the function returns. The number then
  // belongs to no listener, which gives a refusal at once.
  LoopbackSocket socket(0, false);
  EXPECT_TRUE(socket.ok());
  return socket.port();
}

// Wall-clock time, because it is compared with the `checkedAt` stamp. Elapsed times in these tests
// use the steady clock, which clock changes do not move.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Checks one probe reply in full. The latency is a whole number from 0 to 1999 when the port
// answered and null when it did not, so a failed probe cannot pass for a very fast one. A failed
// ASSERT leaves only this helper, not the calling test.
void expect_probe(const core::Json& probe, std::uint16_t port, bool reachable) {
  ASSERT_TRUE(probe.is_object()) << probe.dump();
  EXPECT_EQ(probe.size(), 3u) << probe.dump();
  EXPECT_EQ(probe["port"], port) << probe.dump();
  EXPECT_EQ(probe["reachable"], reachable) << probe.dump();
  if (reachable) {
    ASSERT_TRUE(probe["latencyMs"].is_number_integer()) << probe.dump();
    EXPECT_GE(probe["latencyMs"].get<std::int64_t>(), 0);
    EXPECT_LT(probe["latencyMs"].get<std::int64_t>(), 2000);
  } else {
    EXPECT_TRUE(probe["latencyMs"].is_null()) << probe.dump();
  }
}

TEST(ProbeServer, ListeningPortIsReachable) {
  LoopbackSocket listener;
  ASSERT_TRUE(listener.ok());
  // A limit no loaded machine reaches: the answer decides, not the clock.
  expect_probe(diagnostics::probe_server("127.0.0.1", listener.port(), kLongLimit), listener.port(), true);
}

TEST(ProbeServer, ClosedPortIsNotReachable) {
  const std::uint16_t port = closed_port();
  const auto started = std::chrono::steady_clock::now();
  expect_probe(diagnostics::probe_server("127.0.0.1", port, kLongLimit), port, false);
  // A refused connection is an answer: no waiting for the time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kLongLimit / 2);
}

core::Config config_for(const char* host) {
  core::Config config;
  config.game_server = host;
  config.website_url = "https://site.test";
  return config;
}

// The fixed ports cannot be chosen; whatever answers on this machine, the
// reply has its shape.
TEST(ServerStatus, ReplyShape) {
  // Taken right before the call, with a partner right after it, so the time stamp in the reply
  // must lie between the two.
  const std::int64_t before = now_ms();
  const auto started = std::chrono::steady_clock::now();
  const core::Json status = diagnostics::server_status(config_for("127.0.0.1"), 300ms);
  const std::int64_t after = now_ms();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

  ASSERT_TRUE(status.is_object()) << status.dump();
  std::string keys;
  // Object members are iterated in key order, so the joined string is stable, and a member added
  // or dropped changes it.
  for (const auto& [key, value] : status.items()) keys += key + " ";
  EXPECT_EQ(keys, "checkedAt game host kind login projectId ");
  EXPECT_EQ(status["host"], "127.0.0.1");
  EXPECT_EQ(status["kind"], "tcp-reachability");
  EXPECT_EQ(status["projectId"], "h5");
  ASSERT_TRUE(status["checkedAt"].is_number_integer());
  EXPECT_GE(status["checkedAt"].get<std::int64_t>(), before);
  EXPECT_LE(status["checkedAt"].get<std::int64_t>(), after);
  for (const char* which : {"game", "login"}) {
    const core::Json& probe = status[which];
    ASSERT_TRUE(probe.is_object()) << which;
    // Whether the ports answer depends on the machine, so the expected state is taken from the
    // reply itself. What remains checked is the port number and that the latency agrees with that
    // state.
    expect_probe(probe, std::string(which) == "game" ? 7777 : 2106, probe.value("reachable", false));
  }
}

// Login port open, game port closed, when this machine lets the test take
// both fixed ports on 127.0.0.1.
TEST(ServerStatus, LoginOpenGameClosed) {
  LoopbackSocket login(diagnostics::kLoginPort);
  if (!login.ok()) GTEST_SKIP() << "127.0.0.1:2106 is taken on this machine";
  {
    LoopbackSocket game(diagnostics::kGamePort, false);
    if (!game.ok()) GTEST_SKIP() << "127.0.0.1:7777 is taken on this machine";
  }
  const auto started = std::chrono::steady_clock::now();
  const core::Json status = diagnostics::server_status(config_for("127.0.0.1"), kLongLimit);
  // Both ports answer at once: no waiting for the time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kLongLimit / 2);
  expect_probe(status["login"], 2106, true);
  expect_probe(status["game"], 7777, false);
}

// The route is appended to the configured site address, port included; the game server's host
// plays no part in it.
TEST(AccountPage, IsTheWebSitesAccountRoute) {
  EXPECT_EQ(diagnostics::account_page_url(config_for("127.0.0.1")), "https://site.test/#/account");
  core::Config other = config_for("127.0.0.1");
  other.website_url = "https://www.example.test:8443";
  EXPECT_EQ(diagnostics::account_page_url(other), "https://www.example.test:8443/#/account");
}

}  // namespace
