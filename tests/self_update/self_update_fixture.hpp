#pragma once
// Shared pieces of the self-update tests: a publisher key that signs release
// envelopes, release records and executables made to measure, per-user
// folders in a temporary folder, and a signed launcher release served over
// real HTTPS on 127.0.0.1.

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/sha256.hpp"
#include "support/eventually.hpp"
#include "support/temp_folder.hpp"

namespace self_update_test {

namespace fs = std::filesystem;
using kestrova_test::read_text;
using kestrova_test::ScopedEnv;
using kestrova_test::TempFolder;
using kestrova_test::write_text;

// The sequence the tests give the running launcher, and the next one.
inline constexpr std::uint64_t kRunningSequence = 2026111701ULL;
inline constexpr std::uint64_t kNewerSequence = 2026111702ULL;

using kestrova_test::eventually;

inline std::string sha256_of(std::string_view bytes) {
  auto digest = core::sha256_hex(core::as_bytes(bytes));
  EXPECT_TRUE(digest) << digest.error();
  return digest ? *digest : std::string();
}

inline std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// An Ed25519 key pair of a release publisher.
class Publisher {
 public:
  Publisher() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(public_key_.data(), secret_key_.data());
  }

  // The pair in a secret key file of the release tool (128 hex characters:
  // the seed, then the public key).
  static std::optional<Publisher> from_secret_file(const fs::path& file) {
    std::string text = read_text(file);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    auto bytes = core::hex_decode(text);
    if (!bytes || bytes->size() != crypto_sign_SECRETKEYBYTES) return std::nullopt;
    Publisher p;
    std::copy(bytes->begin(), bytes->end(), p.secret_key_.begin());
    std::copy(bytes->begin() + 32, bytes->end(), p.public_key_.begin());
    return p;
  }

  std::string public_hex() const { return core::hex_encode(public_key_); }

  std::string signature_base64(std::string_view payload) const {
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(payload.data()),
                         payload.size(), secret_key_.data());
    return core::base64_encode(signature);
  }

  // {"payload": base64, "signature": base64} over exactly `payload`.
  std::string envelope(std::string_view payload) const {
    core::OrderedJson body = core::OrderedJson::object();
    body["payload"] = core::base64_encode(core::as_bytes(payload));
    body["signature"] = signature_base64(payload);
    return body.dump();
  }

 private:
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key_{};
};

// The start of an ELF file as the self-updater reads it: 64-bit, little
// endian, x86-64, then filler up to `size` bytes.
inline std::string elf_image(std::size_t size, char fill = 'k') {
  std::string bytes(size, fill);
  const unsigned char header[20] = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 62, 0};
  for (std::size_t i = 0; i < sizeof header && i < size; ++i) bytes[i] = static_cast<char>(header[i]);
  return bytes;
}

// An executable image that carries the build info of a launcher built as
// `version` with `sequence`, as the build places it among its bytes.
inline std::string launcher_image(std::size_t size, std::uint64_t sequence = kNewerSequence,
                                  std::string_view version = "0.4.6") {
  std::string bytes = elf_image(size);
  const std::string record = "kestrova-build-info:{\"selfUpdate\":1,\"sequence\":" + std::to_string(sequence) +
                             ",\"version\":\"" + std::string(version) + "\"}";
  bytes.replace(64, record.size(), record);
  return bytes;
}

// A release record as the publisher signs it.
inline core::OrderedJson release_record(std::string_view executable, std::uint64_t sequence = kNewerSequence,
                                        std::string version = "0.4.6") {
  core::OrderedJson r = core::OrderedJson::object();
  r["schemaVersion"] = 1;
  r["application"] = "com.kestrova.launcher";
  r["channel"] = "stable";
  r["arch"] = "linux-x86_64";
  r["version"] = std::move(version);
  r["sequence"] = sequence;
  r["size"] = executable.size();
  r["sha256"] = sha256_of(executable);
  return r;
}

inline void make_executable(const fs::path& file) { ::chmod(file.c_str(), 0755); }

inline void copy_over(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  ASSERT_FALSE(ec) << "copy " << from << " -> " << to << ": " << ec.message();
}

inline std::vector<fs::path> subfolders(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.is_directory()) found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

inline core::Json parse(const std::string& text) {
  auto json = core::parse_json(text);
  EXPECT_TRUE(json) << json.error() << " in " << text;
  return json ? *json : core::Json();
}

// The per-user folders of a launcher in a temporary folder: local data
// (XDG_DATA_HOME, the place of the launcher data folder), settings and locks.
class LauncherFolders {
 public:
  LauncherFolders() {
    for (const char* sub : {"data", "config", "runtime", "home"}) fs::create_directories(tmp_ / sub);
    env_.set("XDG_DATA_HOME", (tmp_ / "data").c_str());
    env_.set("XDG_CONFIG_HOME", (tmp_ / "config").c_str());
    env_.set("XDG_RUNTIME_DIR", (tmp_ / "runtime").c_str());
    env_.set("HOME", (tmp_ / "home").c_str());
  }

  const TempFolder& tmp() const { return tmp_; }
  ScopedEnv& env() { return env_; }
  fs::path data_folder() const { return tmp_ / "data" / "Kestrova"; }
  fs::path launcher_folder() const { return data_folder() / "Launcher"; }
  fs::path test_root() const { return data_folder() / "LauncherSelfUpdateTests"; }

 private:
  TempFolder tmp_;
  ScopedEnv env_;
};

}  // namespace self_update_test
