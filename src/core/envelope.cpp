#include "core/envelope.hpp"

#include <array>
#include <optional>
#include <string>

#include "core/ed25519.hpp"
#include "core/json.hpp"

namespace core {
namespace {

struct EnvelopeTexts {
  std::string_view payload;
  std::string_view signature;
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// True when `text` needs no unescaping and is valid inside a JSON string:
// ASCII without quotes, backslashes or control characters. Written as one
// pass without early exit so that it runs at memory speed over megabytes.
bool is_plain_ascii(std::string_view text) {
  unsigned bad = 0;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    bad |= static_cast<unsigned>(c < 0x20) | static_cast<unsigned>(c >= 0x80) | static_cast<unsigned>(c == '\\');
  }
  return bad == 0;
}

// The envelope as the release tool writes it: one object whose only members
// are "payload" and "signature", once each in either order, both strings of
// plain ASCII, with nothing but white space around. For that shape the strict
// reader would give the same two texts; gives nullopt for anything else
// (escapes, other members or types, a malformed text), which the strict
// reader then reads with its own error texts. The payload of a large client
// is megabytes of base64: this spares it a pass through the JSON lexer, a
// document and two copies.
std::optional<EnvelopeTexts> read_plain_envelope(std::string_view body) {
  std::size_t at = 0;
  auto skip_space = [&] {
    while (at < body.size() && is_json_space(body[at])) ++at;
  };
  auto take = [&](char c) {
    skip_space();
    if (at >= body.size() || body[at] != c) return false;
    ++at;
    return true;
  };
  auto string = [&]() -> std::optional<std::string_view> {
    if (!take('"')) return std::nullopt;
    const std::size_t end = body.find('"', at);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view text = body.substr(at, end - at);
    if (!is_plain_ascii(text)) return std::nullopt;
    at = end + 1;
    return text;
  };
  std::optional<std::string_view> payload;
  std::optional<std::string_view> signature;
  if (!take('{')) return std::nullopt;
  for (int member = 0; member < 2; ++member) {
    if (member == 1 && !take(',')) return std::nullopt;
    auto key = string();
    if (!key || !take(':')) return std::nullopt;
    std::optional<std::string_view>* slot = *key == "payload" ? &payload : *key == "signature" ? &signature : nullptr;
    if (slot == nullptr || slot->has_value()) return std::nullopt;
    *slot = string();
    if (!*slot) return std::nullopt;
  }
  if (!take('}')) return std::nullopt;
  skip_space();
  if (at != body.size()) return std::nullopt;
  return EnvelopeTexts{*payload, *signature};
}

}  // namespace

Result<Bytes> verify_envelope(std::string_view body, std::string_view public_key_hex, const EnvelopeRules& rules) {
  static constexpr std::array<std::string_view, 2> kFields = {"payload", "signature"};
  std::string payload_text;
  std::string signature_text;
  std::optional<EnvelopeTexts> plain = read_plain_envelope(body);
  if (!plain) {
    ASSIGN_OR_RETURN(Json json, parse_json(body));
    ASSIGN_OR_RETURN(Record envelope, Record::read(json, "envelope", kFields));
    ASSIGN_OR_RETURN(payload_text, envelope.string("payload"));
    ASSIGN_OR_RETURN(signature_text, envelope.string("signature"));
    plain = EnvelopeTexts{payload_text, signature_text};
  }

  ASSIGN_OR_RETURN(Bytes payload, base64_decode(plain->payload));
  if (rules.payload_limit && payload.size() >= *rules.payload_limit) return fail(std::string(rules.payload_too_large));
  ASSIGN_OR_RETURN(Bytes signature_bytes, base64_decode(plain->signature));
  ASSIGN_OR_RETURN(Ed25519Signature signature, ed25519_signature(signature_bytes));

  ASSIGN_OR_RETURN(Bytes key_bytes, hex_decode(public_key_hex));
  if (key_bytes.size() != 32) return fail("Hibás nyilvános kulcs");
  ASSIGN_OR_RETURN(Ed25519PublicKey key, ed25519_public_key(key_bytes));

  if (!ed25519_verify_strict(key, signature, payload)) return fail(std::string(rules.bad_signature));
  return payload;
}

}  // namespace core
