// The HTTPS client against a real TLS server on 127.0.0.1 whose CA is made
// for this run and trusted through the extra CA file.

#include "net/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/utf8_path.hpp"
#include "support/patterned_bytes.hpp"
#include "support/temp_folder.hpp"
#include "support/test_os.hpp"
#include "support/test_tls_server.hpp"

namespace {

using kestrova_test::Reply;
using kestrova_test::TestTlsServer;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Records what the client hands over; can refuse the head or the first piece.
class RecordingSink final : public net::BodySink {
 public:
  // The head is stored before the refusal is checked, so a refused head still appears in heads.
  core::Status on_head(const net::ResponseHead& head) override {
    heads.push_back(head);
    if (refuse_head) return core::fail(*refuse_head);
    return {};
  }
  // Each piece is counted and appended before the refusal, so a sink that refuses data ends with
  // pieces at 1 and that piece in body, not at 0.
  core::Status on_data(std::span<const std::uint8_t> bytes) override {
    // The flag is sticky: one piece arriving while heads is empty sets it, and a head that comes
    // later does not clear it.
    if (heads.empty()) data_before_head = true;
    ++pieces;
    largest_piece = std::max(largest_piece, bytes.size());
    body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (refuse_data) return core::fail(*refuse_data);
    return {};
  }

  // When set, the text serves as both switch and error: the callback fails with exactly this
  // string, which lets a test look for it in the result of get.
  std::optional<std::string> refuse_head;
  std::optional<std::string> refuse_data;
  std::vector<net::ResponseHead> heads;
  std::string body;
  int pieces = 0;
  std::size_t largest_piece = 0;
  bool data_before_head = false;
};

class HttpClientTest : public ::testing::Test {
 protected:
  // A fatal assertion here makes gtest skip the test body, so tests can dereference server_
  // without checking it.
  void SetUp() override {
    auto server = TestTlsServer::start({.root = root_.path()});
    ASSERT_TRUE(server) << server.error();
    server_.emplace(std::move(*server));
  }

  // Trusts the test CA; a request time-out that turns a hang into a failure.
  net::ClientConfig config() const {
    // Reads the CA path from the running server, so it may be called only after SetUp. Tests take
    // the returned copy and change single fields before creating a client.
    net::ClientConfig config;
    config.extra_ca_file = core::utf8_from_path(server_->ca_file());
    config.request_timeout = seconds(30);
    return config;
  }

  static core::Result<net::HttpClient> client(net::ClientConfig config) {
    return net::HttpClient::create(std::move(config));
  }

  std::string url(const char* path) const { return server_->url(path); }

  // Declared before server_ so that it is destroyed after it: members go in reverse order, and the
  // folder must exist as long as the server that serves from it.
  kestrova_test::TempFolder root_;
  std::optional<TestTlsServer> server_;
};

// The server's clock reaches the sink as the Date header says it; a head
// without one has none.
TEST_F(HttpClientTest, TheHeadCarriesTheServersDate) {
  Reply dated = Reply::text("x");
  dated.headers.emplace_back("Date", "Sun, 03 Jan 2027 04:23:39 GMT");
  server_->set_reply("/dated", dated);
  server_->set_reply("/undated", Reply::text("x"));
  auto http = client(config());
  ASSERT_TRUE(http) << http.error();
  for (const auto& [path, date] : {std::pair{"/dated", std::optional<std::string>("Sun, 03 Jan 2027 04:23:39 GMT")},
                                   std::pair{"/undated", std::optional<std::string>()}}) {
    SCOPED_TRACE(path);
    RecordingSink sink;
    ASSERT_TRUE(http->get(url(path), std::nullopt, sink));
    ASSERT_EQ(sink.heads.size(), 1u);
    EXPECT_EQ(sink.heads[0].date, date);
  }
}

TEST_F(HttpClientTest, StreamsTheHeadThenTheBodyInPiecesOfAtMost256KiB) {
  // 614,407 bytes: two full pieces of 262,144 hold 524,288, so a body within the limit needs at
  // least three pieces, and its size is no multiple of the limit.
  const std::string content = kestrova_test::patterned_bytes(600 * 1024 + 7);
  kestrova_test::write_text(root_ / "blob.bin", content);
  auto http = client(config());
  ASSERT_TRUE(http) << http.error();

  RecordingSink sink;
  auto status = http->get(url("/blob.bin"), std::nullopt, sink);
  ASSERT_TRUE(status) << status.error();
  ASSERT_EQ(sink.heads.size(), 1u);
  EXPECT_EQ(sink.heads[0].status, 200);
  EXPECT_EQ(sink.heads[0].content_length, content.size());
  EXPECT_EQ(sink.heads[0].url, url("/blob.bin"));
  EXPECT_FALSE(sink.data_before_head);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 600 KiB strings on failure.
  EXPECT_TRUE(sink.body == content) << "body of " << sink.body.size() << " bytes differs";
  EXPECT_LE(sink.largest_piece, 256u * 1024);
  // Together with the upper bound on a piece, this rules out a client that gathers the whole body
  // and hands it over once.
  EXPECT_GE(sink.pieces, 3);
}

TEST_F(HttpClientTest, ContentLengthIsReportedOnlyWhenAnnounced) {
  Reply chunked = Reply::text("in three chunks");
  chunked.chunked = true;
  // The text has 15 bytes, so pieces of 5 give the three chunks it speaks of.
  chunked.piece_size = 5;
  struct Case {
    const char* path;
    Reply reply;
    std::optional<std::uint64_t> length;
  };
  const Case cases[] = {
      {"/plain", Reply::text("twelve bytes"), 12},
      // The head must reach the sink even when no body follows.
      {"/empty", Reply::text(""), 0},
      {"/chunked", chunked, std::nullopt},
  };
  auto http = client(config());
  ASSERT_TRUE(http) << http.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    server_->set_reply(c.path, c.reply);
    RecordingSink sink;
    auto status = http->get(url(c.path), std::nullopt, sink);
    ASSERT_TRUE(status) << status.error();
    ASSERT_EQ(sink.heads.size(), 1u);
    // An announced length of 0 and a missing length are different results here: the empty reply
    // must give 0, the chunked one nullopt.
    EXPECT_EQ(sink.heads[0].content_length, c.length);
    EXPECT_EQ(sink.body, c.reply.body);
  }
}

TEST_F(HttpClientTest, SendsTheUserAgentAndTheExtraHeaderOnlyWhenGiven) {
  server_->set_reply("/h", Reply::text("ok"));
  struct Case {
    std::string user_agent;
    std::optional<net::Header> extra;
  };
  const Case cases[] = {
      {"Kestrova-Launcher/0.2", net::Header{"Cache-Control", "no-cache"}},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user_agent);
    // The user agent belongs to the client's configuration, so each case needs a client of its
    // own, while the extra header is passed with the single request.
    auto settings = config();
    settings.user_agent = c.user_agent;
    auto http = client(settings);
    ASSERT_TRUE(http) << http.error();
    RecordingSink sink;
    auto status = http->get(url("/h"), c.extra, sink);
    ASSERT_TRUE(status) << status.error();

    auto seen = server_->last_request("/h");
    ASSERT_TRUE(seen);
    // An empty setting must leave the header out altogether; a header sent with an empty value
    // would not equal nullopt.
    EXPECT_EQ(seen->header("User-Agent"),
              c.user_agent.empty() ? std::nullopt : std::optional<std::string>(c.user_agent));
    EXPECT_EQ(seen->header("Cache-Control"), c.extra ? std::optional<std::string>(c.extra->value) : std::nullopt);
  }
}

TEST_F(HttpClientTest, StatusFromFourHundredFailsWithItsTextAndDeliversNothing) {
  // Only this path gets a prepared reply. "/missing" has neither a reply nor a file under the
  // root, which is what yields the 404.
  server_->set_reply("/down", Reply::with_status(503, "maintenance"));
  struct Case {
    const char* path;
    std::string expected;
  };
  // The expected texts are built at run time because the full URL is known only once the server is
  // running.
  const Case cases[] = {
      {"/missing", "HTTP status client error (404 Not Found) for url (" + url("/missing") + ")"},
      {"/down", "HTTP status server error (503 Service Unavailable) for url (" + url("/down") + ")"},
  };
  auto http = client(config());
  ASSERT_TRUE(http) << http.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RecordingSink sink;
    auto status = http->get(url(c.path), std::nullopt, sink);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), c.expected);
    // The sink is not called at all for these statuses, so the body "maintenance" is dropped and
    // appears neither in the sink nor in the error.
    EXPECT_TRUE(sink.heads.empty());
    EXPECT_EQ(sink.pieces, 0);
  }
}

// ---- redirects --------------------------------------------------------------

struct PolicyCall {
  std::string target;
  int visited;
};

// The update channel's rule: https on the same host, anything else refused.
net::RedirectPolicy same_host_https(std::vector<PolicyCall>& calls) {
  // The return type is spelled out because the two returns, a bool and a failure, have different
  // types. The lambda keeps a reference to calls, so the vector must outlive every client that
  // uses the policy.
  return [&calls](const net::Url& target, int visited) -> core::Result<bool> {
    // Recorded before the decision, so refused targets show up in calls too.
    calls.push_back({target.text, visited});
    if (target.scheme == "https" && target.host == "127.0.0.1") return true;
    return core::fail(std::string("Unexpected update redirect"));
  };
}

// One GET under the same-host https rule: its outcome, what reached the sink
// and every question put to the policy.
struct RedirectRun {
  core::Status status;
  RecordingSink sink;
  std::vector<PolicyCall> calls;
};

class RedirectTest : public HttpClientTest {
 protected:
  // The policy refers to run->calls, so the run is created before the client and outlives it.
  // Living on the heap, it also keeps its address when it is handed to the caller.
  std::unique_ptr<RedirectRun> get_same_host(const char* path) {
    auto run = std::make_unique<RedirectRun>();
    auto settings = config();
    settings.redirects = same_host_https(run->calls);
    auto http = client(settings);
    if (!http) {
      // ASSERT_TRUE cannot be used here, as it returns without a value and this method returns a
      // pointer. The failure is recorded and also placed in status, so the calling test sees a
      // failed run instead of an untouched one.
      ADD_FAILURE() << http.error();
      run->status = core::fail(http.error());
      return run;
    }
    run->status = http->get(url(path), std::nullopt, run->sink);
    return run;
  }
};

TEST_F(RedirectTest, FollowsAnAllowedRedirectWithoutDeliveringItsBody) {
  server_->set_reply("/start", Reply::redirect(302, url("/final"), "redirect body"));
  server_->set_reply("/final", Reply::text("final body"));
  auto run = get_same_host("/start");
  // The names bind by position and must follow the order of the fields in RedirectRun.
  const auto& [status, sink, calls] = *run;
  ASSERT_TRUE(status) << status.error();
  // Two responses arrived but only one head: the sink hears of the final answer alone, and the 302
  // with its "redirect body" stays inside the client.
  ASSERT_EQ(sink.heads.size(), 1u);
  EXPECT_EQ(sink.heads[0].status, 200);
  EXPECT_EQ(sink.heads[0].url, url("/final"));
  EXPECT_EQ(sink.body, "final body");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].target, url("/final"));
  // visited counts the URLs requested so far, not the redirects followed: at the first redirect
  // only "/start" has been requested, hence 1.
  EXPECT_EQ(calls[0].visited, 1);
}

TEST_F(RedirectTest, ARefusedRedirectFailsWithThePolicysOwnText) {
  // Same host and port, but plain http.
  const std::string target = "http://127.0.0.1:" + std::to_string(server_->port()) + "/final";
  server_->set_reply("/start", Reply::redirect(301, target));
  auto run = get_same_host("/start");
  const auto& [status, sink, calls] = *run;
  ASSERT_FALSE(status);
  // The policy's text comes back whole, without the "error sending request for url" prefix that
  // transport failures carry.
  EXPECT_EQ(status.error(), "Unexpected update redirect");
  EXPECT_TRUE(sink.heads.empty());
  EXPECT_EQ(sink.pieces, 0);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].target, target);
}

TEST_F(HttpClientTest, WithoutRedirectsTheRedirectIsTheAnswer) {
  server_->set_reply("/start", Reply::redirect(307, "/final", "see /final"));
  server_->set_reply("/final", Reply::text("final body"));
  auto http = client(config());  // no_redirects() by default
  ASSERT_TRUE(http) << http.error();

  RecordingSink sink;
  auto status = http->get(url("/start"), std::nullopt, sink);
  ASSERT_TRUE(status) << status.error();
  ASSERT_EQ(sink.heads.size(), 1u);
  // A redirect that is not followed counts as success, since only statuses from 400 fail. Callers
  // that need the real content must look at the status in the head.
  EXPECT_EQ(sink.heads[0].status, 307);
  EXPECT_EQ(sink.body, "see /final");
  // Shows that the target was not fetched and thrown away: the client made no second request.
  EXPECT_EQ(server_->request_count("/final"), 0);
}

TEST_F(RedirectTest, ARelativeLocationIsResolvedAgainstTheUrlThatAnswered) {
  // Resolved against "/dir/sub/start": the last segment is dropped, leaving "/dir/sub/", then ".."
  // climbs to "/dir/", which gives "/dir/other/final?v=2".
  server_->set_reply("/dir/sub/start", Reply::redirect(302, "../other/final?v=2"));
  // Registered without the query, although the client asks for "?v=2": the server finds replies by
  // path alone.
  server_->set_reply("/dir/other/final", Reply::text("final body"));
  auto run = get_same_host("/dir/sub/start");
  const auto& [status, sink, calls] = *run;
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(sink.body, "final body");
  ASSERT_EQ(calls.size(), 1u);
  // The policy is asked about the resolved absolute URL with its query, not the raw Location text,
  // so its checks on scheme and host also work for relative redirects.
  EXPECT_EQ(calls[0].target, url("/dir/other/final?v=2"));
}

TEST_F(HttpClientTest, RedirectsEndWhereThePolicyStopsOrAtTheHardCap) {
  // The reply points at its own path, so the chain has no natural end and only the policy or the
  // cap can stop it.
  server_->set_reply("/loop", Reply::redirect(302, "/loop"));
  struct Case {
    const char* name;
    net::RedirectPolicy policy;
    int requests;
    bool ok;
  };
  const Case cases[] = {
      // At most four redirects: the fifth URL's redirect is the answer.
      {"policy stops", [](const net::Url&, int visited) -> core::Result<bool> { return visited < 5; }, 5, true},
      // A policy that always follows still ends after ten redirects.
      {"hard cap", [](const net::Url&, int) -> core::Result<bool> { return true; }, 11, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's counter runs on across both cases, so each case measures the difference from
    // here.
    const int before = server_->request_count("/loop");
    auto settings = config();
    std::vector<int> visited;
    // Wraps the case's policy to note each count it is given. It captures visited by reference,
    // which is therefore declared before the client that calls it.
    settings.redirects = [&](const net::Url& target, int count) {
      visited.push_back(count);
      return c.policy(target, count);
    };
    auto http = client(settings);
    ASSERT_TRUE(http) << http.error();
    RecordingSink sink;
    auto status = http->get(url("/loop"), std::nullopt, sink);
    EXPECT_EQ(server_->request_count("/loop") - before, c.requests);
    // The policy is asked once per response, even for the one that ends the chain. In the first
    // case it sees 1 to 5 and declines at 5. In the second it sees 1 to 11: it also agrees to the
    // eleventh redirect, and only then does the cap turn the request into an error.
    EXPECT_EQ(visited.size(), static_cast<std::size_t>(c.requests));
    EXPECT_EQ(visited.back(), c.requests);
    if (c.ok) {
      ASSERT_TRUE(status) << status.error();
      ASSERT_EQ(sink.heads.size(), 1u);
      // When the policy stops the chain, the last redirect is delivered like any other answer,
      // whereas hitting the cap delivers nothing.
      EXPECT_EQ(sink.heads[0].status, 302);
    } else {
      ASSERT_FALSE(status);
      EXPECT_THAT(status.error(), HasSubstr("too many redirects"));
      EXPECT_TRUE(sink.heads.empty());
    }
  }
}

// ---- time-outs --------------------------------------------------------------

TEST_F(HttpClientTest, EachWaitBoundsEveryWaitButNotTheWholeTransfer) {
  // 10 pieces 400 ms apart: about 3.6 s in all, no wait longer than 400 ms.
  // Against a time-out of 2 s both sides keep a wide margin on a loaded
  // machine (a sanitizer build, a parallel test run).
  Reply slow = Reply::text(kestrova_test::patterned_bytes(10 * 100));
  slow.piece_size = 100;
  slow.piece_interval = milliseconds(400);
  Reply stalled = Reply::text(kestrova_test::patterned_bytes(1000));
  // The first 100 bytes go out and then nothing more, so the wait that times out comes in the
  // middle of the body.
  stalled.stall_after = 100;
  Reply silent;
  silent.never_answer = true;
  server_->set_reply("/slow", slow);
  server_->set_reply("/stalled", stalled);
  server_->set_reply("/silent", silent);

  struct Case {
    const char* path;
    net::TimeoutScope scope;
    bool ok;
    // Compared exactly only for each_wait. The 0 in the whole_request row is a filler, as the cut
    // there depends on timing.
    std::size_t bytes;  // body bytes the sink saw
  };
  const Case cases[] = {
      {"/slow", net::TimeoutScope::each_wait, true, 1000},
      {"/stalled", net::TimeoutScope::each_wait, false, 100},
      {"/silent", net::TimeoutScope::each_wait, false, 0},
      {"/slow", net::TimeoutScope::whole_request, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.scope == net::TimeoutScope::each_wait ? " each wait" : " whole request"));
    auto settings = config();
    // Replaces the fixture's 30 s. The slow reply needs about 3.6 s, so the same 2 s lets it pass
    // under each_wait and cuts it under whole_request.
    settings.request_timeout = milliseconds(2000);
    settings.timeout_scope = c.scope;
    auto http = client(settings);
    ASSERT_TRUE(http) << http.error();
    RecordingSink sink;
    const auto started = std::chrono::steady_clock::now();
    auto status = http->get(url(c.path), std::nullopt, sink);
    // Lies below the fixture's 30 s, so a client that ignored the shorter setting would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(20));
    if (c.ok) {
      ASSERT_TRUE(status) << status.error();
      EXPECT_EQ(sink.body.size(), c.bytes);
    } else {
      ASSERT_FALSE(status);
      EXPECT_THAT(status.error(), StartsWith("error sending request for url (" + url(c.path) + "): "));
      EXPECT_THAT(status.error(), HasSubstr("timed out"));
      if (c.scope == net::TimeoutScope::each_wait) {
        EXPECT_EQ(sink.body.size(), c.bytes);
      } else {
        // At 100 bytes every 400 ms, roughly five or six pieces arrive within 2 s. The test
        // demands only that the body is incomplete, because the exact count varies.
        EXPECT_LT(sink.body.size(), 1000u);  // cut somewhere in the middle
      }
    }
  }
}

// A shorter wait for the head gives up a server that never answers, and
// leaves the waits for more body to the longer time-out.
TEST_F(HttpClientTest, AHeadTimeoutBoundsOnlyTheWaitForTheHead) {
  Reply late = Reply::text("x");
  late.head_delay = milliseconds(5000);
  Reply slow_body = Reply::text(kestrova_test::patterned_bytes(300));
  slow_body.piece_size = 100;
  slow_body.piece_interval = milliseconds(2000);
  server_->set_reply("/late", late);
  server_->set_reply("/slow-body", slow_body);
  auto settings = config();
  settings.request_timeout = seconds(30);
  settings.head_timeout = milliseconds(1000);
  auto http = client(settings);
  ASSERT_TRUE(http) << http.error();

  RecordingSink late_sink;
  auto status = http->get(url("/late"), std::nullopt, late_sink);
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error(), HasSubstr("timed out"));
  EXPECT_TRUE(late_sink.heads.empty());

  RecordingSink body_sink;
  auto slow = http->get(url("/slow-body"), std::nullopt, body_sink);
  ASSERT_TRUE(slow) << slow.error();
  EXPECT_EQ(body_sink.body.size(), 300u);
}

// ---- sinks and bodies -------------------------------------------------------

TEST_F(HttpClientTest, ASinkErrorStopsTheTransferAndIsReturnedUnchanged) {
  // Slow enough that the whole body cannot have arrived with the first piece.
  Reply slow = Reply::text(kestrova_test::patterned_bytes(2000));
  // 20 pieces 50 ms apart take nearly a second, so there is a transfer left to stop when the sink
  // refuses.
  slow.piece_size = 100;
  slow.piece_interval = milliseconds(50);
  server_->set_reply("/slow", slow);
  auto http = client(config());
  ASSERT_TRUE(http) << http.error();

  struct Case {
    const char* name;
    bool refuse_head;
    int pieces;
  };
  for (const Case& c : {Case{"head refused", true, 0}, Case{"data refused", false, 1}}) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    (c.refuse_head ? sink.refuse_head : sink.refuse_data) = "Nincs elég hely a lemezen.";
    auto status = http->get(url("/slow"), std::nullopt, sink);
    ASSERT_FALSE(status);
    // No URL or transport wording is added around the sink's text, and its non-ASCII letter must
    // survive.
    EXPECT_EQ(status.error(), "Nincs elég hely a lemezen.");
    // After a refused head no data callback may follow; after a refused piece there may be no
    // second one.
    EXPECT_EQ(sink.pieces, c.pieces);
  }
}

TEST_F(HttpClientTest, GetBodyCollectsAtMostMaxBytes) {
  const std::string content = kestrova_test::patterned_bytes(1000);
  server_->set_reply("/body", Reply::text(content));
  // If the cut did not stop the transfer, this one would wait for the stall.
  Reply stalls = Reply::text(content);
  // The stall comes at byte 600, beyond the limit of 500 used below. A client that read on would
  // run into the request time-out and return an error instead of 500 bytes.
  stalls.stall_after = 600;
  server_->set_reply("/stalls", stalls);
  auto http = client(config());
  ASSERT_TRUE(http) << http.error();

  struct Case {
    const char* path;
    std::uint64_t max_bytes;
    std::size_t expected;
  };
  // Covers both sides of the exact size: 999 cuts one byte, 1000 fits exactly and 1001 leaves
  // room. A limit of 0 is valid and gives an empty body.
  const Case cases[] = {
      {"/body", 0, 0}, {"/body", 10, 10}, {"/body", 999, 999}, {"/body", 1000, 1000},
      {"/body", 1001, 1000}, {"/stalls", 500, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " max " + std::to_string(c.max_bytes));
    // Reaching the limit is a success, and the result does not say that it was cut. A caller that
    // must tell a full body from a cut one can ask for one byte more than it accepts.
    auto body = http->get_body(url(c.path), std::nullopt, c.max_bytes);
    ASSERT_TRUE(body) << body.error();
    EXPECT_TRUE(*body == content.substr(0, c.expected)) << body->size() << " bytes";
  }
}

TEST_F(HttpClientTest, ABodyShorterThanAnnouncedFails) {
  Reply short_body = Reply::text("0123456789");
  // Ten bytes are sent where twenty are promised, so the client can notice the shortfall only when
  // the body ends.
  short_body.announced_length = 20;
  server_->set_reply("/short", short_body);
  auto http = client(config());
  ASSERT_TRUE(http) << http.error();

  RecordingSink sink;
  auto status = http->get(url("/short"), std::nullopt, sink);
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error(), StartsWith("error sending request for url (" + url("/short") + "): "));
  // The head has already been delivered when the error appears, so a sink must not take on_head,
  // or the bytes after it, as proof of a complete download.
  ASSERT_EQ(sink.heads.size(), 1u);
  EXPECT_EQ(sink.heads[0].content_length, 20u);
}

// ---- trust ------------------------------------------------------------------

TEST_F(HttpClientTest, TheServerMustBeTrustedAndNamedByItsCertificate) {
  const auto& certs = kestrova_test::shared_test_certificates();
  ASSERT_TRUE(certs) << certs.error();
  // Both CAs in one file: every certificate of the file is trusted.
  const std::string both = kestrova_test::read_text(certs->other_ca_cert) + kestrova_test::read_text(certs->ca_cert);
  kestrova_test::write_text(root_ / "both.pem", both);
  auto wrong_name = TestTlsServer::start({.root = root_.path(), .identity = certs->wrong_name});
  ASSERT_TRUE(wrong_name) << wrong_name.error();
  auto expired = TestTlsServer::start({.root = root_.path(), .identity = certs->expired});
  ASSERT_TRUE(expired) << expired.error();
  auto via_intermediate = TestTlsServer::start({.root = root_.path(), .identity = certs->via_intermediate});
  ASSERT_TRUE(via_intermediate) << via_intermediate.error();
  kestrova_test::write_text(root_ / "file", "content");
  // The same servers by a DNS name: an IP address and a name are matched
  // against different entries of the certificate.
  const auto by_name = [](const TestTlsServer& server) {
    return "https://localhost:" + std::to_string(server.port()) + "/file";
  };
  const std::string ca = core::utf8_from_path(certs->ca_cert);

  struct Case {
    const char* name;
    std::string ca_file;
    std::string url;
    const char* error;  // nullptr: succeeds
  };
  const Case cases[] = {
      {"trusted", ca, url("/file"), nullptr},
      {"trusted, by name", ca, by_name(*server_), nullptr},
      {"two CAs in the file", core::utf8_from_path(root_ / "both.pem"), url("/file"), nullptr},
      // The intermediate comes from the server, the root from the file.
      {"through an intermediate", ca, via_intermediate->url("/file"), nullptr},
      {"through an intermediate, other CA", core::utf8_from_path(certs->other_ca_cert),
       via_intermediate->url("/file"), "certificate"},
      {"other CA", core::utf8_from_path(certs->other_ca_cert), url("/file"), "certificate"},
      {"no extra CA", "", url("/file"), "certificate"},
      {"wrong host name", ca, wrong_name->url("/file"), "host name"},
      {"wrong host name, by name", ca, by_name(*wrong_name), "host name"},
      {"expired", ca, expired->url("/file"), "expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = config();
    settings.extra_ca_file = c.ca_file;
    auto http = client(settings);
    ASSERT_TRUE(http) << http.error();
    RecordingSink sink;
    auto status = http->get(c.url, std::nullopt, sink);
    if (c.error == nullptr) {
      ASSERT_TRUE(status) << status.error();
      EXPECT_EQ(sink.body, "content");
    } else {
      ASSERT_FALSE(status);
      EXPECT_THAT(status.error(), StartsWith("error sending request for url (" + c.url + "): "));
      EXPECT_THAT(status.error(), HasSubstr(c.error));
      EXPECT_TRUE(sink.heads.empty());
    }
  }
}

// Where the system's own roots decide (Windows), a root the user trusts
// needs no extra CA file, and only while it is trusted.
TEST_F(HttpClientTest, ARootTheUserTrustsNeedsNoExtraCaFile) {
  const auto& certs = kestrova_test::shared_test_certificates();
  ASSERT_TRUE(certs) << certs.error();
  // A real Windows asks the user before a root is added; the suite runs
  // under Wine, which does not.
  if (!kestrova_test::running_under_wine()) GTEST_SKIP() << "adds a root only under Wine (a real Windows asks first)";
  const std::string cannot = kestrova_test::trust_root_for_user(certs->ca_cert, true);
  ASSERT_EQ(cannot, "");
  struct Untrust {
    const std::filesystem::path& cert;
    ~Untrust() { kestrova_test::trust_root_for_user(cert, false); }
  } untrust{certs->ca_cert};
  if (!kestrova_test::system_trusts_root(certs->ca_cert)) {
    GTEST_SKIP() << "this process's chain engine read the user's roots before the root was added (Wine reads "
                    "them once per process): run the test in a process of its own, as CTest does";
  }
  kestrova_test::write_text(root_ / "file", "content");

  auto settings = config();
  settings.extra_ca_file.clear();
  auto http = client(settings);
  ASSERT_TRUE(http) << http.error();
  auto body = http->get_body(url("/file"), std::nullopt, 100);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, "content");
}

TEST_F(HttpClientTest, AnUnusableExtraCaFileFailsCreate) {
  kestrova_test::write_text(root_ / "not_pem.txt", "no certificate here\n");
  // One path does not exist, the other exists but holds no certificate. Both must fail in create,
  // not at the first request, with the path in the error.
  for (const auto& path : {root_ / "missing.pem", root_ / "not_pem.txt"}) {
    SCOPED_TRACE(core::utf8_from_path(path));
    auto settings = config();
    settings.extra_ca_file = core::utf8_from_path(path);
    auto http = client(settings);
    ASSERT_FALSE(http);
    EXPECT_THAT(http.error(), HasSubstr(core::utf8_from_path(path)));
  }
}

// ---- sharing one client -----------------------------------------------------

TEST_F(HttpClientTest, OneClientServesFourThreadsAtOnce) {
  const std::string content = kestrova_test::patterned_bytes(300 * 1024);
  kestrova_test::write_text(root_ / "blob.bin", content);
  auto http = client(config());
  ASSERT_TRUE(http) << http.error();

  constexpr int kThreads = 4;
  constexpr int kRequestsEach = 5;
  // Sized before the threads start, and each thread touches only its own index, so neither vector
  // needs a lock.
  std::vector<int> successes(kThreads, 0);
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run; the rest
    // is shared by reference and stays alive until the joins.
    threads.emplace_back([&, i] {
      for (int r = 0; r < kRequestsEach; ++r) {
        // The extra byte keeps the limit from hiding a body that is too long: it would arrive one
        // byte longer and fail the comparison.
        auto body = http->get_body(url("/blob.bin"), std::nullopt, content.size() + 1);
        if (!body) {
          errors[i] = body.error();
        } else if (*body == content) {
          ++successes[i];
        }
      }
    });
  }
  // The counters are read only after every thread has been joined, which makes their writes
  // visible here.
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(successes[i], kRequestsEach) << "thread " << i << ": " << errors[i];
  }
}

TEST_F(HttpClientTest, RequestsOfOneClientReuseItsConnection) {
  server_->set_reply("/a", Reply::text("a"));
  auto http = client(config());
  ASSERT_TRUE(http) << http.error();
  // Three requests stay below the server's five per connection, so exactly one connection is
  // expected afterwards.
  for (int i = 0; i < 3; ++i) {
    auto body = http->get_body(url("/a"), std::nullopt, 10);
    ASSERT_TRUE(body) << body.error();
  }
  EXPECT_EQ(server_->request_count("/a"), 3);
  EXPECT_EQ(server_->connection_count(), 1);

  // The server closes a connection after five requests, so these reconnect
  // on the same pooled handle, where curl reuses the trust store it cached:
  // the extra CA must still be in it.
  for (int i = 0; i < 9; ++i) {
    auto body = http->get_body(url("/a"), std::nullopt, 10);
    ASSERT_TRUE(body) << body.error();
  }
  // Twelve requests at five per connection need at least three connections. The check asks only
  // for more than one, enough to show that a reconnect took place and succeeded.
  EXPECT_GT(server_->connection_count(), 1);
}

}  // namespace
