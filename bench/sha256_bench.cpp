// SHA-256 throughput of core::Sha256 over a file read in 1 MiB chunks (the
// way the updater hashes a client), against `openssl dgst -sha256` on the
// same file in the same run. See README.md.
//
//   bench_sha256 [--size-mib N] [--rounds N] [--dir FOLDER]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "file_bench_options.hpp"

#include "core/encoding.hpp"
#include "core/sha256.hpp"
#include "core/utf8_path.hpp"

// Writes a temporary file of pseudo-random data, then times two ways of hashing it: core::Sha256
// inside this process and a spawned openssl whose output comes back through a pipe. main takes a
// reference digest from the first and requires openssl to match it, then checks both digests
// against it again after each round. Each side is timed from opening the file to having the hex
// digest, so openssl's figure includes starting its process. Failures end in die, which exits with
// status 1.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Also the block size TempFile writes, one block per MiB asked for. Another value here would
// change the file's size while the MiB/s figures still divide by size_mib.
constexpr std::size_t kChunk = 1 << 20;

using Options = FileBenchOptions;

[[noreturn]] void die(const std::string& text) { bench_die("bench_sha256", text); }

Options parse_options(int argc, char** argv) { return parse_file_bench_options(argc, argv, "bench_sha256", 256); }

// The generated file, removed when the benchmark ends.
class TempFile {
 public:
  TempFile(const fs::path& dir, std::uint64_t size_mib) {
    // mkstemp replaces the six X's in place, so the pattern must be a writable string; path_ is
    // set from it only afterwards.
    std::string pattern = core::utf8_from_path(dir / "kestrova-bench-sha256-XXXXXX");
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) die("cannot create a file in " + core::utf8_from_path(dir) + ": " + std::strerror(errno));
    path_ = pattern;
    // Incompressible content from xorshift64, so no layer below can shortcut it.
    std::vector<std::uint64_t> block(kChunk / sizeof(std::uint64_t));
    // The state must not start at zero, since xorshift would then yield only zeros. It carries
    // over from block to block, so blocks differ, while the fixed start gives the same content on
    // every run.
    std::uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (std::uint64_t mib = 0; mib < size_mib; ++mib) {
      for (auto& word : block) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        word = x;
      }
      if (::write(fd, block.data(), kChunk) != static_cast<ssize_t>(kChunk)) {
        ::close(fd);
        die("cannot write " + core::utf8_from_path(path_) + ": " + std::strerror(errno));
      }
    }
    ::close(fd);
  }
  // A copy would remove the same file a second time, or while the other object still needs it.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    // With the error_code overload a failed removal is ignored instead of throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string hash_with_core(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("cannot open " + core::utf8_from_path(path));
  auto hash = core::Sha256::create();
  if (!hash) die(hash.error());
  std::vector<std::uint8_t> buf(kChunk);
  for (;;) {
    // A read may return less than the buffer holds, so only the n bytes received are hashed; 0
    // marks the end of the file.
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("cannot read " + core::utf8_from_path(path));
    if (n == 0) break;
    if (auto ok = hash->update({buf.data(), static_cast<std::size_t>(n)}); !ok) die(ok.error());
  }
  ::close(fd);
  auto digest = hash->finish();
  if (!digest) die(digest.error());
  return core::hex_encode(*digest);
}

// Runs `openssl dgst -sha256 -r FILE` and gives the digest it printed.
std::string hash_with_openssl(const fs::path& path) {
  int out[2];
  // Close-on-exec keeps both pipe ends out of the child, while the copy that dup2 makes as its
  // stdout lacks the flag and survives.
  if (::pipe2(out, O_CLOEXEC) != 0) die("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::string file = core::utf8_from_path(path);
  char* argv[] = {const_cast<char*>("openssl"), const_cast<char*>("dgst"), const_cast<char*>("-sha256"),
                  const_cast<char*>("-r"), file.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "openssl", &actions, nullptr, argv, environ);
  // The parent's write end has to be closed before the read loop, which would otherwise never see
  // end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) die(std::string("cannot start openssl: ") + std::strerror(rc));
  std::string text;
  char buf[256];
  // Draining the pipe before waitpid means the child cannot block on a full pipe while the parent
  // waits for it.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // With -r the digest comes first on the line, before the file name; SHA-256 is 32 bytes, so 64
  // hex digits.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.size() < 64) die("openssl dgst failed");
  return text.substr(0, 64);
}

// The digest is handed out so the caller can compare it after the clock has stopped.
template <class F>
double seconds_of(F&& f, std::string& digest) {
  const auto start = Clock::now();
  digest = f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  std::printf("generating %llu MiB in %s ...\n", static_cast<unsigned long long>(o.size_mib),
              core::utf8_from_path(o.dir).c_str());
  TempFile file(o.dir, o.size_mib);
  const double mib = static_cast<double>(o.size_mib);

  // One untimed pass of each puts the file in the page cache and loads both
  // programs, so the rounds compare hashing and not the first disk read.
  const std::string expected = hash_with_core(file.path());
  if (hash_with_openssl(file.path()) != expected) die("the two digests differ");

  std::vector<double> ours, theirs;
  for (int round = 0; round < o.rounds; ++round) {
    std::string a, b;
    // Alternate who goes first so neither always runs on a warmer machine.
    if (round % 2 == 0) {
      ours.push_back(seconds_of([&] { return hash_with_core(file.path()); }, a));
      theirs.push_back(seconds_of([&] { return hash_with_openssl(file.path()); }, b));
    } else {
      theirs.push_back(seconds_of([&] { return hash_with_openssl(file.path()); }, b));
      ours.push_back(seconds_of([&] { return hash_with_core(file.path()); }, a));
    }
    if (a != expected || b != expected) die("a digest changed between rounds");
    std::printf("round %d: core::Sha256 %8.1f MiB/s   openssl dgst %8.1f MiB/s\n", round + 1,
                mib / ours.back(), mib / theirs.back());
  }

  // The best round of each: the least disturbed by the rest of the machine.
  const double best_ours = mib / *std::min_element(ours.begin(), ours.end());
  // Shortest time means highest throughput: 256 MiB in 0.5 s is 512 MiB/s. Dereferencing
  // min_element needs at least one round, which parse_options ensures.
  const double best_theirs = mib / *std::min_element(theirs.begin(), theirs.end());
  std::printf("\nsha256 of %llu MiB, 1 MiB reads, best of %d rounds\n",
              static_cast<unsigned long long>(o.size_mib), o.rounds);
  std::printf("  core::Sha256       %8.1f MiB/s\n", best_ours);
  std::printf("  openssl dgst       %8.1f MiB/s\n", best_theirs);
  std::printf("  ratio ours/openssl %8.3f  (throughput; above 1 means ours is faster)\n",
              best_ours / best_theirs);
  return 0;
}
