#pragma once
// The user's default browser.

#include <string_view>

#include "core/result.hpp"

namespace platform {

// Asks the desktop to open `url` in the default browser and returns as soon
// as the request is handed over; the browser itself is not waited for.
core::Status open_in_browser(std::string_view url);

}  // namespace platform
