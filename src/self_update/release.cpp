/*
 * Turns signed manifest bytes into a checked release record and fetches the executable that record
 * describes. Bytes pass the size limit, the signature, the strict parse and the field rules in
 * that order, so the parser sees a payload only after its signature has verified. The raw manifest
 * bytes, not the parsed record, travel from the fetch to the download, which verifies them again
 * before using their digest for the folder name and the URL. The downloaded file is then checked
 * from disk against the same record. Both network steps try the origins in order and keep the
 * first error for the case that all fail.
 */
#include "self_update/release.hpp"

#include <array>
#include <chrono>

#include "core/encoding.hpp"
#include "core/envelope.hpp"
#include "core/json.hpp"
#include "core/utf8_path.hpp"
#include "platform/executable.hpp"
#include "platform/files.hpp"
#include "self_update/launcher_files.hpp"

namespace self_update {
namespace {


// The reader refuses keys outside this list, so a field added to release_json must be added here
// and in parse_release as well, or records carrying it no longer parse.
constexpr std::array<std::string_view, 8> kReleaseFields = {"schemaVersion", "application", "channel", "arch",
                                                            "version",       "sequence",    "size",    "sha256"};

}  // namespace

bool is_valid_release_version(std::string_view v) {
  if (v.empty() || v.size() > 39) return false;
  for (char c : v) {
    // Plain range tests do not depend on the locale, and bytes of multi-byte UTF-8 characters fail
    // them. Only the characters are checked, not a shape: "1.2.0" and "beta" both pass.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

core::OrderedJson release_json(const Release& release) {
  core::OrderedJson json = core::OrderedJson::object();
  json["schemaVersion"] = release.schema_version;
  json["application"] = release.application;
  json["channel"] = release.channel;
  json["arch"] = release.arch;
  json["version"] = release.version;
  json["sequence"] = release.sequence;
  json["size"] = release.size;
  json["sha256"] = release.sha256;
  return json;
}

bool names_release(const std::filesystem::path& path, const Release& release) {
  // Reads with a 64 KiB limit, since the files compared here are small records.
  auto text = platform::read_file(path, 1 << 16);
  if (!text) return false;
  auto json = core::parse_json(*text);
  if (!json || !json->is_object()) return false;
  auto sha = json->find("sha256");
  auto sequence = json->find("sequence");
  // The type tests come before the values are taken, so a sequence stored as a string, a fraction
  // or a negative number is a mismatch, not an exception. The digest is compared exactly as the
  // record spells it, without folding case.
  return sha != json->end() && sha->is_string() && sha->get_ref<const std::string&>() == release.sha256 &&
         sequence != json->end() && sequence->is_number_unsigned() &&
         sequence->get<std::uint64_t>() == release.sequence;
}

// Checks form only; whether the values are acceptable is left to check_release_rules, which
// verify_release calls next.
core::Result<Release> parse_release(std::string_view payload) {
  using core::Record;
  ASSIGN_OR_RETURN(core::Json json, core::parse_json(payload));
  ASSIGN_OR_RETURN(Record r, Record::read(json, "release", kReleaseFields, Record::Form::object, Record::Unknown::refuse));
  Release release;
  // Read with a width of 32, against 64 for the sequence and size, so the cast below loses
  // nothing.
  ASSIGN_OR_RETURN(std::uint64_t schema, r.unsigned_integer("schemaVersion", 32));
  release.schema_version = static_cast<std::uint32_t>(schema);
  ASSIGN_OR_RETURN(release.application, r.string("application"));
  ASSIGN_OR_RETURN(release.channel, r.string("channel"));
  ASSIGN_OR_RETURN(release.arch, r.string("arch"));
  ASSIGN_OR_RETURN(release.version, r.string("version"));
  ASSIGN_OR_RETURN(release.sequence, r.unsigned_integer("sequence", 64));
  ASSIGN_OR_RETURN(release.size, r.unsigned_integer("size", 64));
  ASSIGN_OR_RETURN(release.sha256, r.string("sha256"));
  return release;
}

namespace {

// The record may spell its digest in upper case while the blob names are lower case: a digest
// starting AB12 is requested as /updater/launcher/blobs/ab12… with .exe at the end.
std::string executable_url(std::string_view origin, const Release& release) {
  return std::string(origin) + "/updater/launcher/blobs/" + core::ascii_lower(release.sha256) + ".exe";
}

// Streams the executable into the open file, refusing a wrong announced length.
class ExecutableSink : public net::BodySink {
 public:
  // Keeps a reference to the file, which must outlive the sink; closing it stays with the caller.
  ExecutableSink(platform::File& file, std::uint64_t size) : file_(file), size_(size) {}
  // A response without an announced length passes here and is measured by on_data and by the final
  // count.
  core::Status on_head(const net::ResponseHead& head) override {
    if (head.content_length && *head.content_length != size_) return core::fail("Hibás launcher letöltési méret");
    return {};
  }
  core::Status on_data(std::span<const std::uint8_t> bytes) override {
    // Read at most size + 1 bytes: one more is enough to know it is too long.
    const std::uint64_t room = size_ + 1 - copied_;
    // With a size of 5000 and 4096 bytes already copied, room is 905; a further block of 4096 is
    // cut to 905, the count reaches 5001 and the download fails. The count cannot go beyond size +
    // 1, so room does not wrap below zero.
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes.size()));
    RETURN_IF_ERROR(file_.write_all(bytes.first(take)));
    copied_ += take;
    if (copied_ > size_) return core::fail("Hiányos launcher letöltés");
    return {};
  }
  std::uint64_t copied() const { return copied_; }

 private:
  platform::File& file_;
  std::uint64_t size_;
  std::uint64_t copied_ = 0;
};

// Downloads `url` into the new file `executable` and verifies it.
core::Status download_executable(const net::HttpClient& client, const std::string& url,
                                 const std::filesystem::path& executable, const Release& release) {
  // The file must not exist yet, which is why download_release removes a failed copy before it
  // tries the next origin.
  ASSIGN_OR_RETURN(platform::File file, platform::File::create_new(executable));
  ExecutableSink sink(file, release.size);
  RETURN_IF_ERROR(client.get(url, std::nullopt, sink));
  // The sink stops bodies that are too long; one that ended early shows only here.
  if (sink.copied() != release.size) return core::fail("Hiányos launcher letöltés");
  // Flushed and closed before the check, because verify_launcher_file opens the file again by its
  // path.
  RETURN_IF_ERROR(file.sync());
  RETURN_IF_ERROR(file.close());
  return verify_launcher_file(executable, release);
}

}  // namespace

core::Status check_release_rules(const Release& release) {
  return check_release_rules(release, platform::launcher_arch());
}

core::Status check_release_rules(const Release& r, std::string_view arch) {
  // Both size bounds are inclusive: 1024 and 134217728 bytes pass. Every broken rule gives the
  // same text, so the error does not tell which field was wrong.
  const bool ok = r.schema_version == 1 && r.application == kApplication && r.channel == kChannel && r.arch == arch &&
                  is_valid_release_version(r.version) && r.sequence != 0 && r.size >= kMinLauncherSize &&
                  r.size <= kMaxLauncherSize && core::is_sha256_hex(r.sha256);
  if (!ok) return core::fail(std::string(kBadReleaseRecord));
  return {};
}

core::Result<Release> verify_release(std::string_view bytes, std::string_view public_key_hex) {
  // 65535 bytes is the largest envelope let through; the test comes before any decoding.
  if (bytes.size() >= kLauncherEnvelopeLimit) return core::fail(std::string(kLauncherEnvelopeTooLarge));
  ASSIGN_OR_RETURN(core::Bytes payload, core::verify_envelope(bytes, public_key_hex, kLauncherEnvelopeRules));
  ASSIGN_OR_RETURN(Release release, parse_release({reinterpret_cast<const char*>(payload.data()), payload.size()}));
  RETURN_IF_ERROR(check_release_rules(release));
  return release;
}

core::Result<net::HttpClient> self_update_http_client(const core::Config& config) {
  net::ClientConfig client;
  client.user_agent = "Kestrova-Launcher-SelfUpdate/1";
  client.connect_timeout = std::chrono::seconds(8);
  client.request_timeout = std::chrono::seconds(90);
  // The 90 seconds cover the body too, so an executable of the full 128 MiB needs about 1.4 MiB
  // per second to arrive in time.
  client.timeout_scope = net::TimeoutScope::whole_request;
  client.redirects = net::no_redirects();
  client.extra_ca_file = config.extra_ca_file;
  return net::HttpClient::create(std::move(client));
}

core::Result<std::string> fetch_release_manifest(const core::Config& config) {
  ASSIGN_OR_RETURN(std::vector<std::string> origins, core::release_origins(config));
  ASSIGN_OR_RETURN(net::HttpClient client, self_update_http_client(config));
  std::optional<std::string> first_error;
  for (const std::string& origin : origins) {
    // The cap is one byte above the limit, which leaves the refusal of an oversized manifest, with
    // its own text, to verify_release.
    auto bytes = client.get_body(origin + "/updater/launcher/manifest.json", net::Header{"Cache-Control", "no-cache"},
                                 kLauncherEnvelopeLimit + 1);
    // A manifest that arrives but does not verify counts like a failed request, so one bad origin
    // does not hide a good one after it.
    auto verified = bytes ? verify_release(*bytes, config.release_public_key) : core::fail(bytes.error());
    if (verified) return std::move(*bytes);
    if (!first_error) first_error = std::move(verified).error();
  }
  return core::fail(std::move(*first_error));
}

core::Result<std::filesystem::path> download_release(const core::Config& config,
                                                     const std::filesystem::path& launcher_folder,
                                                     std::string_view manifest_bytes) {
  // Checked before the staging root is created, so no folder is made through a link.
  RETURN_IF_ERROR(check_launcher_path(launcher_folder));
  const auto staging_root = launcher_folder / "staging";
  RETURN_IF_ERROR(platform::create_directories(staging_root));
  ASSIGN_OR_RETURN(Release release, verify_release(manifest_bytes, config.release_public_key));
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A negative count would put a second '-' into the folder name, and is_staging_folder_name
  // accepts digits alone after the first.
  if (since_epoch.count() < 0) return core::fail("The system clock is set before 1970.");
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // Sixteen digest characters, '-' and the nanoseconds, as in
  // 0123456789abcdef-1700000000000000000. The staging code recognizes folders by this form and
  // sorts them by the number, so the two must change together.
  const auto folder = staging_root / core::path_from_utf8(release.sha256.substr(0, 16) + "-" + std::to_string(ns));
  RETURN_IF_ERROR(platform::create_directory_new(folder));
  const auto executable = folder / "launcher.exe";
  ASSIGN_OR_RETURN(std::vector<std::string> origins, core::release_origins(config));
  ASSIGN_OR_RETURN(net::HttpClient client, self_update_http_client(config));
  // Each origin in turn until one gives the verified executable; what the
  // last one wrote stays for a look.
  std::optional<std::string> first_error;
  for (std::size_t i = 0; i < origins.size(); ++i) {
    auto downloaded = download_executable(client, executable_url(origins[i], release), executable, release);
    if (downloaded) {
      // Drops the error of an earlier origin, which would otherwise make the test after the loop
      // report a failure.
      first_error.reset();
      break;
    }
    if (!first_error) first_error = std::move(downloaded).error();
    if (i + 1 < origins.size()) (void)platform::remove_file(executable);
  }
  if (first_error) return core::fail(std::move(*first_error));
  // Stores the signed bytes as received, since a record written out anew would not carry the
  // signature.
  RETURN_IF_ERROR(platform::write_file_flushed(folder / "manifest.json", core::as_bytes(manifest_bytes)));
  return folder;
}

core::Status verify_launcher_file(const std::filesystem::path& path, const Release& release) {
  RETURN_IF_ERROR(check_launcher_path(path));
  ASSIGN_OR_RETURN(platform::FileInfo info, platform::file_info(path));
  // The cheap size test spares hashing a file that cannot match.
  if (info.size != release.size) return core::fail("Launcher fájlellenőrzési hiba");
  ASSIGN_OR_RETURN(std::string digest, sha256_file(path));
  // The file's digest is in lower case, so the record's is folded before comparing.
  if (digest != core::ascii_lower(release.sha256)) return core::fail("Launcher fájlellenőrzési hiba");

  ASSIGN_OR_RETURN(platform::File file, platform::File::open_read(path));
  std::array<std::uint8_t, platform::kExecutableHeaderBytes> header{};
  ASSIGN_OR_RETURN(std::size_t n, file.read(header));  // one read, bounded by the buffer
  // Passes on just the bytes that were read, not the zeroes filling the rest of the buffer.
  RETURN_IF_ERROR(platform::check_executable_header(std::span(header).first(n)));
  return {};
}

}  // namespace self_update
