// The HTTPS client over libcurl. curl never follows a redirect itself: every
// hop is a request of its own, so the policy sees each target before a byte of
// the next response is read, and the body of a followed 3xx never reaches the
// caller.

#include "net/http_client.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "core/encoding.hpp"
#include "core/utf8_path.hpp"
#include "net/proxy_rules.hpp"
#include "platform/proxy.hpp"
#include "platform/server_trust.hpp"

namespace net {
namespace {

using Clock = std::chrono::steady_clock;

// Redirects followed for one `get`, whatever the policy says.
constexpr int kMaxRedirects = 10;
// curl hands the body over in pieces of at most this size.
constexpr long kBufferSize = 256 * 1024;
// A followed redirect's body is read and dropped up to this size, so that the
// connection stays usable; past it the connection is given up instead.
constexpr std::size_t kMaxDiscardedBody = 64 * 1024;
// Idle easy handles kept per client; each holds curl's cache of open
// connections, which is what makes keep-alive work across requests.
constexpr std::size_t kMaxIdleHandles = 8;

constexpr const char* kTimedOut = "operation timed out";

// curl_global_init is not thread-safe and must run once before any other call.
core::Status init_curl() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) return core::fail(std::string("the HTTP library could not start: ") + curl_easy_strerror(code));
  return {};
}

// libcurl's compiled-in CA bundle is parsed whole, every certificate of it,
// for each new TLS context: tens of milliseconds of a short check. When the
// library was also built with the system's hashed CA folder (Debian:
// /etc/ssl/certs, kept by the same package as the bundle), leaving the bundle
// out makes OpenSSL read only the issuer a server's chain names, from the
// same trusted set. A folder without hashed names keeps the bundle.
bool system_cas_by_folder() {
  static const bool by_folder = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info == nullptr || info->age < CURLVERSION_SEVENTH || info->capath == nullptr || info->cainfo == nullptr) {
      return false;
    }
    std::error_code ec;
    for (std::filesystem::directory_iterator it(core::path_from_utf8(info->capath), ec), end; !ec && it != end;
         it.increment(ec)) {
      // OpenSSL's names: eight hex digits of the subject's hash, '.', a number.
      const std::string name = core::utf8_from_path(it->path().filename());
      if (name.size() >= 10 && name[8] == '.' &&
          std::all_of(name.begin(), name.begin() + 8,
                      [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }) &&
          std::all_of(name.begin() + 9, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return true;
      }
    }
    return false;
  }();
  return by_folder;
}

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// ---- URLs -----------------------------------------------------------------

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;

// One part of a parsed URL; nullopt when the URL has none of it.
core::Result<std::optional<std::string>> url_part(CURLU* url, CURLUPart part, unsigned flags) {
  char* out = nullptr;
  const CURLUcode rc = curl_url_get(url, part, &out, flags);
  if (rc == CURLUE_NO_HOST || rc == CURLUE_NO_PORT || rc == CURLUE_NO_SCHEME) return std::optional<std::string>();
  if (rc != CURLUE_OK) return core::fail(std::string(curl_url_strerror(rc)));
  std::optional<std::string> part_text(out);
  curl_free(out);
  return part_text;
}

// ---- trust ----------------------------------------------------------------

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::string openssl_error_text() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Every certificate of a PEM file, at least one.
core::Result<std::vector<X509Ptr>> load_pem_certificates(const std::string& path) {
  // The setting is UTF-8 text; Windows would read a narrow name in its ANSI code page.
  std::ifstream in(core::path_from_utf8(path), std::ios::binary);
  if (!in) return core::fail("cannot read the extra CA file (" + path + "): " + std::strerror(errno));
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return core::fail("cannot read the extra CA file (" + path + "): " + std::strerror(errno));

  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  if (!bio) return core::fail("cannot read the extra CA file (" + path + "): " + openssl_error_text());
  std::vector<X509Ptr> certs;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(cert);
  // The loop always ends on an error; "no start line" only means no more
  // certificates follow.
  const unsigned long last = ERR_peek_last_error();
  if (last != 0 && !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) {
    return core::fail("invalid certificate in the extra CA file (" + path + "): " + openssl_error_text());
  }
  ERR_clear_error();
  if (certs.empty()) return core::fail("no certificate in the extra CA file (" + path + ")");
  return certs;
}

// CURLOPT_SSL_CTX_FUNCTION: adds the extra certificates to the store curl has
// already filled from the system bundle, so both are trusted.
CURLcode add_extra_cas(CURL*, void* ssl_ctx, void* user) {
  const auto& certs = *static_cast<const std::vector<X509Ptr>*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (const auto& cert : certs) {
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
      // curl may hand over a store it cached from an earlier connection of the
      // same handle; finding our certificate there already is fine.
      const unsigned long code = ERR_peek_last_error();
      if (ERR_GET_REASON(code) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        ERR_clear_error();
        return CURLE_SSL_CERTPROBLEM;
      }
    }
  }
  ERR_clear_error();
  return CURLE_OK;
}

// Where the system's chain engine decides about servers (Windows), OpenSSL
// verifies nothing itself: its verification step is replaced by one that
// hands the chain the server sent to the system. The extra CA file's
// certificates then go to the system as extra roots, and curl checks the
// host name afterwards as everywhere.
struct SystemTrust {
  const std::vector<std::string>* extra_roots;  // DER
  const std::string* host;
  // The system's refusal of the server, when it refused.
  std::optional<std::string> refusal;
};

bool append_der(X509* cert, std::vector<std::string>& out) {
  const int size = i2d_X509(cert, nullptr);
  if (size <= 0) return false;
  std::string der(static_cast<std::size_t>(size), '\0');
  auto* cursor = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509(cert, &cursor) != size) return false;
  out.push_back(std::move(der));
  return true;
}

// OpenSSL's verification step (SSL_CTX_set_cert_verify_callback): 1 trusts
// the server. It runs inside curl_easy_perform, during the handshake of the
// request that opened the connection.
int verify_with_system(X509_STORE_CTX* store, void* user) {
  auto& trust = *static_cast<SystemTrust*>(user);
  try {
    // The server's own certificate first, then the others it sent.
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    std::vector<std::string> chain;
    bool encoded = leaf != nullptr && append_der(leaf, chain);
    STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store);
    for (int i = 0; encoded && sent != nullptr && i < sk_X509_num(sent); ++i) {
      X509* cert = sk_X509_value(sent, i);
      if (X509_cmp(cert, leaf) != 0) encoded = append_der(cert, chain);
    }
    if (!encoded) {
      trust.refusal = "the server certificate could not be encoded for the system";
    } else if (auto verdict = platform::verify_server_chain(chain, *trust.host, *trust.extra_roots); !verdict) {
      trust.refusal = std::move(verdict).error();
    } else {
      X509_STORE_CTX_set_error(store, X509_V_OK);
      return 1;
    }
  } catch (...) {
    trust.refusal = "the server certificate could not be checked";
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// CURLOPT_SSL_CTX_FUNCTION: installs the system's verification on the TLS
// context of a new connection.
CURLcode use_system_trust(CURL*, void* ssl_ctx, void* user) {
  auto* context = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set_cert_verify_callback(context, &verify_with_system, user);
  // `user` lives for one request; a connection kept for later requests must
  // never verify again (a renegotiation would call back into that request).
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
  return CURLE_OK;
}

// ---- responses ------------------------------------------------------------

const char* reason_phrase(long status) {
  switch (status) {
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

std::string status_error(long status, const std::string& url) {
  const char* kind = status < 500 ? "client error" : status < 600 ? "server error" : "error";
  return std::string("HTTP status ") + kind + " (" + std::to_string(status) + " " + reason_phrase(status) +
         ") for url (" + url + ")";
}

std::string transport_error(const std::string& url, std::string_view detail) {
  return std::string(kTransportErrorPrefix) + url + "): " + std::string(detail);
}

// RFC 9110 token characters, the only ones a header name may have.
bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
  });
}

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

core::Result<HeaderList> header_list(const std::optional<Header>& extra) {
  if (!extra) return HeaderList();
  if (!is_token(extra->name) || extra->value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return core::fail("invalid request header (" + extra->name + ")");
  }
  // "Name;" is curl's way of sending a header with an empty value; "Name:"
  // would remove the header instead.
  const std::string line = extra->value.empty() ? extra->name + ";" : extra->name + ": " + extra->value;
  HeaderList list(curl_slist_append(nullptr, line.c_str()));
  if (!list) return core::fail("out of memory for the request header (" + extra->name + ")");
  return list;
}

// ---- one request ----------------------------------------------------------

// The state of one request (one hop of a redirect chain), shared with the
// curl callbacks, which all run on the calling thread inside
// curl_easy_perform.
struct Transfer {
  const ClientConfig& config;
  const Url& url;
  int visited;  // URLs requested so far, this one included
  BodySink& sink;
  CURL* handle = nullptr;

  // The head being read; a 1xx head is skipped and the next one read.
  long status = 0;
  std::string location;
  std::optional<std::string> content_range;
  std::optional<std::string> date;
  std::optional<std::string> content_type;

  bool head_done = false;       // the final head has been read
  bool head_delivered = false;  // ... and given to the sink
  std::optional<Url> follow;    // the redirect target when following
  std::size_t discarded = 0;    // bytes of the followed 3xx's body dropped

  // A failure of ours (sink, policy, status); wins over curl's result code.
  std::optional<std::string> error;
  std::exception_ptr exception;  // thrown by the sink or the policy
  bool deadline_per_wait = false;  // the each-wait time-out applies
  bool timed_out = false;

  Clock::time_point started = Clock::now();
  Clock::time_point last_arrival = started;  // the head or the latest body byte

  // Decides at the end of the final head what happens to the body. False
  // aborts the transfer.
  bool end_of_head() {
    head_done = true;
    last_arrival = Clock::now();
    if (status >= 300 && status < 400 && !location.empty()) {
      auto target = parse_url(location, &url);
      if (!target) {
        error = "error following redirect for url (" + url.text + "): " + target.error();
        return false;
      }
      auto decision = config.redirects(*target, visited);  // create() made sure there is one
      if (!decision) {
        error = std::move(decision).error();
        return false;
      }
      if (*decision) {
        if (visited > kMaxRedirects) {
          error = "error following redirect for url (" + url.text + "): too many redirects";
          return false;
        }
        follow = std::move(*target);
        return true;
      }
    }
    if (status >= 400) {
      error = status_error(status, url.text);
      return false;
    }
    ResponseHead head;
    head.status = status;
    head.url = url.text;
    head.content_range = content_range;
    head.date = date;
    head.content_type = content_type;
    curl_off_t length = -1;
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
      head.content_length = static_cast<std::uint64_t>(length);
    }
    if (auto accepted = sink.on_head(head); !accepted) {
      error = std::move(accepted).error();
      return false;
    }
    head_delivered = true;
    return true;
  }

  // One header line, without its line end. False aborts the transfer.
  bool header_line(std::string_view line) {
    // After the final head only trailers of a chunked body can come.
    if (head_done) return true;
    if (line.empty()) {
      if (status >= 100 && status < 200) {
        status = 0;
        location.clear();
        content_range.reset();
        date.reset();
        content_type.reset();
        return true;
      }
      return end_of_head();
    }
    if (line.substr(0, 5) == "HTTP/") {
      // "HTTP/1.1 200 OK" or "HTTP/2 200"
      status = 0;
      location.clear();
      content_range.reset();
      date.reset();
      content_type.reset();
      const auto space = line.find(' ');
      if (space != std::string_view::npos) {
        const std::string_view code = line.substr(space + 1, 3);
        if (code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
        }
      }
      return true;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && core::equal_ignoring_ascii_case(line.substr(0, colon), "location")) {
      location = std::string(trim(line.substr(colon + 1)));
    } else if (colon != std::string_view::npos &&
               core::equal_ignoring_ascii_case(line.substr(0, colon), "content-range")) {
      content_range = std::string(trim(line.substr(colon + 1)));
    } else if (colon != std::string_view::npos && core::equal_ignoring_ascii_case(line.substr(0, colon), "date")) {
      date = std::string(trim(line.substr(colon + 1)));
    } else if (colon != std::string_view::npos &&
               core::equal_ignoring_ascii_case(line.substr(0, colon), "content-type")) {
      content_type = std::string(trim(line.substr(colon + 1)));
    }
    return true;
  }

  bool body(const char* data, std::size_t size) {
    last_arrival = Clock::now();
    if (follow) {
      discarded += size;
      return discarded <= kMaxDiscardedBody;
    }
    if (!head_delivered) {
      error = transport_error(url.text, "body without a response head");
      return false;
    }
    auto accepted = sink.on_data(std::span(reinterpret_cast<const std::uint8_t*>(data), size));
    if (!accepted) {
      error = std::move(accepted).error();
      return false;
    }
    return true;
  }

  // Used in TimeoutScope::each_wait only: true when the wait for the head,
  // or for the next body byte, has lasted longer than the time-out.
  bool waited_too_long() const {
    const auto now = Clock::now();
    if (!head_done) return now - started > config.head_timeout.value_or(config.request_timeout);
    return now - last_arrival > config.request_timeout;
  }
};

// The curl callbacks. No exception may unwind through curl's C frames: one
// thrown by the sink or the policy is kept and thrown again once curl has
// returned.

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  try {
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return t.header_line(line) ? length : 0;
  } catch (...) {
    t.exception = std::current_exception();
    return 0;
  }
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  // curl may report an empty body as a call with no bytes; that is no piece.
  if (length == 0) return 0;
  try {
    // Returning a count other than `length` makes curl stop with a write error.
    return t.body(data, length) ? length : 0;
  } catch (...) {
    t.exception = std::current_exception();
    return 0;
  }
}

// curl calls this about once a second even while no byte arrives, so the
// sink can stop a stalled transfer (a cancel) without waiting for a time-out.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  try {
    if (auto go_on = t.sink.keep_going(); !go_on) {
      t.error = std::move(go_on).error();
      return 1;
    }
  } catch (...) {
    t.exception = std::current_exception();
    return 1;
  }
  if (!t.deadline_per_wait || !t.waited_too_long()) return 0;
  t.timed_out = true;
  return 1;
}

}  // namespace

namespace {

// The proxy for a request to `url`: where the system keeps proxy settings
// they decide; elsewhere the proxy environment variables do, read by our
// rules (the same as curl's) so that an error can name the proxy. Empty for
// a direct connection.
std::string proxy_of(const Url& url) {
  if (const platform::SystemProxy system = platform::system_proxy_for_url(url.text); system.decides) {
    return proxy_for(url, system.proxies, system.bypass);
  }
  return proxy_from_environment(url, read_proxy_environment());
}

// The text of a failed transfer: the library's, or the proxy's refusal of
// the tunnel, naming the proxy the request went through.
std::string failure_text(std::string_view library_text, const std::string& proxy, long proxy_answer) {
  if (proxy_answer >= 300) {
    return "the proxy " + proxy_display_name(proxy) + " refused the connection (HTTP " + std::to_string(proxy_answer) +
           ")";
  }
  std::string text(library_text);
  if (!proxy.empty()) text += " (through the proxy " + proxy_display_name(proxy) + ")";
  return text;
}

}  // namespace

// ---- the client -----------------------------------------------------------

struct HttpClient::Impl {
  ClientConfig config;
  std::vector<X509Ptr> extra_cas;
  std::vector<std::string> extra_cas_der;  // the same, for the system's chain engine

  std::mutex mutex;
  std::vector<CURL*> idle;  // guarded by `mutex`

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    for (CURL* handle : idle) curl_easy_cleanup(handle);
  }

  CURL* take_handle() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        CURL* handle = idle.back();
        idle.pop_back();
        return handle;
      }
    }
    return curl_easy_init();
  }

  void give_back(CURL* handle) {
    // Forget every option, above all the pointers into the finished request's
    // stack frame; the open connections and caches stay.
    curl_easy_reset(handle);
    {
      std::lock_guard lock(mutex);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(handle);
        return;
      }
    }
    curl_easy_cleanup(handle);
  }

  // One request without following redirects; `t.follow` tells the caller
  // where to go next.
  core::Status perform(Transfer& t, curl_slist* headers, std::optional<Clock::time_point> deadline) {
    CURL* handle = take_handle();
    if (handle == nullptr) return core::fail(transport_error(t.url.text, "the HTTP library is out of memory"));
    t.handle = handle;
    char error_buffer[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(handle, CURLOPT_URL, t.url.text.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    // No signals: time-outs must not use SIGALRM in a threaded program.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    SystemTrust system_trust{&extra_cas_der, &t.url.host, std::nullopt};
    if (platform::system_verifies_server_chains()) {
      curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &use_system_trust);
      curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &system_trust);
    } else {
      // A libcurl for Linux ignores the native CA option and keeps its
      // compiled-in bundle.
      curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
      if (system_cas_by_folder()) curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
      if (!extra_cas.empty()) {
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &add_extra_cas);
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &extra_cas);
      }
    }
    // "" is a direct connection and keeps curl from reading the proxy
    // variables again. A redirect is a request of its own and is asked about
    // anew.
    const std::string proxy = proxy_of(t.url);
    curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connect_timeout.count()));
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) {
        give_back(handle);
        return core::fail(transport_error(t.url.text, kTimedOut));
      }
      curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    t.deadline_per_wait = !deadline.has_value();
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &t);
    // curl itself sends no User-Agent unless told to.
    if (!config.user_agent.empty()) curl_easy_setopt(handle, CURLOPT_USERAGENT, config.user_agent.c_str());
    if (headers != nullptr) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, kBufferSize);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &t);

    t.started = Clock::now();
    const CURLcode code = curl_easy_perform(handle);
    long proxy_answer = 0;  // the proxy's answer to CONNECT, 0 when none came
    if (code != CURLE_OK && !proxy.empty()) curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &proxy_answer);
    give_back(handle);

    if (t.exception) std::rethrow_exception(t.exception);
    if (t.error) return core::fail(std::move(*t.error));
    // A redirect being followed: whatever happened while its body was dropped
    // does not matter.
    if (t.follow) return {};
    if (t.timed_out) return core::fail(transport_error(t.url.text, kTimedOut));
    if (code != CURLE_OK && system_trust.refusal) return core::fail(transport_error(t.url.text, *system_trust.refusal));
    if (code != CURLE_OK) {
      const std::string_view detail = trim(error_buffer);
      return core::fail(transport_error(t.url.text, failure_text(detail.empty() ? curl_easy_strerror(code) : detail,
                                                                 proxy, proxy_answer)));
    }
    if (!t.head_delivered) return core::fail(transport_error(t.url.text, "no response head"));
    return {};
  }
};

core::Result<Url> parse_url(std::string_view reference, const Url* base) {
  RETURN_IF_ERROR(init_curl());
  const std::string text(reference);
  if (text.find('\0') != std::string::npos) return core::fail(std::string("invalid URL: it contains a NUL character"));
  UrlHandle handle(curl_url());
  if (!handle) return core::fail("invalid URL (" + text + "): out of memory");
  if (base != nullptr) {
    if (const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, base->text.c_str(), 0); rc != CURLUE_OK) {
      return core::fail("invalid base URL (" + base->text + "): " + curl_url_strerror(rc));
    }
  }
  // With a base set, a relative reference is resolved against it; an
  // absolute one replaces it.
  if (const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return core::fail("invalid URL (" + text + "): " + curl_url_strerror(rc));
  }
  const auto invalid = [&](const std::string& why) { return core::fail("invalid URL (" + text + "): " + why); };

  Url url;
  auto whole = url_part(handle.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  if (!whole) return invalid(whole.error());
  auto scheme = url_part(handle.get(), CURLUPART_SCHEME, 0);
  if (!scheme) return invalid(scheme.error());
  auto host = url_part(handle.get(), CURLUPART_HOST, 0);
  if (!host) return invalid(host.error());
  auto port = url_part(handle.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
  if (!port) return invalid(port.error());

  url.text = whole->value_or("");
  url.scheme = core::ascii_lower(scheme->value_or(""));
  url.host = host->value_or("");
  if (url.host.size() >= 2 && url.host.front() == '[' && url.host.back() == ']') {
    url.host = url.host.substr(1, url.host.size() - 2);
  }
  if (*port) {
    int number = 0;
    const std::string& digits = **port;
    // curl has checked that it is a number up to 65535.
    if (std::from_chars(digits.data(), digits.data() + digits.size(), number).ec != std::errc()) {
      return invalid("bad port number");
    }
    url.port = number;
  }
  return url;
}

RedirectPolicy no_redirects() {
  return [](const Url&, int) -> core::Result<bool> { return false; };
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

core::Result<HttpClient> HttpClient::create(ClientConfig config) {
  RETURN_IF_ERROR(init_curl());
  auto impl = std::make_unique<Impl>();
  if (!config.extra_ca_file.empty()) {
    ASSIGN_OR_RETURN(impl->extra_cas, load_pem_certificates(config.extra_ca_file));
    for (const X509Ptr& cert : impl->extra_cas) {
      if (!append_der(cert.get(), impl->extra_cas_der)) {
        return core::fail("invalid certificate in the extra CA file (" + config.extra_ca_file + ")");
      }
    }
  }
  if (!config.redirects) config.redirects = no_redirects();
  impl->config = std::move(config);
  return HttpClient(std::move(impl));
}

core::Status HttpClient::get(std::string_view url, const std::optional<Header>& extra, BodySink& sink) const {
  if (!impl_) return core::fail(std::string("the HTTP client was used after being moved from"));
  ASSIGN_OR_RETURN(Url current, parse_url(url));
  ASSIGN_OR_RETURN(HeaderList headers, header_list(extra));
  const ClientConfig& config = impl_->config;
  std::optional<Clock::time_point> deadline;
  if (config.timeout_scope == TimeoutScope::whole_request) deadline = Clock::now() + config.request_timeout;

  for (int visited = 1;; ++visited) {
    Transfer t{config, current, visited, sink};
    RETURN_IF_ERROR(impl_->perform(t, headers.get(), deadline));
    if (!t.follow) return {};
    current = std::move(*t.follow);
  }
}

namespace {

// Keeps the first `limit` bytes and stops the transfer when more arrive.
class CollectingSink final : public BodySink {
 public:
  explicit CollectingSink(std::uint64_t limit) : limit_(limit) {}

  core::Status on_head(const ResponseHead& head) override {
    if (head.content_length) body_.reserve(static_cast<std::size_t>(std::min(*head.content_length, limit_)));
    return {};
  }

  core::Status on_data(std::span<const std::uint8_t> bytes) override {
    const std::uint64_t room = limit_ - body_.size();
    const bool too_long = bytes.size() > room;
    const std::size_t take = too_long ? static_cast<std::size_t>(room) : bytes.size();
    body_.append(reinterpret_cast<const char*>(bytes.data()), take);
    if (too_long) {
      cut_ = true;
      return core::fail(std::string("body limit reached"));
    }
    return {};
  }

  bool cut() const { return cut_; }
  std::string take_body() { return std::move(body_); }

 private:
  std::uint64_t limit_;
  std::string body_;
  bool cut_ = false;
};

}  // namespace

core::Result<std::string> HttpClient::get_body(std::string_view url, const std::optional<Header>& extra,
                                               std::uint64_t max_bytes) const {
  CollectingSink sink(max_bytes);
  auto status = get(url, extra, sink);
  if (!status && !sink.cut()) return core::fail(std::move(status).error());
  return sink.take_body();
}

}  // namespace net
