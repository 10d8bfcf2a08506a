// What a failing origin first in the list costs an install: the same
// download of a client (many files over 4 workers) from a good origin alone,
// behind a dead origin (the connection is refused), and behind a silent one
// (it accepts and never answers, so each worker waits out the stall limit
// once before the origin is benched). Real TLS servers on 127.0.0.1.
//
//   bench_failover [files] [KiB per file] [runs]      (defaults 400 64 3)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdlib.h>
#include <filesystem>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/encoding.hpp"
#include "core/sha256.hpp"
#include "core/utf8_path.hpp"
#include "platform/files.hpp"
#include "support/patterned_bytes.hpp"
#include "support/test_tls_server.hpp"
#include "updater/download_session.hpp"
#include "updater/origin_pool.hpp"
#include "updater/release_fetch.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "bench_failover: %s\n", text.c_str());
  std::exit(1);
}

// Downloads `pending` into a fresh folder from `origins` in order; seconds.
double install(const core::Config& config, const std::vector<std::string>& origins,
               const std::vector<updater::Entry>& pending, const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto client = updater::update_http_client(config);
  if (!client) die(client.error());
  updater::Updater updater;
  updater::OriginPool pool(origins, std::nullopt,
                           std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
  updater::UpdateProgress downloading;
  downloading.stage = "downloading";
  downloading.pending_files = pending.size();
  updater::DownloadJob job{updater, *client, origins.front(), dir, pending, 4, 0, downloading};
  job.origins = &pool;
  const auto start = Clock::now();
  const updater::DownloadOutcome outcome = updater::download_pending(job);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (outcome.error) die("download: " + *outcome.error);
  if (outcome.completed_files != pending.size()) die("fewer files placed than asked");
  return seconds;
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) die("cannot write " + path.string());
}

// A fresh folder under the system's temporary folder, removed at the end.
struct Scratch {
  fs::path path;
  Scratch() {
    std::string name = (fs::temp_directory_path() / "kestrova-failover-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) die("no temporary folder");
    path = name;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t files = argc > 1 ? std::stoul(argv[1]) : 400;
  const std::size_t kib = argc > 2 ? std::stoul(argv[2]) : 64;
  const int runs = argc > 3 ? std::stoi(argv[3]) : 3;

  Scratch root;
  Scratch work;
  fs::create_directories(root.path / "updater" / "blobs");
  std::vector<updater::Entry> pending;
  for (std::size_t i = 0; i < files; ++i) {
    std::string content = kestrova_test::patterned_bytes(kib * 1024);
    content.replace(0, 8, std::to_string(10000000 + i));  // a blob of its own
    auto digest = core::sha256_hex(core::as_bytes(content));
    if (!digest) die(digest.error());
    write_file(root.path / "updater" / "blobs" / *digest, content);
    pending.push_back({"Data/file" + std::to_string(i) + ".bin", content.size(), *digest});
  }
  auto good = kestrova_test::TestTlsServer::start({.root = root.path});
  if (!good) die(good.error());
  auto dead = kestrova_test::TestTlsServer::start({});
  auto silent = kestrova_test::TestTlsServer::start({});
  if (!dead || !silent) die("test servers did not start");
  const std::string dead_origin = dead->origin();
  dead->stop();
  kestrova_test::Reply never;
  never.never_answer = true;
  for (const auto& e : pending) silent->set_reply("/updater/blobs/" + e.sha256, never);

  core::Config config;
  config.release_origin = good->origin();
  config.extra_ca_file = core::utf8_from_path(good->ca_file());
  const fs::path dir = work.path / "HighFive";

  double alone = 1e9, behind_dead = 1e9;
  for (int run = 0; run < runs; ++run) {
    alone = std::min(alone, install(config, {good->origin()}, pending, dir));
    behind_dead = std::min(behind_dead, install(config, {dead_origin, good->origin()}, pending, dir));
  }
  const double behind_silent = install(config, {silent->origin(), good->origin()}, pending, dir);
  silent->stop();
  std::printf("%zu files x %zu KiB, 4 workers, best of %d (silent: one run)\n", files, kib, runs);
  std::printf("good origin alone        %8.3f s\n", alone);
  std::printf("dead origin first        %8.3f s  ratio %.3f  (+%.3f s)\n", behind_dead, behind_dead / alone,
              behind_dead - alone);
  std::printf("silent origin first      %8.3f s  ratio %.1f  (+%.1f s; stall limit %lld s)\n", behind_silent,
              behind_silent / alone, behind_silent - alone,
              static_cast<long long>(updater::kStallLimit.count()));
  return 0;
}
