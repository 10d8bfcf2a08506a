#pragma once
// The signed release envelope {"payload": base64, "signature": base64}: an
// Ed25519 signature over exactly the decoded payload bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/encoding.hpp"
#include "core/plain_json.hpp"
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

// The envelope file as the release tool writes it, in the plain layout
// {"payload":...,"signature":...} and a line break.
std::string write_envelope(std::string_view payload_base64, std::string_view signature_base64);

// The two readers verify_envelope chooses between, for tests that hold them
// to the same answers. The quick scan takes write_envelope's layout (and
// trailing white space) and declines anything else; the strict reader takes
// any JSON object (other members ignored) and gives the reader's texts.
struct EnvelopeTexts {
  std::string_view payload;
  std::string_view signature;
};
struct EnvelopeFields {
  std::string payload;
  std::string signature;
};
std::optional<EnvelopeTexts> scan_plain_envelope(std::string_view body);
Result<EnvelopeFields> read_envelope_strictly(std::string_view body);
// How verify_envelope read the envelopes of this process.
const ReadCounts& envelope_reads();

}  // namespace core
