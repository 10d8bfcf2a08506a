#pragma once
// The user's default browser and file manager.

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace platform {

// Asks the desktop to open `url` in the default browser and returns as soon
// as the request is handed over; the browser itself is not waited for.
core::Status open_in_browser(std::string_view url);

// Asks the desktop to show the absolute folder `folder` in the system's file
// manager and returns as soon as the request is handed over.
core::Status open_in_file_manager(const std::filesystem::path& folder);

}  // namespace platform
