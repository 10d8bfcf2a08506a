#pragma once
// The release origins of a job: the release origin first, then the mirrors,
// each serving the same layout. An item (a blob, a part of one) is fetched
// from the first origin in order that is not benched; when that fails (no
// connection, a server error, content that fails its digest) the origin
// gets a strike and the same item goes to the next origin at once, never
// twice in a row to the one that failed. Three strikes bench an origin for
// the rest of the job. Strikes are remembered across runs for a day, so an
// origin that kept failing yesterday evening starts benched this morning.
//
//   OriginPool pool(origins, data_dir / "origin-strikes.json", now);
//   for (auto at = pool.first(); at; at = pool.next_after(*at)) {
//     if (fetch(pool.origin(*at))) break;
//     pool.strike(*at, now);
//   }
//   pool.save();

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/utc_time.hpp"

namespace updater {

inline constexpr int kStrikesToBench = 3;
inline constexpr std::chrono::hours kStrikesRemembered{24};

class OriginPool {
 public:
  // `origins` in the order they are tried (core::release_origins). Strikes younger than a day are read from `strike_file` when
  // given; a missing or unreadable file counts as none.
  OriginPool(std::vector<std::string> origins, std::optional<std::filesystem::path> strike_file,
             core::UtcSeconds now);

  std::size_t size() const { return origins_.size(); }
  const std::string& origin(std::size_t index) const { return origins_[index]; }

  // The first origin to try for a new item: the first one not benched. When
  // every origin is benched they are all tried again in order: a job never
  // runs out of places to ask (the network waits decide when it gives up).
  std::optional<std::size_t> first() const;
  // The origin to try after `failed` failed for the same item: the next one
  // in order that is not benched, never `failed` itself; nothing when every
  // other origin is benched or there is no other (the item then waits for
  // the network, as with a single origin).
  std::optional<std::size_t> next_after(std::size_t failed) const;

  // Counts a failure of `index` at `when`; true when it benches the origin now.
  bool strike(std::size_t index, core::UtcSeconds when);
  bool benched(std::size_t index) const;
  int strikes(std::size_t index) const;

  // Writes the strikes younger than a day to the strike file (crash-safe), or
  // nothing when the pool has none.
  core::Status save() const;

 private:
  bool benched_locked(std::size_t index) const;

  std::vector<std::string> origins_;
  std::optional<std::filesystem::path> strike_file_;
  core::UtcSeconds now_;
  mutable std::mutex mutex_;
  std::vector<std::vector<core::UtcSeconds>> strikes_;  // per origin; guarded by `mutex_`
};

}  // namespace updater
