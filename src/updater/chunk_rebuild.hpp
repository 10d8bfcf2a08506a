#pragma once
// Rebuilding a large file from its old copy: the release publishes a chunk
// index for it (chunking/chunk_index.hpp), named by digest in the signed
// manifest entry. The old copy is cut into chunks the same way; every chunk
// of the new file found there is copied, the others are fetched as ranges of
// the file's whole blob and checked against their digests as they arrive.
// The new file is written in order into its temporary sibling, so that what
// stands there is always a prefix of the new file: the next rebuild goes on
// after the last whole chunk, and a whole-file download may go on from it
// too. A kill loses what was fetched ahead of the writer and not yet
// written: the writer is then at most 32 MiB of copying behind, and at most
// two requests' worth (32 MiB) is held. The whole file is checked
// against the signed SHA-256 at the end; the caller places it as any
// download.
//
// Every failure (an index that does not match its digest, a chunk that
// does not match, a server that ignores ranges, a result that does not
// match) is an error; the caller then downloads the whole file.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "chunking/chunk_index.hpp"
#include "core/result.hpp"
#include "net/http_client.hpp"
#include "platform/files.hpp"
#include "updater/chunk_fetch.hpp"

namespace updater {

// The rebuild calls the hooks on threads of its own: `planned` on one,
// `fetched` on another, `keep_going` on that one and on the caller's.
struct RebuildHooks {
  // What the whole rebuild takes from where (`fetch_bytes` including what
  // it may have fetched already), once that is known: while the old copy is
  // cut, the first fetches may come before it, and more run beside it.
  std::function<void(std::uint64_t reused_bytes, std::uint64_t fetch_bytes)> planned;
  // Before each piece that came from the network is used, with its size:
  // counts it, and may wait (a pause, the rate limit) or fail (a cancel).
  std::function<core::Status(std::size_t bytes)> fetched;
  // About once a second while a request waits for the server, and between
  // the pieces copied from the old copy: a cancel.
  std::function<core::Status()> keep_going;
};

struct RebuildRequest {
  const net::HttpClient* client = nullptr;
  std::string blob_url;  // the file's whole blob, asked for ranges
  const chunking::ChunkIndex* index = nullptr;
  std::string sha256;  // the file's signed digest
  platform::Directory* folder = nullptr;
  std::string old_name;   // the old copy in `folder`; it may be missing
  std::string temp_name;  // the new copy, a sibling; continued when it is there
  // The old copy's own index, when one is kept for it and the digest cache
  // vouches for the copy: then it is not cut (null: it is).
  const chunking::ChunkIndex* old_index = nullptr;
};

struct RebuildOutcome {
  std::uint64_t reused_bytes = 0;   // copied from the old copy (or kept from an earlier round)
  std::uint64_t fetched_bytes = 0;  // taken from the network
  std::optional<platform::File> file;  // the new file, open for writing, not yet flushed
};

// Makes `temp_name` the new file, verified. The old copy is only read.
core::Result<RebuildOutcome> rebuild_from_chunks(const RebuildRequest& request, const RebuildHooks& hooks);

// The failure of a rebuilt file that does not match its signed digest.
inline constexpr std::string_view kRebuiltFileMismatch = "chunk rebuild: the new file does not match its digest";

}  // namespace updater
