#include "publish.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <numeric>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "core/encoding.hpp"
#include "core/envelope.hpp"
#include "core/json.hpp"
#include "core/sha256.hpp"
#include "core/unicode.hpp"
#include "core/utc_time.hpp"
#include "core/utf8_path.hpp"
#include "platform/executable.hpp"
#include "platform/files.hpp"
#include "release_files.hpp"
#include "updater/file_cache.hpp"
#include "updater/manifest.hpp"
#include "updater/release_fetch.hpp"
#include "updater/temporary_files.hpp"

namespace release_tool {
namespace {

namespace fs = std::filesystem;

struct ClientFile {
  std::string path;  // relative, '/' separators
  fs::path local;
  std::uint64_t size = 0;
  std::string sha256;
  std::optional<std::string> chunk_index;
};

// Digits grouped by three with commas: counts and sizes in messages.
std::string grouped(std::uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

core::Result<std::vector<ClientFile>> list_client_files(const fs::path& source) {
  if (!platform::is_directory(source)) return core::fail(core::utf8_from_path(source) + " is not a folder");
  std::vector<ClientFile> files;
  // Folder by folder, so that one that cannot be read is named.
  std::vector<fs::path> folders = {source};
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string relative = core::generic_utf8_from_path(it->path().lexically_relative(source));
      // Links are not followed: the launcher refuses them in a client, and a
      // link would publish something from outside the folder.
      const fs::file_status status = it->symlink_status(ec);
      if (ec) return core::fail("cannot read " + core::utf8_from_path(it->path()) + ": " + ec.message());
      if (fs::is_symlink(status)) return core::fail("a client may not hold links: " + relative);
      if (fs::is_directory(status)) {
        folders.push_back(it->path());
        continue;
      }
      if (!fs::is_regular_file(status)) return core::fail("a client may hold only regular files: " + relative);
      if (is_skipped_client_file(relative)) continue;
      // The manifest is UTF-8 JSON; the name shows its stray bytes as \xNN.
      if (const std::string shown = core::escape_invalid_utf8(relative); shown != relative) {
        return core::fail("a name that is not valid UTF-8: " + shown +
                          " (release paths are UTF-8, which the launcher turns into the player's file names; "
                          "rename it)");
      }
      files.push_back({relative, it->path(), 0, {}});
    }
    if (ec) return core::fail("cannot read the folder " + core::utf8_from_path(folder) + ": " + ec.message());
  }
  // Byte order: char_traits<char> compares as unsigned char.
  std::sort(files.begin(), files.end(), [](const ClientFile& a, const ClientFile& b) { return a.path < b.path; });
  return files;
}

// The sequence and expiry a new signature of the release in `root` carries.
struct Freshness {
  std::uint64_t sequence = 0;
  std::string expires;
};

// The manifest of the release already in `root`, when there is one; it
// must verify with the key that signs the next one.
core::Result<std::optional<updater::Manifest>> release_in(const fs::path& root, const SecretKey& key) {
  const fs::path file = root / "updater" / "h5" / "manifest.json";
  if (!platform::file_info(file)) return std::optional<updater::Manifest>();
  auto body = platform::read_file(file, updater::kMaxManifestBodyBytes + 1);
  auto manifest = body ? updater::verify_client_manifest(*body, key.public_key_hex()) : core::fail(body.error());
  if (!manifest) {
    return core::fail("the release in " + core::utf8_from_path(root) + " cannot be read with this key (" +
                      manifest.error() + "); publish into another folder, or with the key that signed it");
  }
  return std::optional<updater::Manifest>(std::move(*manifest));
}

core::Result<Freshness> freshness_for(const std::optional<updater::Manifest>& previous,
                                      const ClientPublishOptions& options, const fs::path& root) {
  Freshness freshness;
  const std::uint64_t before = previous ? previous->sequence.value_or(0) : 0;
  if (options.sequence) {
    if (*options.sequence <= before) {
      return core::fail("--sequence " + std::to_string(*options.sequence) + " must be greater than " +
                        std::to_string(before) + ", the sequence of the release in " + core::utf8_from_path(root));
    }
    freshness.sequence = *options.sequence;
  } else {
    if (before == std::numeric_limits<std::uint64_t>::max()) return core::fail(std::string("the sequence is used up"));
    freshness.sequence = before + 1;
  }
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  core::UtcSeconds expires = now + kClientManifestLifetime;
  if (options.expires) {
    ASSIGN_OR_RETURN(expires, core::parse_utc(*options.expires));
    if (expires <= now) return core::fail("--expires " + *options.expires + " is not in the future");
  }
  freshness.expires = core::format_utc(expires);
  return freshness;
}

updater::Manifest manifest_of(std::string_view version, const std::vector<ClientFile>& files,
                              const Freshness& freshness) {
  updater::Manifest manifest;
  manifest.schema_version = 1;
  manifest.version = std::string(version);
  manifest.game_executable = std::string(updater::kGameExecutable);
  manifest.sequence = freshness.sequence;
  manifest.expires = freshness.expires;
  for (const ClientFile& file : files) {
    manifest.files.push_back(
        {file.path, file.size, file.sha256, updater::is_preservable_path(file.path), file.chunk_index});
  }
  return manifest;
}

// What the launcher's refusal of `manifest` is about, to add to its text: the
// number of files when that is wrong, else the first entry it refuses on its
// own (path rule, size, digest, or a path that clashes with an earlier one
// ignoring case), with the limit when its size is at fault.
std::string refusal_detail(const updater::Manifest& manifest) {
  if (manifest.files.empty()) return "the client folder holds no files";
  if (manifest.files.size() > updater::kMaxManifestFiles) {
    return "the client has " + grouped(manifest.files.size()) + " files; a release holds at most " +
           grouped(updater::kMaxManifestFiles);
  }
  updater::EntryPaths seen;
  for (const updater::Entry& entry : manifest.files) {
    if (entry.size > updater::kMaxEntrySize) {
      return entry.path + ": " + grouped(entry.size) + " bytes; a file may have at most " +
             grouped(updater::kMaxEntrySize) + " bytes (8 GiB)";
    }
    if (!updater::is_valid_manifest_path(entry.path) || !core::is_sha256_hex(entry.sha256) || !seen.add(entry.path)) {
      return entry.path;
    }
  }
  return {};
}

// Every name must leave room for the suffix the launcher adds to the file it
// downloads, or no player could install the release.
core::Status check_name_lengths(const std::vector<ClientFile>& files) {
  constexpr std::size_t kLimit = updater::kMaxFileNameBytes - updater::kMaxTemporarySuffixBytes;
  for (const ClientFile& file : files) {
    std::string_view rest = file.path;
    for (;;) {
      const auto slash = rest.find('/');
      const std::string_view name = rest.substr(0, slash);
      if (name.size() > kLimit) {
        return core::fail("file name too long: " + file.path + " (a name of " + std::to_string(name.size()) +
                          " bytes; at most " + std::to_string(kLimit) + " bytes fit: " +
                          std::to_string(updater::kMaxFileNameBytes) + ", the file system's limit, less " +
                          std::to_string(updater::kMaxTemporarySuffixBytes) +
                          " for the launcher's temporary download name)");
      }
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  return {};
}

// The launcher's verdict on `manifest`, with what is at fault added to its text.
core::Status check_manifest(const updater::Manifest& manifest) {
  auto valid = updater::validate_manifest(manifest);
  if (valid) return {};
  const std::string detail = refusal_detail(manifest);
  return core::fail(detail.empty() ? valid.error() : valid.error() + " (" + detail + ")");
}

std::string envelope_text(std::string_view payload, std::span<const std::uint8_t> signature) {
  return core::write_envelope(core::base64_encode(core::as_bytes(payload)), core::base64_encode(signature));
}

std::string signed_envelope(const SecretKey& key, std::string_view payload) {
  return envelope_text(payload, key.sign(core::as_bytes(payload)));
}

core::Status check_envelope_size(std::uint64_t size, std::size_t files) {
  if (size <= updater::kMaxManifestBodyBytes) return {};
  return core::fail("Túl nagy manifest. (the signed manifest of " + grouped(files) + " files would be " + grouped(size) +
                    " bytes; the launcher reads at most " + grouped(updater::kMaxManifestBodyBytes) + ")");
}

// The envelope's size before a file is read: with a stand-in digest of the
// same length (64 hex characters), the sizes and paths already known and a
// stand-in signature (always 64 bytes), the envelope is as long as the real
// one will be, unless a file changes size meanwhile.
core::Status check_envelope_size_ahead(std::string_view version, const std::vector<ClientFile>& files,
                                       const Freshness& freshness) {
  ASSIGN_OR_RETURN(std::string payload, updater::write_manifest(manifest_of(version, files, freshness)));
  const std::string envelope = envelope_text(payload, std::array<std::uint8_t, 64>{});
  return check_envelope_size(envelope.size(), files.size());
}

// Reads every file into `batch` on two threads, as hashing is the work and
// it keeps both cores busy; largest files first, so that no thread is left
// alone with a big one at the end. Stops at the first failure and gives it.
core::Status read_into(BlobBatch& batch, std::vector<ClientFile>& files) {
  std::vector<std::size_t> order(files.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return files[a].size > files[b].size; });
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::string failure;
  auto work = [&] {
    while (!failed) {
      const std::size_t at = next++;
      if (at >= order.size()) return;
      ClientFile& file = files[order[at]];
      auto added = batch.add(file.local, file.size);
      if (!added) {
        std::lock_guard lock(mutex);
        if (!failed.exchange(true)) failure = added.error();
        return;
      }
      file.size = added->size;
      file.sha256 = std::move(added->sha256);
      file.chunk_index = std::move(added->chunk_index);
    }
  };
  std::thread helper(work);
  work();
  helper.join();
  if (failed) return core::fail(failure);
  return {};
}

core::Status make_folder(const fs::path& folder) {
  if (auto made = platform::create_directories(folder); !made) {
    return core::fail("cannot create " + core::utf8_from_path(folder) + ": " + made.error());
  }
  return {};
}

// True when `path` is `folder` or below it, links resolved as far as they exist.
bool is_inside(const fs::path& path, const fs::path& folder) {
  std::error_code path_ec, folder_ec;
  fs::path inner = fs::weakly_canonical(path, path_ec);
  fs::path outer = fs::weakly_canonical(folder, folder_ec);
  if (path_ec || folder_ec) return false;
  if (!inner.has_filename()) inner = inner.parent_path();
  if (!outer.has_filename()) outer = outer.parent_path();
  return std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first == outer.end();
}

constexpr std::string_view kLinuxArch = "linux-x86_64";
constexpr std::string_view kWindowsArch = "windows-x86_64";

// The system an x86-64 launcher executable is built for, judged as that
// system's launchers judge a download: a PE file is a Windows launcher, an
// ELF file a Linux one. Anything else is refused with this platform's text.
core::Result<std::string_view> launcher_format(const fs::path& path) {
  ASSIGN_OR_RETURN(platform::File file, platform::File::open_read(path));
  std::array<std::uint8_t, platform::kExecutableHeaderBytes> head{};
  ASSIGN_OR_RETURN(std::size_t n, file.read_full(head));
  const std::span<const std::uint8_t> read = std::span(head).first(n);
  std::string_view arch = platform::launcher_arch();
  core::Status format;
  if (n >= 2 && head[0] == 'M' && head[1] == 'Z') {
    arch = kWindowsArch;
    format = platform::check_pe_x86_64_header(read);
  } else if (n >= 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') {
    arch = kLinuxArch;
    format = platform::check_elf_x86_64_header(read);
  } else {
    format = platform::check_executable_header(read);
  }
  if (!format) {
    return core::fail(core::utf8_from_path(path) + " is no launcher for " + std::string(arch) + ": " + format.error());
  }
  return arch;
}

// The signed envelope of `manifest`, read back the launcher's way before it
// is written; records the payload's digest.
core::Result<std::string> sign_manifest(const SecretKey& key, const updater::Manifest& manifest,
                                        ClientPublication& publication) {
  ASSIGN_OR_RETURN(std::string payload, updater::write_manifest(manifest));
  ASSIGN_OR_RETURN(updater::Manifest parsed, updater::parse_manifest(payload));
  RETURN_IF_ERROR(check_manifest(parsed));
  std::string envelope = signed_envelope(key, payload);
  RETURN_IF_ERROR(check_envelope_size(envelope.size(), manifest.files.size()));
  RETURN_IF_ERROR(updater::verify_client_manifest(envelope, key.public_key_hex()));
  ASSIGN_OR_RETURN(publication.payload_sha256, core::sha256_hex(core::as_bytes(payload)));
  return envelope;
}

}  // namespace

bool is_skipped_client_file(std::string_view relative_path) { return relative_path == updater::kCacheFileName; }

core::Result<ClientPublication> publish_client(const SecretKey& key, std::string_view version, const fs::path& source,
                                               const fs::path& root, const ClientPublishOptions& options) {
  // A release folder inside the client would be published with it next time.
  if (is_inside(root, source)) {
    return core::fail("the release folder " + core::utf8_from_path(root) + " must not be inside the client folder");
  }
  ASSIGN_OR_RETURN(std::vector<ClientFile> files, list_client_files(source));

  // Everything that can be judged from the paths and sizes first, with a
  // stand-in digest: a client the launcher would refuse is reported before a
  // file is read or anything is written.
  const std::uint64_t index_from = options.chunk_indexes ? kChunkIndexMinFileBytes : BlobBatch::kNoChunkIndex;
  for (ClientFile& file : files) {
    auto info = platform::file_info(file.local);
    if (!info) return core::fail("cannot read " + core::utf8_from_path(file.local) + ": " + info.error());
    file.size = info->size;
    file.sha256 = std::string(64, '0');
    if (file.size >= index_from) file.chunk_index = file.sha256;
  }
  ASSIGN_OR_RETURN(std::optional<updater::Manifest> previous, release_in(root, key));
  ASSIGN_OR_RETURN(Freshness freshness, freshness_for(previous, options, root));
  RETURN_IF_ERROR(check_manifest(manifest_of(version, files, freshness)));
  RETURN_IF_ERROR(check_name_lengths(files));
  RETURN_IF_ERROR(check_envelope_size_ahead(version, files, freshness));

  // The blobs, flushed before the manifest that names them is written. A
  // failure on the way removes what this run wrote.
  const fs::path updater_folder = root / "updater";
  ASSIGN_OR_RETURN(NewFolders new_folders, NewFolders::create(updater_folder / "blobs"));
  BlobBatch blobs(updater_folder / "blobs", index_from);
  RETURN_IF_ERROR(read_into(blobs, files));

  ClientPublication publication;
  publication.sequence = freshness.sequence;
  publication.expires = freshness.expires;
  publication.swept_copies = blobs.swept();
  publication.files = files.size();
  for (const ClientFile& file : files) {
    publication.bytes += file.size;
    publication.chunk_indexes += file.chunk_index.has_value();
  }

  ASSIGN_OR_RETURN(std::string envelope, sign_manifest(key, manifest_of(version, files, freshness), publication));
  RETURN_IF_ERROR(blobs.commit());
  new_folders.keep();
  RETURN_IF_ERROR(make_folder(updater_folder / "h5"));
  RETURN_IF_ERROR(write_replace(updater_folder / "h5" / "manifest.json", core::as_bytes(envelope)));
  return publication;
}

core::Result<ClientPublication> resign_client(const SecretKey& key, const fs::path& root,
                                              const ClientPublishOptions& options) {
  ASSIGN_OR_RETURN(std::optional<updater::Manifest> previous, release_in(root, key));
  if (!previous) return core::fail("no client release in " + core::utf8_from_path(root) + " to sign again");
  ASSIGN_OR_RETURN(Freshness freshness, freshness_for(previous, options, root));
  updater::Manifest manifest = std::move(*previous);
  manifest.sequence = freshness.sequence;
  manifest.expires = freshness.expires;
  ClientPublication publication;
  publication.sequence = freshness.sequence;
  publication.expires = freshness.expires;
  publication.files = manifest.files.size();
  for (const updater::Entry& entry : manifest.files) {
    publication.bytes += entry.size;
    publication.chunk_indexes += entry.chunk_index.has_value();
  }
  ASSIGN_OR_RETURN(std::string envelope, sign_manifest(key, manifest, publication));
  RETURN_IF_ERROR(write_replace(root / "updater" / "h5" / "manifest.json", core::as_bytes(envelope)));
  return publication;
}

namespace {

// The executable's own version and sequence, and the options that must agree.
core::Result<BuildInfo> launcher_build_info(const std::optional<std::string>& version,
                                            std::optional<std::uint64_t> sequence, const fs::path& executable) {
  auto built = self_update::read_build_info(executable);
  if (!built) {
    if (built.error() != self_update::kNoBuildInfo)
      return core::fail(core::utf8_from_path(executable) + ": " + built.error());
    return core::fail(core::utf8_from_path(executable) +
                      " carries no launcher build info (version and sequence); only a launcher built by this "
                      "project can be published");
  }
  const std::string how =
      "build the launcher with -DKESTROVA_LAUNCHER_VERSION and -DKESTROVA_BUILD_SEQUENCE set to "
      "the release's values (docs/operating.md), or leave the option out";
  if (sequence && *sequence != built->sequence) {
    return core::fail("--sequence " + std::to_string(*sequence) + " differs from the sequence " +
                      std::to_string(built->sequence) + " that " + core::utf8_from_path(executable) +
                      " was built with: installed, it would see its own release as newer and install it again; " + how);
  }
  if (version && *version != built->version) {
    return core::fail("--version " + *version + " differs from the version " + built->version + " that " +
                      core::utf8_from_path(executable) + " was built with; " + how);
  }
  return *built;
}

}  // namespace

// The executable's size within the launcher's limits.
core::Status check_launcher_size(std::uint64_t size, std::string_view what) {
  if (size >= kMinLauncherSize && size <= kMaxLauncherSize) return {};
  return core::fail(std::string(kBadReleaseRecord) + ": " + std::string(what) + " has " + std::to_string(size) +
                    " bytes, a launcher has 1024 to 134217728");
}

core::Result<Release> publish_launcher(const SecretKey& key, const std::optional<std::string>& version_option,
                                       std::optional<std::uint64_t> sequence_option,
                                       const fs::path& unsigned_executable, const fs::path& root,
                                       const std::optional<SigningOptions>& signing) {
  if (!platform::is_regular_file(unsigned_executable)) {
    return core::fail(core::utf8_from_path(unsigned_executable) + " is not a file");
  }
  ASSIGN_OR_RETURN(HashedFile unsigned_hash, hash_with_size(unsigned_executable));
  RETURN_IF_ERROR(check_launcher_size(unsigned_hash.size, "the executable"));
  ASSIGN_OR_RETURN(const std::string_view arch, launcher_format(unsigned_executable));
  if (signing && arch != kWindowsArch) {
    return core::fail(
        "Authenticode signing (--sign-cert, --sign-key) applies "
        "only to a Windows launcher, a PE file; " +
        core::utf8_from_path(unsigned_executable) + " is a launcher for " + std::string(arch) +
        ": publish it without the signing options");
  }
  ASSIGN_OR_RETURN(BuildInfo built, launcher_build_info(version_option, sequence_option, unsigned_executable));

  // Signed before anything is hashed for the record: what is published, and
  // what every launcher checks against the record, is the signed file. The
  // signature is appended to the file, so the build info must read alike.
  std::optional<SignedLauncher> signed_launcher;
  fs::path executable = unsigned_executable;
  HashedFile hashed = unsigned_hash;
  if (signing) {
    ASSIGN_OR_RETURN(SignedLauncher made, SignedLauncher::sign(unsigned_executable, *signing));
    signed_launcher.emplace(std::move(made));
    executable = signed_launcher->path();
    ASSIGN_OR_RETURN(hashed, hash_with_size(executable));
    RETURN_IF_ERROR(check_launcher_size(hashed.size, "the signed executable"));
    auto signed_format = launcher_format(executable);
    if (!signed_format || *signed_format != arch) {
      return core::fail("the signed executable is no Windows launcher any more" +
                        (signed_format ? std::string() : ": " + signed_format.error()));
    }
    auto signed_info = self_update::read_build_info(executable);
    if (!signed_info || signed_info->version != built.version || signed_info->sequence != built.sequence) {
      return core::fail(
          "the signed executable no longer carries the launcher "
          "build info of " +
          core::utf8_from_path(unsigned_executable) + "; nothing was published");
    }
  }
  const std::string& version = built.version;
  const std::uint64_t sequence = built.sequence;

  Release release;
  release.schema_version = 1;
  release.application = std::string(kApplication);
  release.channel = std::string(kChannel);
  release.arch = std::string(arch);
  release.version = std::string(version);
  release.sequence = sequence;
  release.size = hashed.size;
  release.sha256 = hashed.sha256;
  RETURN_IF_ERROR(validate_release(release, arch));
  ASSIGN_OR_RETURN(std::string payload, release_payload(release));
  if (payload.size() >= kLauncherPayloadLimit) return core::fail(std::string(kLauncherEnvelopeRules.payload_too_large));
  const std::string envelope = signed_envelope(key, payload);
  if (envelope.size() >= kLauncherEnvelopeLimit) return core::fail(std::string(kLauncherEnvelopeTooLarge));

  // The launcher's reading of what is about to be published.
  ASSIGN_OR_RETURN(core::Bytes verified, core::verify_envelope(envelope, key.public_key_hex(), kLauncherEnvelopeRules));
  ASSIGN_OR_RETURN(Release parsed, parse_release({reinterpret_cast<const char*>(verified.data()), verified.size()}));
  RETURN_IF_ERROR(validate_release(parsed, arch));

  const fs::path launcher_folder = root / "updater" / "launcher";
  RETURN_IF_ERROR(store_blob(executable, release.sha256,
                             launcher_folder / "blobs" / core::path_from_utf8(release.sha256 + ".exe")));
  RETURN_IF_ERROR(write_replace(launcher_folder / "manifest.json", core::as_bytes(envelope)));
  return release;
}

}  // namespace release_tool
