/*
 * Makes, loads, uses and stores an Ed25519 signing key held as 64 bytes: a seed, then its public
 * key. init_crypto must succeed before a key is made or loaded. A key comes from generate or load,
 * which return it only when complete; sign uses all 64 bytes, public_key_hex just the second half,
 * and write_key_files stores both as text, the secret one in the form load reads back. Moves and
 * destruction zero the bytes left behind.
 */
#include "keys.hpp"

#include <sodium.h>

#include "core/encoding.hpp"
#include "core/utf8_path.hpp"
#include "platform/files.hpp"
#include "secret_file.hpp"

namespace release_tool {
namespace {

constexpr std::size_t kSecretKeyHexChars = 2 * crypto_sign_SECRETKEYBYTES;

// Holds secret text and wipes it when it goes away.
struct WipedString {
  std::string text;
  ~WipedString() { sodium_memzero(text.data(), text.size()); }
};

}  // namespace

core::Status init_crypto() {
  // sodium_init returns 1 when the library is already set up, so only a negative value is a
  // failure.
  if (sodium_init() < 0) return core::fail("libsodium could not be initialised");
  return {};
}

core::Result<SecretKey> SecretKey::generate() {
  SecretKey key;
  // Needed by the call but not kept: the last 32 bytes of the secret key repeat it.
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  if (crypto_sign_keypair(public_key.data(), key.bytes_.data()) != 0) {
    return core::fail("libsodium could not make a key pair");
  }
  return key;
}

core::Result<SecretKey> SecretKey::load(const std::filesystem::path& path) {
  const std::string not_a_key =
      core::utf8_from_path(path) + " is not a release secret key (128 hexadecimal characters)";
  auto read = platform::read_file(path, 4 * kSecretKeyHexChars);
  if (!read) return core::fail("cannot read the secret key " + core::utf8_from_path(path) + ": " + read.error());
  WipedString text{std::move(*read)};
  // Drops one newline only: 128 digits followed by a carriage return and a newline leave 129
  // characters, which the length check refuses.
  if (text.text.ends_with('\n')) text.text.pop_back();
  if (text.text.size() != kSecretKeyHexChars) return core::fail(not_a_key);
  SecretKey key;
  std::size_t decoded = 0;
  // With no end pointer given, sodium_hex2bin fails at the first character that is not a
  // hexadecimal digit; 128 digits give 64 bytes.
  if (sodium_hex2bin(key.bytes_.data(), key.bytes_.size(), text.text.data(), text.text.size(), nullptr, &decoded,
                     nullptr) != 0 ||
      decoded != key.bytes_.size()) {
    return core::fail(not_a_key);
  }
  // The second half repeats the public key: a file whose halves disagree is
  // damaged, and would sign with a key nobody can verify.
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> derived_public{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> derived_secret{};
  // Reads only the first 32 bytes of the key, the seed.
  crypto_sign_seed_keypair(derived_public.data(), derived_secret.data(), key.bytes_.data());
  sodium_memzero(derived_secret.data(), derived_secret.size());
  if (sodium_memcmp(derived_public.data(), key.bytes_.data() + 32, derived_public.size()) != 0) {
    return core::fail(core::utf8_from_path(path) + " is damaged: its public half does not belong to its seed");
  }
  return key;
}

// Moving an array copies it, so the source is zeroed to leave one holder of the key.
SecretKey::SecretKey(SecretKey&& other) noexcept : bytes_(other.bytes_) {
  sodium_memzero(other.bytes_.data(), other.bytes_.size());
}

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  // Without this test, assigning a key to itself would wipe it.
  if (this != &other) {
    bytes_ = other.bytes_;
    sodium_memzero(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

SecretKey::~SecretKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

std::string SecretKey::public_key_hex() const {
  return core::hex_encode(std::span<const std::uint8_t>(bytes_).subspan(32));
}

std::array<std::uint8_t, 64> SecretKey::sign(std::span<const std::uint8_t> message) const {
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), bytes_.data());
  return signature;
}

core::Status SecretKey::write_key_files(const std::filesystem::path& folder) const {
  const std::filesystem::path secret_path = folder / kSecretKeyFile;
  const std::filesystem::path public_path = folder / kPublicKeyFile;
  RETURN_IF_ERROR(platform::create_directories(folder));
  // Both names are checked before either is written, so a public key file already there stops the
  // run before a new secret exists.
  for (const auto& path : {secret_path, public_path}) {
    ASSIGN_OR_RETURN(platform::LinkStatus status, platform::link_status(path));
    if (status != platform::LinkStatus::absent) {
      return core::fail(core::utf8_from_path(path) + " already exists; a key file is never replaced");
    }
  }

  WipedString secret_text{core::hex_encode(bytes_) + "\n"};
  RETURN_IF_ERROR(write_new_private_file(secret_path, core::as_bytes(secret_text.text)));
  const std::string public_text = public_key_hex() + "\n";
  if (auto written = platform::write_new_file(public_path, core::as_bytes(public_text)); !written) {
    // This run created the secret file a moment ago; without its public half
    // the pair is of no use, so it goes too.
    (void)platform::remove_file(secret_path);
    return core::fail("cannot write " + core::utf8_from_path(public_path) + ": " + written.error());
  }
  return {};
}

}  // namespace release_tool
