#pragma once
// The signed launcher release: its record, verification, download and the
// check of a launcher executable against it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "core/envelope.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "net/http_client.hpp"

namespace self_update {

inline constexpr std::string_view kApplication = "com.kestrova.launcher";
inline constexpr std::string_view kChannel = "stable";

// Refused at these sizes or more.
inline constexpr std::size_t kLauncherEnvelopeLimit = 65536;
inline constexpr std::size_t kLauncherPayloadLimit = 4096;
inline constexpr std::uint64_t kMinLauncherSize = 1024;
inline constexpr std::uint64_t kMaxLauncherSize = 134217728;  // 128 MiB

inline constexpr std::string_view kLauncherEnvelopeTooLarge = "Túl nagy launcher manifest";
inline constexpr std::string_view kBadReleaseRecord = "Hibás launcher kiadási adatok";
// The envelope's limits and texts for the launcher release (the size of the
// whole envelope is checked before, against kLauncherEnvelopeLimit).
inline constexpr core::EnvelopeRules kLauncherEnvelopeRules{kLauncherPayloadLimit, "Túl nagy launcher payload",
                                                            "Érvénytelen launcher-aláírás"};

struct Release {
  std::uint32_t schema_version = 0;
  std::string application;
  std::string channel;
  std::string arch;
  std::string version;
  std::uint64_t sequence = 0;
  std::uint64_t size = 0;
  std::string sha256;  // as the record spells it
};

// The record's field rules ("Hibás launcher kiadási adatok"), for a launcher
// of this platform, or of `arch` (the publisher's tool builds both).
core::Status check_release_rules(const Release& release);
core::Status check_release_rules(const Release& release, std::string_view arch);

// 1 to 39 bytes of ASCII letters, digits, '-' and '.'.
bool is_valid_release_version(std::string_view version);

// Parses a payload strictly: every key required, unknown or repeated keys
// refused; errors are the reader's texts.
core::Result<Release> parse_release(std::string_view payload);

// The record with its keys in declared order (the signed payload's form).
core::OrderedJson release_json(const Release& release);

// True when the small JSON file at `path` (rejected.json, healthy.json) names
// exactly this release by its "sha256" and "sequence"; a missing, unreadable
// or different file does not.
bool names_release(const std::filesystem::path& path, const Release& release);

// The manifest bytes: under 64 KiB, a signed envelope with a payload under
// 4096 bytes, a strict record (unknown, missing or repeated keys refused),
// then the field rules. Texts: "Túl nagy launcher manifest", "Túl nagy
// launcher payload", "Érvénytelen launcher-aláírás", "Hibás launcher kiadási
// adatok", or the reader's, decoder's and verifier's own.
core::Result<Release> verify_release(std::string_view bytes, std::string_view public_key_hex);

// The self-updater's client: user agent "Kestrova-Launcher-SelfUpdate/1",
// 8 s to connect, 90 s per request, no redirects followed.
core::Result<net::HttpClient> self_update_http_client(const core::Config& config);

// GETs /updater/launcher/manifest.json (at most 65537 bytes read) from the
// release origins in turn (core::release_origins) and gives the first bytes
// that verify; when none do, the first origin's error. Blocks on the network.
core::Result<std::string> fetch_release_manifest(const core::Config& config);

// Downloads the release's executable into a new staging folder of
// `launcher_folder`/staging from the release origins in turn until one gives
// a copy that verifies (else the first origin's error), and stores the
// manifest beside it.
// Gives the staging folder. A failure leaves what it wrote in place.
core::Result<std::filesystem::path> download_release(const core::Config& config,
                                                     const std::filesystem::path& launcher_folder,
                                                     std::string_view manifest_bytes);

// The executable at `path` is the release's: same size and digest ("Launcher
// fájlellenőrzési hiba"), and an x86-64 executable of this platform
// (platform::check_executable_header and its texts).
core::Status verify_launcher_file(const std::filesystem::path& path, const Release& release);

}  // namespace self_update
