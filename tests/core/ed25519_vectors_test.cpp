// Public Ed25519 vectors run through our own key, signature and verify calls,
// so the length checks and the point decoding in front of libsodium are
// covered as well as the strict verification itself.

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ed25519.hpp"
#include "core/encoding.hpp"

namespace {

namespace fs = std::filesystem;

// Read with nlohmann directly: the data must not depend on our own reader.
nlohmann::json load_vectors(const std::string& file) {
  const fs::path path = fs::path(KESTROVA_VECTORS_DIR) / file;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot open " << path
                  << ": the vectors belong in tests/data/vectors";
    return nullptr;
  }
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

enum class Outcome { accepted, bad_hex, bad_key, bad_signature, verify_failed };

const char* name(Outcome o) {
  switch (o) {
    case Outcome::accepted: return "accepted";
    case Outcome::bad_hex: return "refused: hex";
    case Outcome::bad_key: return "refused: public key";
    case Outcome::bad_signature: return "refused: signature length";
    case Outcome::verify_failed: return "refused: verification";
  }
  return "?";
}

Outcome check(const std::string& key_hex, const std::string& sig_hex, const std::string& msg_hex) {
  auto key_bytes = core::hex_decode(key_hex);
  auto sig_bytes = core::hex_decode(sig_hex);
  auto msg = core::hex_decode(msg_hex);
  if (!key_bytes || !sig_bytes || !msg) return Outcome::bad_hex;
  auto key = core::ed25519_public_key(*key_bytes);
  if (!key) return Outcome::bad_key;
  auto sig = core::ed25519_signature(*sig_bytes);
  if (!sig) return Outcome::bad_signature;
  return core::ed25519_verify_strict(*key, *sig, *msg) ? Outcome::accepted : Outcome::verify_failed;
}

TEST(Ed25519Vectors, WycheproofAcceptsExactlyTheValidOnes) {
  const nlohmann::json doc = load_vectors("wycheproof-ed25519.json");
  ASSERT_TRUE(doc.is_object());
  int total = 0, valid = 0, accepted = 0;
  for (const auto& group : doc.at("testGroups")) {
    const std::string key = group.at("publicKey").at("pk");
    for (const auto& t : group.at("tests")) {
      ++total;
      const int id = t.at("tcId");
      const std::string sig = t.at("sig");
      const bool expect_valid = t.at("result") == "valid";
      SCOPED_TRACE("tcId " + std::to_string(id) + " (" + t.at("comment").get<std::string>() + ")");
      const Outcome got = check(key, sig, t.at("msg"));
      valid += expect_valid;
      accepted += got == Outcome::accepted;
      EXPECT_EQ(got == Outcome::accepted, expect_valid) << name(got);
      // A signature of the wrong length never reaches the verifier.
      if (sig.size() != 128) {
        EXPECT_EQ(got, Outcome::bad_signature) << name(got);
      }
    }
  }
  EXPECT_EQ(total, 151);
  EXPECT_EQ(valid, 88);
  EXPECT_EQ(accepted, 88);
}

TEST(Ed25519Vectors, EdgeCasesAcceptOnlyCaseThree) {
  const nlohmann::json doc = load_vectors("edge-cases-ed25519.json");
  ASSERT_TRUE(doc.is_array());
  ASSERT_EQ(doc.size(), 12u);
  std::set<std::size_t> accepted;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const auto& c = doc[i];
    const Outcome got = check(c.at("pub_key"), c.at("signature"), c.at("message"));
    EXPECT_NE(got, Outcome::bad_hex);
    if (got == Outcome::accepted) accepted.insert(i);
  }
  EXPECT_EQ(accepted, (std::set<std::size_t>{3}));
}

// A key that is not a curve point is refused at decoding with the verifier's
// text; y >= p is the non-canonical form that a lenient decoder reduces.
TEST(Ed25519Vectors, KeyDecodingRefusesNonPointsAndWrongLengths) {
  struct Case {
    const char* label;
    std::string hex;
  };
  const Case cases[] = {
      {"31 bytes", std::string(62, '0')},
      {"33 bytes", std::string(66, '0')},
      // y = p (2^255 - 19) is out of range.
      {"y = p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      // y = 2 has no x on the curve: (y^2 - 1) / (d y^2 + 1) is not a square.
      {"y = 2", "0200000000000000000000000000000000000000000000000000000000000000"},
      // y = 1 gives x = 0, which has no negative form.
      {"x = 0 with sign bit", "0100000000000000000000000000000000000000000000000000000000000080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto bytes = core::hex_decode(c.hex);
    ASSERT_TRUE(bytes);
    auto key = core::ed25519_public_key(*bytes);
    ASSERT_FALSE(key);
    EXPECT_NE(key.error().find("signature error"), std::string::npos) << key.error();
  }
  // The identity (y = 1, x = 0) decodes: small order is the verifier's refusal.
  auto identity = core::hex_decode("0100000000000000000000000000000000000000000000000000000000000000");
  ASSERT_TRUE(identity);
  EXPECT_TRUE(core::ed25519_public_key(*identity));
}

}  // namespace
