// The test HTTPS server on cpp-httplib. One catch-all GET handler counts and
// records every request, then answers from the per-path replies or the root
// folder.
//
// httplib's stop() only closes the listening socket and then joins the
// connection threads, so two things would keep it waiting: a handler that
// waits on purpose (each such wait polls our stop flag), and an idle
// kept-alive connection, whose thread httplib 0.11 leaves waiting for the
// whole keep-alive time-out. For the latter the server notes the socket of
// every TLS connection and shuts them all down in stop().

#include "support/test_tls_server.hpp"

#include <httplib.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/utf8_path.hpp"
#include "support/test_os.hpp"

namespace kestrova_test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr const char* kDefaultType = "application/octet-stream";
// Handler threads: enough for several stalled requests at once plus the
// kept-alive connections of a few clients.
constexpr std::size_t kThreads = 16;
constexpr std::size_t kFilePiece = 64 * 1024;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The file for a request path, or nullopt when the path names nothing
// servable: no "..", no folders, nothing a link leads out of the root.
std::optional<fs::path> file_under(const fs::path& root, const std::string& path) {
  if (root.empty() || path.size() < 2 || path[0] != '/' || path.find('\0') != std::string::npos) return std::nullopt;
  const fs::path relative = fs::path(path.substr(1)).lexically_normal();
  if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") return std::nullopt;
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  const fs::path real_file = fs::canonical(root / relative, ec);
  if (ec || !fs::is_regular_file(real_file, ec)) return std::nullopt;
  const auto [root_end, file_at] = std::mismatch(real_root.begin(), real_root.end(), real_file.begin(), real_file.end());
  if (root_end != real_root.end()) return std::nullopt;
  return real_file;
}

// The sockets of a server's open TLS connections. A socket leaves before
// httplib closes it, so a number here never belongs to another file.
class SocketRegistry {
 public:
  void note(int fd) {
    std::lock_guard lock(mutex_);
    fds_.insert(fd);
    // A connection accepted just before the stop.
    if (closed_) shut_down_socket(fd);
  }
  void forget(int fd) {
    std::lock_guard lock(mutex_);
    fds_.erase(fd);
  }
  // Makes every blocked read or write on them return.
  void shut_down_all() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (int fd : fds_) shut_down_socket(fd);
  }

 private:
  std::mutex mutex_;
  std::set<int> fds_;
  bool closed_ = false;
};

// Ties a TLS connection to its registry; freed with the connection's SSL
// object, which httplib frees before it closes the socket.
struct ConnectionTag {
  SocketRegistry* registry;
  int fd;
};

void forget_connection(void*, void* data, CRYPTO_EX_DATA*, int, long, void*) {
  auto* tag = static_cast<ConnectionTag*>(data);
  if (tag == nullptr) return;
  tag->registry->forget(tag->fd);
  delete tag;
}

int connection_tag_index() {
  static const int index =
      CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL, 0, nullptr, nullptr, nullptr, &forget_connection);
  return index;
}

// SSL_CTX info callback: notes the socket when a connection's handshake starts.
void on_tls_event(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_START) == 0) return;
  SSL* connection = const_cast<SSL*>(ssl);
  // TLS 1.3 can signal another handshake start on the same connection.
  if (SSL_get_ex_data(connection, connection_tag_index()) != nullptr) return;
  auto* registry = static_cast<SocketRegistry*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  const int fd = SSL_get_fd(ssl);
  if (registry == nullptr || fd < 0) return;
  auto* tag = new ConnectionTag{registry, fd};
  if (SSL_set_ex_data(connection, connection_tag_index(), tag) != 1) {
    delete tag;
    return;
  }
  registry->note(fd);
}

}  // namespace

Reply Reply::text(std::string body) {
  Reply reply;
  reply.body = std::move(body);
  return reply;
}

Reply Reply::with_status(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

Reply Reply::redirect(int status, std::string location, std::string body) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

std::optional<std::string> SeenRequest::header(std::string_view name) const {
  const std::string wanted = ascii_lower(name);
  for (const auto& [key, value] : headers) {
    if (key == wanted) return value;
  }
  return std::nullopt;
}

struct TestTlsServer::Impl {
  Options options;
  fs::path ca_file;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  std::atomic<bool> stopping{false};

  mutable std::mutex mutex;
  std::map<std::string, std::shared_ptr<const Reply>> replies;
  std::map<std::string, int> counts;
  mutable std::atomic<std::uint64_t> file_bytes{0};  // counted by the const file server
  std::map<std::string, int> answered;  // by a reply with a limited number of uses
  std::map<std::string, SeenRequest> last;
  std::set<std::pair<std::string, int>> connections;

  SocketRegistry sockets;

  // Sleeps for `duration` in short steps; false when the server began to stop.
  bool pause(milliseconds duration) const {
    const auto until = std::chrono::steady_clock::now() + duration;
    while (!stopping) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return true;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, milliseconds(10)));
    }
    return false;
  }

  void wait_for_stop() const {
    while (!stopping) std::this_thread::sleep_for(milliseconds(10));
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    std::shared_ptr<const Reply> reply;
    {
      SeenRequest seen;
      seen.path = req.path;
      for (const auto& [name, value] : req.headers) {
        // httplib adds the peer's and its own address as pseudo headers.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
        seen.headers.emplace_back(ascii_lower(name), value);
      }
      std::lock_guard lock(mutex);
      ++counts[req.path];
      last[req.path] = std::move(seen);
      connections.emplace(req.remote_addr, req.remote_port);
      if (auto it = replies.find(req.path); it != replies.end()) {
        reply = it->second;
        if (reply->uses > 0 && ++answered[req.path] >= reply->uses) {
          replies.erase(it);
          answered.erase(req.path);
        }
      }
    }
    if (reply) {
      // A reply is the whole answer: httplib would otherwise cut its body to
      // a requested range while keeping the reply's status. (The request
      // object is httplib's own, not const, so dropping its ranges is sound.)
      const_cast<httplib::Request&>(req).ranges.clear();
      answer(std::move(reply), res);
    } else {
      serve_file(req, res);
    }
  }

  void answer(std::shared_ptr<const Reply> reply, httplib::Response& res) {
    if (reply->never_answer) {
      wait_for_stop();
      res.status = 503;
      return;
    }
    if (reply->head_delay.count() > 0 && !pause(reply->head_delay)) {
      res.status = 503;
      return;
    }
    res.status = reply->status;
    std::string type = kDefaultType;
    for (const auto& [name, value] : reply->headers) {
      if (ascii_lower(name) == "content-type") {
        type = value;
      } else {
        res.set_header(name.c_str(), value);
      }
    }
    const bool plain = !reply->chunked && !reply->announced_length && !reply->stall_after && !reply->hold_until &&
                       (reply->piece_size == 0 || reply->piece_interval.count() == 0);
    if (plain) {
      res.set_content(reply->body, type.c_str());
    } else if (reply->chunked) {
      res.set_chunked_content_provider(type, [this, reply](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= reply->body.size()) {
          sink.done();
          return true;
        }
        return send_piece(*reply, offset, sink);
      });
    } else if (const std::size_t length = reply->announced_length.value_or(reply->body.size()); length == 0) {
      // httplib takes no provider for an empty body; an announced 0 sends nothing.
      res.set_content("", type.c_str());
    } else {
      res.set_content_provider(length, type, [this, reply](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        // Announced more than there is: drop the connection.
        if (offset >= reply->body.size()) return false;
        return send_piece(*reply, offset, sink);
      });
    }
  }

  // Writes the next piece of the body after `offset` bytes were sent; false
  // ends the response and drops the connection.
  bool send_piece(const Reply& reply, std::size_t offset, httplib::DataSink& sink) const {
    if (reply.stall_after && offset >= *reply.stall_after) {
      wait_for_stop();
      return false;
    }
    if (offset > 0 && reply.hold_until) {
      while (!reply.hold_until()) {
        if (!pause(milliseconds(10))) return false;
      }
    }
    if (offset > 0 && reply.piece_interval.count() > 0 && !pause(reply.piece_interval)) return false;
    std::size_t size = reply.body.size() - offset;
    if (reply.piece_size > 0) size = std::min(size, reply.piece_size);
    if (reply.stall_after) size = std::min(size, *reply.stall_after - offset);
    // Announced fewer bytes than the body has: httplib stops asking once the
    // announced count is reached, so the rest goes out with this piece.
    if (reply.announced_length && offset + size >= *reply.announced_length) size = reply.body.size() - offset;
    return sink.write(reply.body.data() + offset, size);
  }

  // Several ranges: a multipart/byteranges answer, made here because this
  // httplib writes a size of 0 into each part's Content-Range. Ranges that
  // do not fit the file are answered with 416.
  void serve_parts(const httplib::Request& req, httplib::Response& res, std::ifstream& in, std::uint64_t size) const {
    static constexpr const char* kBoundary = "kestrova-test-parts";
    std::string body;
    for (const auto& [first_asked, last_asked] : req.ranges) {
      std::uint64_t first = 0, last = size - 1;
      if (first_asked < 0) {  // "-N": the last N bytes
        first = size - std::min<std::uint64_t>(size, static_cast<std::uint64_t>(last_asked));
      } else {
        first = static_cast<std::uint64_t>(first_asked);
        if (last_asked >= 0) last = std::min<std::uint64_t>(last, static_cast<std::uint64_t>(last_asked));
      }
      if (first >= size || first > last) {
        res.status = 416;
        res.set_content("", kDefaultType);
        const_cast<httplib::Request&>(req).ranges.clear();
        return;
      }
      std::string part(static_cast<std::size_t>(last - first + 1), '\0');
      in.seekg(static_cast<std::streamoff>(first));
      in.read(part.data(), static_cast<std::streamsize>(part.size()));
      file_bytes += part.size();
      body += std::string("--") + kBoundary + "\r\nContent-Type: " + kDefaultType + "\r\nContent-Range: bytes " +
              std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size) + "\r\n\r\n" + part +
              "\r\n";
    }
    body += std::string("--") + kBoundary + "--\r\n";
    // The whole answer is made: httplib must not cut it to the ranges again.
    const_cast<httplib::Request&>(req).ranges.clear();
    res.status = 206;
    res.set_content(body, (std::string("multipart/byteranges; boundary=") + kBoundary).c_str());
  }

  void serve_file(const httplib::Request& req, httplib::Response& res) const {
    const auto file = file_under(options.root, req.path);
    std::error_code ec;
    const auto size = file ? fs::file_size(*file, ec) : 0;
    if (!file || ec) {
      res.status = 404;
      res.set_content("Not Found", "text/plain");
      return;
    }
    res.status = 200;
    if (size == 0) {
      res.set_content("", kDefaultType);
      return;
    }
    auto in = std::make_shared<std::ifstream>(*file, std::ios::binary);
    if (!options.ranges) {
      // Without a length httplib applies no range: the whole file goes out.
      res.set_chunked_content_provider(kDefaultType, [this, in](std::size_t offset, httplib::DataSink& sink) {
        std::string piece(kFilePiece, '\0');
        in->seekg(static_cast<std::streamoff>(offset));
        in->read(piece.data(), static_cast<std::streamsize>(piece.size()));
        if (in->gcount() <= 0) {
          sink.done();
          return true;
        }
        file_bytes += static_cast<std::uint64_t>(in->gcount());
        return sink.write(piece.data(), static_cast<std::size_t>(in->gcount()));
      });
      return;
    }
    if (req.ranges.size() > 1) {
      serve_parts(req, res, *in, static_cast<std::uint64_t>(size));
      return;
    }
    // httplib cuts the body to a requested range but keeps the status given here.
    if (!req.ranges.empty()) res.status = 206;
    res.set_content_provider(static_cast<std::size_t>(size), kDefaultType,
                             [this, in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               std::string piece(std::min(length, kFilePiece), '\0');
                               in->seekg(static_cast<std::streamoff>(offset));
                               in->read(piece.data(), static_cast<std::streamsize>(piece.size()));
                               if (in->gcount() <= 0) return false;
                               file_bytes += static_cast<std::uint64_t>(in->gcount());
                               return sink.write(piece.data(), static_cast<std::size_t>(in->gcount()));
                             });
  }
};

core::Result<TestTlsServer> TestTlsServer::start(Options options) {
  auto impl = std::make_unique<Impl>();
  const auto& shared = shared_test_certificates();
  if (!shared) return core::fail(shared.error());
  impl->ca_file = shared->ca_cert;
  if (options.identity.cert.empty()) options.identity = shared->server;
  impl->options = std::move(options);

  const auto& identity = impl->options.identity;
  // httplib hands the names to OpenSSL, which reads them as UTF-8.
  impl->server = std::make_unique<httplib::SSLServer>(core::utf8_from_path(identity.cert).c_str(),
                                                      core::utf8_from_path(identity.key).c_str());
  if (!impl->server->is_valid()) {
    return core::fail("test server: cannot load " + core::utf8_from_path(identity.cert) + " and " +
                      core::utf8_from_path(identity.key));
  }
  impl->server->new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  // A reply's head and body are written apart: without this the body waits
  // for the client's delayed acknowledgement of the head, tens of
  // milliseconds a request.
  impl->server->set_tcp_nodelay(true);
  Impl* self = impl.get();
  SSL_CTX_set_app_data(impl->server->ssl_context(), &impl->sockets);
  SSL_CTX_set_info_callback(impl->server->ssl_context(), &on_tls_event);
  impl->server->Get(".*", [self](const httplib::Request& req, httplib::Response& res) { self->handle(req, res); });

  if (impl->options.port > 0) {
    impl->port = impl->server->bind_to_port("127.0.0.1", impl->options.port) ? impl->options.port : -1;
  } else {
    impl->port = impl->server->bind_to_any_port("127.0.0.1");
  }
  if (impl->port <= 0) return core::fail(std::string("test server: cannot bind a port on 127.0.0.1"));
  impl->thread = std::thread([self] { self->server->listen_after_bind(); });
  // stop() is lost on a server that is not running yet, so wait until it
  // runs. Connections made meanwhile wait in the listening queue.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!impl->server->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      impl->server->stop();
      impl->thread.detach();
      impl.release();  // its thread may still use it
      return core::fail(std::string("test server: did not start"));
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
  return TestTlsServer(std::move(impl));
}

TestTlsServer::TestTlsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TestTlsServer::TestTlsServer(TestTlsServer&&) noexcept = default;
TestTlsServer& TestTlsServer::operator=(TestTlsServer&& other) noexcept {
  if (this != &other) {
    stop();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
TestTlsServer::~TestTlsServer() { stop(); }

void TestTlsServer::stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  impl_->stopping = true;
  impl_->server->stop();
  impl_->sockets.shut_down_all();
  impl_->thread.join();
}

int TestTlsServer::port() const { return impl_->port; }

std::string TestTlsServer::origin() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }

std::string TestTlsServer::url(std::string_view path) const { return origin() + std::string(path); }

std::filesystem::path TestTlsServer::ca_file() const { return impl_->ca_file; }

void TestTlsServer::set_reply(const std::string& path, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->replies[path] = std::make_shared<const Reply>(std::move(reply));
  impl_->answered.erase(path);
}

void TestTlsServer::clear_reply(const std::string& path) {
  std::lock_guard lock(impl_->mutex);
  impl_->replies.erase(path);
}

std::uint64_t TestTlsServer::file_bytes_sent() const { return impl_->file_bytes.load(); }

int TestTlsServer::request_count(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->counts.find(path);
  return it == impl_->counts.end() ? 0 : it->second;
}

std::optional<SeenRequest> TestTlsServer::last_request(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->last.find(path);
  if (it == impl_->last.end()) return std::nullopt;
  return it->second;
}

int TestTlsServer::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<int>(impl_->connections.size());
}

}  // namespace kestrova_test
