// POSIX: errno values and strerror_r.
#include "platform/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace platform {

std::string os_error_text(int error_number) {
  char buf[256] = {};
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(error_number, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

std::string last_os_error_text() { return os_error_text(errno); }

}  // namespace platform
