#pragma once
// The HTTPS client over libcurl: user agent, connect and request time-outs,
// a redirect policy of our own, one extra header and streamed bodies.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace net {

// The parts of an absolute URL a redirect policy looks at.
// Every failure to reach the server or to get a whole answer (refused or
// dropped connection, time-out, broken TLS) starts with this text; the
// server's own error answers start with kServerErrorPrefix.
inline constexpr std::string_view kTransportErrorPrefix = "error sending request for url (";
inline constexpr std::string_view kServerErrorPrefix = "HTTP status server error (";

struct Url {
  std::string text;    // the whole absolute URL
  std::string scheme;  // lower case ("https")
  std::string host;    // as written, without brackets or port
  // Only when the URL writes one other than the scheme's default: ":443" on
  // https counts as none, so "https://h/" and "https://h:443/" compare equal.
  std::optional<int> port;
};

// Parses an absolute URL, or resolves `reference` against `base` when given
// (RFC 3986 reference resolution, as for a Location header). Fails with
// "invalid URL (...): " and the reason.
core::Result<Url> parse_url(std::string_view reference, const Url* base = nullptr);

// Decides about one redirect. `visited` is the number of URLs requested so far
// (the first request counts 1). Returns true to follow, false to stop and hand
// the 3xx response to the caller like any other, or an error text that fails
// the request with exactly that text. Runs on the thread that called `get`,
// before any of the 3xx's body is read; whatever it says, one `get` follows
// at most 10 redirects.
using RedirectPolicy = std::function<core::Result<bool>(const Url& target, int visited)>;

// Follows no redirect: a 3xx answer is the final answer.
RedirectPolicy no_redirects();

enum class TimeoutScope {
  // The time-out bounds the whole request, body included.
  whole_request,
  // The time-out bounds the wait for the response head and, separately, every
  // wait for more body: a transfer that keeps delivering is never cut off.
  each_wait,
};

struct ClientConfig {
  std::string user_agent;  // empty: no User-Agent header at all
  std::chrono::milliseconds connect_timeout{20000};
  std::chrono::milliseconds request_timeout{1800000};
  TimeoutScope timeout_scope = TimeoutScope::each_wait;
  // With each_wait: the wait for the response head alone, when it should be
  // shorter than the wait for more body (a server that accepts connections
  // and never answers is given up sooner). Empty: request_timeout.
  std::optional<std::chrono::milliseconds> head_timeout;
  RedirectPolicy redirects = no_redirects();
  // A PEM file whose certificates are trusted in addition to the system store;
  // empty for none. Where the system's chain engine decides (Windows), they
  // are trusted as roots that end a server's chain, never added to a store.
  std::string extra_ca_file;
};

struct Header {
  std::string name;
  std::string value;
};

struct ResponseHead {
  long status = 0;
  std::optional<std::uint64_t> content_length;  // only when the response announces one
  std::optional<std::string> content_range;     // the Content-Range header, when sent
  std::optional<std::string> date;              // the Date header (the server's clock), when sent
  std::optional<std::string> content_type;      // the Content-Type header, when sent
  std::string url;                              // the URL that answered (after redirects)
};

// Receives one response. Returning an error from either call stops the
// transfer at once and makes `get` fail with that same text.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Called once, when the final response head has arrived (status below 400).
  virtual core::Status on_head(const ResponseHead& head) = 0;
  // Called for each piece of the body as it arrives (at most 256 KiB).
  virtual core::Status on_data(std::span<const std::uint8_t> bytes) = 0;
  // Called about once a second while the request runs, data or not; an
  // error stops the transfer (a cancel that must not wait for a stalled server).
  virtual core::Status keep_going() { return {}; }
};

// One configured client. `get` may be called from several threads at once;
// connections are reused between the requests of one client. Where the
// system keeps proxy settings (Windows), each request goes the way they say
// for its URL (platform/proxy.hpp); elsewhere the proxy environment
// variables do (net/proxy_rules.hpp). A failure through a proxy names it.
class HttpClient {
 public:
  // Fails with the HTTP library's text when the client cannot be built (for
  // example an unreadable extra CA file).
  static core::Result<HttpClient> create(ClientConfig config);

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // GET `url` with the optional extra header. Fails with
  //   "error sending request for url (URL): ..." on a transport or TLS
  //     failure or a time-out (the text then says "timed out"); a server the
  //     system's chain engine refused is followed by its text ("the server
  //     certificate ..."),
  //   "HTTP status client error (404 Not Found) for url (URL)" (or "server
  //     error" for 5xx) on a final status of 400 or above, before the sink
  //     sees anything,
  //   the policy's own text on a refused redirect, and a sink's error
  //     unchanged.
  // The sink is called on the calling thread. Blocks until the body has
  // ended; any thread.
  core::Status get(std::string_view url, const std::optional<Header>& extra, BodySink& sink) const;

  // GET and collect at most `max_bytes` of the body; a longer body is cut
  // there (the transfer stops, and that is no failure), so a caller that
  // wants to refuse an oversized body asks for one byte more than it accepts.
  // Fails like `get`.
  core::Result<std::string> get_body(std::string_view url, const std::optional<Header>& extra,
                                     std::uint64_t max_bytes) const;

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace net
