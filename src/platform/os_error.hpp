#pragma once
// The operating system's own error texts, as the user is shown them.

#include <string>

namespace platform {

// "No such file or directory (os error 2)": the system's text and its code.
std::string os_error_text(int error_number);

// os_error_text for the current errno.
std::string last_os_error_text();

}  // namespace platform
