/*
 * Counts the strikes of each download origin and benches an origin once it has `kStrikesToBench`
 * of them. The constructor loads recent strikes from a file, transfers add more through `strike()`
 * and choose by `first()` and `next_after()`, and `save()` writes them back for a later job.
 * `mutex_` guards `strikes_`; the list of origins stays fixed after construction.
 */
#include "updater/origin_pool.hpp"

#include <algorithm>
#include <array>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "platform/files.hpp"

namespace updater {
namespace {

constexpr std::array<std::string_view, 2> kOriginMembers{"origin", "strikes"};
constexpr std::uint64_t kMaxStrikeFileBytes = 256 * 1024;

// The strikes of the file that are younger than a day, per origin text.
std::vector<std::pair<std::string, std::vector<core::UtcSeconds>>> read_strikes(const std::filesystem::path& file,
                                                                                  core::UtcSeconds now) {
  std::vector<std::pair<std::string, std::vector<core::UtcSeconds>>> found;
  auto text = platform::read_file(file, kMaxStrikeFileBytes);
  // A file that cannot be read or parsed counts as no strikes, so it does not stop the job.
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
      // A time later than `now` is dropped: its negative age would pass the age test and keep the
      // strike alive too long.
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
  origins_ = std::move(origins);
  strikes_.resize(origins_.size());
  if (!strike_file_) return;
  for (auto& [origin, times] : read_strikes(*strike_file_, now_)) {
    const auto at = std::find(origins_.begin(), origins_.end(), origin);
    // `strikes_` runs parallel to `origins_`. Strikes of an origin this job does not use are
    // dropped here, and so are missing from the file after the next write.
    if (at != origins_.end()) strikes_[static_cast<std::size_t>(at - origins_.begin())] = std::move(times);
  }
}

bool OriginPool::benched_locked(std::size_t index) const {
  // The caller holds `mutex_`; locking here would take it twice.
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
  // With every origin benched the job still gets one to try; only an empty list gives nothing.
  return 0;
}

std::optional<std::size_t> OriginPool::next_after(std::size_t failed) const {
  std::lock_guard lock(mutex_);
  // The origins after `failed` first, then those before it: a failure on a
  // mirror may send the item back to an earlier origin that is still fine.
  for (std::size_t step = 1; step < origins_.size(); ++step) {
    // With three origins and `failed` 1 this tries 2, then 0. A single origin gives no steps and
    // so no result.
    const std::size_t i = (failed + step) % origins_.size();
    if (!benched_locked(i)) return i;
  }
  return std::nullopt;
}

bool OriginPool::strike(std::size_t index, core::UtcSeconds when) {
  std::lock_guard lock(mutex_);
  const bool was = benched_locked(index);
  strikes_[index].push_back(when);
  // True only for the strike that reaches the limit; later ones on a benched origin give false, so
  // a benching is reported once.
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
        // `now_` is the time given at construction, so a strike taken after it has a negative age
        // and is kept.
        if (now_ - when < kStrikesRemembered) times.push_back(core::format_utc(when));
      }
      if (!times.empty()) list.push_back({{"origin", origins_[i]}, {"strikes", std::move(times)}});
    }
  }
  // An empty list is still written over an existing file, or its outdated strikes would stay
  // there; without a file none is created.
  if (list.empty() && !platform::file_info(*strike_file_)) return {};
  ASSIGN_OR_RETURN(std::string text, core::dump_pretty(list));
  RETURN_IF_ERROR(platform::create_directories(strike_file_->parent_path()));
  return platform::write_file_replacing(*strike_file_, core::as_bytes(text));
}

}  // namespace updater
