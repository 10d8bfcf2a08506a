#pragma once
// The publisher's Ed25519 key pair (libsodium) and the two key files.
//
// release-secret.key: the 64-byte libsodium secret key (the 32-byte seed
// followed by the 32-byte public key) as 128 lower-case hexadecimal characters
// and a newline; mode 0600, created once and never replaced.
// release-public.key: the 32-byte public key as 64 lower-case hexadecimal
// characters and a newline, the value of KESTROVA_RELEASE_PUBLIC_KEY.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace release_tool {

inline constexpr std::string_view kSecretKeyFile = "release-secret.key";
inline constexpr std::string_view kPublicKeyFile = "release-public.key";

// A secret key held in memory; its bytes are wiped when it goes away.
class SecretKey {
 public:
  static core::Result<SecretKey> generate();
  // Reads a secret key file. The texts of its errors never quote the file's
  // content.
  static core::Result<SecretKey> load(const std::filesystem::path& path);

  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&& other) noexcept;
  ~SecretKey();

  // The public half as 64 lower-case hexadecimal characters.
  std::string public_key_hex() const;
  // The detached 64-byte Ed25519 signature of exactly `message`.
  std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const;

  // Creates `folder` (with its parents) and writes both key files into it.
  // Refuses, writing nothing, when either file is already there.
  core::Status write_key_files(const std::filesystem::path& folder) const;

 private:
  SecretKey() = default;
  std::array<std::uint8_t, 64> bytes_{};
};

// Prepares libsodium; call once before anything above.
core::Status init_crypto();

}  // namespace release_tool
