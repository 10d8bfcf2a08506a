/*
 * Converts a launcher release record to and from JSON and checks its values. Parsing settles only
 * the shape: the set of fields, their types and integer widths. A parsed record can therefore
 * still break the value rules until validate_release has accepted it. Writing checks nothing
 * either, so a record has to be validated before its payload is signed.
 */
#include "release_record.hpp"

#include <array>

#include "core/encoding.hpp"
#include "core/json.hpp"

namespace release_tool {
namespace {

// parse_release fetches fields by their index here, 0 for schemaVersion up to 7 for sha256, so
// moving a name means changing those indices too.
constexpr std::array<std::string_view, 8> kReleaseFields = {"schemaVersion", "application", "channel", "arch",
                                                            "version",       "sequence",    "size",    "sha256"};

bool is_version_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

core::Result<Release> parse_release(std::string_view payload) {
  ASSIGN_OR_RETURN(core::Json json, core::parse_json(payload));
  ASSIGN_OR_RETURN(core::Record record, core::Record::read(json, "launcher release", kReleaseFields,
                                                           core::Record::Form::object, core::Record::Unknown::refuse));
  Release release;
  // Read with a limit of 32 bits, so the cast below loses nothing.
  ASSIGN_OR_RETURN(std::uint64_t schema, record.unsigned_integer(0, 32));
  release.schema_version = static_cast<std::uint32_t>(schema);
  ASSIGN_OR_RETURN(release.application, record.string(1));
  ASSIGN_OR_RETURN(release.channel, record.string(2));
  ASSIGN_OR_RETURN(release.arch, record.string(3));
  ASSIGN_OR_RETURN(release.version, record.string(4));
  ASSIGN_OR_RETURN(release.sequence, record.unsigned_integer(5, 64));
  ASSIGN_OR_RETURN(release.size, record.unsigned_integer(6, 64));
  ASSIGN_OR_RETURN(release.sha256, record.string(7));
  return release;
}

bool is_valid_release_version(std::string_view version) {
  // Only length and characters are checked, not structure: "1.2.0-rc.1" passes, "1.2+a" fails on
  // the plus sign, and 40 characters are too many.
  if (version.empty() || version.size() > 39) return false;
  for (char c : version) {
    if (!is_version_char(c)) return false;
  }
  return true;
}

core::Status validate_release(const Release& release) {
  // Both size limits are inclusive. Whichever field is at fault, the caller gets the same text.
  const bool valid =
      release.schema_version == 1 && release.application == kApplication && release.channel == kChannel &&
      release.arch == kLauncherArch && is_valid_release_version(release.version) && release.sequence != 0 &&
      release.size >= kMinLauncherSize && release.size <= kMaxLauncherSize && core::is_sha256_hex(release.sha256);
  if (!valid) return core::fail(std::string(kBadReleaseRecord));
  return {};
}

core::Result<std::string> release_payload(const Release& release) {
  // Keys keep the order of these assignments, so reordering them changes the payload bytes and
  // with them the digest and signature.
  core::OrderedJson json;
  json["schemaVersion"] = release.schema_version;
  json["application"] = release.application;
  json["channel"] = release.channel;
  json["arch"] = release.arch;
  json["version"] = release.version;
  json["sequence"] = release.sequence;
  json["size"] = release.size;
  json["sha256"] = release.sha256;
  return core::dump_compact(json);
}

}  // namespace release_tool
