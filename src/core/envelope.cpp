/*
 * Writes the signed envelope and checks one down to its payload bytes. verify_envelope first tries
 * scan_plain_envelope, which only takes the writer's own layout, and falls back to
 * read_envelope_strictly, which parses the whole JSON document. Both paths yield the same two
 * base64 texts, and everything after that is shared: decode, limit, signature, key, verification.
 * A counter for the process records which reader served each call.
 */
#include "core/envelope.hpp"

#include <array>
#include <optional>
#include <string>

#include "core/ed25519.hpp"
#include "core/json.hpp"
#include "core/plain_json.hpp"

namespace core {
namespace {

ReadCounts g_envelope_reads;

}  // namespace

const ReadCounts& envelope_reads() { return g_envelope_reads; }

std::string write_envelope(std::string_view payload_base64, std::string_view signature_base64) {
  // The text around the two values, line break included, is 30 bytes, so 32 covers it.
  PlainJsonWriter out(payload_base64.size() + signature_base64.size() + 32);
  out.begin_object();
  out.key("payload");
  (void)out.string(payload_base64);  // base64 is plain ASCII: nothing to escape or refuse
  out.key("signature");
  (void)out.string(signature_base64);
  out.end_object();
  return std::move(out).take() + "\n";
}

std::optional<EnvelopeTexts> scan_plain_envelope(std::string_view body) {
  PlainJsonScanner in(body);
  std::optional<std::string_view> payload;
  std::optional<std::string_view> signature;
  // The steps run in file order and stop at the first mismatch, so a body with `signature` first
  // is declined here and left to the strict reader.
  if (!in.begin_object() || !in.key("payload") || !(payload = in.string()) || !in.key("signature") ||
      !(signature = in.string()) || !in.end_object() || !in.at_end()) {
    return std::nullopt;
  }
  return EnvelopeTexts{*payload, *signature};
}

Result<EnvelopeFields> read_envelope_strictly(std::string_view body) {
  static constexpr std::array<std::string_view, 2> kFields = {"payload", "signature"};
  ASSIGN_OR_RETURN(Json json, parse_json(body));
  ASSIGN_OR_RETURN(Record envelope, Record::read(json, "envelope", kFields));
  EnvelopeFields fields;
  ASSIGN_OR_RETURN(fields.payload, envelope.string("payload"));
  ASSIGN_OR_RETURN(fields.signature, envelope.string("signature"));
  return fields;
}

Result<Bytes> verify_envelope(std::string_view body, std::string_view public_key_hex, const EnvelopeRules& rules) {
  // The payload of a large client is megabytes of base64: the quick scan
  // spares it the JSON lexer, a document and two copies.
  EnvelopeFields strict;
  std::optional<EnvelopeTexts> texts = scan_plain_envelope(body);
  g_envelope_reads.count(texts.has_value());
  if (!texts) {
    ASSIGN_OR_RETURN(strict, read_envelope_strictly(body));
    // These views point into `strict`, which is declared outside this block so that they stay
    // valid through the decoding below.
    texts = EnvelopeTexts{strict.payload, strict.signature};
  }

  ASSIGN_OR_RETURN(Bytes payload, base64_decode(texts->payload));
  // The limit itself is refused: with a limit of 100, 99 bytes pass and 100 do not.
  if (rules.payload_limit && payload.size() >= *rules.payload_limit) return fail(std::string(rules.payload_too_large));
  ASSIGN_OR_RETURN(Bytes signature_bytes, base64_decode(texts->signature));
  ASSIGN_OR_RETURN(Ed25519Signature signature, ed25519_signature(signature_bytes));

  ASSIGN_OR_RETURN(Bytes key_bytes, hex_decode(public_key_hex));
  if (key_bytes.size() != 32) return fail("Hibás nyilvános kulcs");
  ASSIGN_OR_RETURN(Ed25519PublicKey key, ed25519_public_key(key_bytes));

  if (!ed25519_verify_strict(key, signature, payload)) return fail(std::string(rules.bad_signature));
  return payload;
}

}  // namespace core
