// POSIX: a non-blocking connect() waited for with poll().
#include "platform/network.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/os_error.hpp"

namespace platform {

// Measures how long a TCP connection takes to open by starting a non-blocking connect, polling
// until the socket is writable and reading the outcome from SO_ERROR. One start time, taken on
// entry, serves both the remaining wait and the returned duration. A local guard owns the socket,
// so each return after its creation closes it.
core::Result<std::chrono::milliseconds> tcp_connect_time(std::string_view ipv4, std::uint16_t port,
                                                         std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  const std::string host(ipv4);
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return core::fail("not an IPv4 address: " + host);

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::fail(last_os_error_text());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return core::fail(last_os_error_text());
    for (;;) {
      // Worked out again on each pass, so a poll interrupted by a signal does not restart the full
      // timeout: with 1000 ms allowed and 300 ms gone, the next poll gets 700.
      const auto left = timeout - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
      if (left.count() <= 0) return core::fail("connection timed out");
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return core::fail(last_os_error_text());
      if (ready == 0) return core::fail("connection timed out");
      break;
    }
    // Waking up only means the attempt has ended; a refused connection ends poll too, and SO_ERROR
    // tells the two apart.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return core::fail(last_os_error_text());
    if (error != 0) return core::fail(os_error_text(error));
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
}

}  // namespace platform
