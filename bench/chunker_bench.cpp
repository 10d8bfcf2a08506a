// Chunking speed: the content-defined chunker over a file in the page cache,
// read in 1 MiB pieces as the release tool reads it, against peers over the
// same bytes in the same run: the read alone with a copy of each piece (what
// `cat file > /dev/null` costs, plus a memcpy), and the read with SHA-256.
// One thread throughout: the figures are per core. See README.md.
//
//   bench_chunker [--size-mib N] [--rounds N] [--dir FOLDER]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "file_bench_options.hpp"

#include "chunking/chunk_index.hpp"
#include "chunking/chunker.hpp"
#include "core/sha256.hpp"
#include "platform/files.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Three places rely on this size: the generator needs it to be a multiple of 8 and to divide the
// file size evenly, and the copy buffer in main must hold a whole piece.
constexpr std::size_t kPiece = 1 << 20;

using Options = FileBenchOptions;

[[noreturn]] void die(const std::string& text) { bench_die("bench_chunker", text); }

Options parse_options(int argc, char** argv) { return parse_file_bench_options(argc, argv, "bench_chunker", 1024); }

// Bytes without repeats that a chunker could exploit (SplitMix64).
void write_test_file(const fs::path& path, std::uint64_t size) {
  auto file = platform::File::create_new(path);
  if (!file) die("cannot create " + path.string() + ": " + file.error());
  std::vector<std::uint8_t> piece(kPiece);
  // The fixed start value makes every run write the same bytes, so chunk counts can be compared
  // between runs.
  std::uint64_t state = 42;
  // Whole pieces only: main passes a multiple of 1 MiB, so 1024 MiB is exactly 1024 writes. Any
  // other size would be rounded up to the next piece.
  for (std::uint64_t done = 0; done < size; done += piece.size()) {
    for (std::size_t i = 0; i < piece.size(); i += 8) {
      state += 0x9E3779B97F4A7C15ULL;
      std::uint64_t z = state;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      z ^= z >> 31;
      std::memcpy(piece.data() + i, &z, 8);
    }
    if (auto written = file->write_all(piece); !written) die(written.error());
  }
  if (auto closed = file->close(); !closed) die(closed.error());
}

// Seconds to read `path` once, handing every piece to `use`.
double timed_read(const fs::path& path, const std::function<void(std::span<const std::uint8_t>)>& use) {
  std::vector<std::uint8_t> piece(kPiece);
  // The clock starts after the buffer is allocated and zeroed, so that cost stays out, while
  // opening the file is counted.
  const auto start = Clock::now();
  auto file = platform::File::open_read(path);
  if (!file) die(file.error());
  for (;;) {
    auto filled = file->read_full(piece);
    if (!filled) die(filled.error());
    if (*filled == 0) break;
    // The span points into the one buffer that the next read overwrites, so `use` must finish with
    // the bytes before it returns.
    use(std::span<const std::uint8_t>(piece.data(), *filled));
    // A short piece is taken as the end of the file. When the size is a multiple of the piece, the
    // last piece is full and the loop ends on the zero count above instead.
    if (*filled < piece.size()) break;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes a copy because sorting reorders it. The list must not be empty, which the option parser
// ensures by refusing fewer than one round. For 1, 2, 3, 4 the result is (2 + 3) / 2 = 2.5.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  const std::uint64_t size = options.size_mib << 20;
  const fs::path path = options.dir / ("kestrova-bench-chunker-" + std::to_string(::getpid()));
  write_test_file(path, size);

  std::vector<std::uint8_t> copy(kPiece);
  std::uint64_t checksum = 0;  // keeps the copy from being optimised away
  std::size_t chunks = 0, index_bytes = 0;
  auto copy_piece = [&](std::span<const std::uint8_t> piece) {
    std::memcpy(copy.data(), piece.data(), piece.size());
    checksum += copy[piece.size() / 2];
  };
  std::vector<double> copy_s, sha_s, cut_s, index_s;
  (void)timed_read(path, copy_piece);  // into the page cache
  for (int round = 0; round < options.rounds; ++round) {
    copy_s.push_back(timed_read(path, copy_piece));
    auto hash = core::Sha256::create();
    sha_s.push_back(timed_read(path, [&](std::span<const std::uint8_t> piece) { (void)hash->update(piece); }));
    // A new cutter each round starts from the beginning of the file. It outlives the single
    // pieces, so a chunk can run across a piece border.
    chunking::ChunkCutter cutter;
    std::size_t cuts = 0;
    cut_s.push_back(timed_read(path, [&](std::span<const std::uint8_t> piece) {
      while (!piece.empty()) {
        const auto scan = cutter.scan(piece);
        cuts += scan.cut;
        // One scan may consume only part of the piece, so the rest is scanned again until nothing
        // is left.
        piece = piece.subspan(scan.consumed);
      }
    }));
    auto builder = chunking::ChunkIndexBuilder::create();
    index_s.push_back(timed_read(path, [&](std::span<const std::uint8_t> piece) { (void)builder->add(piece); }));
    // Finishing and encoding the index happen after the timed pass, so the index figure covers
    // only the `add` calls and the reads.
    auto index = builder->finish();
    if (!index) die(index.error());
    auto encoded = chunking::encode_chunk_index(*index);
    if (!encoded) die(encoded.error());
    chunks = index->chunks.size();
    index_bytes = encoded->size();
    // The last chunk ends with the file, which need not be a cut: 9 cuts for 10 chunks is
    // accepted, 8 is not.
    if (cuts + 1 < chunks) die("the cutter and the index builder disagree");
  }
  fs::remove(path);

  // Decimal gigabytes, although the size is given in MiB: 1024 MiB is about 1.074 GB, so 0.5 s
  // prints as 2.15 GB/s.
  const double gb = static_cast<double>(size) / 1e9;
  const double copy_m = median(copy_s), sha_m = median(sha_s), cut_m = median(cut_s), index_m = median(index_s);
  std::printf("file: %llu MiB in the page cache, %d rounds, median, one thread (checksum %llu)\n",
              static_cast<unsigned long long>(options.size_mib), options.rounds,
              static_cast<unsigned long long>(checksum % 10));
  std::printf("%-40s %8s %8s %s\n", "figure", "s", "GB/s", "ratio");
  std::printf("%-40s %8.3f %8.2f %s\n", "read + memcpy (peer)", copy_m, gb / copy_m, "1.00");
  // Ratios divide seconds by seconds, so above 1 means slower than the peer: 0.6 s against 0.2 s
  // gives 3.00.
  std::printf("%-40s %8.3f %8.2f %.2f\n", "read + SHA-256 (peer)", sha_m, gb / sha_m, sha_m / copy_m);
  std::printf("%-40s %8.3f %8.2f %.2f x memcpy, %.2f x SHA-256 (target >= 1 GB/s)\n", "read + chunk boundaries",
              cut_m, gb / cut_m, cut_m / copy_m, cut_m / sha_m);
  std::printf("%-40s %8.3f %8.2f %.2f x memcpy, %.2f x SHA-256\n", "read + boundaries + SHA-256 per chunk", index_m,
              gb / index_m, index_m / copy_m, index_m / sha_m);
  std::printf("chunks: %zu, mean %.0f bytes; index %zu bytes, %.4f %% of the file (target <= 0.1 %%)\n", chunks,
              static_cast<double>(size) / static_cast<double>(chunks), index_bytes,
              100.0 * static_cast<double>(index_bytes) / static_cast<double>(size));
  return 0;
}
