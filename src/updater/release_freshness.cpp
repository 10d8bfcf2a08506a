/*
 * Decides whether a verified manifest may follow the one accepted before, and keeps that
 * acceptance on disk for each install folder. check_freshness works on values alone and touches no
 * file; load() supplies its `kept` and save() stores what the caller then took. Both find the file
 * through folder_key, so records count as none once a folder is keyed differently.
 */
#include "updater/release_freshness.hpp"

#include <array>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/sha256.hpp"
#include "core/utf8_path.hpp"
#include "platform/case_fold.hpp"
#include "platform/files.hpp"

namespace updater {
namespace {

std::string refusal(const std::string& why) { return std::string(kStaleManifestPrefix) + ": " + why; }

// The install folder as it is keyed: absolute, without "." and "..", without
// a trailing separator, and case folded where the system ignores case.
std::string folder_key(const std::filesystem::path& install_dir) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(install_dir, error);
  if (error) absolute = install_dir;
  // Normalising works on the text alone, follows no links and leaves a trailing separator for the
  // loop to strip: "/games/a/../x/" becomes "/games/x/", then "/games/x". The root "/" stays as it
  // is.
  std::string key = core::generic_utf8_from_path(absolute.lexically_normal());
  while (key.size() > 1 && key.back() == '/') key.pop_back();
#ifdef _WIN32
  key = platform::unicode_lower(key);
#endif
  return key;
}

constexpr std::array<std::string_view, 3> kMembers{"installDir", "sequence", "manifestSha256"};

}  // namespace

core::Status check_freshness(const std::optional<AcceptedManifest>& kept, const ManifestFreshness& incoming,
                             std::string_view manifest_sha256, const FreshnessClock& clock) {
  if (kept && !incoming.sequence) {
    return core::fail(refusal("nincs sorszáma, pedig a már elfogadotté " + std::to_string(kept->sequence) + "."));
  }
  // With 12 kept, 11 is refused here, 12 goes on to the digest comparison and 13 passes both. The
  // check above must come first: it returns when there is no incoming sequence to dereference.
  if (kept && *incoming.sequence < kept->sequence) {
    return core::fail(refusal("sorszáma " + std::to_string(*incoming.sequence) + ", a már elfogadotté " +
                              std::to_string(kept->sequence) + "."));
  }
  if (kept && *incoming.sequence == kept->sequence && !core::equal_ignoring_ascii_case(manifest_sha256, kept->manifest_sha256)) {
    return core::fail(refusal("más manifest ugyanazzal a sorszámmal (" + std::to_string(kept->sequence) + ")."));
  }
  // The second of expiry is already too late: a manifest expiring at 10:00:00 passes for a job
  // started at 09:59:59, not for one started at 10:00:00.
  if (incoming.expires && clock.job_started >= *incoming.expires) {
    std::string why = "lejárt " + core::format_utc(*incoming.expires) + "-kor; a számítógép órája szerint most " +
                      core::format_utc(clock.job_started) + ".";
    // The server's clock only chooses the explanation; the refusal stands either way.
    if (clock.server_time && *clock.server_time < *incoming.expires) {
      why += " A szerver órája szerint " + core::format_utc(*clock.server_time) +
             ": a számítógép órája rosszul jár.";
    } else {
      why += " A kiadási szerver régi kiadást szolgál ki.";
    }
    return core::fail(refusal(why));
  }
  return {};
}

std::string state_name_of(const std::filesystem::path& install_dir) {
  const std::string key = folder_key(install_dir);
  auto digest = core::sha256_hex(core::as_bytes(key));
  return digest ? digest->substr(0, 32) : std::string(32, '0');
}

core::Result<std::filesystem::path> AcceptedManifests::file_of(const std::filesystem::path& install_dir) const {
  return folder_ / core::path_from_utf8(state_name_of(install_dir) + ".json");
}

core::Result<std::optional<AcceptedManifest>> AcceptedManifests::load(const std::filesystem::path& install_dir) const {
  ASSIGN_OR_RETURN(std::filesystem::path file, file_of(install_dir));
  if (!platform::file_info(file)) return std::optional<AcceptedManifest>();
  auto text = platform::read_file(file, 64 * 1024);
  if (!text) return std::optional<AcceptedManifest>();
  auto json = core::parse_json(*text);
  if (!json) return std::optional<AcceptedManifest>();
  auto record = core::Record::read(*json, "accepted manifest", kMembers);
  if (!record) return std::optional<AcceptedManifest>();
  auto folder = record->string("installDir");
  auto sequence = record->unsigned_integer("sequence", 64);
  auto digest = record->string("manifestSha256");
  // The file name holds only half of the digest, so the folder stored inside is compared as well.
  // A sequence of 0 is still a record: the test is whether it could be read.
  if (!folder || !sequence || !digest || *folder != folder_key(install_dir)) return std::optional<AcceptedManifest>();
  return std::optional<AcceptedManifest>(AcceptedManifest{*sequence, *digest});
}

// Overwrites the old record without comparing sequences, so check_freshness must have passed
// first, or the kept sequence could go down.
core::Status AcceptedManifests::save(const std::filesystem::path& install_dir, const AcceptedManifest& accepted) const {
  ASSIGN_OR_RETURN(std::filesystem::path file, file_of(install_dir));
  RETURN_IF_ERROR(platform::create_directories(folder_));
  core::OrderedJson record;
  // The key is stored, not the path as given, because load() compares it with the key.
  record["installDir"] = folder_key(install_dir);
  record["sequence"] = accepted.sequence;
  record["manifestSha256"] = accepted.manifest_sha256;
  ASSIGN_OR_RETURN(std::string text, core::dump_pretty(record));
  return platform::write_file_replacing(file, core::as_bytes(text));
}

}  // namespace updater
