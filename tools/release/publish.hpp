#pragma once
// Building, checking and signing the two releases into a release folder laid
// out as the release server serves it:
//   ROOT/updater/h5/manifest.json               signed client manifest
//   ROOT/updater/blobs/<sha256>                 client files by digest
//   ROOT/updater/launcher/manifest.json         signed launcher release
//   ROOT/updater/launcher/blobs/<sha256>.exe    launcher executables by digest
// Blobs are written before the envelope that names them, so a server never
// offers a manifest whose files are missing.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "authenticode.hpp"
#include "core/result.hpp"
#include "keys.hpp"
#include "release_record.hpp"

namespace release_tool {

// The launcher's cache file, which lives in a client folder but is no part of it.
bool is_skipped_client_file(std::string_view relative_path);

// Files of at least this size get a chunk index: a launcher can then fetch
// only the chunks of a changed copy. Below it a whole download costs little,
// and a client's thousands of small files would each add a blob for nothing.
inline constexpr std::uint64_t kChunkIndexMinFileBytes = std::uint64_t{16} << 20;

// A client manifest is valid this long after it is signed unless told
// otherwise: it must be signed again before then (resign_client).
inline constexpr std::chrono::hours kClientManifestLifetime{24 * 30};

struct ClientPublishOptions {
  bool chunk_indexes = true;  // an index for every file of kChunkIndexMinFileBytes or more
  // The manifest's sequence: one more than that of the release in the output
  // folder (1 when it has none) unless given; a given one must be greater.
  std::optional<std::uint64_t> sequence;
  // Its expiry (RFC 3339), in the future; kClientManifestLifetime from now
  // unless given.
  std::optional<std::string> expires;
};

struct ClientPublication {
  std::uint64_t sequence = 0;
  std::string expires;  // RFC 3339 UTC
  std::size_t files = 0;
  std::size_t chunk_indexes = 0;
  std::uint64_t bytes = 0;
  std::string payload_sha256;  // digest of the signed manifest bytes
  std::size_t swept_copies = 0;  // left in the blob folder by killed publications, removed
};

// Publishes the client in `source` as release `version`. Every regular file
// below `source` is listed (a link, a special file, a name that is not UTF-8
// or a folder that cannot be read is refused, named); the manifest must pass
// the launcher's own parser and rules, whose text is the error with what is
// at fault added (the path of the entry, the number of files or the size of
// the signed manifest, with the limit). The rules that need no file's bytes,
// the manifest's size among them, are checked before a file is read. Each
// file is then read once, on two threads, and copied as it is hashed; the
// blobs are flushed as one batch before the manifest is written. A refusal or
// failure leaves `root` as it was, but for blobs that were complete (a failure
// after they were flushed, while writing the manifest). Blocks until the disk
// has the release. A file's chunk index (see ClientPublishOptions) is built
// in the pass that hashes it and stored as a blob that its entry names
// ("chunks").
core::Result<ClientPublication> publish_client(const SecretKey& key, std::string_view version,
                                               const std::filesystem::path& source, const std::filesystem::path& root,
                                               const ClientPublishOptions& options = {});

// Signs the client release in `root` again with a new sequence and expiry
// (`options` as for publish_client; its chunk_indexes is not used), the files
// as they are: what keeps a release valid before its expiry. The release
// must verify with `key`. Gives the release's figures.
core::Result<ClientPublication> resign_client(const SecretKey& key, const std::filesystem::path& root,
                                              const ClientPublishOptions& options = {});

// Publishes `executable` as a launcher release for the system it is built
// for: an x86-64 PE file is a Windows launcher ("windows-x86_64"), an x86-64
// ELF file a Linux one ("linux-x86_64"), of 1024 bytes to 128 MiB, that
// carries its build info; the release takes its version and sequence from
// there. `version` and `sequence`, when given, must equal them: a launcher
// published under another sequence than its own would see its own release as
// newer once installed and install it again. With `signing`, a Windows
// launcher is signed first (anything else is refused) and the signed file is
// what the release names and stores; its build info must read as before.
// The record must pass the launcher's rules and limits. A refusal or failure
// leaves `root` as it was.
core::Result<Release> publish_launcher(const SecretKey& key, const std::optional<std::string>& version,
                                       std::optional<std::uint64_t> sequence, const std::filesystem::path& executable,
                                       const std::filesystem::path& root,
                                       const std::optional<SigningOptions>& signing = std::nullopt);

}  // namespace release_tool
