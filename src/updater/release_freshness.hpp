#pragma once
// Freshness of the client manifest: an old signed manifest served again (by
// a stale mirror, a cache in front of the release folder, or an attacker who
// replays it) must not take a client back to an old release or keep it
// there. A manifest may carry a sequence number and an expiry time, both
// signed; the launcher keeps, per install folder, the highest sequence it
// accepted with the digest of that manifest, in its own data folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/utc_time.hpp"

namespace updater {

// What a manifest says about its own freshness. Both are absent in the
// manifests of older release tools.
struct ManifestFreshness {
  std::optional<std::uint64_t> sequence;
  std::optional<core::UtcSeconds> expires;
};

// The last manifest with a sequence that was accepted for an install folder.
struct AcceptedManifest {
  std::uint64_t sequence = 0;
  std::string manifest_sha256;  // of the signed payload, lower-case hex

  bool operator==(const AcceptedManifest&) const = default;
};

// The clocks a check is judged by: the launcher's, when the job started, and
// the release server's, from its answer's Date header when it sent one.
struct FreshnessClock {
  core::UtcSeconds job_started;
  std::optional<core::UtcSeconds> server_time;
};

// Every refusal starts with this text.
inline constexpr std::string_view kStaleManifestPrefix = "Elavult kiadási manifest";

// Whether the manifest `incoming` (its payload's digest `manifest_sha256`)
// may be taken after `kept`:
//   - a sequence lower than the kept one is refused, an equal one only for
//     the same manifest, and none at all once one with a sequence was kept
//     (a manifest without one is taken as before while none was kept);
//   - a manifest whose expiry is not after the job's start is refused. The
//     text then tells a wrong clock of this computer (the server's clock says
//     the manifest is still valid) from a server that serves an old release.
// The refusals start with kStaleManifestPrefix and name the numbers and times.
core::Status check_freshness(const std::optional<AcceptedManifest>& kept, const ManifestFreshness& incoming,
                             std::string_view manifest_sha256, const FreshnessClock& clock);

// The accepted manifests of every install folder, one small file each in
// `folder` (the launcher data folder's "Releases"), named by a digest of the
// install folder's canonical path (case folded where the system ignores
// case).
// The name the launcher's state of `install_dir` is kept under in its data
// folder: 32 hex digits of the SHA-256 of the folder as it is keyed
// (absolute, normal, case folded where the system ignores case).
std::string state_name_of(const std::filesystem::path& install_dir);

class AcceptedManifests {
 public:
  explicit AcceptedManifests(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // What was kept for `install_dir`; nothing when no file is there. A file
  // that cannot be read as a record, or one written for another folder,
  // counts as none: it is replaced at the next acceptance.
  core::Result<std::optional<AcceptedManifest>> load(const std::filesystem::path& install_dir) const;

  // Keeps `accepted` for `install_dir`; a crash leaves the old record or the
  // new one (platform::write_file_replacing).
  core::Status save(const std::filesystem::path& install_dir, const AcceptedManifest& accepted) const;

  // The file of `install_dir`.
  core::Result<std::filesystem::path> file_of(const std::filesystem::path& install_dir) const;

 private:
  std::filesystem::path folder_;
};

}  // namespace updater
