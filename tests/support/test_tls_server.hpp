#pragma once
// A real HTTPS server on 127.0.0.1 for tests: it serves the files of a folder
// and, per path, misbehaves on request (any status, redirects, wrong or
// missing Content-Length, slow or stalled bodies, a head that never comes).
// It records what it was asked, so a test can check request headers.
//
// Link the target `kestrova_test_tls`. Typical use:
//
//   kestrova_test::TempFolder root;
//   auto server = kestrova_test::TestTlsServer::start({.root = root.path()});
//   ASSERT_TRUE(server) << server.error();
//   server->set_reply("/moved", kestrova_test::Reply::redirect(302, "/file.bin"));
//   // a client trusting server->ca_file() in addition to the system store
//   // GETs server->url("/moved") ...
//   EXPECT_EQ(server->request_count("/file.bin"), 1);
//
// The server presents a certificate of the per-run test CA
// (shared_test_certificates()) for 127.0.0.1 and "localhost".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "support/test_ca.hpp"

namespace kestrova_test {

// What the server answers on one path instead of a file from the root.
struct Reply {
  int status = 200;
  std::string body;
  // Extra response headers, for example {"Location", "/next"}. A
  // "Content-Type" here replaces the default "application/octet-stream".
  std::vector<std::pair<std::string, std::string>> headers;

  // The Content-Length written in the head, when it should differ from the
  // body's size. Above the size: the server sends the body and then drops the
  // connection, so the client sees a body that ends early. Below: the server
  // sends the whole body anyway, more bytes than announced.
  std::optional<std::uint64_t> announced_length;
  // Sends the body in chunked transfer coding, without a Content-Length.
  bool chunked = false;

  // Waits this long before sending the head (cut short by stop()).
  std::chrono::milliseconds head_delay{0};
  // Never sends a head: the request hangs until the server stops.
  bool never_answer = false;
  // Sends the body in pieces of this many bytes (0: in one piece) ...
  std::size_t piece_size = 0;
  // ... with this pause between two pieces.
  std::chrono::milliseconds piece_interval{0};
  // After this many body bytes nothing more is sent until the server stops;
  // then the connection is dropped.
  std::optional<std::size_t> stall_after;
  // A stalled or never-answered request holds one of the server's 16 handler
  // threads until stop(), even after its client has gone.
  // After the first piece, nothing more is sent until this returns true
  // (asked every 10 ms, from a server thread; cut short by stop()). Lets a
  // test keep a transfer open until something else has happened, however
  // slow the machine is.
  std::function<bool()> hold_until;
  // Answers this many requests, then the path is served as if no reply had
  // been set; 0 answers every request.
  int uses = 0;

  // A 200 answer with this body.
  static Reply text(std::string body);
  // Any status, with an optional body.
  static Reply with_status(int status, std::string body = {});
  // A redirect (301, 302, 303, 307 or 308) to `location`, which may be
  // relative. The body lets a test prove that it was not delivered.
  static Reply redirect(int status, std::string location, std::string body = "redirect body");
};

// One request as the server saw it.
struct SeenRequest {
  std::string path;  // decoded, without the query
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in arrival order

  // The value of header `name` (any case), or nullopt when it was not sent.
  std::optional<std::string> header(std::string_view name) const;
};

class TestTlsServer {
 public:
  struct Options {
    // GET "/a/b" serves the file root/a/b (404 when missing, when a folder,
    // or when outside the root). Empty: no files, only replies.
    std::filesystem::path root;
    // The certificate the server presents; empty: the shared test server
    // certificate for 127.0.0.1.
    CertificateFiles identity;
    // Files answer a range request ("Range: bytes=N-") with 206 and the
    // rest; false: every file is sent whole, as by a server without ranges.
    bool ranges = true;
    // The port to listen on; 0: an ephemeral one. A fixed port is for a
    // program whose release origin is compiled in.
    int port = 0;
  };

  // Listens on 127.0.0.1 (the given port, or an ephemeral one) and serves on a thread of its
  // own until stop() or destruction. Fails when the certificates cannot be
  // made or loaded, or no port can be bound.
  static core::Result<TestTlsServer> start(Options options);

  TestTlsServer(TestTlsServer&&) noexcept;
  TestTlsServer& operator=(TestTlsServer&&) noexcept;
  ~TestTlsServer();

  // Stops listening and ends every request in progress, including stalled
  // and never-answered ones (their connections are dropped). Returns once all
  // server threads have ended. Safe to call twice.
  void stop();

  int port() const;
  // "https://127.0.0.1:PORT"
  std::string origin() const;
  // origin() + path; `path` starts with "/".
  std::string url(std::string_view path) const;
  // The CA that signed the default server certificate, for a client's extra
  // trusted CA file.
  std::filesystem::path ca_file() const;

  // Answers GET `path` (exact match, without query) with `reply` from now on;
  // requests already in progress keep the answer they started with. Any
  // thread.
  void set_reply(const std::string& path, Reply reply);
  // Serves the file again.
  void clear_reply(const std::string& path);

  // Requests received for `path` so far. Any thread.
  int request_count(const std::string& path) const;
  // The latest request for `path`, or nullopt when none came.
  std::optional<SeenRequest> last_request(const std::string& path) const;
  // Bytes of files sent so far (bodies only, without the heads of a
  // multipart answer), over every path. Any thread.
  std::uint64_t file_bytes_sent() const;
  // Distinct client connections seen so far; requests that reuse a kept-alive
  // connection do not add to it.
  int connection_count() const;

 private:
  struct Impl;
  explicit TestTlsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova_test
