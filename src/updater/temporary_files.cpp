#include "updater/temporary_files.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/encoding.hpp"
#include "core/sha256.hpp"
#include "core/utf8_path.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "updater/file_cache.hpp"

namespace updater {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<pid>-<time>", both decimal: gives the process id.
std::optional<std::uint32_t> pid_and_time(std::string_view rest) {
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view pid = rest.substr(0, dash);
  const std::string_view time = rest.substr(dash + 1);
  if (!all_digits(pid) || !all_digits(time) || pid.size() > 10 || time.size() > 20) return std::nullopt;
  const std::uint64_t value = std::stoull(std::string(pid));
  if (value > 0xFFFFFFFFULL) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Removes what killed runs left; keeps the newest leftover of each indexed
// entry when asked to.
SweepOutcome sweep(const std::filesystem::path& install_dir, const std::vector<Entry>& files,
                   std::uint64_t job_started_ns, bool keep_leftovers);

}  // namespace

std::string temporary_name(std::string_view file_name, std::uint32_t pid, std::uint64_t unix_ns) {
  const std::string suffix = std::string(kTemporaryMarker) + std::to_string(pid) + "-" + std::to_string(unix_ns);
  if (file_name.size() + suffix.size() <= kMaxFileNameBytes) return std::string(file_name) + suffix;
  auto digest = core::sha256_hex(core::as_bytes(file_name));
  return (digest ? digest->substr(0, 16) : std::string(16, '0')) + suffix;
}

std::optional<std::uint32_t> temporary_name_pid(std::string_view name) {
  const auto marker = name.rfind(kTemporaryMarker);
  if (marker == std::string_view::npos || marker == 0) return std::nullopt;
  return pid_and_time(name.substr(marker + kTemporaryMarker.size()));
}

std::optional<std::uint32_t> move_temporary_pid(std::string_view name) {
  const auto marker = name.rfind(kMoveMarker);
  if (marker == std::string_view::npos || marker == 0) return std::nullopt;
  return pid_and_time(name.substr(marker + kMoveMarker.size()));
}

std::optional<std::uint32_t> cache_temporary_pid(std::string_view name) {
  const std::string prefix = std::string(kCacheFileName) + ".tmp-";
  if (!name.starts_with(prefix)) return std::nullopt;
  return pid_and_time(name.substr(prefix.size()));
}

std::size_t sweep_temporary_files(const std::filesystem::path& install_dir, const std::vector<Entry>& files,
                                  std::uint64_t job_started_ns) {
  return sweep(install_dir, files, job_started_ns, false).removed;
}

SweepOutcome sweep_keeping_leftovers(const std::filesystem::path& install_dir, const std::vector<Entry>& files,
                                     std::uint64_t job_started_ns) {
  return sweep(install_dir, files, job_started_ns, true);
}

namespace {

// The entry a temporary file would become, when its name is the entry's file
// name with the marker (not the digest that stands in for a long name).
std::string destination_of(const std::filesystem::path& relative, std::string_view name) {
  const auto marker = name.rfind(kTemporaryMarker);
  const std::filesystem::path parent = relative.parent_path();
  const std::string file(name.substr(0, marker));
  return parent.empty() ? file : core::generic_utf8_from_path(parent) + "/" + file;
}

SweepOutcome sweep(const std::filesystem::path& install_dir, const std::vector<Entry>& files,
                   std::uint64_t job_started_ns, bool keep_leftovers) {
  // The set of listed paths is built at the first file with a temporary
  // name: most folders have none, and building it costs more than the walk.
  std::optional<std::unordered_set<std::string>> listed;
  std::unordered_set<std::string> indexed;  // entries with a chunk index, when leftovers are kept
  std::unordered_map<std::string, std::pair<Leftover, std::int64_t>> newest;  // by entry, with its time
  SweepOutcome outcome;
  std::size_t& removed = outcome.removed;
  // Links and junctions are never entered, so nothing outside the install
  // folder is seen.
  (void)platform::walk_tree(install_dir, [&](const platform::TreeEntry& entry) {
    if (entry.kind != platform::TreeEntryKind::file) return;  // our files are never links
    const std::string name = core::utf8_from_path(entry.path.filename());
    // The digest cache is saved at the top of the install folder only.
    std::optional<std::uint32_t> pid = temporary_name_pid(name);
    const bool download = pid.has_value();  // only a download's leftover may be continued
    if (!pid) pid = move_temporary_pid(name);
    if (!pid && entry.path.parent_path() == install_dir) pid = cache_temporary_pid(name);
    if (!pid) return;
    if (!listed) {
      listed.emplace();
      for (const Entry& file : files) {
        listed->insert(file.path);
        if (keep_leftovers && file.chunk_index) indexed.insert(file.path);
      }
    }
    const std::filesystem::path relative = entry.path.lexically_relative(install_dir);
    if (listed->contains(core::generic_utf8_from_path(relative))) return;
    auto info = platform::file_info(entry.path);
    if (!info || !info->regular) return;
    const bool stale = info->modified_ns < 0 || static_cast<std::uint64_t>(info->modified_ns) < job_started_ns;
    if (platform::process_exists(*pid) && !stale) return;  // another launcher may be writing it now
    if (const std::string destination = download ? destination_of(relative, name) : std::string();
        download && indexed.contains(destination)) {
      auto& [kept, time] = newest[destination];
      if (kept.file.empty() || info->modified_ns > time) {
        if (!kept.file.empty() && remove_leftover(kept.file)) ++removed;
        kept = Leftover{destination, entry.path};
        time = info->modified_ns;
        return;
      }
    }
    if (remove_leftover(entry.path)) ++removed;
  });
  for (auto& [destination, kept] : newest) outcome.leftovers.push_back(std::move(kept.first));
  return outcome;
}

}  // namespace

bool remove_leftover(const std::filesystem::path& file) {
  // Removed through a folder opened without following links, so a folder
  // swapped for a link meanwhile cannot send the removal elsewhere.
  auto folder = platform::Directory::open_nofollow(file.parent_path());
  return folder && folder->remove(core::utf8_from_path(file.filename()));
}

}  // namespace updater
