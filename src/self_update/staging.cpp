#include "self_update/staging.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <vector>

#include "core/utf8_path.hpp"
#include "platform/files.hpp"
#include "self_update/launcher_files.hpp"

namespace self_update {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kDigestPrefix = 16;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The nanoseconds in a staging folder's name: the time of its download.
std::string_view stamp_of(std::string_view name) { return name.substr(kDigestPrefix + 1); }

// Staging folders below `launcher_folder`, oldest first. A staging root that
// is a link, or lies under one, yields none.
std::vector<fs::path> staging_folders(const fs::path& launcher_folder) {
  std::vector<fs::path> found;
  const fs::path root = launcher_folder / "staging";
  if (!check_launcher_path(root) || !platform::is_directory(root)) return found;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = core::utf8_from_path(it->path().filename());
    auto status = platform::link_status(it->path());
    if (is_staging_folder_name(name) && status && *status == platform::LinkStatus::plain &&
        platform::is_directory(it->path())) {
      found.push_back(it->path());
    }
  }
  // Equal lengths compare as numbers; a shorter number is an older one.
  std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
    const std::string na = core::utf8_from_path(a.filename()), nb = core::utf8_from_path(b.filename());
    const std::string_view sa = stamp_of(na), sb = stamp_of(nb);
    return sa.size() != sb.size() ? sa.size() < sb.size() : sa < sb;
  });
  return found;
}

}  // namespace

bool is_staging_folder_name(std::string_view name) {
  if (name.size() < kDigestPrefix + 2 || name[kDigestPrefix] != '-') return false;
  return std::all_of(name.begin(), name.begin() + kDigestPrefix, is_hex) &&
         std::all_of(name.begin() + kDigestPrefix + 1, name.end(), is_digit);
}

std::optional<fs::path> latest_finished_staging(const fs::path& launcher_folder) {
  const auto folders = staging_folders(launcher_folder);
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    if (platform::file_info(*it / "result.json")) return *it;
  }
  return std::nullopt;
}

std::size_t remove_stale_staging(const fs::path& launcher_folder, const std::optional<fs::path>& keep) {
  std::size_t removed = 0;
  for (const fs::path& folder : staging_folders(launcher_folder)) {
    if (keep && folder.filename() == keep->filename()) continue;
    // A link or junction that somebody put inside goes as a link; what it
    // names is never entered (std::filesystem::remove_all of GCC 12 follows
    // junctions on Windows).
    if (platform::remove_tree(folder)) ++removed;
  }
  return removed;
}

std::size_t clean_staging_at_start() {
  auto folder = launcher_dir();
  if (!folder) return 0;
  // A helper at work (its health wait included) holds this lock.
  auto lock = acquire_launcher_lock("apply", std::chrono::milliseconds(0));
  if (!lock) return 0;
  return remove_stale_staging(*folder, latest_finished_staging(*folder));
}

}  // namespace self_update
