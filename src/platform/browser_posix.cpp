// POSIX: xdg-open, found on PATH and started detached.
#include "platform/browser.hpp"

#include <cstdlib>
#include <string>

#include "platform/files.hpp"
#include "platform/process.hpp"

namespace platform {
namespace {

std::optional<std::filesystem::path> find_on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(dir) / program;
      if (platform::is_regular_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Hands one argument to the desktop's opener. It is an argument of its own:
// no shell ever sees it.
core::Status open_with_desktop(const std::string& target) {
  auto opener = find_on_path("xdg-open");
  if (!opener) return core::fail("xdg-open was not found");
  RETURN_IF_ERROR(start_detached(*opener, {target}, "/"));
  return {};
}

}  // namespace

core::Status open_in_browser(std::string_view url) { return open_with_desktop(std::string(url)); }

core::Status open_in_file_manager(const std::filesystem::path& folder) {
  // An absolute path starts with "/", so the opener cannot take it for an option.
  if (!folder.is_absolute()) return core::fail("not an absolute folder: " + folder.string());
  return open_with_desktop(folder.string());
}

}  // namespace platform
