#pragma once
// A launcher release served over real HTTPS on 127.0.0.1 (the test server on
// an ephemeral port) with a fresh publisher key, and the Config of a launcher
// that trusts both.

#include <optional>
#include <string>

#include "core/utf8_path.hpp"
#include "self_update/release.hpp"
#include "self_update_fixture.hpp"
#include "support/test_tls_server.hpp"

namespace self_update_test {

inline constexpr const char* kManifestPath = "/updater/launcher/manifest.json";

inline std::string blob_path(const std::string& sha256) {
  return "/updater/launcher/blobs/" + core::ascii_lower(sha256) + ".exe";
}

class ServedLauncher {
 public:
  ServedLauncher() {
    fs::create_directories(root_ / "updater" / "launcher" / "blobs");
    auto started = kestrova_test::TestTlsServer::start({.root = root_.path()});
    if (!started) {
      ADD_FAILURE() << "test server: " << started.error();
      return;
    }
    server_.emplace(std::move(*started));
  }

  // Signs `record` and serves it with `executable` under its digest. Gives the
  // manifest bytes as served.
  std::string publish(const core::OrderedJson& record, const std::string& executable) {
    write_text(root_ / blob_path(record["sha256"].get<std::string>()).substr(1), executable);
    return publish_body(publisher_.envelope(record.dump()));
  }
  // A newer release of `executable` (sequence 2026111702 unless given).
  std::string publish(const std::string& executable, std::uint64_t sequence = kNewerSequence) {
    return publish(release_record(executable, sequence), executable);
  }
  // Serves `body` as the manifest, whatever it is.
  std::string publish_body(const std::string& body) {
    write_text(root_ / "updater" / "launcher" / "manifest.json", body);
    return body;
  }

  kestrova_test::TestTlsServer& server() { return *server_; }
  // The served release folder, for a mirror of the same files.
  const fs::path& root() const { return root_.path(); }
  const Publisher& publisher() const { return publisher_; }

  core::Config config() const {
    core::Config config;
    config.release_origin = server_->origin();
    config.release_public_key = publisher_.public_hex();
    config.extra_ca_file = core::utf8_from_path(server_->ca_file());
    config.launcher_version = "0.4.5";
    config.build_sequence = kRunningSequence;
    return config;
  }

 private:
  TempFolder root_;
  Publisher publisher_;
  std::optional<kestrova_test::TestTlsServer> server_;
};

}  // namespace self_update_test
