#pragma once
// The signed release envelope {"payload": base64, "signature": base64}: an
// Ed25519 signature over exactly the decoded payload bytes.

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/encoding.hpp"
#include "core/result.hpp"

namespace core {

// What differs between the documents that travel in an envelope.
struct EnvelopeRules {
  // Refuse a decoded payload of this many bytes or more (nullopt: no limit).
  std::optional<std::size_t> payload_limit;
  std::string_view payload_too_large;  // its text
  std::string_view bad_signature;      // text of a signature that does not verify
};

// Verifies `body` with the publisher key `public_key_hex` (64 hex characters)
// and gives the payload bytes. In order: the envelope JSON (the reader's text),
// the payload's base64 (the decoder's text), the payload limit, the
// signature's base64 and length, the key (hex decoder's text, "Hibás
// nyilvános kulcs" unless 32 bytes, the verifier's text unless a curve point),
// then the strict verification. Nothing is trimmed or re-serialised: the
// signed message is the decoded payload exactly.
Result<Bytes> verify_envelope(std::string_view body, std::string_view public_key_hex, const EnvelopeRules& rules);

}  // namespace core
