/*
 * Downloads a file's chunk index and then batches of its chunks, letting nothing through that
 * fails its digest. A ChunkBatch collects chunks as byte ranges until a limit is reached;
 * fetch_chunks sends it as one request, whose answer passes through Watched and the range sink
 * into ChunkAssembler. The assembler cuts the stream back into chunks by the offset it expects
 * next, and hands each one over as soon as it matches.
 */
#include "updater/chunk_fetch.hpp"

#include <algorithm>
#include <utility>

#include "core/encoding.hpp"
#include "core/sha256.hpp"
#include "updater/old_copy_cut.hpp"

namespace updater {
namespace {

using chunking::Chunk;

// The range reader with the caller's cancel check while a request waits.
class Watched final : public net::BodySink {
 public:
  Watched(net::RangeSink& sink, const std::function<core::Status()>& keep_going)
      : sink_(sink), keep_going_(keep_going) {}
  core::Status on_head(const net::ResponseHead& head) override { return sink_.on_head(head); }
  core::Status on_data(std::span<const std::uint8_t> bytes) override { return sink_.on_data(bytes); }
  // An empty callback never stops the request.
  core::Status keep_going() override { return keep_going_ ? keep_going_() : core::Status{}; }

 private:
  net::RangeSink& sink_;
  const std::function<core::Status()>& keep_going_;
};

// Gathers the pieces of a range answer into the batch's chunks, in order.
class ChunkAssembler {
 public:
  // The batch must hold at least one range, since front() is read here; fetch_chunks returns early
  // for an empty one.
  ChunkAssembler(const ChunkFetch& fetch, const ChunkBatch& batch)
      : fetch_(fetch), index_(*fetch.index), batch_(batch), expected_(batch.ranges.front().offset) {}

  core::Status add(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    // Runs before any trimming, so dropped bytes count as fetched too.
    RETURN_IF_ERROR(fetch_.fetched ? fetch_.fetched(bytes.size()) : core::Status{});
    // A server may join ranges: bytes before the next one asked for are dropped.
    if (offset < expected_) {
      // With 500 expected, a piece of 250 bytes at 300 loses its first 200 and goes on at 500; a
      // piece of 100 bytes at 300 is dropped whole.
      const std::uint64_t drop = std::min<std::uint64_t>(expected_ - offset, bytes.size());
      bytes = bytes.subspan(static_cast<std::size_t>(drop));
      offset += drop;
    }
    if (!bytes.empty() && offset != expected_) return core::fail(std::string("chunk rebuild: a range answer left out bytes"));
    while (!bytes.empty() && range_ < batch_.ranges.size()) {
      // An empty buffer means a new chunk begins. It is looked up by offset because the chunks of
      // a batch need not be neighbours in the index.
      if (bytes_.empty()) chunk_ = chunk_at(expected_);
      const std::uint32_t length = index_.chunks[chunk_].length;
      // Never reaches past the chunk's end: with 70 of 100 bytes held, a piece of 50 gives 30 and
      // leaves 20 for the next round. A chunk still short afterwards waits in `bytes_` for the
      // next call.
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(length - bytes_.size(), bytes.size()));
      bytes_.insert(bytes_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
      bytes = bytes.subspan(take);
      expected_ += take;
      if (bytes_.size() < length) continue;
      ASSIGN_OR_RETURN(core::Sha256Digest digest, digest_of(bytes_));
      if (digest != index_.chunks[chunk_].sha256) {
        return core::fail(std::string("chunk rebuild: a fetched chunk does not match its digest"));
      }
      // Leaves `bytes_` empty, which marks the start of the next chunk. A chunk handed over stays
      // delivered even if the rest of the batch fails.
      fetch_.arrived(chunk_, std::exchange(bytes_, {}));
      // Inside a joined range the expected offset already stands at the next chunk; only the end
      // of a range makes it jump.
      if (expected_ == batch_.ranges[range_].end() && ++range_ < batch_.ranges.size()) {
        expected_ = batch_.ranges[range_].offset;
      }
    }
    return {};
  }

  bool complete() const { return range_ == batch_.ranges.size(); }

 private:
  // The chunk that begins at `offset` (an offset where a fetched chunk begins).
  std::size_t chunk_at(std::uint64_t offset) const {
    // Relies on the index being sorted by offset.
    const auto found = std::lower_bound(index_.chunks.begin(), index_.chunks.end(), offset,
                                        [](const Chunk& chunk, std::uint64_t at) { return chunk.offset < at; });
    return static_cast<std::size_t>(found - index_.chunks.begin());
  }

  const ChunkFetch& fetch_;
  const chunking::ChunkIndex& index_;
  const ChunkBatch& batch_;
  std::size_t range_ = 0;      // the range being received
  std::uint64_t expected_;     // the offset the next byte must have
  std::size_t chunk_ = 0;      // the chunk being gathered
  std::vector<std::uint8_t> bytes_;
};

}  // namespace

core::Result<chunking::ChunkIndex> fetch_chunk_index(const net::HttpClient& client, const std::string& url,
                                                     std::string_view sha256, std::uint64_t file_size) {
  // No chunk but the last is shorter than the minimum.
  const std::uint64_t most = chunking::kChunkIndexHeaderBytes +
                             chunking::kChunkIndexRecordBytes * (file_size / chunking::kMinChunkBytes + 1);
  // A file of 2.5 minimum chunks has at most 2 + 1 = 3 records. The one extra byte lets a body
  // that is too long be told from one that just fits.
  ASSIGN_OR_RETURN(std::string body, client.get_body(url, std::nullopt, most + 1));
  if (body.size() > most) return core::fail(std::string("chunk index: longer than an index of this file can be"));
  // Checked before decoding, so the decoder only gets bytes that match the caller's digest.
  ASSIGN_OR_RETURN(std::string digest, core::sha256_hex(core::as_bytes(body)));
  if (!core::equal_ignoring_ascii_case(digest, sha256)) return core::fail(std::string("chunk index: does not match its digest"));
  ASSIGN_OR_RETURN(chunking::ChunkIndex index, chunking::decode_chunk_index(core::as_bytes(body)));
  if (index.file_size != file_size) return core::fail(std::string("chunk index: made for a file of another size"));
  return index;
}

// On false the batch is unchanged, so the caller can send it and offer the same chunk to a new
// one. Chunks at 0 to 100 and 100 to 150 become one range; one at 400 opens a second. Even with
// all ranges used, an adjacent chunk still fits while the byte limit allows.
bool ChunkBatch::add(const Chunk& chunk) {
  if (bytes + chunk.length > kBytesPerRequest) return false;
  if (!ranges.empty() && ranges.back().end() == chunk.offset) {
    ranges.back().length += chunk.length;
  } else if (ranges.size() < kRangesPerRequest) {
    ranges.push_back({chunk.offset, chunk.length});
  } else {
    return false;
  }
  bytes += chunk.length;
  return true;
}

core::Status fetch_chunks(const ChunkFetch& fetch, const ChunkBatch& batch) {
  if (batch.empty()) return {};
  ChunkAssembler chunks(fetch, batch);
  // Includes the gaps: ranges 0 to 150 and 400 to 500 span 500 bytes, though only 250 are asked
  // for.
  const std::uint64_t span = batch.ranges.back().end() - batch.ranges.front().offset;
  net::RangeSink ranges(fetch.index->file_size, span,
                        [&](std::uint64_t offset, std::span<const std::uint8_t> bytes) { return chunks.add(offset, bytes); });
  Watched watched(ranges, fetch.keep_going);
  RETURN_IF_ERROR(fetch.client->get(fetch.blob_url, net::Header{"Range", net::range_header(batch.ranges)}, watched));
  RETURN_IF_ERROR(ranges.finish());
  if (!chunks.complete()) return core::fail(std::string("chunk rebuild: a range answer ended early"));
  return {};
}

}  // namespace updater
