#pragma once
// Ed25519 verification in its strict form over libsodium: RFC 8032 plus the
// refusal of small-order R and A and of a non-canonical S or encoding.

#include <array>
#include <cstdint>
#include <span>

#include "core/result.hpp"

namespace core {

struct Ed25519PublicKey {
  std::array<std::uint8_t, 32> bytes{};
};

struct Ed25519Signature {
  std::array<std::uint8_t, 64> bytes{};
};

// 32 bytes that decode to a point on the curve (RFC 8032 point decoding: the
// y coordinate below p and a square root for x). Any other input gets the
// verifier's text. Small-order points decode; the verification refuses them.
Result<Ed25519PublicKey> ed25519_public_key(std::span<const std::uint8_t> bytes);

// Exactly 64 bytes; any other length gets the verifier's text.
Result<Ed25519Signature> ed25519_signature(std::span<const std::uint8_t> bytes);

// True only when `signature` is a strict Ed25519 signature of exactly `message`.
bool ed25519_verify_strict(const Ed25519PublicKey& key, const Ed25519Signature& signature,
                           std::span<const std::uint8_t> message);

}  // namespace core
