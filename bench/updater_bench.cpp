// Updater benchmarks: the check phase, the check against a matching cache,
// downloads and the rate limit, each against a peer measured in the same run
// (openssl dgst, find, curl) or against its own target. See README.md; the
// script run_updater_bench.sh prepares the data and the server and runs every
// mode in order.
//
//   bench_updater gen --dir D --manifest M --files N --size BYTES [--size-max BYTES] [--repeat-every K]
//                     [--folders K] [--seed S]
//   bench_updater check --dir D --manifest M [--rounds R]
//   bench_updater cached --dir D --manifest M [--rounds R]
//   bench_updater download --origin URL --public-key HEX --ca PEM --manifest M --dir D
//                          [--rounds R] [--concurrency N] [--label TEXT]
//   bench_updater ratelimit --origin URL --ca PEM --manifest M --dir D --files N
//                           [--rate-mib N] [--concurrency N]
//   bench_updater sign --key SECRET_KEY_FILE --manifest M --out ENVELOPE_FILE
//   bench_updater bridge --bridge EXE --dir D --home H [--rounds R] [--also EXE] [--label TEXT] [--perf-out FILE]
//   bench_updater bridge-hash --bridge EXE --dir D --home H --manifest M [--rounds R] [--also EXE]
//   bench_updater mutate --in OLD --out NEW [--percent P] [--places N] [--insert BYTES] [--seed S]
//   bench_updater rebuild --old FILE --dir D [--rounds R] [--drop-every K] [--kept 1]
//   bench_updater bridge-update --bridge EXE --dir D --pristine P --home H --served LINK --chunked ROOT
//                               --whole ROOT --log ACCESS_LOG --archive PATH [--rounds R] [--rate-mib N]
//                               [--perf-out FILE]
//   bench_updater bridge-update --bridge EXE --install-only 1 --dir D --home H
//
// Every mode prints its figures as lines starting with "ROW|", which the
// script gathers into one table.

#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/config.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/sha256.hpp"
#include "chunking/chunk_index.hpp"
#include "core/utf8_path.hpp"
#include "platform/files.hpp"
#include "updater/chunk_rebuild.hpp"
#include "updater/download_session.hpp"
#include "updater/file_cache.hpp"
#include "updater/local_checks.hpp"
#include "updater/manifest.hpp"
#include "updater/release_fetch.hpp"
#include "updater/update_job.hpp"
#include "updater/updater_state.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr double kMiB = 1024.0 * 1024.0;

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "bench_updater: %s\n", text.c_str());
  std::exit(1);
}

// --name value pairs after the mode.
class Args {
 public:
  Args(int argc, char** argv) {
    for (int i = 2; i < argc; i += 2) {
      const std::string name = argv[i];
      if (!name.starts_with("--") || i + 1 >= argc) die("expected --name value, got " + name);
      values_[name.substr(2)] = argv[i + 1];
    }
  }
  std::string get(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) die("missing --" + name);
    return it->second;
  }
  std::string get(const std::string& name, const std::string& fallback) const {
    auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second;
  }
  std::uint64_t number(const std::string& name, std::uint64_t fallback) const {
    auto it = values_.find(name);
    return it == values_.end() ? fallback : std::strtoull(it->second.c_str(), nullptr, 10);
  }

 private:
  std::map<std::string, std::string> values_;
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Processor seconds (user and system) of this process or of its ended children.
double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + core::utf8_from_path(path));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

updater::Manifest load_manifest(const fs::path& path) {
  auto manifest = updater::parse_manifest(read_text(path));
  if (!manifest) die("manifest " + core::utf8_from_path(path) + ": " + manifest.error());
  return *manifest;
}

std::uint64_t total_size(const std::vector<updater::Entry>& files) {
  std::uint64_t sum = 0;
  for (const auto& e : files) sum += e.size;
  return sum;
}

// Peak resident set of this process (VmHWM), in KiB.
std::uint64_t peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Runs a program found on PATH with stdout going to `out_file` (or
// /dev/null) and stdin from `in_file` and waits for it; false when it did not
// exit with 0.
bool run_program(const std::vector<std::string>& args, const std::string& out_file = "/dev/null",
                 const std::string& in_file = "/dev/null") {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in_file.c_str(), O_RDONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) die("cannot start " + args[0] + ": " + std::strerror(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The peer of a cached check: `find` reading the size and time of every file
// below `dir`, as the check does. Gives its seconds.
double time_stat_walk(const fs::path& dir) {
  const std::vector<std::string> find = {"find", core::utf8_from_path(dir), "-type", "f", "-printf", "%s %T@\\n"};
  const auto start = Clock::now();
  if (!run_program(find)) die("find failed");
  return seconds_since(start);
}

void row(const std::string& figure, const std::string& ours, const std::string& peer, const std::string& ratio,
         const std::string& target) {
  std::printf("ROW|%s|%s|%s|%s|%s\n", figure.c_str(), ours.c_str(), peer.c_str(), ratio.c_str(), target.c_str());
  std::fflush(stdout);
}

std::string fmt(const char* format, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

// ---------------------------------------------------------------- gen

// splitmix64: a fixed seed gives the same client on every run.
struct Generator {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
};

std::string write_file(const fs::path& path, std::uint64_t size, Generator& gen, std::vector<std::uint64_t>& block) {
  fs::create_directories(path.parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("cannot create " + core::utf8_from_path(path) + ": " + std::strerror(errno));
  auto hash = core::Sha256::create();
  if (!hash) die(hash.error());
  for (std::uint64_t done = 0; done < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, block.size() * 8));
    for (std::size_t i = 0; i < (n + 7) / 8; ++i) block[i] = gen.next();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(block.data());
    if (auto ok = hash->update({bytes, n}); !ok) die(ok.error());
    if (::write(fd, bytes, n) != static_cast<ssize_t>(n)) die("cannot write " + core::utf8_from_path(path));
    done += n;
  }
  ::close(fd);
  auto digest = hash->finish();
  if (!digest) die(digest.error());
  return core::hex_encode(*digest);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Runs `ours` and `theirs` in alternating order for `rounds` rounds, so that
// neither side always runs on a warmer cache; `report` sees each round's two
// times. Gives the best (shortest) time of each side.
template <class Ours, class Theirs, class Report>
std::pair<double, double> alternate_rounds(int rounds, Ours&& ours, Theirs&& theirs, Report&& report) {
  std::vector<double> t_ours, t_theirs;
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      t_ours.push_back(ours());
      t_theirs.push_back(theirs());
    } else {
      t_theirs.push_back(theirs());
      t_ours.push_back(ours());
    }
    report(r + 1, t_ours.back(), t_theirs.back());
  }
  return {*std::min_element(t_ours.begin(), t_ours.end()), *std::min_element(t_theirs.begin(), t_theirs.end())};
}

// Writes System/L2.exe (1 KiB) plus `files` data files of `size` bytes spread
// over `folders` folders, and the manifest payload of all of them.
int run_gen(const Args& a) {
  const fs::path dir = a.get("dir");
  const std::uint64_t files = a.number("files", 64);
  const std::uint64_t size = a.number("size", 16 << 20);
  // With --size-max, each file's size is drawn between --size and it.
  const std::uint64_t size_max = std::max(size, a.number("size-max", size));
  // With --repeat-every K, every K-th file repeats the content of the file
  // before it (as hard links and copies do in real clients).
  const std::uint64_t repeat_every = a.number("repeat-every", 0);
  const std::uint64_t folders = std::max<std::uint64_t>(1, a.number("folders", 4));
  Generator gen{a.number("seed", 1)};
  Generator sizes{a.number("seed", 1) + 1000};
  std::vector<std::uint64_t> block((1 << 20) / 8);

  core::OrderedJson list = core::OrderedJson::array();
  std::uint64_t total = 0;
  fs::path previous;
  auto add = [&](const std::string& rel, std::uint64_t bytes) {
    std::string digest;
    if (repeat_every > 0 && !previous.empty() && list.size() % repeat_every == 0) {
      fs::create_directories((dir / rel).parent_path());
      fs::copy_file(previous, dir / rel);
      digest = list.back()["sha256"].get<std::string>();
      bytes = list.back()["size"].get<std::uint64_t>();
    } else {
      digest = write_file(dir / rel, bytes, gen, block);
    }
    previous = dir / rel;
    total += bytes;
    core::OrderedJson item;
    item["path"] = rel;
    item["size"] = bytes;
    item["sha256"] = digest;
    list.push_back(std::move(item));
  };
  const auto start = Clock::now();
  add(std::string(updater::kGameExecutable), 1024);
  for (std::uint64_t i = 0; i < files; ++i) {
    char rel[64];
    std::snprintf(rel, sizeof rel, "Data%02llu/file%05llu.bin", static_cast<unsigned long long>(i % folders),
                  static_cast<unsigned long long>(i));
    add(rel, size_max > size ? size + sizes.next() % (size_max - size + 1) : size);
  }
  core::OrderedJson json;
  json["schemaVersion"] = 1;
  json["version"] = "bench";
  json["gameExecutable"] = std::string(updater::kGameExecutable);
  json["files"] = std::move(list);
  auto text = core::dump_compact(json);
  if (!text) die(text.error());
  std::ofstream(a.get("manifest"), std::ios::binary) << *text;
  std::printf("generated %llu files (%.1f MiB) in %s in %.1f s\n", static_cast<unsigned long long>(files + 1),
              static_cast<double>(total) / kMiB, dir.c_str(), seconds_since(start));
  return 0;
}

// ---------------------------------------------------------------- check

// Figure 1: every file hashed (force), against openssl dgst over the same files.
int run_check(const Args& a) {
  const fs::path dir = a.get("dir");
  const updater::Manifest manifest = load_manifest(a.get("manifest"));
  const int rounds = static_cast<int>(a.number("rounds", 3));
  const double mib = static_cast<double>(total_size(manifest.files)) / kMiB;

  std::vector<std::string> openssl = {"openssl", "dgst", "-sha256", "-r"};
  for (const auto& e : manifest.files) openssl.push_back(core::utf8_from_path(dir / e.path));

  auto ours = [&] {
    updater::Cache cache;  // empty: every file is hashed
    const auto start = Clock::now();
    for (const auto& e : manifest.files) {
      auto ok = updater::quick_check_entry(dir, e, cache, true);
      if (!ok) die(e.path + ": " + ok.error());
      if (!*ok) die(e.path + " did not check out");
    }
    return seconds_since(start);
  };
  auto theirs = [&] {
    const auto start = Clock::now();
    if (!run_program(openssl)) die("openssl dgst failed");
    return seconds_since(start);
  };

  // Untimed: both read everything once, so the rounds hash from the page cache.
  ours();
  theirs();
  const auto [fastest_ours, fastest_theirs] = alternate_rounds(rounds, ours, theirs, [&](int r, double o, double t) {
    std::printf("check round %d: quick_check_entry %.1f MiB/s, openssl dgst %.1f MiB/s\n", r, mib / o, mib / t);
  });
  const double best_ours = mib / fastest_ours;
  const double best_theirs = mib / fastest_theirs;
  row("1 check, no cache, " + fmt("%.0f", mib) + " MiB / " + std::to_string(manifest.files.size()) + " files",
      fmt("%.0f MiB/s", best_ours), fmt("%.0f MiB/s (openssl dgst)", best_theirs),
      fmt("%.2f", best_ours / best_theirs), ">= 0.9 (throughput)");
  return 0;
}

// ---------------------------------------------------------------- cached

// Figure 2: nothing hashed with a matching cache, against a find stat walk;
// plus parse_manifest and load_cache.
int run_cached(const Args& a) {
  const fs::path dir = a.get("dir");
  const std::string text = read_text(a.get("manifest"));
  const int rounds = static_cast<int>(a.number("rounds", 5));

  double parse_best = 1e9;
  updater::Manifest manifest;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    auto parsed = updater::parse_manifest(text);
    parse_best = std::min(parse_best, seconds_since(start));
    if (!parsed) die(parsed.error());
    manifest = std::move(*parsed);
  }
  const std::size_t count = manifest.files.size();

  // Fill the cache the way a first check does, and write it.
  {
    updater::Cache cache;
    for (const auto& e : manifest.files) {
      auto ok = updater::quick_check_entry(dir, e, cache, false);
      if (!ok || !*ok) die(e.path + " did not check out");
    }
    if (auto saved = updater::save_cache(dir, cache); !saved) die(saved.error());
  }
  double load_best = 1e9;
  updater::Cache cache;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    cache = updater::load_cache(dir);
    load_best = std::min(load_best, seconds_since(start));
  }
  if (cache.size() != count) die("the cache holds " + std::to_string(cache.size()) + " records");
  // The figures are those of the quick scan of our writers' layouts.
  if (updater::manifest_reads().strict() != 0 || updater::cache_reads().strict() != 0) {
    die("the manifest or the cache went to the strict reader");
  }

  auto ours = [&] {
    const auto start = Clock::now();
    // As a check phase does: folders found clean are not read again.
    updater::EntryResolver resolver(dir);
    for (const auto& e : manifest.files) {
      auto ok = updater::quick_check_entry(resolver, e, cache, false);
      if (!ok || !*ok) die(e.path + " did not check out");
    }
    const double t = seconds_since(start);
    if (cache.size() != count) die("the check changed the cache");
    return t;
  };
  auto theirs = [&] { return time_stat_walk(dir); };
  ours();
  theirs();
  const auto [fastest_ours, fastest_theirs] = alternate_rounds(rounds, ours, theirs, [&](int r, double o, double t) {
    std::printf("cached round %d: quick_check_entry %.1f ms, find %.1f ms\n", r,  o * 1e3, t * 1e3);
  });
  const double best_ours = fastest_ours;
  const double best_theirs = fastest_theirs;
  const std::string files = std::to_string(count) + " files";
  row("2 check, matching cache, " + files, fmt("%.1f ms", best_ours * 1e3), fmt("%.1f ms (find -printf)", best_theirs * 1e3),
      fmt("%.2f", best_ours / best_theirs), "<= 2 (time)");
  row("2 parse_manifest, " + files + " (" + fmt("%.1f", static_cast<double>(text.size()) / kMiB) + " MiB)",
      fmt("%.1f ms", parse_best * 1e3), "-", "-", "< 100 ms");
  row("2 load_cache, " + std::to_string(cache.size()) + " records", fmt("%.1f ms", load_best * 1e3), "-", "-",
      "< 100 ms");
  return 0;
}

// ---------------------------------------------------------------- download

core::Config config_of(const Args& a) {
  core::Config config;
  config.release_origin = a.get("origin");
  config.release_public_key = a.get("public-key", "");
  config.extra_ca_file = a.get("ca");
  return config;
}

// Figure 3: run_update into an empty folder against curl --parallel fetching
// the same blobs from the same server. Peak RSS of this process at the end.
int run_download(const Args& a) {
  const core::Config config = config_of(a);
  const fs::path base = a.get("dir");
  const updater::Manifest manifest = load_manifest(a.get("manifest"));
  const int rounds = static_cast<int>(a.number("rounds", 2));
  const unsigned workers = static_cast<unsigned>(a.number("concurrency", 4));
  const std::uint64_t bytes = total_size(manifest.files);
  const double mib = static_cast<double>(bytes) / kMiB;

  const fs::path curl_dir = base / "curl";
  const fs::path curl_config = base / "curl.cfg";
  {
    std::ofstream cfg(curl_config);
    // One fetch per entry, into a file of its own: what a launcher without
    // shared digests would do.
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
      const auto& e = manifest.files[i];
      cfg << "url = \"" << updater::blob_url(config.release_origin, e.sha256) << "\"\n";
      cfg << "output = \"" << core::utf8_from_path((curl_dir / (std::to_string(i) + ".bin"))) << "\"\n";
    }
  }
  const std::vector<std::string> curl = {"curl",
                                         "--silent",
                                         "--show-error",
                                         "--no-progress-meter",
                                         "--fail",
                                         "--parallel",
                                         "--parallel-max",
                                         std::to_string(workers),
                                         "--cacert",
                                         config.extra_ca_file,
                                         "-K",
                                         core::utf8_from_path(curl_config)};

  // Each side starts with no dirty pages left by the other, and its processor
  // time (this process for ours, the child for curl) is shown beside its rate.
  // A side's files are moved aside after its run and all are removed at the
  // end: on ext4 without a journal, creating files within 30 s of removing
  // thousands makes the inode allocator step over every recently freed inode
  // for each new one, so the side that ran after a removal paid for it (up to
  // a third of its processor time), which a first install never does.
  int finished_runs = 0;
  const auto set_aside = [&](const fs::path& folder) {
    fs::rename(folder, base / ("done-" + std::to_string(++finished_runs)));
  };
  const auto remove_finished = [&] {
    for (int i = 1; i <= finished_runs; ++i) fs::remove_all(base / ("done-" + std::to_string(i)));
  };
  double cpu_ours = 0;
  double cpu_theirs = 0;
  double theirs_sync = 0;  // how long curl's files then took to reach the disk
  auto ours = [&] {
    const fs::path install = base / "ours";
    fs::remove_all(install);
    ::sync();
    updater::Updater updater;
    updater::UpdateRequest request{install, workers, 0, false};
    const double cpu = cpu_seconds(RUSAGE_SELF);
    const auto start = Clock::now();
    auto done = updater::run_update(updater, config, request);
    const double t = seconds_since(start);
    cpu_ours = cpu_seconds(RUSAGE_SELF) - cpu;
    if (!done) die("run_update: " + done.error());
    if (done->completed_files != manifest.files.size()) die("run_update placed fewer files than listed");
    set_aside(install);
    return t;
  };
  auto theirs = [&] {
    fs::remove_all(curl_dir);
    fs::create_directories(curl_dir);
    ::sync();
    const double cpu = cpu_seconds(RUSAGE_CHILDREN);
    const auto start = Clock::now();
    if (!run_program(curl)) die("curl failed");
    const double t = seconds_since(start);
    cpu_theirs = cpu_seconds(RUSAGE_CHILDREN) - cpu;
    // Ours flushes every file before placing it, curl flushes nothing; this
    // time is shown beside the figure, not counted in it.
    const auto sync_start = Clock::now();
    ::sync();
    theirs_sync = seconds_since(sync_start);
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
      std::error_code ec;
      const auto& e = manifest.files[i];
      if (fs::file_size(curl_dir / (std::to_string(i) + ".bin"), ec) != e.size) {
        die("curl fetched a wrong size for " + e.path);
      }
    }
    set_aside(curl_dir);
    return t;
  };
  // A round's two runs follow each other, so their ratio is the figure; the
  // median of the rounds' ratios shrugs off a round that a neighbour slowed.
  std::vector<double> round_ratios;
  std::vector<double> durable_ratios;  // against curl and the flush of its files
  const auto [fastest_ours, fastest_theirs] = alternate_rounds(rounds, ours, theirs, [&](int r, double o, double t) {
    std::printf(
        "download round %d: run_update %.1f MiB/s (%.2f s processor), curl --parallel %.1f MiB/s (%.2f s processor, "
        "then %.2f s until its files were on the disk)\n",
        r, mib / o, cpu_ours, mib / t, cpu_theirs, theirs_sync);
    round_ratios.push_back(t / o);
    durable_ratios.push_back((t + theirs_sync) / o);
  });
  remove_finished();
  const double median_ratio = median(round_ratios);
  const double best_ours = mib / fastest_ours;
  const double best_theirs = mib / fastest_theirs;
  const double rss = static_cast<double>(peak_rss_kib()) / 1024.0;
  const std::string label = a.get("label", "3 download");
  row(label + ", " + std::to_string(manifest.files.size()) + " files / " + fmt("%.0f", mib) + " MiB, " +
          std::to_string(workers) + " workers (best rounds; ratio: median of " + std::to_string(rounds) + " rounds)",
      fmt("%.0f MiB/s", best_ours), fmt("%.0f MiB/s (curl --parallel)", best_theirs), fmt("%.2f", median_ratio),
      a.get("target", ">= 1.0, aim 1.3 (throughput)"));
  row(label + " against curl --parallel then sync (both sides' files on the disk), median", "-", "-",
      fmt("%.2f", median(durable_ratios)), a.get("durable-target", "(shown)"));
  // Figure 3 holds the memory target; the others show theirs (their
  // manifests are larger, and this process holds a copy of its own).
  const std::string figure = label.substr(0, label.find(' '));
  row(figure + " peak RSS of the downloading process (VmHWM)", fmt("%.1f MiB", rss), "-", "-",
      figure == "3" ? "< 64 MiB" : "(shown)");
  return 0;
}

// Figure 4: download_pending of the first N blobs with a rate limit.
int run_ratelimit(const Args& a) {
  const core::Config config = config_of(a);
  const fs::path install = a.get("dir");
  const updater::Manifest manifest = load_manifest(a.get("manifest"));
  const unsigned workers = static_cast<unsigned>(a.number("concurrency", 4));
  const std::uint64_t limit = a.number("rate-mib", 8) << 20;
  const std::size_t files = a.number("files", 4);

  std::vector<updater::Entry> pending;
  for (const auto& e : manifest.files) {
    if (e.path == updater::kGameExecutable) continue;
    if (pending.size() < files) pending.push_back(e);
  }
  fs::remove_all(install);
  fs::create_directories(install);
  auto client = updater::update_http_client(config);
  if (!client) die(client.error());
  updater::Updater updater;
  updater::UpdateProgress downloading;
  downloading.stage = "downloading";
  downloading.total_bytes = total_size(pending);
  downloading.pending_files = pending.size();
  updater::DownloadJob job{updater, *client, config.release_origin, install, pending, workers, limit, downloading};
  const auto start = Clock::now();
  const updater::DownloadOutcome outcome = updater::download_pending(job);
  const double t = seconds_since(start);
  if (outcome.error) die("download_pending: " + *outcome.error);
  if (outcome.completed_files != pending.size()) die("download_pending placed fewer files than asked");
  fs::remove_all(install);
  const double rate = static_cast<double>(downloading.total_bytes) / kMiB / t;
  const double limit_mib = static_cast<double>(limit) / kMiB;
  std::printf("rate limit: %zu files, %.0f MiB in %.2f s = %.2f MiB/s\n", pending.size(),
              static_cast<double>(downloading.total_bytes) / kMiB, t, rate);
  row("4 rate limit " + fmt("%.0f", limit_mib) + " MiB/s, " + std::to_string(workers) + " workers, " +
          std::to_string(pending.size()) + " x " + fmt("%.0f", static_cast<double>(pending.front().size) / kMiB) +
          " MiB, " + fmt("%.1f", t) + " s",
      fmt("%.2f MiB/s", rate), fmt("%.2f MiB/s (the limit)", limit_mib), fmt("%.3f", rate / limit_mib),
      "0.95 .. 1.05");
  return 0;
}

// ---------------------------------------------------------------- sign

// Signs a manifest payload into the envelope the server serves, as
// publish-client would, without writing (and flushing) a blob per file: the
// cached check never asks for one.
int run_sign(const Args& a) {
  if (::sodium_init() < 0) die("libsodium did not start");
  const std::string key_hex = read_text(a.get("key")).substr(0, 128);
  auto key = core::hex_decode(key_hex);
  if (!key || key->size() != crypto_sign_SECRETKEYBYTES) die("not a secret key file: " + a.get("key"));
  const std::string payload = read_text(a.get("manifest"));
  std::vector<std::uint8_t> signature(crypto_sign_BYTES);
  ::crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(payload.data()),
                         payload.size(), key->data());
  ::sodium_memzero(key->data(), key->size());
  core::OrderedJson envelope;
  envelope["payload"] = core::base64_encode(core::as_bytes(payload));
  envelope["signature"] = core::base64_encode(signature);
  auto text = core::dump_compact(envelope);
  if (!text) die(text.error());
  const fs::path out = a.get("out");
  fs::create_directories(out.parent_path());
  std::ofstream(out, std::ios::binary) << *text << "\n";
  return 0;
}

// ---------------------------------------------------------------- bridge

// A user of its own for the bridge: settings naming the client folder
// `dir`, and the data and lock folders, all below `home`. Gives the request
// file of one check_update with `args`.
fs::path prepare_bridge_user(const fs::path& dir, const fs::path& home, const std::string& args,
                             std::uint64_t rate_limit = 0) {
  const fs::path settings_dir = home / "config" / "com.kestrova.launcher";
  fs::create_directories(settings_dir);
  fs::create_directories(home / "data");
  fs::create_directories(home / "runtime");
  ::chmod((home / "runtime").c_str(), 0700);
  core::OrderedJson settings;
  settings["project"] = "h5";
  settings["installDirs"] = core::OrderedJson{{"h5", core::utf8_from_path(dir)}};
  settings["options"] = core::OrderedJson{{"language", "en"}, {"windowed", true}, {"lowDetail", false}};
  settings["concurrency"] = 4;
  settings["rateLimit"] = rate_limit;
  std::ofstream(settings_dir / "settings.json", std::ios::binary) << *core::dump_compact(settings);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
  const fs::path request = home / "request.json";
  std::ofstream(request, std::ios::binary) << R"({"id":1,"command":"check_update","args":)" << args << "}\n";
  return request;
}

// One check_update through `bridge`, timed; dies unless it succeeded without
// downloading anything.
double time_bridge_check(const std::string& bridge, const fs::path& request, const fs::path& reply) {
  const auto start = Clock::now();
  if (!run_program({bridge}, core::utf8_from_path(reply), core::utf8_from_path(request))) die("the bridge failed");
  const double t = seconds_since(start);
  const std::string text = read_text(reply);
  if (text.find(R"("ok":)") == std::string::npos) die("check_update: " + text);
  if (text.find(R"("downloadedFiles":0)") == std::string::npos) die("the check downloaded: " + text);
  return t;
}

// Figure 5: a Play press's check of an unchanged client, end to end: the
// bridge process starts, answers one check_update (lock, census, manifest
// fetch over TLS and signature, cache load, check, cache save) and ends.
// Against a find stat walk of the same folder. With --also, a second bridge
// (an earlier build with the same key and certificate) is timed the same way.
int run_bridge(const Args& a) {
  const fs::path dir = fs::absolute(a.get("dir"));
  const fs::path home = fs::absolute(a.get("home"));
  const int rounds = static_cast<int>(a.number("rounds", 5));
  std::vector<std::string> bridges = {a.get("bridge")};
  if (const std::string also = a.get("also", ""); !also.empty()) bridges.push_back(also);
  const fs::path request = prepare_bridge_user(dir, home, "{}");
  const fs::path reply = home / "reply.json";

  // The first check hashes every file and writes the cache; the timed ones
  // find everything cached.
  const double first = time_bridge_check(bridges[0], request, reply);
  std::printf("bridge: first check_update (hashes everything) %.1f ms: %s", first * 1e3, read_text(reply).c_str());
  auto theirs = [&] { return time_stat_walk(dir); };
  theirs();
  for (const auto& bridge : bridges) time_bridge_check(bridge, request, reply);
  for (std::size_t b = 0; b < bridges.size(); ++b) {
    std::vector<double> ratios;
    const auto [best_ours, best_theirs] = alternate_rounds(
        rounds, [&] { return time_bridge_check(bridges[b], request, reply); }, theirs, [&](int r, double o, double t) {
          std::printf("bridge %s round %d: check_update %.1f ms, find %.1f ms\n", bridges[b].c_str(), r, o * 1e3,
                      t * 1e3);
          ratios.push_back(o / t);
        });
    row(a.get("label", "5") + " check_update through " + fs::path(bridges[b]).filename().string() + (b == 0 ? "" : " (--also)") +
            ", unchanged client, matching cache (best rounds; ratio: median of " + std::to_string(rounds) + " rounds)",
        fmt("%.1f ms", best_ours * 1e3), fmt("%.1f ms (find -printf)", best_theirs * 1e3),
        fmt("%.2f", median(ratios)), "<= 2 (time)");
  }
  if (const std::string perf = a.get("perf-out", ""); !perf.empty()) {
    // One more check, untimed, under `perf record -g`.
    if (!run_program({"perf", "record", "-g", "-o", perf, "--", bridges[0]}, core::utf8_from_path(reply),
                     core::utf8_from_path(request))) {
      die("perf record of the bridge failed");
    }
  }
  return 0;
}

// A forced check (every file read) end to end through the bridge: process
// start, manifest fetch and signature, reading and hashing every file, cache
// save. Against `openssl dgst -sha256` run once over the same files. With
// --also, a second bridge (an earlier build with the same key and
// certificate) is timed in the same rounds.
int run_bridge_hashed(const Args& a) {
  const fs::path dir = fs::absolute(a.get("dir"));
  const fs::path home = fs::absolute(a.get("home"));
  const updater::Manifest manifest = load_manifest(a.get("manifest"));
  const int rounds = static_cast<int>(a.number("rounds", 5));
  const double mib = static_cast<double>(total_size(manifest.files)) / kMiB;
  std::vector<std::string> bridges = {a.get("bridge")};
  if (const std::string also = a.get("also", ""); !also.empty()) bridges.push_back(also);
  const fs::path request = prepare_bridge_user(dir, home, R"({"force":true})");
  const fs::path reply = home / "reply.json";
  std::vector<std::string> openssl = {"openssl", "dgst", "-sha256", "-r"};
  for (const auto& e : manifest.files) openssl.push_back(core::utf8_from_path(dir / e.path));
  auto theirs = [&] {
    const auto start = Clock::now();
    if (!run_program(openssl)) die("openssl dgst failed");
    return seconds_since(start);
  };
  // Untimed: the files into the page cache, the cache file written.
  theirs();
  for (const auto& bridge : bridges) time_bridge_check(bridge, request, reply);
  for (std::size_t b = 0; b < bridges.size(); ++b) {
    std::vector<double> ratios;
    // The bridge's processor time shows that every byte was hashed (about
    // 0.5 s a GiB on one core), however many cores shared it.
    double bridge_cpu = 0;
    auto ours = [&] {
      const double cpu = cpu_seconds(RUSAGE_CHILDREN);
      const double t = time_bridge_check(bridges[b], request, reply);
      bridge_cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu;
      return t;
    };
    const auto [best_ours, best_theirs] = alternate_rounds(rounds, ours, theirs, [&](int r, double o, double t) {
          std::printf("bridge %s round %d: forced check_update %.1f ms (%.2f s processor), openssl dgst %.1f ms\n",
                      bridges[b].c_str(), r, o * 1e3, bridge_cpu, t * 1e3);
          ratios.push_back(t / o);
        });
    row("1e forced check_update through " + fs::path(bridges[b]).filename().string() + (b == 0 ? "" : " (--also)") +
            ", " + fmt("%.0f", mib) + " MiB / " + std::to_string(manifest.files.size()) +
            " files (best rounds; ratio: median of " + std::to_string(rounds) + " rounds)",
        fmt("%.1f ms", best_ours * 1e3), fmt("%.1f ms (openssl dgst)", best_theirs * 1e3), fmt("%.2f", median(ratios)),
        ">= 1.5 (throughput)");
  }
  return 0;
}


// ---------------------------------------------------------------- chunks

// Writes NEW: OLD with `places` runs of fresh bytes (together `percent` % of
// the file, one run in each of `places` equal stretches) and `insert` fresh
// bytes inserted in the middle: a patched archive.
int run_mutate(const Args& a) {
  const fs::path in_path = a.get("in");
  const fs::path out_path = a.get("out");
  const std::uint64_t size = fs::file_size(in_path);
  const std::uint64_t places = std::max<std::uint64_t>(1, a.number("places", 20));
  const double percent = std::strtod(a.get("percent", "1").c_str(), nullptr);
  const std::uint64_t run = static_cast<std::uint64_t>(static_cast<double>(size) * percent / 100.0) / places;
  const std::uint64_t insert = a.number("insert", 64 << 10);
  const std::uint64_t stretch = size / places;
  if (run >= stretch) die("the changes do not fit the file");
  Generator gen{a.number("seed", 7)};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;  // [begin, end), in order
  for (std::uint64_t i = 0; i < places; ++i) {
    const std::uint64_t begin = i * stretch + gen.next() % (stretch - run);
    runs.emplace_back(begin, begin + run);
  }
  const std::uint64_t insert_at = size / 2 + gen.next() % (stretch / 2);
  std::ifstream in(in_path, std::ios::binary);
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  if (!in || !out) die("cannot open the files to mutate");
  std::vector<char> block(1 << 20);
  auto fresh = [&](char* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(gen.next() >> 56);
  };
  std::uint64_t changed = 0;
  for (std::uint64_t pos = 0; pos < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - pos));
    if (!in.read(block.data(), static_cast<std::streamsize>(n))) die("cannot read " + in_path.string());
    for (const auto& [begin, end] : runs) {
      const std::uint64_t from = std::max(begin, pos), to = std::min(end, pos + n);
      if (from < to) fresh(block.data() + (from - pos), static_cast<std::size_t>(to - from)), changed += to - from;
    }
    std::size_t first = n;
    if (insert_at >= pos && insert_at < pos + n) first = static_cast<std::size_t>(insert_at - pos);
    out.write(block.data(), static_cast<std::streamsize>(first));
    if (first < n) {
      std::vector<char> extra(insert);
      fresh(extra.data(), extra.size());
      out.write(extra.data(), static_cast<std::streamsize>(extra.size()));
      out.write(block.data() + first, static_cast<std::streamsize>(n - first));
    }
    pos += n;
  }
  if (!out.flush()) die("cannot write " + out_path.string());
  std::printf("mutated: %llu bytes changed in %llu places (%.2f %%), %llu bytes inserted at %llu\n",
              static_cast<unsigned long long>(changed), static_cast<unsigned long long>(places),
              100.0 * static_cast<double>(changed) / static_cast<double>(size),
              static_cast<unsigned long long>(insert), static_cast<unsigned long long>(insert_at));
  return 0;
}

// Feeds a whole file to `sink` 1 MiB at a time.
template <class Sink>
void read_pieces(const fs::path& path, Sink&& sink) {
  auto file = platform::File::open_read(path);
  if (!file) die(file.error());
  std::vector<std::uint8_t> buffer(1 << 20);
  for (;;) {
    auto n = file->read(buffer);
    if (!n) die(n.error());
    if (*n == 0) break;
    sink(std::span<const std::uint8_t>(buffer.data(), *n));
  }
}

struct LocalRelease {
  chunking::ChunkIndex old_index;  // of the old file
  chunking::ChunkIndex index;  // of the new file
  std::string sha256;          // of the new file
  std::uint64_t dropped = 0;   // chunks of the old file left out
};

// The index and digest of a new file made of the old file's chunks with
// every `drop_every`-th left out: every chunk of it is in the old copy, so
// a rebuild fetches nothing. (A chunk starts the cutter afresh, so the
// chunks that stay cut the same way in the new file.)
LocalRelease local_release(const fs::path& old_path, std::uint64_t drop_every) {
  auto old_builder = chunking::ChunkIndexBuilder::create();
  if (!old_builder) die(old_builder.error());
  read_pieces(old_path, [&](std::span<const std::uint8_t> piece) {
    if (auto ok = old_builder->add(piece); !ok) die(ok.error());
  });
  auto old_index = old_builder->finish();
  if (!old_index) die(old_index.error());
  auto old_file = platform::File::open_read(old_path);
  auto builder = chunking::ChunkIndexBuilder::create();
  auto hash = core::Sha256::create();
  if (!old_file || !builder || !hash) die("cannot start the new file's index");
  LocalRelease release;
  std::vector<std::uint8_t> chunk(chunking::kMaxChunkBytes);
  const auto& chunks = old_index->chunks;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // The last chunk stays: only it may be shorter than the minimum.
    if (drop_every > 0 && i % drop_every == drop_every - 1 && i + 1 < chunks.size()) {
      ++release.dropped;
      continue;
    }
    std::span<std::uint8_t> bytes(chunk.data(), chunks[i].length);
    auto n = old_file->read_at(chunks[i].offset, bytes);
    if (!n || *n != bytes.size()) die("cannot read a chunk of the old file");
    if (!builder->add(bytes) || !hash->update(bytes)) die("cannot index the new file");
  }
  auto index = builder->finish();
  auto digest = hash->finish();
  if (!index || !digest) die("cannot finish the new file's index");
  release.old_index = *old_index;
  release.index = std::move(*index);
  release.sha256 = core::hex_encode(*digest);
  std::unordered_set<std::string> old_digests;
  for (const auto& c : chunks) old_digests.insert(core::hex_encode(c.sha256));
  for (const auto& c : release.index.chunks) {
    if (!old_digests.contains(core::hex_encode(c.sha256))) die("a chunk of the new file is not in the old one");
  }
  return release;
}

// Rebuild, locally: rebuild_from_chunks of a new file whose every chunk is in
// the old copy (cut the old copy, hash its chunks, copy the reused ones,
// hash the result, flush it), against `cp` of the same file then `sync` of
// the copy. Both write the same amount; nothing is fetched (the client asks
// an origin where nothing listens, and is never used).
int run_rebuild(const Args& a) {
  const fs::path old_path = fs::absolute(a.get("old"));
  const fs::path dir = fs::absolute(a.get("dir"));
  const int rounds = static_cast<int>(a.number("rounds", 5));
  if (old_path.parent_path() != dir) die("--old must be in --dir");
  const LocalRelease release = local_release(old_path, a.number("drop-every", 1000));
  // --kept 1: the old copy's index is kept from its release, so it is not cut.
  const bool kept = a.number("kept", 0) != 0;
  // Where a rebuild's time goes, one step at a time over the same file in
  // the page cache, each on one thread as the rebuild does it: the old
  // copy's cut (boundaries and a digest per chunk), and one SHA-256 of the
  // whole file (what checking the result costs).
  {
    const auto start = Clock::now();
    auto builder = chunking::ChunkIndexBuilder::create();
    if (!builder) die(builder.error());
    read_pieces(old_path, [&](std::span<const std::uint8_t> piece) { (void)builder->add(piece); });
    (void)builder->finish();
    const double cut = seconds_since(start);
    const auto hash_start = Clock::now();
    auto hash = core::Sha256::create();
    if (!hash) die(hash.error());
    read_pieces(old_path, [&](std::span<const std::uint8_t> piece) { (void)hash->update(piece); });
    (void)hash->finish();
    std::printf("rebuild steps: cutting the old copy with a digest per chunk %.0f ms, SHA-256 of the file %.0f ms\n",
                cut * 1e3, seconds_since(hash_start) * 1e3);
  }
  const double mib = static_cast<double>(release.index.file_size) / kMiB;
  std::printf("rebuild: new file %.1f MiB in %zu chunks (%llu of the old file's left out)\n", mib,
              release.index.chunks.size(), static_cast<unsigned long long>(release.dropped));
  core::Config config;
  config.release_origin = "https://127.0.0.1:9";  // discard: nothing listens, nothing is asked
  auto client = updater::update_http_client(config);
  if (!client) die(client.error());
  auto folder = platform::Directory::open_nofollow(dir);
  if (!folder) die(folder.error());
  const std::string copy = core::utf8_from_path(dir / "copy.bin");
  auto ours = [&] {
    (void)folder->remove("rebuilt.bin");
    ::sync();
    updater::RebuildRequest request{&*client, updater::blob_url(config.release_origin, release.sha256),
                                    &release.index, release.sha256, &*folder,
                                    core::utf8_from_path(old_path.filename()), "rebuilt.bin"};
    if (kept) request.old_index = &release.old_index;
    const auto start = Clock::now();
    auto outcome = updater::rebuild_from_chunks(request, {});
    if (!outcome) die("rebuild_from_chunks: " + outcome.error());
    if (auto ok = outcome->file->sync(); !ok) die(ok.error());
    if (auto ok = outcome->file->close(); !ok) die(ok.error());
    const double t = seconds_since(start);
    if (outcome->fetched_bytes != 0) die("the rebuild fetched bytes");
    return t;
  };
  auto theirs = [&] {
    fs::remove(copy);
    ::sync();
    const auto start = Clock::now();
    if (!run_program({"cp", core::utf8_from_path(old_path), copy})) die("cp failed");
    if (!run_program({"sync", copy})) die("sync failed");
    return seconds_since(start);
  };
  std::vector<double> ratios;
  const auto [best_ours, best_theirs] = alternate_rounds(rounds, ours, theirs, [&](int r, double o, double t) {
    std::printf("rebuild round %d: rebuild_from_chunks and flush %.0f ms, cp and sync %.0f ms\n", r, o * 1e3, t * 1e3);
    ratios.push_back(o / t);
  });
  (void)folder->remove("rebuilt.bin");
  fs::remove(copy);
  row(std::string(kept ? "9k rebuild from the old copy by its kept index, " : "9 rebuild from the old copy, ") +
          fmt("%.0f", mib) + " MiB, every chunk local (best rounds; ratio: median of " + std::to_string(rounds) +
          " rounds)",
      fmt("%.0f ms", best_ours * 1e3), fmt("%.0f ms (cp then sync)", best_theirs * 1e3), fmt("%.2f", median(ratios)),
      "<= 1.5 (time)");
  return 0;
}

// What nginx sent for one update, from its access log lines
// "STATUS BYTES URI" written since `from`.
struct ServedBytes {
  std::uint64_t manifest = 0;  // the signed manifest
  std::uint64_t whole = 0;     // whole blobs (status 200): files, or a chunk index
  std::uint64_t ranges = 0;    // ranges of blobs (status 206)
  std::uint64_t range_requests = 0;
  std::uint64_t requests = 0;
};

ServedBytes served_since(const fs::path& log, std::uintmax_t from) {
  // nginx writes a line when a request is done, which may be just after the
  // client has its last byte: wait until the log stops growing.
  for (std::uintmax_t seen = fs::file_size(log);;) {
    ::usleep(200 * 1000);
    const std::uintmax_t now = fs::file_size(log);
    if (now == seen) break;
    seen = now;
  }
  std::ifstream in(log, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(from));
  ServedBytes served;
  int status = 0;
  std::uint64_t bytes = 0;
  std::string uri;
  while (in >> status >> bytes >> uri) {
    ++served.requests;
    if (uri.ends_with("/manifest.json")) {
      served.manifest += bytes;
    } else if (status == 206) {
      served.ranges += bytes;
      ++served.range_requests;
    } else {
      served.whole += bytes;
    }
  }
  return served;
}

// Points the link that nginx serves through at `root`, atomically.
void serve_through(const fs::path& link, const fs::path& root) {
  const fs::path next = link.string() + ".next";
  fs::remove(next);
  fs::create_symlink(root, next);
  fs::rename(next, link);
}

// A patch of one large archive, end to end: a check_update through the bridge
// (process start to exit: manifest, check, the update of the archive, its
// flush and placing) from the same old install, once against the release
// with chunk indexes (ranges of the blob fetched, the rest copied from the
// old copy) and once against the same release without indexes (the archive
// downloaded whole). Bytes from nginx's access log.
int run_bridge_update(const Args& a) {
  const fs::path dir = fs::absolute(a.get("dir"));
  if (a.get("install-only", "") == "1") {
    // The old install: whatever is served now, into an empty folder.
    const fs::path home = fs::absolute(a.get("home"));
    const fs::path request = prepare_bridge_user(dir, home, "{}");
    const auto start = Clock::now();
    if (!run_program({a.get("bridge")}, core::utf8_from_path(home / "reply.json"), core::utf8_from_path(request))) {
      die("the bridge failed");
    }
    const std::string text = read_text(home / "reply.json");
    if (text.find(R"("ok":)") == std::string::npos) die("check_update: " + text);
    std::printf("installed in %.1f s: %s", seconds_since(start), text.c_str());
    return 0;
  }
  const fs::path pristine = fs::absolute(a.get("pristine"));
  const fs::path home = fs::absolute(a.get("home"));
  const fs::path link = a.get("served");
  const fs::path log = a.get("log");
  const std::string bridge = a.get("bridge");
  const int rounds = static_cast<int>(a.number("rounds", 5));
  const std::uint64_t rate = a.number("rate-mib", 0) << 20;
  const std::uint64_t archive = fs::file_size(pristine / a.get("archive"));
  const fs::path request = prepare_bridge_user(dir, home, "{}", rate);
  const fs::path reply = home / "reply.json";
  std::vector<ServedBytes> served[2];
  auto update = [&](int side) {
    fs::remove_all(dir);
    // Every round is a player's first update from the old install: what the
    // launcher kept of earlier rounds' releases (the two sides are releases of
    // the same sequence) is not kept.
    fs::remove_all(home / "data" / "Kestrova" / "Releases");
    if (!run_program({"cp", "-al", core::utf8_from_path(pristine), core::utf8_from_path(dir)})) die("cp -al failed");
    serve_through(link, side == 0 ? a.get("chunked") : a.get("whole"));
    ::sync();
    const std::uintmax_t from = fs::file_size(log);
    const auto start = Clock::now();
    if (!run_program({bridge}, core::utf8_from_path(reply), core::utf8_from_path(request))) die("the bridge failed");
    const double t = seconds_since(start);
    const std::string text = read_text(reply);
    if (text.find(R"("downloadedFiles":1)") == std::string::npos) die("check_update: " + text);
    served[side].push_back(served_since(log, from));
    if (side == 0 && served[0].back().range_requests == 0) die("the chunked update asked for no range");
    if (side == 1 && served[1].back().range_requests != 0) die("the whole download asked for ranges");
    return t;
  };
  std::vector<double> ratios;
  const auto [best_chunked, best_whole] =
      alternate_rounds(rounds, [&] { return update(0); }, [&] { return update(1); }, [&](int r, double c, double w) {
        const ServedBytes& s = served[0].back();
        std::printf(
            "patch round %d: by chunks %.0f ms (%llu requests: index %llu B, %llu range requests %llu B, manifest "
            "%llu B), whole file %.0f ms (%llu B)\n",
            r, c * 1e3, static_cast<unsigned long long>(s.requests), static_cast<unsigned long long>(s.whole),
            static_cast<unsigned long long>(s.range_requests), static_cast<unsigned long long>(s.ranges),
            static_cast<unsigned long long>(s.manifest), w * 1e3,
            static_cast<unsigned long long>(served[1].back().whole));
        ratios.push_back(w / c);
      });
  if (const std::string perf = a.get("perf-out", ""); !perf.empty()) {
    // One more update by chunks, untimed, under `perf record -g`.
    fs::remove_all(dir);
    if (!run_program({"cp", "-al", core::utf8_from_path(pristine), core::utf8_from_path(dir)})) die("cp -al failed");
    serve_through(link, a.get("chunked"));
    ::sync();
    if (!run_program({"perf", "record", "-g", "-o", perf, "--", bridge}, core::utf8_from_path(reply),
                     core::utf8_from_path(request))) {
      die("perf record of the bridge failed");
    }
  }
  const ServedBytes& s = served[0].back();
  const double share = 100.0 * static_cast<double>(s.ranges) / static_cast<double>(archive);
  const double index_share = 100.0 * static_cast<double>(s.whole) / static_cast<double>(archive);
  const std::string limit = rate == 0 ? "" : ", limit " + std::to_string(rate >> 20) + " MiB/s";
  row("8 patch of a " + fmt("%.0f", static_cast<double>(archive) / kMiB) + " MiB archive by chunks" + limit +
          ": ranges fetched, share of the archive",
      fmt("%.2f MiB", static_cast<double>(s.ranges) / kMiB), fmt("%.0f MiB (whole archive)", static_cast<double>(served[1].back().whole) / kMiB),
      fmt("%.2f %%", share), "<= 2 %");
  row("8 the chunk index, share of the archive", fmt("%.0f KiB", static_cast<double>(s.whole) / 1024.0), "-",
      fmt("%.3f %%", index_share), "<= 0.1 %");
  row("8 check_update through the bridge" + limit + ", by chunks against the whole archive (best rounds; ratio: "
          "median of " + std::to_string(rounds) + " rounds)",
      fmt("%.0f ms", best_chunked * 1e3), fmt("%.0f ms (whole file)", best_whole * 1e3), fmt("%.2f", median(ratios)),
      ">= 10 (time, whole / chunks)");
  fs::remove_all(dir);
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die(
        "usage: bench_updater gen|check|cached|download|ratelimit|sign|bridge|bridge-hash|mutate|rebuild|bridge-update "
        "--name value ...");
  const std::string mode = argv[1];
  const Args args(argc, argv);
  if (mode == "gen") return run_gen(args);
  if (mode == "check") return run_check(args);
  if (mode == "cached") return run_cached(args);
  if (mode == "download") return run_download(args);
  if (mode == "ratelimit") return run_ratelimit(args);
  if (mode == "sign") return run_sign(args);
  if (mode == "bridge") return run_bridge(args);
  if (mode == "bridge-hash") return run_bridge_hashed(args);
  if (mode == "mutate") return run_mutate(args);
  if (mode == "rebuild") return run_rebuild(args);
  if (mode == "bridge-update") return run_bridge_update(args);
  die("unknown mode " + mode);
}
