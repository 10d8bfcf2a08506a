#pragma once
// Streaming SHA-256 over OpenSSL's EVP interface, which uses the CPU's SHA
// instructions where it has them: hashing a client is the updater's hot path.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/result.hpp"

struct evp_md_ctx_st;

namespace core {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  static Result<Sha256> create();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  Status update(std::span<const std::uint8_t> bytes);
  // Ends the hash; the object must not be updated afterwards.
  Result<Sha256Digest> finish();

 private:
  explicit Sha256(evp_md_ctx_st* ctx) : ctx_(ctx) {}
  evp_md_ctx_st* ctx_ = nullptr;
};

// Digest of a whole buffer as 64 lower-case hexadecimal characters.
Result<std::string> sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace core
