#pragma once
// A pending file rebuilt from its old copy (chunk_rebuild.hpp) instead of
// downloaded whole, when its entry names a chunk index and an old copy is in
// place: a large archive that changed a little, or a damaged one.

#include <optional>
#include <string>

#include "core/result.hpp"
#include "net/http_client.hpp"
#include "updater/completed_bytes.hpp"
#include "updater/origin_cursor.hpp"
#include "updater/streamed_file.hpp"

namespace updater {

// Rebuilds `target`'s entry from the blobs of the origins of `origins` (the
// index and the ranges of one try from one origin; a fault the origin is to
// blame for tries again at once from the next one, going on after the last
// whole chunk), counting the fetched
// bytes in `lease` and the bytes that are not fetched in `ledger`:
//   - nothing when there is nothing to rebuild from (no index, no old copy,
//     or the file fell back before), and when the index, the ranges or a
//     chunk fail: then the file falls back to a whole download, once for the
//     phase; what the rebuild wrote is gone and its bytes are given back;
//   - the verified file, open and not flushed, its bytes in its lease;
//   - a failure of the network (`kept_partial`: the new file's prefix stays
//     for the next round, its fetched bytes in `lease`) or a cancel.
// Pause, cancel and the rate limit reach every piece, as for a download.
std::optional<core::Result<VerifiedFile>> rebuild_entry(const TransferContext& context, const net::HttpClient& client,
                                                        OriginCursor& origins, Target& target, ByteLease& lease,
                                                        RebuildLedger& ledger, bool& kept_partial);

}  // namespace updater
