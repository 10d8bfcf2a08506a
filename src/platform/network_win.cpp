// Windows: Winsock, a non-blocking connect() waited for with select().
#include "platform/network.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include "platform/os_error.hpp"

namespace platform {
namespace {

// Winsock is started once for the process and never stopped: other threads
// (the HTTPS client) may use it until the process ends.
core::Status ensure_winsock() {
  // The static initialiser runs once even when several threads arrive together. Later calls see
  // the stored code, so a failed start is reported again rather than retried.
  static const int started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) return core::fail(os_error_text(started));
  return {};
}

}  // namespace

// Starts the connect without blocking, lets select wait for success or failure, then reads the
// outcome from SO_ERROR. A connect that succeeds at once skips the wait.
core::Result<std::chrono::milliseconds> tcp_connect_time(std::string_view ipv4, std::uint16_t port,
                                                         std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  // Taken before Winsock is started, so on the first call the start-up time counts towards both
  // the timeout and the result.
  const auto started = Clock::now();
  RETURN_IF_ERROR(ensure_winsock());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  const std::string host(ipv4);
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return core::fail("not an IPv4 address: " + host);

  const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return core::fail(os_error_text(::WSAGetLastError()));
  // Closes the socket on each return below. The error texts are built before the destructor runs,
  // so closesocket cannot change the code they report.
  struct Closer {
    SOCKET s;
    ~Closer() { ::closesocket(s); }
  } closer{s};
  u_long non_blocking = 1;
  if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0) return core::fail(os_error_text(::WSAGetLastError()));

  if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // WSAEWOULDBLOCK is the normal answer here: the attempt goes on in the background.
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return core::fail(os_error_text(::WSAGetLastError()));
    const auto left = timeout - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    if (left.count() <= 0) return core::fail("connection timed out");
    // select rewrites both sets to hold only the sockets that are ready, which the FD_ISSET test
    // below relies on.
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    // Split into whole seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
    timeval wait{static_cast<long>(left.count() / 1000), static_cast<long>((left.count() % 1000) * 1000)};
    // A refused connection shows in the failure set, not the writable one.
    const int ready = ::select(0, nullptr, &writable, &failed, &wait);
    if (ready == SOCKET_ERROR) return core::fail(os_error_text(::WSAGetLastError()));
    if (ready == 0) return core::fail("connection timed out");
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
      return core::fail(os_error_text(::WSAGetLastError()));
    }
    if (error != 0) return core::fail(os_error_text(error));
    // Reached when select marked a failure but SO_ERROR gave 0; without this test the attempt
    // would count as connected.
    if (FD_ISSET(s, &failed)) return core::fail(os_error_text(WSAECONNREFUSED));
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
}

}  // namespace platform
