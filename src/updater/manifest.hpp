#pragma once
// The client manifest: every file of a correct installation with its size and
// SHA-256, and the rule that decides which manifest paths are acceptable.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/json.hpp"
#include "core/plain_json.hpp"
#include "core/result.hpp"
#include "install_folder/install_folder.hpp"

namespace updater {

inline constexpr std::uint64_t kMaxEntrySize = 8589934592ULL;  // 8 GiB
inline constexpr std::size_t kMaxManifestFiles = 30000;
using install_folder::kGameExecutable;

struct Entry {
  std::string path;    // relative, with '/' separators
  std::uint64_t size = 0;
  std::string sha256;  // 64 hex characters of either case
  // An existing local copy is never checked or replaced.
  bool preserve_existing = false;
  // SHA-256 of the file's chunk index blob ("chunks"), which large files
  // carry: the content-defined chunks of the file with their digests.
  std::optional<std::string> chunk_index;

  bool operator==(const Entry&) const = default;
};

struct Manifest {
  std::uint32_t schema_version = 0;
  std::string version;  // shown to the user, never interpreted
  std::string game_executable;
  // Freshness (release_freshness.hpp): a counter that grows with every
  // release of the folder, and the RFC 3339 UTC time after which the
  // manifest is not to be taken. Absent in the manifests of older tools.
  std::optional<std::uint64_t> sequence;
  std::optional<std::string> expires;
  std::vector<Entry> files;

  bool operator==(const Manifest&) const = default;
};

// Parses the decoded payload. A missing key, a wrong type, a duplicate key or
// malformed JSON gives the reader's text; unknown keys are ignored.
// The release tool's own layout is read by a quick scan, anything else by
// the strict reader.
core::Result<Manifest> parse_manifest(std::string_view payload);

// The payload as the release tool signs it: the plain layout, members in the
// order above, "preserveExisting" only where it is true. Fails only on text
// that is not valid UTF-8.
core::Result<std::string> write_manifest(const Manifest& manifest);

// The two readers parse_manifest chooses between, for tests that hold them to
// the same answers: the quick scan of write_manifest's layout (nullopt: not
// that layout) and the strict reader (any layout, every error text).
std::optional<Manifest> scan_plain_manifest(std::string_view payload);
core::Result<Manifest> read_manifest_strictly(std::string_view payload);
// How parse_manifest read the payloads of this process.
const core::ReadCounts& manifest_reads();

// One entry of the manifest's shape ("path", "size", "sha256", optional
// "preserveExisting" and "chunks"); `what` names it in the reader's error texts.
core::Result<Entry> parse_entry(const core::Json& value, std::string_view what = "manifest entry");

// The paths of one manifest as Windows sees them: case folded. Two entries
// clash when their paths are equal ignoring case, or when one names a file
// where another needs a folder (`System/a` and `system/A/b`): such a manifest
// could never be installed.
class EntryPaths {
 public:
  // Room for `files` paths without growing.
  void reserve(std::size_t files) { files_.reserve(files); }
  // Adds `path`; false when it clashes with a path added before.
  bool add(std::string_view path);

 private:
  // Looked up by a view of the folded path: no copy per lookup.
  struct ViewHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  };
  using PathSet = std::unordered_set<std::string, ViewHash, std::equal_to<>>;
  PathSet files_;
  PathSet folders_;
};

// The checks of a parsed manifest, with their fixed texts ("Nem támogatott
// kiadási manifest.", "Hibás vagy ismétlődő manifest-bejegyzés.", "Hibás
// megőrzési szabály.", "A manifestből hiányzik a játékindító.", and "Hibás
// lejárati idő a kiadási manifestben: " with the time's fault).
core::Status validate_manifest(const Manifest& manifest);

// A plain relative path: 1 to 511 bytes, not starting with '.', no empty, "."
// or ".." component, no component ending in a space or '.', no control
// character or any of \ : * ? " < > |, and no component named after a
// Windows device (CON, PRN, AUX, NUL, COM1-9, LPT1-9, before the first '.').
// Windows rules apply on every platform: one release serves every player.
bool is_valid_manifest_path(std::string_view path);

// The three per-user configuration files an entry may preserve.
bool is_preservable_path(std::string_view path);

// The file-content address of an entry on the release server.
std::string blob_url(std::string_view release_origin, std::string_view sha256);
// The High Five manifest address on the release server.
std::string client_manifest_url(std::string_view release_origin);

}  // namespace updater
