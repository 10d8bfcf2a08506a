// The test CONNECT proxy over plain sockets: blocking accept and reads, and
// one select() loop per tunnel.

#include "support/test_connect_proxy.hpp"

// The few socket calls that differ between Winsock and POSIX.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
namespace {
using Socket = SOCKET;
// SOCKET is unsigned on Windows, so failure has to be tested against this value and not with "less
// than 0".
constexpr Socket kNoSocket = INVALID_SOCKET;
void close_socket(Socket s) { ::closesocket(s); }
// The static runs WSAStartup once per process, even when several threads start proxies, and later
// calls return the first outcome.
bool start_sockets() {
  static const bool started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}
}  // namespace
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
namespace {
using Socket = int;
constexpr Socket kNoSocket = -1;
void close_socket(Socket s) { ::close(s); }
// POSIX sockets need no start-up; this lets start() read the same on both systems.
bool start_sockets() { return true; }
}  // namespace
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

namespace kestrova_test {
namespace {

// Port 0 makes bind() choose a free port. Port and address are stored in network byte order.
sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<unsigned short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// The caller owns the socket returned and must close it. Besides tunnels, stop() uses this to wake
// the acceptor.
Socket connect_loopback(int port) {
  const Socket s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == kNoSocket) return kNoSocket;
  const sockaddr_in address = loopback(port);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close_socket(s);
    return kNoSocket;
  }
  return s;
}

// send() may take only part of the data, so this loops until all is gone or the connection fails.
// Pieces are at most 1 << 20 bytes, which keeps the length within an int: 3 MiB takes at least
// three calls. Size 0 succeeds without a call.
bool send_all(Socket s, const char* data, std::size_t size) {
  while (size > 0) {
    const int sent = ::send(s, data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

}  // namespace

// Shared by the acceptor, the tunnel threads and the test's own threads. It lives on the heap, so
// its address, which the threads hold, stays the same when the TestConnectProxy is moved.
struct TestConnectProxy::Impl {
  // kNoSocket also marks a stopped proxy. It changes only before the acceptor starts and after it
  // has been joined, so it needs no lock.
  Socket listener = kNoSocket;
  int port = 0;
  // Atomic because the acceptor and the relays poll it without taking `mutex`.
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  mutable std::mutex mutex;
  std::vector<std::string> targets;  // guarded by `mutex`
  std::string script;                // guarded by `mutex`
  std::string refusal;               // guarded by `mutex`; empty: tunnels are made
  std::vector<std::thread> tunnels;  // guarded by `mutex`

  void accept_loop() {
    for (;;) {
      const Socket client = ::accept(listener, nullptr, nullptr);
      // Checked right after accept(), since the connection just taken may be the one stop() made
      // to wake this thread.
      if (stopping) {
        if (client != kNoSocket) close_socket(client);
        return;
      }
      if (client == kNoSocket) continue;
      std::lock_guard lock(mutex);
      tunnels.emplace_back([this, client] { serve(client); });
    }
  }

  // Handles one request and owns `client`: each way out closes it.
  void serve(Socket client) {
    std::string head;
    char buffer[16384];
    // Ends at the blank line or once 8192 bytes have arrived. A head that reaches the limit
    // without a blank line leaves head_end at npos and gets the 405 below.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
      const int got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) {
        close_socket(client);
        return;
      }
      head.append(buffer, static_cast<std::size_t>(got));
    }
    const auto head_end = head.find("\r\n\r\n");
    const std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
    // "CONNECT host:port HTTP/1.1"
    const auto space = line.find(' ');
    const auto second = line.find(' ', space + 1);
    // For "CONNECT localhost:443 HTTP/1.1" the spaces are at 7 and 21, so 13 characters from
    // position 8 give "localhost:443". The view points into `head`, which must not change while it
    // is used.
    const std::string_view target =
        space == std::string_view::npos ? std::string_view() : line.substr(space + 1, second - space - 1);
    // The last colon is used, so "[::1]:443" also gives port 443. A missing or non-numeric port
    // becomes 0 and is refused below.
    const auto colon = target.rfind(':');
    const int target_port = colon == std::string_view::npos ? 0 : std::atoi(std::string(target.substr(colon + 1)).c_str());
    if (head_end != std::string::npos && line.substr(0, space) == "GET") {
      std::string body;
      {
        // Copied so that the lock is not held while sending, when a slow client would block the
        // setters.
        std::lock_guard lock(mutex);
        body = script;
      }
      if (!body.empty()) {
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
                                   "Content-Length: " + std::to_string(body.size()) +
                                   "\r\nConnection: close\r\n\r\n" + body;
        send_all(client, answer.data(), answer.size());
        close_socket(client);
        return;
      }
    }
    if (head_end == std::string::npos || line.substr(0, space) != "CONNECT" || target_port <= 0) {
      const std::string_view refusal = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      send_all(client, refusal.data(), refusal.size());
      close_socket(client);
      return;
    }
    std::string refused;
    {
      // The target is recorded before any answer is sent, so a test that has seen the answer finds
      // it in connect_targets(), even for a refusal or a 502.
      std::lock_guard lock(mutex);
      targets.emplace_back(target);
      refused = refusal;
    }
    if (!refused.empty()) {
      const std::string answer = "HTTP/1.1 " + refused + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      send_all(client, answer.data(), answer.size());
      close_socket(client);
      return;
    }
    const Socket server = connect_loopback(target_port);
    if (server == kNoSocket) {
      const std::string_view failure = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      send_all(client, failure.data(), failure.size());
      close_socket(client);
      return;
    }
    const std::string_view established = "HTTP/1.1 200 Connection established\r\n\r\n";
    bool open = send_all(client, established.data(), established.size());
    // Bytes the client sent after the head already belong to the tunnel.
    const std::string early = head.substr(head_end + 4);
    // Must be sent before relaying: relay() reads only new bytes, so the server would otherwise
    // miss the start of the client's data.
    if (open && !early.empty()) open = send_all(server, early.data(), early.size());
    relay(client, server, open);
    close_socket(server);
    close_socket(client);
  }

  // Copies bytes both ways until a side closes or the proxy stops; the wait
  // is cut into short rounds only to notice stop().
  void relay(Socket a, Socket b, bool open) {
    char buffer[65536];
    while (open && !stopping) {
      // select() overwrites the set, so it is filled afresh each round, as is the timeout, which
      // some systems change too.
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(a, &readable);
      FD_SET(b, &readable);
      // 100,000 microseconds: an idle tunnel notices stop() within about a tenth of a second.
      timeval round{0, 100 * 1000};
      const int ready = ::select(static_cast<int>(std::max(a, b)) + 1, &readable, nullptr, nullptr, &round);
      if (ready < 0) break;
      for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
        if (!open || !FD_ISSET(from, &readable)) continue;
        const int got = ::recv(from, buffer, sizeof buffer, 0);
        // A close or error on one side ends both directions; there is no half-closed state.
        open = got > 0 && send_all(to, buffer, static_cast<std::size_t>(got));
      }
    }
  }

  // A second call returns at once, because the first one resets `listener`.
  void stop() {
    if (listener == kNoSocket) return;
    // Set before the wake-up connection, or the acceptor could take that connection for a client
    // and block again.
    stopping = true;
    // A connection of our own wakes the blocked accept().
    const Socket wake = connect_loopback(port);
    if (wake != kNoSocket) close_socket(wake);
    // The acceptor must end before the listener it uses is closed; after this no more tunnels are
    // added.
    if (acceptor.joinable()) acceptor.join();
    close_socket(listener);
    listener = kNoSocket;
    // The threads are joined outside the lock because serve() takes it; joining while holding it
    // could deadlock.
    std::vector<std::thread> ending;
    {
      std::lock_guard lock(mutex);
      ending.swap(tunnels);
    }
    // A tunnel's client may still be blocked reading its request head; the
    // clients of a test have ended or given up by now.
    for (auto& t : ending) t.join();
  }
};

core::Result<TestConnectProxy> TestConnectProxy::start() {
  if (!start_sockets()) return core::fail(std::string("test proxy: the socket library did not start"));
  auto impl = std::make_unique<Impl>();
  impl->listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (impl->listener == kNoSocket) return core::fail(std::string("test proxy: no socket"));
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  // getsockname() replaces port 0 in `address` with the port the system chose. Impl does not close
  // the listener by itself, so a failure closes it here.
  if (::bind(impl->listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl->listener, 16) != 0 ||
      ::getsockname(impl->listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    close_socket(impl->listener);
    return core::fail(std::string("test proxy: cannot listen on 127.0.0.1"));
  }
  impl->port = ntohs(address.sin_port);
  Impl* raw = impl.get();
  // Listener and port must be set before this thread starts, as it reads them without a lock.
  // Clients can connect at once, since listen() already queues them.
  impl->acceptor = std::thread([raw] { raw->accept_loop(); });
  return TestConnectProxy(std::move(impl));
}

TestConnectProxy::TestConnectProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TestConnectProxy::TestConnectProxy(TestConnectProxy&&) noexcept = default;
TestConnectProxy& TestConnectProxy::operator=(TestConnectProxy&&) noexcept = default;
TestConnectProxy::~TestConnectProxy() { stop(); }

void TestConnectProxy::stop() {
  // A moved-from proxy has no Impl, so its destructor has nothing to stop.
  if (impl_) impl_->stop();
}

int TestConnectProxy::port() const { return impl_->port; }

void TestConnectProxy::set_auto_config_script(std::string script) {
  std::lock_guard lock(impl_->mutex);
  impl_->script = std::move(script);
}

void TestConnectProxy::refuse_tunnels(std::string status_line) {
  // Applies to CONNECTs that arrive later; tunnels already open go on. The text is placed directly
  // after "HTTP/1.1 ".
  std::lock_guard lock(impl_->mutex);
  impl_->refusal = std::move(status_line);
}

std::string TestConnectProxy::auto_config_url() const {
  // The path is only for show: serve() answers a GET for any path with the script.
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/proxy.pac";
}

std::vector<std::string> TestConnectProxy::connect_targets() const {
  // Returns a copy, so the caller can go through it while tunnel threads add more targets.
  std::lock_guard lock(impl_->mutex);
  return impl_->targets;
}

}  // namespace kestrova_test
