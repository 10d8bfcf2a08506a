#pragma once
// The signed launcher release record, exactly as the launcher's self-updater
// reads it: the tool uses the launcher's own record, limits, rules and texts,
// so that it refuses to sign what every launcher would refuse.

#include <string>

#include "core/result.hpp"
#include "self_update/build_info.hpp"
#include "self_update/release.hpp"

namespace release_tool {

using self_update::BuildInfo;
using self_update::is_valid_release_version;
using self_update::kApplication;
using self_update::kBadReleaseRecord;
using self_update::kChannel;
using self_update::kLauncherEnvelopeLimit;
using self_update::kLauncherEnvelopeRules;
using self_update::kLauncherEnvelopeTooLarge;
using self_update::kLauncherPayloadLimit;
using self_update::kMaxLauncherSize;
using self_update::kMinLauncherSize;
using self_update::parse_release;
using self_update::Release;

// The field rules for a launcher of `arch`; any fault gives kBadReleaseRecord.
inline core::Status validate_release(const Release& release, std::string_view arch) {
  return self_update::check_release_rules(release, arch);
}

// The payload bytes: compact JSON with the keys in the record's order.
inline core::Result<std::string> release_payload(const Release& release) {
  return core::dump_compact(self_update::release_json(release));
}

}  // namespace release_tool
