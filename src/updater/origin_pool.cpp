#include "updater/origin_pool.hpp"

#include <algorithm>
#include <array>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "net/http_client.hpp"
#include "platform/files.hpp"

namespace updater {
namespace {

constexpr std::array<std::string_view, 2> kOriginMembers{"origin", "strikes"};
constexpr std::uint64_t kMaxStrikeFileBytes = 256 * 1024;

std::string without_trailing_slash(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// The strikes of the file that are younger than a day, per origin text.
std::vector<std::pair<std::string, std::vector<core::UtcSeconds>>> read_strikes(const std::filesystem::path& file,
                                                                                  core::UtcSeconds now) {
  std::vector<std::pair<std::string, std::vector<core::UtcSeconds>>> found;
  auto text = platform::read_file(file, kMaxStrikeFileBytes);
  if (!text) return found;
  auto json = core::parse_json(*text);
  if (!json || !json->is_array()) return found;
  for (const core::Json& item : *json) {
    auto record = core::Record::read(item, "origin strikes", kOriginMembers);
    if (!record) continue;
    auto origin = record->string("origin");
    auto times = record->array("strikes");
    if (!origin || !times) continue;
    std::vector<core::UtcSeconds> recent;
    for (const core::Json& time : **times) {
      if (!time.is_string()) continue;
      auto when = core::parse_utc(time.get<std::string>());
      if (when && *when <= now && now - *when < kStrikesRemembered) recent.push_back(*when);
    }
    found.emplace_back(*origin, std::move(recent));
  }
  return found;
}

}  // namespace

OriginPool::OriginPool(std::vector<std::string> origins, std::optional<std::filesystem::path> strike_file,
                       core::UtcSeconds now)
    : strike_file_(std::move(strike_file)), now_(now) {
  for (std::string& origin : origins) {
    origin = without_trailing_slash(origin);
    if (std::find(origins_.begin(), origins_.end(), origin) == origins_.end()) origins_.push_back(std::move(origin));
  }
  strikes_.resize(origins_.size());
  if (!strike_file_) return;
  for (auto& [origin, times] : read_strikes(*strike_file_, now_)) {
    const auto at = std::find(origins_.begin(), origins_.end(), origin);
    if (at != origins_.end()) strikes_[static_cast<std::size_t>(at - origins_.begin())] = std::move(times);
  }
}

bool OriginPool::benched_locked(std::size_t index) const {
  return strikes_[index].size() >= static_cast<std::size_t>(kStrikesToBench);
}

bool OriginPool::benched(std::size_t index) const {
  std::lock_guard lock(mutex_);
  return benched_locked(index);
}

int OriginPool::strikes(std::size_t index) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(strikes_[index].size());
}

std::optional<std::size_t> OriginPool::first() const {
  if (origins_.empty()) return std::nullopt;
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < origins_.size(); ++i) {
    if (!benched_locked(i)) return i;
  }
  return 0;
}

std::optional<std::size_t> OriginPool::next_after(std::size_t failed) const {
  std::lock_guard lock(mutex_);
  // The origins after `failed` first, then those before it: a failure on a
  // mirror may send the item back to an earlier origin that is still fine.
  for (std::size_t step = 1; step < origins_.size(); ++step) {
    const std::size_t i = (failed + step) % origins_.size();
    if (!benched_locked(i)) return i;
  }
  return std::nullopt;
}

bool OriginPool::strike(std::size_t index, core::UtcSeconds when) {
  std::lock_guard lock(mutex_);
  const bool was = benched_locked(index);
  strikes_[index].push_back(when);
  return !was && benched_locked(index);
}

core::Status OriginPool::save() const {
  if (!strike_file_) return {};
  core::OrderedJson list = core::OrderedJson::array();
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < origins_.size(); ++i) {
      core::OrderedJson times = core::OrderedJson::array();
      for (const core::UtcSeconds when : strikes_[i]) {
        if (now_ - when < kStrikesRemembered) times.push_back(core::format_utc(when));
      }
      if (!times.empty()) list.push_back({{"origin", origins_[i]}, {"strikes", std::move(times)}});
    }
  }
  if (list.empty() && !platform::file_info(*strike_file_)) return {};
  ASSIGN_OR_RETURN(std::string text, core::dump_pretty(list));
  RETURN_IF_ERROR(platform::create_directories(strike_file_->parent_path()));
  return platform::write_file_replacing(*strike_file_, core::as_bytes(text));
}

core::Result<std::vector<std::string>> release_origins(std::string_view release_origin, std::string_view mirrors) {
  std::vector<std::string> origins{without_trailing_slash(release_origin)};
  while (!mirrors.empty()) {
    const auto end = mirrors.find(';');
    std::string_view entry = mirrors.substr(0, end);
    mirrors = end == std::string_view::npos ? std::string_view() : mirrors.substr(end + 1);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    if (!entry.empty()) origins.push_back(without_trailing_slash(entry));
  }
  for (const std::string& origin : origins) {
    auto url = net::parse_url(origin);
    if (!url || url->scheme != "https") return core::fail("Nem https kiadási forrás: " + origin);
  }
  return origins;
}

}  // namespace updater
