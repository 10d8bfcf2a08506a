#include "core/envelope.hpp"

#include <array>

#include "core/ed25519.hpp"
#include "core/json.hpp"

namespace core {

Result<Bytes> verify_envelope(std::string_view body, std::string_view public_key_hex, const EnvelopeRules& rules) {
  static constexpr std::array<std::string_view, 2> kFields = {"payload", "signature"};
  ASSIGN_OR_RETURN(Json json, parse_json(body));
  ASSIGN_OR_RETURN(Record envelope, Record::read(json, "envelope", kFields));
  ASSIGN_OR_RETURN(std::string payload_text, envelope.string("payload"));
  ASSIGN_OR_RETURN(std::string signature_text, envelope.string("signature"));

  ASSIGN_OR_RETURN(Bytes payload, base64_decode(payload_text));
  if (rules.payload_limit && payload.size() >= *rules.payload_limit) return fail(std::string(rules.payload_too_large));
  ASSIGN_OR_RETURN(Bytes signature_bytes, base64_decode(signature_text));
  ASSIGN_OR_RETURN(Ed25519Signature signature, ed25519_signature(signature_bytes));

  ASSIGN_OR_RETURN(Bytes key_bytes, hex_decode(public_key_hex));
  if (key_bytes.size() != 32) return fail("Hibás nyilvános kulcs");
  ASSIGN_OR_RETURN(Ed25519PublicKey key, ed25519_public_key(key_bytes));

  if (!ed25519_verify_strict(key, signature, payload)) return fail(std::string(rules.bad_signature));
  return payload;
}

}  // namespace core
