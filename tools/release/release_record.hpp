#pragma once
// The signed launcher release record: what the launcher's self-updater reads
// from "/updater/launcher/manifest.json", with the launcher's own limits,
// field rules and texts, so that the tool refuses to sign what every launcher
// would refuse.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/envelope.hpp"
#include "core/result.hpp"

namespace release_tool {

inline constexpr std::string_view kApplication = "com.kestrova.launcher";
inline constexpr std::string_view kChannel = "stable";
// The launcher's build for this platform.
inline constexpr std::string_view kLauncherArch = "linux-x86_64";

// Refused at these sizes or more.
inline constexpr std::size_t kLauncherEnvelopeLimit = 65536;
inline constexpr std::size_t kLauncherPayloadLimit = 4096;
inline constexpr std::uint64_t kMinLauncherSize = 1024;
inline constexpr std::uint64_t kMaxLauncherSize = 134217728;  // 128 MiB

inline constexpr std::string_view kLauncherEnvelopeTooLarge = "Túl nagy launcher manifest";
inline constexpr std::string_view kBadReleaseRecord = "Hibás launcher kiadási adatok";

// verify_envelope's limits and texts for the launcher release (the size of the
// whole envelope is checked before, against kLauncherEnvelopeLimit).
inline constexpr core::EnvelopeRules kLauncherEnvelopeRules{kLauncherPayloadLimit, "Túl nagy launcher payload",
                                                            "Érvénytelen launcher-aláírás"};

struct Release {
  std::uint32_t schema_version = 1;
  std::string application;
  std::string channel;
  std::string arch;
  std::string version;
  std::uint64_t sequence = 0;
  std::uint64_t size = 0;
  std::string sha256;
};

// Parses a payload. Every key is required, an unknown or repeated key is an
// error; errors are the JSON reader's texts.
core::Result<Release> parse_release(std::string_view payload);

// The field rules; any fault gives kBadReleaseRecord.
core::Status validate_release(const Release& release);

// 1 to 39 bytes of ASCII letters, digits, '-' and '.'.
bool is_valid_release_version(std::string_view version);

// The payload bytes: compact JSON with the keys in the record's order.
core::Result<std::string> release_payload(const Release& release);

}  // namespace release_tool
