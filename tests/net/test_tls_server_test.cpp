// The test HTTPS server itself, as other tests rely on it: what it serves from
// its root, the misbehaviour it is asked for, and a stop that does not hang.

#include "support/test_tls_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "core/utf8_path.hpp"
#include "net/http_client.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using kestrova_test::Reply;
using kestrova_test::TestTlsServer;
using std::chrono::milliseconds;
using std::chrono::seconds;

class TestTlsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "site" / "sub");
    kestrova_test::write_text(root_ / "site" / "sub" / "file.txt", "inside");
    kestrova_test::write_text(root_ / "site" / "empty", "");
    kestrova_test::write_text(root_ / "secret.txt", "outside");
    // Without links (Wine) "/link.txt" is simply missing: a 404 as well.
    if (!kestrova_test::running_under_wine()) kestrova_test::make_file_link(root_ / "secret.txt", root_ / "site" / "link.txt");
    auto server = TestTlsServer::start({.root = root_ / "site"});
    ASSERT_TRUE(server) << server.error();
    server_.emplace(std::move(*server));
    net::ClientConfig config;
    config.extra_ca_file = core::utf8_from_path(server_->ca_file());
    config.request_timeout = seconds(30);
    auto client = net::HttpClient::create(config);
    ASSERT_TRUE(client) << client.error();
    client_.emplace(std::move(*client));
  }

  kestrova_test::TempFolder root_;
  std::optional<TestTlsServer> server_;
  std::optional<net::HttpClient> client_;
};

TEST_F(TestTlsServerTest, ServesFilesOnlyFromInsideItsRoot) {
  struct Case {
    const char* path;
    const char* body;  // nullptr: 404
  };
  const Case cases[] = {
      {"/sub/file.txt", "inside"},
      {"/empty", ""},
      {"/sub", nullptr},
      {"/missing.txt", nullptr},
      // Percent-encoded so that the client sends the dots as they are.
      {"/%2e%2e/secret.txt", nullptr},
      {"/sub/%2e%2e/%2e%2e/secret.txt", nullptr},
      {"/link.txt", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto body = client_->get_body(server_->url(c.path), std::nullopt, 100);
    if (c.body != nullptr) {
      ASSERT_TRUE(body) << body.error();
      EXPECT_EQ(*body, c.body);
    } else {
      ASSERT_FALSE(body);
      EXPECT_THAT(body.error(), ::testing::HasSubstr("(404 Not Found)"));
    }
  }
}

TEST_F(TestTlsServerTest, ABodyLongerThanAnnouncedIsSentWhole) {
  Reply longer = Reply::text("0123456789");
  longer.announced_length = 4;
  longer.piece_size = 2;
  server_->set_reply("/longer", longer);
  auto body = client_->get_body(server_->url("/longer"), std::nullopt, 100);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, "0123");
  // The six extra bytes are on the kept-alive connection: the next request
  // either stumbles over them (curl 7.88 reads them as the next response) or
  // needs a new connection. Reusing it cleanly would mean they were not sent.
  auto again = client_->get_body(server_->url("/longer"), std::nullopt, 100);
  EXPECT_TRUE(!again || server_->connection_count() == 2);
}

TEST_F(TestTlsServerTest, StopEndsStalledRequestsAndIdleConnectionsAtOnce) {
  if (kestrova_test::running_under_wine()) {
    GTEST_SKIP() << "Wine 8 does not wake a read waiting on a socket that another thread shuts down";
  }
  Reply stalled = Reply::text("0123456789");
  stalled.stall_after = 3;
  server_->set_reply("/stalled", stalled);
  Reply silent;
  silent.never_answer = true;
  server_->set_reply("/silent", silent);
  // A client of its own leaves an idle kept-alive connection behind, which
  // httplib alone would keep for its keep-alive time-out of 5 s.
  net::ClientConfig config;
  config.extra_ca_file = core::utf8_from_path(server_->ca_file());
  auto idle = net::HttpClient::create(config);
  ASSERT_TRUE(idle) << idle.error();
  ASSERT_TRUE(idle->get_body(server_->url("/sub/file.txt"), std::nullopt, 100));

  std::optional<core::Result<std::string>> stalled_result;
  std::optional<core::Result<std::string>> silent_result;
  std::thread stalled_get([&] { stalled_result = client_->get_body(server_->url("/stalled"), std::nullopt, 100); });
  std::thread silent_get([&] { silent_result = client_->get_body(server_->url("/silent"), std::nullopt, 100); });
  while (server_->request_count("/stalled") + server_->request_count("/silent") < 2) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  const auto started = std::chrono::steady_clock::now();
  server_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(4));
  stalled_get.join();
  silent_get.join();
  ASSERT_TRUE(stalled_result && silent_result);
  EXPECT_FALSE(*stalled_result);
  EXPECT_FALSE(*silent_result);
}

}  // namespace
