#pragma once
// A signed client release served over real HTTPS on 127.0.0.1, a progress
// recorder for the updater, and small file helpers for the updater tests.
//
//   updater_test::ServedRelease release;
//   release.publish({{"System/L2.exe", "exe"}, {"System/Option.ini", "ini", true}});
//   updater_test::Recorder recorder;
//   updater::Updater updater(recorder.sink());
//   auto done = updater::run_update(updater, release.config(), {dir});

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/config.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/sha256.hpp"
#include "core/utf8_path.hpp"
#include "platform/files.hpp"
#include "support/eventually.hpp"
#include "support/result_matchers.hpp"
#include "support/temp_folder.hpp"
#include "support/test_os.hpp"
#include "support/test_tls_server.hpp"
#include "updater/file_cache.hpp"
#include "updater/update_job.hpp"
#include "updater/updater_state.hpp"

namespace updater_test {

namespace fs = std::filesystem;
using kestrova_test::read_text;
using kestrova_test::TempFolder;
using kestrova_test::write_text;

inline std::string sha256_of(std::string_view content) {
  auto digest = core::sha256_hex(core::as_bytes(content));
  EXPECT_TRUE(digest) << digest.error();
  return digest ? *digest : std::string();
}

// A release file: its manifest path, its content, and how the manifest lists it.
struct ReleaseFile {
  std::string path;
  std::string content;
  bool preserve = false;
  // The manifest spells the digest in upper case (the blob address stays lower case).
  bool upper_digest = false;
};

// A key pair of a release publisher.
struct PublisherKey {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};

  PublisherKey() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(public_key.data(), secret_key.data());
  }
  std::string public_hex() const { return core::hex_encode(public_key); }

  // The envelope {"payload", "signature"} of `payload`; `pad` adds an ignored
  // member of that many bytes in front of them.
  std::string envelope(std::string_view payload, std::size_t pad = 0) const {
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(payload.data()),
                         payload.size(), secret_key.data());
    core::OrderedJson body = core::OrderedJson::object();
    if (pad > 0) body["pad"] = std::string(pad, 'p');
    body["payload"] = core::base64_encode(core::as_bytes(payload));
    body["signature"] = core::base64_encode(signature);
    return body.dump();
  }
};

inline constexpr const char* kManifestPath = "/updater/h5/manifest.json";

// The server and its root folder; publish() writes the signed manifest and
// the blobs into the root, so later requests see them.
class ServedRelease {
 public:
  // `server` may set how files are served; its root is the release's.
  explicit ServedRelease(kestrova_test::TestTlsServer::Options server = {}) {
    server.root = root_.path();
    auto started = kestrova_test::TestTlsServer::start(std::move(server));
    if (!started) {
      ADD_FAILURE() << "test server: " << started.error();
      return;
    }
    server_.emplace(std::move(*started));
    fs::create_directories(root_ / "updater" / "h5");
    fs::create_directories(root_ / "updater" / "blobs");
  }

  // The freshness members a manifest may carry; none by default.
  struct Freshness {
    std::optional<std::uint64_t> sequence;
    std::optional<std::string> expires;
  };

  // The manifest payload for `files`, exactly as it is signed.
  static std::string payload_for(const std::vector<ReleaseFile>& files, const std::string& version,
                                 const Freshness& freshness = {}) {
    core::OrderedJson list = core::OrderedJson::array();
    for (const auto& f : files) {
      core::OrderedJson entry = core::OrderedJson::object();
      entry["path"] = f.path;
      entry["size"] = f.content.size();
      std::string digest = sha256_of(f.content);
      if (f.upper_digest) std::transform(digest.begin(), digest.end(), digest.begin(), ::toupper);
      entry["sha256"] = digest;
      if (f.preserve) entry["preserveExisting"] = true;
      list.push_back(std::move(entry));
    }
    core::OrderedJson manifest = core::OrderedJson::object();
    manifest["schemaVersion"] = 1;
    manifest["version"] = version;
    manifest["gameExecutable"] = "System/L2.exe";
    if (freshness.sequence) manifest["sequence"] = *freshness.sequence;
    if (freshness.expires) manifest["expires"] = *freshness.expires;
    manifest["files"] = std::move(list);
    return manifest.dump();
  }

  // Signs and serves a manifest of `files` and serves every file's content
  // under its digest.
  void publish(const std::vector<ReleaseFile>& files, const std::string& version = "2026.11-h5",
               const Freshness& freshness = {}) {
    publish_signed_by(key_, files, version, freshness);
  }
  // The same, signed by another release's key (a mirror of that release).
  void publish_signed_by(const PublisherKey& key, const std::vector<ReleaseFile>& files, const std::string& version,
                         const Freshness& freshness = {}) {
    for (const auto& f : files) write_text(root_ / "updater" / "blobs" / sha256_of(f.content), f.content);
    publish_body(key.envelope(payload_for(files, version, freshness)));
    files_ = files;
  }

  // Serves `body` as the manifest response, whatever it is.
  void publish_body(const std::string& body) { write_text(root_ / "updater" / "h5" / "manifest.json", body); }

  const std::vector<ReleaseFile>& files() const { return files_; }
  const ReleaseFile& file(std::string_view path) const {
    for (const auto& f : files_) {
      if (f.path == path) return f;
    }
    ADD_FAILURE() << "no release file " << path;
    static const ReleaseFile none;
    return none;
  }

  core::Config config() const {
    core::Config config;
    config.release_origin = server().origin();
    config.release_public_key = key_.public_hex();
    config.extra_ca_file = core::utf8_from_path(server().ca_file());
    config.network_retry_waits = {};  // a failed job fails at once
    return config;
  }

  // "/updater/blobs/<digest>" of a release file.
  std::string blob_path(std::string_view path) const { return "/updater/blobs/" + sha256_of(file(path).content); }
  int blob_requests(std::string_view path) const { return server().request_count(blob_path(path)); }

  kestrova_test::TestTlsServer& server() { return *server_; }
  const kestrova_test::TestTlsServer& server() const { return *server_; }
  const PublisherKey& key() const { return key_; }
  const fs::path& root() const { return root_.path(); }

 private:
  TempFolder root_;
  std::optional<kestrova_test::TestTlsServer> server_;
  PublisherKey key_;
  std::vector<ReleaseFile> files_;
};

// Reads a reported record back; a missing key or a wrong type fails the test.
inline updater::UpdateProgress progress_from_json(const core::OrderedJson& j) {
  updater::UpdateProgress p;
  try {
    p.stage = j.at("stage").get<std::string>();
    p.file = j.at("file").get<std::string>();
    p.destination = j.at("destination").get<std::string>();
    p.operation = j.at("operation").get<std::string>();
    p.file_total_bytes = j.at("fileTotalBytes").get<std::uint64_t>();
    p.file_completed_bytes = j.at("fileCompletedBytes").get<std::uint64_t>();
    p.total_files = j.at("totalFiles").get<std::uint64_t>();
    p.checked_files = j.at("checkedFiles").get<std::uint64_t>();
    for (const auto& a : j.at("recentActions")) {
      p.recent_actions.push_back({a.at("operation").get<std::string>(), a.at("file").get<std::string>(),
                                  a.at("destination").get<std::string>()});
    }
    p.total_bytes = j.at("totalBytes").get<std::uint64_t>();
    p.completed_bytes = j.at("completedBytes").get<std::uint64_t>();
    p.pending_files = j.at("pendingFiles").get<std::uint64_t>();
    p.completed_files = j.at("completedFiles").get<std::uint64_t>();
    p.origin = j.at("origin").get<std::string>();
    p.passed_over_origin = j.at("passedOverOrigin").get<std::string>();
    p.version = j.at("version").get<std::string>();
    p.message = j.at("message").get<std::string>();
  } catch (const std::exception& ex) {
    ADD_FAILURE() << "malformed progress record " << j.dump() << ": " << ex.what();
  }
  return p;
}

// Keeps every record the updater reports, in the order they arrive.
class Recorder {
 public:
  updater::Updater::ProgressSink sink() {
    return [this](const updater::UpdateProgress& record) {
      // Read back from the event's JSON, so every key and type is checked too.
      auto p = progress_from_json(updater::to_json(record));
      std::lock_guard lock(mutex_);
      records_.push_back(std::move(p));
    };
  }
  std::vector<updater::UpdateProgress> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }
  // The stages in report order, a repeated stage counted once.
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& r : records()) {
      if (out.empty() || out.back() != r.stage) out.push_back(r.stage);
    }
    return out;
  }
  // The check-phase operations of one file, repeated "hashing" reports counted once.
  std::vector<std::string> check_operations(std::string_view file) const {
    std::vector<std::string> out;
    for (const auto& r : records()) {
      if (r.stage != "checking" || r.file != file) continue;
      if (!out.empty() && out.back() == "hashing" && r.operation == "hashing") continue;
      out.push_back(r.operation);
    }
    return out;
  }
  // The records of one stage.
  std::vector<updater::UpdateProgress> of_stage(std::string_view stage) const {
    std::vector<updater::UpdateProgress> out;
    for (const auto& r : records()) {
      if (r.stage == stage) out.push_back(r);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<updater::UpdateProgress> records_;
};

inline core::Result<updater::UpdateProgress> run_job(updater::Updater& updater, const core::Config& config,
                                                     const fs::path& dir, bool force = false,
                                                     unsigned concurrency = 4) {
  return updater::run_update(updater, config, updater::UpdateRequest{dir, concurrency, 0, force});
}

// Writes the release's content of `path` below `dir`, as a player's copy.
inline void install_file(const fs::path& dir, const std::string& path, std::string_view content) {
  fs::create_directories((dir / path).parent_path());
  write_text(dir / path, content);
}

// Sets the last-write time of `path` (nanoseconds since 1970), leaving the
// content alone.
inline void set_mtime_ns(const fs::path& path, std::int64_t ns) {
  ASSERT_THAT(kestrova_test::set_modified_ns(path, ns), kestrova_test::IsOk()) << path;
}

inline std::int64_t mtime_ns(const fs::path& path) {
  const auto info = platform::file_info(path);
  EXPECT_TRUE(info.has_value()) << path;
  return info ? info->modified_ns : 0;
}

// Replaces the content of `path` with `content` of the same size and puts the
// old last-write time back: only reading the file can tell.
inline void swap_content_keep_stamp(const fs::path& path, std::string_view content) {
  const auto before = mtime_ns(path);
  ASSERT_EQ(fs::file_size(path), content.size());
  write_text(path, content);
  set_mtime_ns(path, before);
}

// Names below `dir` that contain `part` (a download's or a cache's temporary file).
inline std::vector<std::string> names_containing(const fs::path& dir, std::string_view part) {
  std::vector<std::string> out;
  for (const auto& name : kestrova_test::list_tree(dir)) {
    if (name.find(part) != std::string::npos) out.push_back(name);
  }
  return out;
}

using kestrova_test::eventually;

}  // namespace updater_test
